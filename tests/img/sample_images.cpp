#include "sample_images.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stdio.h>  // jpeglib.h needs FILE

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorlin::testing {
namespace {

// A small deterministic generator for grain.
struct Lcg {
    std::uint32_t state;
    std::uint8_t Next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(state >> 24);
    }
};

std::uint8_t Clamp(double v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Interleaved RGB pixels of a photo-like scene.
std::vector<std::uint8_t> PhotoPixels(int w, int h) {
    std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 3);
    Lcg rng{12345};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
            double grain = (rng.Next() % 25) - 12.0;
            size_t i = (static_cast<size_t>(y) * w + x) * 3;
            px[i] = Clamp(200 * fx + 40 * std::sin(fy * 9) + grain);
            px[i + 1] = Clamp(180 * fy + 30 * std::cos(fx * 7) + grain);
            px[i + 2] = Clamp(120 + 80 * std::sin((fx + fy) * 5) + grain);
        }
    }
    return px;
}

void PngWriteToString(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

std::string EncodePng(const std::vector<std::uint8_t>& px, int w, int h, int channels,
                      bool srgbChunk) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, PngWriteToString, nullptr);
    png_set_IHDR(png, info, w, h, 8, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (srgbChunk) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    // Weak compression, as many editors write: room for the optimisers to win.
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
        png_write_row(png, px.data() + static_cast<size_t>(y) * w * channels);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string MakePhotoPng(int width, int height, bool srgbChunk) {
    return EncodePng(PhotoPixels(width, height), width, height, 3, srgbChunk);
}

std::string MakeNoisePng(int width, int height) {
    std::vector<std::uint8_t> px(static_cast<size_t>(width) * height * 3);
    Lcg rng{4242};
    for (auto& b : px) b = rng.Next();
    return EncodePng(px, width, height, 3, false);
}

std::string MakeFlatPng(int width, int height) {
    std::vector<std::uint8_t> px(static_cast<size_t>(width) * height * 4, 0);
    const std::uint8_t colours[4][4] = {
        {230, 57, 70, 255}, {29, 53, 87, 255}, {168, 218, 220, 255}, {241, 250, 238, 200}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int band = (x * 4 / width + y * 2 / height) % 5;
            if (band == 4) continue;  // stays transparent
            std::memcpy(&px[(static_cast<size_t>(y) * width + x) * 4], colours[band], 4);
        }
    }
    return EncodePng(px, width, height, 4, false);
}

std::string MakeJpeg(int width, int height, int quality) {
    std::vector<std::uint8_t> px = PhotoPixels(width, height);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = px.data() + static_cast<size_t>(cinfo.next_scanline) * width * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string out(reinterpret_cast<char*>(buf), size);
    free(buf);
    return out;
}

namespace {

int GifWriteToString(GifFileType* gif, const GifByteType* data, int length) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
    return length;
}

struct GifReader {
    const std::string* bytes;
    size_t pos;
};

int GifReadFromString(GifFileType* gif, GifByteType* data, int length) {
    auto* r = static_cast<GifReader*>(gif->UserData);
    size_t n = std::min(static_cast<size_t>(length), r->bytes->size() - r->pos);
    std::memcpy(data, r->bytes->data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

}  // namespace

std::string MakeGif(int width, int height, int frames) {
    std::string out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, GifWriteToString, &err);
    if (gif == nullptr) return {};
    EGifSetGifVersion(gif, true);
    std::vector<std::uint8_t> rgb = PhotoPixels(width, height);
    Lcg rng{777};
    ColorMapObject* grey = GifMakeMapObject(256, nullptr);
    for (int i = 0; i < 256; ++i)
        grey->Colors[i] = GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>(i),
                                       static_cast<GifByteType>(i)};
    EGifPutScreenDesc(gif, width, height, 8, 0, grey);
    GifFreeMapObject(grey);
    // Loop for ever, as animations on the web do.
    const GifByteType loop[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    const GifByteType loopData[] = {1, 0, 0};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, sizeof loop, loop);
    EGifPutExtensionBlock(gif, sizeof loopData, loopData);
    EGifPutExtensionTrailer(gif);
    for (int f = 0; f < frames; ++f) {
        // Each frame's own palette: the scene shifted in colour, in 256 entries.
        ColorMapObject* map = GifMakeMapObject(256, nullptr);
        for (int i = 0; i < 256; ++i) {
            map->Colors[i].Red = static_cast<GifByteType>(i);
            map->Colors[i].Green = static_cast<GifByteType>((i * 7 + f * 40) & 0xff);
            map->Colors[i].Blue = static_cast<GifByteType>(255 - i);
        }
        GraphicsControlBlock gcb{};
        gcb.DelayTime = 10;
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        EGifPutImageDesc(gif, 0, 0, width, height, false, map);
        std::vector<GifByteType> line(width);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                size_t i = (static_cast<size_t>(y) * width + x) * 3;
                line[x] = static_cast<GifByteType>((rgb[i] + f * 16 + (rng.Next() & 7)) & 0xff);
            }
            EGifPutLine(gif, line.data(), width);
        }
        GifFreeMapObject(map);
    }
    EGifCloseFile(gif, &err);
    return out;
}

Decoded DecodePng(const std::string& bytes) {
    Decoded d;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        d.error = image.message;
        return d;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) {
        d.error = image.message;
        png_image_free(&image);
        return d;
    }
    d.ok = true;
    d.width = static_cast<int>(image.width);
    d.height = static_cast<int>(image.height);
    return d;
}

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int warnings = 0;
};

void JpegFail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

void JpegWarn(j_common_ptr cinfo, int level) {
    if (level < 0) reinterpret_cast<JpegError*>(cinfo->err)->warnings++;
}

}  // namespace

Decoded DecodeJpeg(const std::string& bytes) {
    Decoded d;
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegFail;
    err.mgr.emit_message = JpegWarn;
    jpeg_create_decompress(&cinfo);
    if (setjmp(err.jump)) {
        d.error = err.message;
        jpeg_destroy_decompress(&cinfo);
        return d;
    }
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    std::vector<std::uint8_t> row(static_cast<size_t>(cinfo.output_width) *
                                  cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    d.width = static_cast<int>(cinfo.output_width);
    d.height = static_cast<int>(cinfo.output_height);
    jpeg_destroy_decompress(&cinfo);
    // A cut-off file decodes with "premature end" warnings: not a whole image.
    d.ok = err.warnings == 0;
    if (!d.ok) d.error = "corrupt data warnings";
    return d;
}

Decoded DecodeGif(const std::string& bytes) {
    Decoded d;
    GifReader reader{&bytes, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&reader, GifReadFromString, &err);
    if (gif == nullptr) {
        d.error = GifErrorString(err);
        return d;
    }
    if (DGifSlurp(gif) != GIF_OK || gif->ImageCount == 0) {
        d.error = GifErrorString(gif->Error);
    } else {
        d.ok = true;
        d.width = gif->SWidth;
        d.height = gif->SHeight;
    }
    DGifCloseFile(gif, &err);
    return d;
}

}  // namespace vorlin::testing
