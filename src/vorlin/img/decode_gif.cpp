// GIF through giflib, reading records one by one and stopping after the first image, so later
// frames are never decoded (nor need to be intact).

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "vorlin/img/decode.hpp"

namespace vorlin::img {
namespace {

// Read cursor over the caller's bytes, which it does not own. giflib keeps a pointer to it, so in
// each function here it is declared before the handle and thus outlives it. pos never passes size.
struct GifSource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

// Input callback for DGifOpen, which stores the GifSource pointer in UserData. Near the end of the
// data it returns fewer bytes than asked for, and giflib turns that short count into its own read
// error. Clamping length at 0 keeps a negative value from becoming a huge size_t.
extern "C" int GifRead(GifFileType* gif, GifByteType* out, int length) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), src->size - src->pos);
    std::memcpy(out, src->data + src->pos, n);
    src->pos += n;
    return static_cast<int>(n);
}

// Lets GifHandle close the decoder on every return path. The close result is dropped because the
// outcome has already been settled by then.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// GifErrorString gives null for codes it does not know, hence the fallback text.
Error GifError(int code) {
    const char* text = GifErrorString(code);
    return Error::New(ErrorKind::kCorrupt, std::string("gif: ") + (text ? text : "error"));
}

// Reads past one extension record's blocks (its function code and first block already taken).
bool SkipExtension(GifFileType* gif, GifByteType* block) {
    // giflib sets block to null at the terminating empty block, which ends the loop. An extension
    // with no blocks arrives as null and succeeds at once.
    while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
    return true;
}

}  // namespace

// Opening the decoder already parses the header and the logical screen descriptor, so no record
// has to be read. The size is that of the screen, which can differ from the frame size DecodeGIF
// reports.
Result<PixelSize> ReadGIFScreen(std::span<const uint8_t> bytes) {
    GifSource src{bytes.data(), bytes.size(), 0};
    int code = 0;
    GifHandle gif(DGifOpen(&src, GifRead, &code));
    if (!gif) return {{}, GifError(code)};
    if (gif->SWidth < 0 || gif->SHeight < 0)
        return {{}, Error::New(ErrorKind::kCorrupt, "gif: bad screen size")};
    return {{static_cast<uint32_t>(gif->SWidth), static_cast<uint32_t>(gif->SHeight)}, {}};
}

// Walks the records until a second image descriptor turns up. That frame's own data is not looked
// at, so damage inside it still gives true, while damage before it gives an error. A file with one
// image or none gives false once the trailer is reached.
Result<bool> IsAnimatedGIF(std::span<const uint8_t> bytes) {
    GifSource src{bytes.data(), bytes.size(), 0};
    int code = 0;
    GifHandle gif(DGifOpen(&src, GifRead, &code));
    if (!gif) return {false, GifError(code)};
    int frames = 0;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return {false, GifError(gif->Error)};
        if (type == TERMINATE_RECORD_TYPE) return {false, {}};
        if (type == EXTENSION_RECORD_TYPE) {
            int ext = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &ext, &block) == GIF_ERROR ||
                !SkipExtension(gif.get(), block)) {
                return {false, GifError(gif->Error)};
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        // The first image makes frames 1 and falls through to the skipping below; the second makes
        // it 2 and ends the walk.
        if (++frames > 1) return {true, {}};
        // The frame's compressed data is stepped over, never decoded.
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return {false, GifError(gif->Error)};
        int codeSize = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif.get(), &codeSize, &block) == GIF_ERROR)
            return {false, GifError(gif->Error)};
        // The data sub-blocks must be consumed to the terminator, where block becomes null, or the
        // next record type would be read from the middle of the image data.
        while (block) {
            if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR)
                return {false, GifError(gif->Error)};
        }
    }
}

// Decodes the first image record into an indexed raster. Extensions before it are read only for
// their transparent index, and the size, limit and colour table checks all come before the pixel
// buffer is allocated.
Result<Raster> DecodeGIF(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    GifSource src{bytes.data(), bytes.size(), 0};
    int code = 0;
    GifHandle gif(DGifOpen(&src, GifRead, &code));
    if (!gif) return {{}, GifError(code)};

    int transparent = -1;  // from the last graphics control block before the image
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return {{}, GifError(gif->Error)};
        if (type == TERMINATE_RECORD_TYPE)
            return {{}, Error::New(ErrorKind::kCorrupt, "gif: no image")};
        if (type == EXTENSION_RECORD_TYPE) {
            int ext = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &ext, &block) == GIF_ERROR) {
                return {{}, GifError(gif->Error)};
            }
            // block[0] is the block's length, block[1] holds the flags and block[4] the
            // transparent index. For the bytes 4, 1, 10, 0, 7 the low flag bit is set, so
            // transparent becomes 7. A later control block without that bit resets it to -1.
            if (ext == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                transparent = (block[1] & 0x01) ? block[4] : -1;
            }
            if (!SkipExtension(gif.get(), block)) return {{}, GifError(gif->Error)};
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;

        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return {{}, GifError(gif->Error)};
        const GifImageDesc& desc = gif->Image;
        if (desc.Width < 0 || desc.Height < 0)
            return {{}, Error::New(ErrorKind::kCorrupt, "gif: bad frame size")};
        const uint32_t width = static_cast<uint32_t>(desc.Width);
        const uint32_t height = static_cast<uint32_t>(desc.Height);
        const uint64_t pixels = uint64_t{width} * height;
        if (pixels > limits.maxPixels) {
            return {{},
                    Error::New(ErrorKind::kLimit, "gif: image too large (" + std::to_string(width) +
                                                      "x" + std::to_string(height) + ")")};
        }
        // The frame's own colour table takes precedence over the global one.
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (!map || map->ColorCount <= 0)
            return {{}, Error::New(ErrorKind::kCorrupt, "gif: no color table")};
        // The third value is the byte count: one byte per pixel index.
        if (Error err = ReserveForDecode(limits, {width, height, pixels})) return {{}, err};

        IndexedPixels p;
        p.pix.resize(pixels);
        // Interlaced frames store rows in four passes.
        static constexpr uint32_t kStart[4] = {0, 4, 2, 1};
        // With 10 rows the passes write 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9, so
        // each row is filled exactly once. Rows must be requested in this order because the
        // compressed stream runs on from line to line.
        static constexpr uint32_t kStep[4] = {8, 8, 4, 2};
        const int passes = desc.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const uint32_t start = desc.Interlace ? kStart[pass] : 0;
            const uint32_t step = desc.Interlace ? kStep[pass] : 1;
            for (uint32_t y = start; y < height; y += step) {
                if (DGifGetLine(gif.get(), p.pix.data() + size_t{y} * width,
                                static_cast<int>(width)) == GIF_ERROR) {
                    return {{}, GifError(gif->Error)};
                }
            }
        }

        const size_t count = std::min(map->ColorCount, 256);
        p.palette.resize(count);
        for (size_t i = 0; i < count; ++i) {
            const GifColorType& c = map->Colors[i];
            p.palette[i] = {c.Red, c.Green, c.Blue, 255};
        }
        // Indices past the colour map would make the raster unusable; they read as opaque black.
        const uint8_t top = pixels ? *std::max_element(p.pix.begin(), p.pix.end()) : 0;
        // With 4 colours and a highest index of 9, the palette grows to 10 entries and 4 to 9 are
        // black. This has to precede the transparency step, so that a transparent index among the
        // added entries still gets alpha 0. A transparent index beyond the palette is used by no
        // pixel and is ignored.
        if (top >= p.palette.size()) p.palette.resize(size_t{top} + 1, PaletteEntry{0, 0, 0, 255});
        if (transparent >= 0 && static_cast<size_t>(transparent) < p.palette.size()) {
            p.palette[transparent].a = 0;
        }

        Raster r;
        // The raster covers the frame alone; its offset on the logical screen is not applied.
        r.width = width;
        r.height = height;
        r.pixels = std::move(p);
        return {std::move(r), {}};
    }
}

}  // namespace vorlin::img
