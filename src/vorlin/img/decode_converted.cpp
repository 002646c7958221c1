// AVIF through libavif, JPEG XL through libjxl, WebP through libwebp, all single-threaded: the
// server already runs one compression per processor.

#include "vorlin/img/decode_converted.hpp"

#include <avif/avif.h>
#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <webp/demux.h>

#include <memory>
#include <string>
#include <vector>

namespace vorlin::img {
namespace {

struct AvifDecoderDeleter {
    void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};

// `step` says which stage failed, so a message reads "avif: parse: " followed by libavif's own
// text for the code.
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

using AvifDecoderPtr = std::unique_ptr<avifDecoder, AvifDecoderDeleter>;

// The decoder holding the first picture of `bytes`, decoded (YUV), its size checked against
// `limits` from the headers before anything was allocated for pixels.
Result<AvifDecoderPtr> FirstAvifPicture(std::span<const uint8_t> bytes,
                                        const DecodeLimits& limits) {
    AvifDecoderPtr decoder(avifDecoderCreate());
    if (!decoder) return {{}, Error::New(ErrorKind::kLimit, "avif: out of memory")};
    decoder->maxThreads = 1;
    // The decoder reads straight from `bytes` and keeps no copy, so the span must stay valid as
    // long as the decoder is in use.
    avifResult r = avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size());
    if (r != AVIF_RESULT_OK) return {{}, AvifError("read", r)};
    if ((r = avifDecoderParse(decoder.get())) != AVIF_RESULT_OK) return {{}, AvifError("parse", r)};
    const avifImage* header = decoder->image;
    // Parsing has filled in width and height but decoded no pixels yet. One factor is widened
    // first because a 32-bit product would wrap: 65536 x 65536 would become 0 and pass. A picture
    // of exactly maxPixels is accepted.
    if (uint64_t{header->width} * header->height > limits.maxPixels)
        return {{}, TooLarge("avif", header->width, header->height)};
    if ((r = avifDecoderNextImage(decoder.get())) != AVIF_RESULT_OK)
        return {{}, AvifError("decode", r)};
    // The decoder itself is handed back because it owns the image; destroying it here would leave
    // the caller with a dangling `decoder->image`.
    return {std::move(decoder), {}};
}

// Decodes the first picture of `bytes` completely and gives its size; its rows go into `pixels`
// (8-bit RGBA) when given, else nowhere.
Result<PixelSize> FirstJxlPicture(std::span<const uint8_t> bytes, const DecodeLimits& limits,
                                  std::vector<uint8_t>* pixels) {
    JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    if (!decoder) return {{}, Error::New(ErrorKind::kLimit, "jxl: out of memory")};
    JxlDecoder* d = decoder.get();
    // Only the subscribed events, and the requests and end states libjxl reports regardless, come
    // back from the loop below.
    if (JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(d, bytes.data(), bytes.size()) != JXL_DEC_SUCCESS) {
        return {{}, Error::New(ErrorKind::kIo, "jxl: decoder set-up failed")};
    }
    // The whole file is already in the one buffer. Closing the input tells libjxl that nothing
    // will follow, so it can judge an early end correctly.
    JxlDecoderCloseInput(d);
    // Four 8-bit channels with alignment 0, meaning rows without padding. Byte order has no effect
    // on samples of one byte.
    const JxlPixelFormat format = {4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    PixelSize size;
    // Each call runs the decoder up to its next event. Basic info comes before the output request,
    // so `size` is set and checked by the time the buffer is sized; the two events that break out
    // go round again and everything else returns.
    for (;;) {
        switch (JxlDecoderProcessInput(d)) {
            case JXL_DEC_BASIC_INFO: {
                JxlBasicInfo info;
                if (JxlDecoderGetBasicInfo(d, &info) != JXL_DEC_SUCCESS)
                    return {{}, Error::New(ErrorKind::kCorrupt, "jxl: no basic info")};
                // Refusing here also bounds the resize below to four times maxPixels, which is 512
                // MiB at the default limit of 2^27 pixels.
                if (uint64_t{info.xsize} * info.ysize > limits.maxPixels)
                    return {{}, TooLarge("jxl", info.xsize, info.ysize)};
                size = {info.xsize, info.ysize};
                break;
            }
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                JxlDecoderStatus set;
                if (pixels) {
                    size_t bufferSize = 0;
                    // StraightRGBA takes tightly packed rows, so libjxl's figure has to equal
                    // width x height x 4, for example 24 bytes for 3 x 2. A different figure would
                    // mean another layout.
                    if (JxlDecoderImageOutBufferSize(d, &format, &bufferSize) != JXL_DEC_SUCCESS ||
                        bufferSize != size_t{size.width} * size.height * 4) {
                        return {{}, Error::New(ErrorKind::kCorrupt, "jxl: unexpected output size")};
                    }
                    pixels->resize(bufferSize);
                    set = JxlDecoderSetImageOutBuffer(d, &format, pixels->data(), pixels->size());
                } else {
                    // With only the size wanted, the rows still need somewhere to go. The callback
                    // lets the pixel data be decoded in full, so damage in it is found, without
                    // holding a whole RGBA picture.
                    set = JxlDecoderSetImageOutCallback(d, &format, DiscardRows, nullptr);
                }
                if (set != JXL_DEC_SUCCESS)
                    return {{}, Error::New(ErrorKind::kCorrupt, "jxl: decoder refused the output")};
                break;
            }
            case JXL_DEC_FULL_IMAGE:
                // The first picture is whole; later frames of an animation are not looked at.
                return {size, {}};
            // There is no more input to give, so asking for it means the file ends too soon.
            case JXL_DEC_NEED_MORE_INPUT:
                return {{}, Error::New(ErrorKind::kCorrupt, "jxl: truncated")};
            // A whole picture would have returned above, so reaching the end here means that none
            // was found.
            case JXL_DEC_SUCCESS:
                return {{}, Error::New(ErrorKind::kCorrupt, "jxl: no image")};
            case JXL_DEC_ERROR:
            // An unexpected status also ends the decode, so the loop can't spin on an event it
            // doesn't handle.
            default:
                return {{}, Error::New(ErrorKind::kCorrupt, "jxl: damaged")};
        }
    }
}

// `pix` must hold width x height x 4 bytes, rows packed from the top; it is moved, not copied,
// into the raster.
Raster StraightRGBA(PixelSize size, std::vector<uint8_t> pix) {
    return {size.width, size.height, RGBA8Pixels{std::move(pix), false}};
}

struct WebPDecoderDeleter {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// The animation decoder reads still files too and gives an animation's first frame on its
// canvas, so one path serves both kinds of WebP.
Result<Raster> DecodeWebP(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    WebPAnimDecoderOptions options;
    // This fills every option with its default, so it has to come before the settings below. It
    // fails when the header and the linked library disagree on their interface version.
    if (!WebPAnimDecoderOptionsInit(&options))
        return {{}, Error::New(ErrorKind::kUnsupported, "webp: library version mismatch")};
    // MODE_RGBA leaves colour unmultiplied by alpha, as the straight RGBA raster needs.
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // Only a view of `bytes`: the decoder goes on reading from it, so it must outlive the decoder.
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, WebPDecoderDeleter> decoder(
        WebPAnimDecoderNew(&data, &options));
    if (!decoder) return {{}, Error::New(ErrorKind::kCorrupt, "webp: damaged")};
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info))
        return {{}, Error::New(ErrorKind::kCorrupt, "webp: no picture information")};
    if (uint64_t{info.canvas_width} * info.canvas_height > limits.maxPixels)
        return {{}, TooLarge("webp", info.canvas_width, info.canvas_height)};
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // `frame` points into a canvas buffer owned by the decoder, which is why the pixels are copied
    // into a vector before the decoder goes. The timestamp is required by the call but not used.
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || frame == nullptr)
        return {{}, Error::New(ErrorKind::kCorrupt, "webp: damaged")};
    const size_t size = size_t{info.canvas_width} * info.canvas_height * 4;
    return {StraightRGBA({info.canvas_width, info.canvas_height},
                         std::vector<uint8_t>(frame, frame + size)),
            {}};
}

Result<Raster> DecodeAVIF(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    auto [decoder, err] = FirstAvifPicture(bytes, limits);
    if (err) return {{}, err};
    avifImage* image = decoder->image;
    avifRGBImage rgb;
    // The defaults take the size and bit depth from the image, so the depth is set afterwards.
    // Left alone, a 10-bit picture would be written with two bytes per sample, twice what `pix`
    // holds. The defaults also ask for alpha that is not premultiplied.
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    std::vector<uint8_t> pix(size_t{image->width} * image->height * 4);
    rgb.pixels = pix.data();
    // Rows follow each other without padding, matching the size of `pix`.
    rgb.rowBytes = image->width * 4;
    if (avifResult r = avifImageYUVToRGB(image, &rgb); r != AVIF_RESULT_OK)
        return {{}, AvifError("convert", r)};
    return {StraightRGBA({image->width, image->height}, std::move(pix)), {}};
}

Result<Raster> DecodeJXL(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    std::vector<uint8_t> pix;
    auto [size, err] = FirstJxlPicture(bytes, limits, &pix);
    if (err) return {{}, err};
    return {StraightRGBA(size, std::move(pix)), {}};
}

}  // namespace

// Parsing alone would give the size, but the picture is decoded as well so that damaged image data
// is an error. The conversion to RGB is left out.
Result<PixelSize> DecodeAVIFSize(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    auto [decoder, err] = FirstAvifPicture(bytes, limits);
    if (err) return {{}, err};
    return {{decoder->image->width, decoder->image->height}, {}};
}

// The null `pixels` selects the discarding callback: a full decode with no picture kept.
Result<PixelSize> DecodeJXLSize(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    return FirstJxlPicture(bytes, limits, nullptr);
}

// The `format` argument alone picks the decoder and the content is not sniffed, so PNG bytes
// passed as Webp come back as "webp: damaged".
Result<Raster> DecodeConverted(std::span<const uint8_t> bytes, ImageFormat format,
                               const DecodeLimits& limits) {
    switch (format) {
        case ImageFormat::Webp:
            return DecodeWebP(bytes, limits);
        case ImageFormat::Avif:
            return DecodeAVIF(bytes, limits);
        case ImageFormat::Jxl:
            return DecodeJXL(bytes, limits);
        default:
            return {{}, Error::New(ErrorKind::kUnsupported, "not a WebP, AVIF or JPEG XL picture")};
    }
}

}  // namespace vorlin::img
