/*
 * Encodes small PNG, JPEG and GIF files into strings from raw samples and a few settings. Each
 * encoder drives its library in the order it demands: describe the image, write the rows, finish,
 * release. PNG and GIF data reach the string through callbacks that append to it, while libjpeg
 * fills a buffer of its own that is copied and freed. The PNG and GIF encoders throw when the
 * library reports a failure, and Noise supplies repeatable sample bytes.
 */
#include "image_fixtures.hpp"

#include <gif_lib.h>
#include <png.h>

#include <cstdio>
#include <stdexcept>

// clang-format off
#include <jpeglib.h>
// clang-format on

namespace vorlin::img::fixtures {
namespace {

extern "C" void PngWrite(png_structp png, png_bytep data, size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
// Nothing is buffered here, but the callback must be given: on null libpng falls back to its own,
// which expects a FILE.
extern "C" void PngFlush(png_structp) {}

// Kept free of C++ objects with destructors: libpng leaves by longjmp on errors.
bool WritePng(png_structp png, png_infop info, const PngParams* s, png_bytepp rows, png_colorp plte,
              png_bytep alpha, int nAlpha, std::string* out) {
    // An error in a libpng call below jumps back here and comes out as false. The target must be
    // set before the first of them and holds only while this function runs.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, PngWrite, PngFlush);
    png_set_IHDR(png, info, s->width, s->height, s->depth, s->colorType,
                 s->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s->colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, plte, static_cast<int>(s->palette.size()));
        if (nAlpha > 0) png_set_tRNS(png, info, alpha, nAlpha, nullptr);
    }
    // Here tRNS carries one grey value in place of a list of alphas.
    if (s->trnsGray >= 0) {
        png_color_16 c{};
        c.gray = static_cast<png_uint_16>(s->trnsGray);
        png_set_tRNS(png, info, nullptr, 0, &c);
    }
    png_write_info(png, info);
    if (s->interlace) png_set_interlace_handling(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

}  // namespace

std::string EncodePng(const PngParams& s) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Taken from the data, so packed depths need no arithmetic: 10 pixels of 1 bit in 3 rows are 6
    // bytes, 2 a row. The height must not be 0.
    const size_t rowBytes = s.data.size() / s.height;
    std::vector<png_bytep> rows(s.height);
    for (uint32_t y = 0; y < s.height; ++y) {
        rows[y] = const_cast<png_bytep>(s.data.data()) + y * rowBytes;
    }
    std::vector<png_color> plte;
    // tRNS may be shorter than the palette, the rest being opaque, so trailing 255s are dropped:
    // {0, 255, 255} becomes {0}. A fully opaque palette leaves nothing, and no tRNS is written.
    std::vector<png_byte> alpha;
    for (const auto& e : s.palette) {
        plte.push_back({e.r, e.g, e.b});
        alpha.push_back(e.a);
    }
    while (!alpha.empty() && alpha.back() == 255) alpha.pop_back();
    std::string out;
    const bool ok = WritePng(png, info, &s, rows.data(), plte.data(), alpha.data(),
                             static_cast<int>(alpha.size()), &out);
    // Released on both outcomes, before the throw.
    png_destroy_write_struct(&png, &info);
    if (!ok) throw std::runtime_error("png fixture failed");
    return out;
}

std::string EncodeJpeg(const JpegParams& s) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // Has to be in place before jpeg_create_compress, which may already report through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and may replace it as it grows; buf and size are final only
    // after jpeg_finish_compress.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = s.width;
    c.image_height = s.height;
    int channels = 3;
    switch (s.kind) {
        case JpegParams::Kind::YCbCr:
        case JpegParams::Kind::RGB:
            c.input_components = 3;
            c.in_color_space = JCS_RGB;
            break;
        case JpegParams::Kind::Gray:
            channels = c.input_components = 1;
            c.in_color_space = JCS_GRAYSCALE;
            break;
        case JpegParams::Kind::CMYK:
            channels = c.input_components = 4;
            c.in_color_space = JCS_CMYK;
            break;
    }
    // Derives file colour space, tables and sampling from the input colour space, so that must be
    // set before and all changes to them come after.
    jpeg_set_defaults(&c);
    // By default RGB input is stored as YCbCr; this keeps it unconverted.
    if (s.kind == JpegParams::Kind::RGB) jpeg_set_colorspace(&c, JCS_RGB);
    if (s.kind == JpegParams::Kind::CMYK) jpeg_set_colorspace(&c, JCS_CMYK);
    if (s.kind == JpegParams::Kind::YCbCr) {
        // Luma factors count against chroma factors of 1: 2x2 stores one sample of each chroma
        // channel for four pixels, 1x1 one for each pixel.
        c.comp_info[0].h_samp_factor = s.hSamp;
        c.comp_info[0].v_samp_factor = s.vSamp;
        for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    } else {
        for (int i = 0; i < c.num_components; ++i) {
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        }
    }
    jpeg_set_quality(&c, s.quality, TRUE);
    // The scans depend on the components and colour space settled above.
    if (s.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline. Rows lie without padding, width * channels
    // bytes each.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(s.data.data()) + size_t{c.next_scanline} * s.width * channels;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char*>(buf), size);
    std::free(buf);
    return out;
}

namespace {

extern "C" int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
}

// giflib takes only maps with a power of two entries: 5 colours give a map of 8 whose last 3 are
// black. The caller frees the result; no entries give null.
ColorMapObject* MakeMap(const std::vector<PaletteEntry>& entries) {
    if (entries.empty()) return nullptr;
    int size = 2;
    while (size < static_cast<int>(entries.size())) size *= 2;
    std::vector<GifColorType> colors(size);
    for (size_t i = 0; i < entries.size(); ++i) {
        colors[i] = {entries[i].r, entries[i].g, entries[i].b};
    }
    return GifMakeMapObject(size, colors.data());
}

}  // namespace

std::string EncodeGif(uint16_t sw, uint16_t sh, const std::vector<PaletteEntry>& globalMap,
                      const std::vector<GifFrame>& frames) {
    std::string out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, GifWrite, &err);
    if (!gif) throw std::runtime_error("gif fixture failed");
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = MakeMap(globalMap);
    const int bits = global ? global->BitsPerPixel : 8;
    // From here ok gathers the results: after a failure nothing more is written, but the loop goes
    // on and still frees each local map.
    bool ok = EGifPutScreenDesc(gif, sw, sh, bits, 0, global) == GIF_OK;
    for (const GifFrame& f : frames) {
        // A control block applies to the image that follows, so it goes out before the descriptor.
        if (f.transparent >= 0) {
            GraphicsControlBlock gcb{};
            gcb.TransparentColor = f.transparent;
            GifByteType ext[4];
            const size_t n = EGifGCBToExtension(&gcb, ext);
            ok = ok &&
                 EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) == GIF_OK;
        }
        ColorMapObject* local = MakeMap(f.localMap);
        if (!local && gif->Image.ColorMap) {
            // giflib drops (and leaks) the previous frame's map when a frame has none.
            GifFreeMapObject(gif->Image.ColorMap);
            gif->Image.ColorMap = nullptr;
        }
        ok = ok &&
             EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local) == GIF_OK;
        // An interlaced frame of height 10 sends rows 0 8, then 4, then 2 6, then 1 3 5 7 9; a
        // plain one takes a single pass in steps of 1.
        static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        const int passes = f.interlace ? 4 : 1;
        for (int p = 0; p < passes; ++p) {
            for (int y = f.interlace ? kStart[p] : 0; y < f.height;
                 y += f.interlace ? kStep[p] : 1) {
                // giflib masks the line in place, so it gets a copy.
                std::vector<GifPixelType> line(f.pix.begin() + size_t(y) * f.width,
                                               f.pix.begin() + size_t(y + 1) * f.width);
                ok = ok && EGifPutLine(gif, line.data(), f.width) == GIF_OK;
            }
        }
        // giflib works on its own copy of the map, so this one is still ours to free.
        if (local) GifFreeMapObject(local);
    }
    EGifCloseFile(gif, &err);
    if (global) GifFreeMapObject(global);
    if (!ok) throw std::runtime_error("gif fixture failed");
    return out;
}

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    // The 1 keeps seed 0 from starting the xorshift at state 0, which it could never leave. The
    // product wraps on overflow.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

}  // namespace vorlin::img::fixtures
