// AVIF through libavif, JPEG XL through libjxl, both single-threaded: the server already runs
// one compression per processor.

#include "vorlin/img/decode_converted.hpp"

#include <avif/avif.h>
#include <jxl/decode.h>
#include <jxl/decode_cxx.h>

#include <memory>
#include <string>

namespace vorlin::img {
namespace {

// Lets unique_ptr release the C decoder on every early return.
struct AvifDecoderDeleter {
    void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};

Error AvifError(const char* step, avifResult r) {
    return Error::New(ErrorKind::kCorrupt,
                      std::string("avif: ") + step + ": " + avifResultToString(r));
}

Error TooLarge(const char* format, uint64_t width, uint64_t height) {
    return Error::New(ErrorKind::kLimit, std::string(format) + ": image too large (" +
                                             std::to_string(width) + "x" + std::to_string(height) +
                                             ")");
}

// libjxl hands decoded rows to this; only the decoding matters, not the pixels.
extern "C" void DiscardRows(void*, size_t, size_t, size_t, const void*) {}

}  // namespace

// Decodes the first picture in full although only its size is returned, so damage in the pixel
// data is found as well as a bad header. Of the limits, only maxPixels is consulted.
Result<PixelSize> DecodeAVIFSize(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    std::unique_ptr<avifDecoder, AvifDecoderDeleter> decoder(avifDecoderCreate());
    if (!decoder) return {{}, Error::New(ErrorKind::kLimit, "avif: out of memory")};
    decoder->maxThreads = 1;
    // libavif reads from this memory without copying it, so the bytes must outlive the decoder.
    avifResult r = avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size());
    if (r != AVIF_RESULT_OK) return {{}, AvifError("read", r)};
    if ((r = avifDecoderParse(decoder.get())) != AVIF_RESULT_OK) return {{}, AvifError("parse", r)};
    // The size is known from the headers: nothing has been allocated for pixels yet.
    const avifImage* image = decoder->image;
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the check.
    if (uint64_t{image->width} * image->height > limits.maxPixels)
        return {{}, TooLarge("avif", image->width, image->height)};
    if ((r = avifDecoderNextImage(decoder.get())) != AVIF_RESULT_OK)
        return {{}, AvifError("decode", r)};
    return {{decoder->image->width, decoder->image->height}, {}};
}

// Runs libjxl's event loop: the basic info gives the size and is checked against the limit, the
// request for an output gets the discarding callback, and the full-image event returns the size
// noted earlier. Every other status ends the decode with an error.
Result<PixelSize> DecodeJXLSize(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    if (!decoder) return {{}, Error::New(ErrorKind::kLimit, "jxl: out of memory")};
    JxlDecoder* d = decoder.get();
    // The full-image subscription is what makes libjxl decode pixels; with the basic info alone,
    // damage after the header would go unseen.
    if (JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(d, bytes.data(), bytes.size()) != JXL_DEC_SUCCESS) {
        return {{}, Error::New(ErrorKind::kIo, "jxl: decoder set-up failed")};
    }
    // Tells libjxl that no bytes will follow, so the input set above is the whole file.
    JxlDecoderCloseInput(d);
    PixelSize size;
    for (;;) {
        switch (JxlDecoderProcessInput(d)) {
            case JXL_DEC_BASIC_INFO: {
                JxlBasicInfo info;
                if (JxlDecoderGetBasicInfo(d, &info) != JXL_DEC_SUCCESS)
                    return {{}, Error::New(ErrorKind::kCorrupt, "jxl: no basic info")};
                if (uint64_t{info.xsize} * info.ysize > limits.maxPixels)
                    return {{}, TooLarge("jxl", info.xsize, info.ysize)};
                size = {info.xsize, info.ysize};
                break;
            }
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                const JxlPixelFormat format = {4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
                // Rows go to a callback rather than a buffer, which at four bytes a pixel would
                // take 512 MiB for an image at the default limit of 2^27 pixels. Decoding cannot
                // go on until one of the two is set.
                if (JxlDecoderSetImageOutCallback(d, &format, DiscardRows, nullptr) !=
                    JXL_DEC_SUCCESS) {
                    return {{}, Error::New(ErrorKind::kCorrupt, "jxl: decoder refused the output")};
                }
                break;
            }
            case JXL_DEC_FULL_IMAGE:
                // The first picture is whole; later frames of an animation are not looked at.
                return {size, {}};
            case JXL_DEC_NEED_MORE_INPUT:
                return {{}, Error::New(ErrorKind::kCorrupt, "jxl: truncated")};
            // A complete picture returns above, so reaching the end of the stream here means that
            // none was found.
            case JXL_DEC_SUCCESS:
                return {{}, Error::New(ErrorKind::kCorrupt, "jxl: no image")};
            case JXL_DEC_ERROR:
            default:
                return {{}, Error::New(ErrorKind::kCorrupt, "jxl: damaged")};
        }
    }
}

}  // namespace vorlin::img
