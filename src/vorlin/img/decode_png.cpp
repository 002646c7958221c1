// PNG through libpng's classic interface. libpng reports errors by longjmp, so every call that can
// fail runs inside a small function that sets the jump point and holds no C++ object with a
// destructor; buffers are owned by the caller's frame and passed in as plain pointers.

#include <png.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <string>

#include "vorlin/img/decode.hpp"

namespace vorlin::img {
namespace {

// State shared by the callbacks and the two functions that set the jump point. libpng holds its
// address as error pointer and read pointer, so it must stay in place until the read struct is
// destroyed. data is borrowed from the caller.
struct PngContext {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::jmp_buf jump;
    char message[256] = {};
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
};

extern "C" void PngOnError(png_structp png, png_const_charp msg) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    std::snprintf(ctx->message, sizeof ctx->message, "png: %s", msg ? msg : "error");
    // Lands in ReadHeader or ReadRows, whichever set the jump point last. Each sets its own,
    // because a jump into a function that has already returned is undefined.
    std::longjmp(ctx->jump, 1);
}

// Replaces libpng's default handler, which prints warnings to stderr; decoding goes on after them.
extern "C" void PngOnWarning(png_structp, png_const_charp) {}

extern "C" void PngRead(png_structp png, png_bytep out, size_t length) {
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    // png_error does not return, so the copy below runs only when all the requested bytes are
    // there. Comparing with the remainder avoids an overflowing pos + length.
    if (length > ctx->size - ctx->pos) png_error(png, "unexpected end of file");
    std::memcpy(out, ctx->data + ctx->pos, length);
    ctx->pos += length;
}

// The layout chosen for a file, and the transformations that give it.
enum class PngTarget { Indexed, Gray8, Gray16, RGBA8, RGBA16 };

// What ReadHeader hands back to DecodePNG. The palette is a fixed array, so filling it allocates
// nothing that a longjmp could leak. rowBytes is the row size after the transformations.
struct PngHeader {
    uint32_t width = 0, height = 0;
    PngTarget target = PngTarget::RGBA8;
    size_t rowBytes = 0;
    PaletteEntry palette[256];
    int paletteSize = 0;
};

// Reads the chunks up to the image data and sets the transformations. No C++ objects here.
bool ReadHeader(PngContext* ctx, PngHeader* h) {
    if (setjmp(ctx->jump)) return false;
    png_structp png = ctx->png;
    png_infop info = ctx->info;
    png_set_read_fn(png, ctx, PngRead);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
    h->width = width;
    h->height = height;
    // png_read_info has stopped at the image data, so a tRNS chunk standing before it is already
    // known here.
    const bool hasTRNS = png_get_valid(png, info, PNG_INFO_tRNS) != 0;

    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        h->target = PngTarget::Indexed;
        png_colorp plte = nullptr;
        int n = 0;
        if (!png_get_PLTE(png, info, &plte, &n)) png_error(png, "missing PLTE");
        png_bytep alpha = nullptr;
        int nAlpha = 0;
        if (hasTRNS) png_get_tRNS(png, info, &alpha, &nAlpha, nullptr);
        h->paletteSize = std::min(n, 256);
        for (int i = 0; i < h->paletteSize; ++i) {
            // tRNS may list fewer entries than the palette. With 3 colours and 1 alpha value,
            // colours 1 and 2 become opaque.
            h->palette[i] = {plte[i].red, plte[i].green, plte[i].blue,
                             static_cast<uint8_t>(i < nAlpha && alpha ? alpha[i] : 255)};
        }
        // Unpacks 1, 2 and 4 bit indices to a byte each without scaling them, so they still point
        // at the right palette entry.
        if (depth < 8) png_set_packing(png);
    } else if (colorType == PNG_COLOR_TYPE_GRAY && !hasTRNS) {
        h->target = depth == 16 ? PngTarget::Gray16 : PngTarget::Gray8;
        // Unlike packing, this scales the value: a 4 bit sample of 5 becomes 85, and 15 becomes
        // 255.
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    } else {
        // All other kinds end up with four channels: grey with tRNS, grey with alpha, and colour
        // with or without alpha.
        h->target = depth == 16 ? PngTarget::RGBA16 : PngTarget::RGBA8;
        png_set_expand(png);  // low-depth grey to 8 bits, tRNS to an alpha channel
        if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
            png_set_gray_to_rgb(png);
        }
        if (!(colorType & PNG_COLOR_MASK_ALPHA) && !hasTRNS) {
            // Adds an opaque fourth channel where neither an alpha channel nor tRNS supplies one.
            // For 8 bit samples only the low byte of 0xFFFF is used, which gives 255.
            png_set_filler(png, 0xFFFF, PNG_FILLER_AFTER);
        }
    }
    // PNG stores 16 bit samples high byte first, while the raster holds them as native uint16_t.
    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    // Must follow every transformation above, since it makes png_get_rowbytes report the
    // transformed row.
    png_read_update_info(png, info);
    h->rowBytes = png_get_rowbytes(png, info);
    return true;
}

// Fills the caller's rows; png_read_image runs through the interlace passes itself. Reading on to
// the end chunk means a file cut off after its pixels also fails, and the caller then drops the
// raster.
bool ReadRows(PngContext* ctx, png_bytepp rows) {
    if (setjmp(ctx->jump)) return false;
    png_read_image(ctx->png, rows);
    png_read_end(ctx->png, nullptr);
    return true;
}

// Declared after the context in DecodePNG, so it runs while the context still exists. It also
// copes with an info struct that was never created.
struct PngGuard {
    PngContext* ctx;
    ~PngGuard() { png_destroy_read_struct(&ctx->png, &ctx->info, nullptr); }
};

// Gives bytes per pixel, not samples: Gray16 has one sample but counts 2, and RGBA16 counts 8.
size_t SamplesPerPixel(PngTarget t) {
    switch (t) {
        case PngTarget::Indexed:
        case PngTarget::Gray8:
            return 1;
        case PngTarget::Gray16:
            return 2;
        case PngTarget::RGBA8:
            return 4;
        case PngTarget::RGBA16:
            return 8;
    }
    return 0;
}

}  // namespace

Result<Raster> DecodePNG(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    PngContext ctx;
    ctx.data = bytes.data();
    ctx.size = bytes.size();
    ctx.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, PngOnError, PngOnWarning);
    if (!ctx.png) return {{}, Error::New(ErrorKind::kLimit, "png: out of memory")};
    PngGuard guard{&ctx};
    ctx.info = png_create_info_struct(ctx.png);
    if (!ctx.info) return {{}, Error::New(ErrorKind::kLimit, "png: out of memory")};

    PngHeader h;
    if (!ReadHeader(&ctx, &h)) return {{}, Error::New(ErrorKind::kCorrupt, ctx.message)};
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
    const uint64_t pixels = uint64_t{h.width} * h.height;
    if (pixels > limits.maxPixels) {
        return {{},
                Error::New(ErrorKind::kLimit, "png: image too large (" + std::to_string(h.width) +
                                                  "x" + std::to_string(h.height) + ")")};
    }
    const size_t bpp = SamplesPerPixel(h.target);
    // The buffers are sized from width and bpp but the rows are spaced by rowBytes, so the two
    // must agree or libpng would write outside them. A 100 pixel wide RGBA16 row must be 800
    // bytes.
    if (h.rowBytes != size_t{h.width} * bpp)
        return {{}, Error::New(ErrorKind::kCorrupt, "png: unexpected row size")};
    // Counts the row pointer table as well as the pixels, before either is allocated.
    if (Error err = ReserveForDecode(
            limits, {h.width, h.height, pixels * bpp + uint64_t{h.height} * sizeof(void*)}))
        return {{}, err};

    Raster r;
    r.width = h.width;
    r.height = h.height;
    uint8_t* base = nullptr;
    switch (h.target) {
        case PngTarget::Indexed: {
            IndexedPixels p;
            p.pix.resize(pixels);
            p.palette.assign(h.palette, h.palette + h.paletteSize);
            r.pixels = std::move(p);
            // Taken from the vector inside r.pixels, after the move, so that libpng writes into
            // the storage that is returned.
            base = std::get<IndexedPixels>(r.pixels).pix.data();
            break;
        }
        case PngTarget::Gray8:
            r.pixels = Gray8Pixels{std::vector<uint8_t>(pixels)};
            base = std::get<Gray8Pixels>(r.pixels).pix.data();
            break;
        case PngTarget::Gray16:
            r.pixels = Gray16Pixels{std::vector<uint16_t>(pixels)};
            base = reinterpret_cast<uint8_t*>(std::get<Gray16Pixels>(r.pixels).pix.data());
            break;
        case PngTarget::RGBA8:
            r.pixels = RGBA8Pixels{std::vector<uint8_t>(pixels * 4), false};
            base = std::get<RGBA8Pixels>(r.pixels).pix.data();
            break;
        case PngTarget::RGBA16:
            r.pixels = RGBA16Pixels{std::vector<uint16_t>(pixels * 4), false};
            base = reinterpret_cast<uint8_t*>(std::get<RGBA16Pixels>(r.pixels).pix.data());
            break;
    }
    std::vector<png_bytep> rows(h.height);
    for (uint32_t y = 0; y < h.height; ++y) rows[y] = base + size_t{y} * h.rowBytes;
    if (!ReadRows(&ctx, rows.data())) return {{}, Error::New(ErrorKind::kCorrupt, ctx.message)};

    if (auto* p = std::get_if<IndexedPixels>(&r.pixels)) {
        // Indices past the palette would make the raster unusable; they read as opaque black.
        const uint8_t top = pixels ? *std::max_element(p->pix.begin(), p->pix.end()) : 0;
        // With 2 palette entries and a highest index of 3, entries 2 and 3 are added.
        if (top >= p->palette.size())
            p->palette.resize(size_t{top} + 1, PaletteEntry{0, 0, 0, 255});
    }
    return {std::move(r), {}};
}

}  // namespace vorlin::img
