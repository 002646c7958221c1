/*
 * Builds sample images in memory and reads them back for checks. Pixels come from formulas plus a
 * generator with fixed seeds, so the same arguments give the same pixels on each run. PNG files
 * are written here with libpng, while JPEG and GIF go through the shared fixtures. On the way
 * back, DecodeSample reports what the project's decoder makes of a file, and RgbaPixels expands a
 * GIF or PNG to RGBA bytes. Failures show up as empty results or an error text.
 */
#include "sample_images.hpp"

#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "image_fixtures.hpp"
#include "vorlin/img/decode.hpp"

namespace vorlin::testing {
namespace {

namespace fx = vorlin::img::fixtures;

// A small deterministic generator for grain.
struct Lcg {
    std::uint32_t state;
    std::uint8_t Next() {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The top byte is
        // returned because the low bits of such a generator repeat quickly; the lowest byte would
        // cycle after 256 calls.
        state = state * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(state >> 24);
    }
};

// The range check must come before the cast, since converting a double outside the target range is
// undefined. Fractions are dropped, so 254.9 becomes 254.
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
            // One draw per pixel, from -12 to 12, is added to all three channels, so the grain
            // changes brightness rather than hue. Drawing per channel would change every image
            // built from this scene.
            double grain = (rng.Next() % 25) - 12.0;
            size_t i = (static_cast<size_t>(y) * w + x) * 3;
            px[i] = Clamp(200 * fx + 40 * std::sin(fy * 9) + grain);
            px[i + 1] = Clamp(180 * fy + 30 * std::cos(fx * 7) + grain);
            px[i + 2] = Clamp(120 + 80 * std::sin((fx + fy) * 5) + grain);
        }
    }
    return px;
}

// libpng calls this repeatedly with pieces of the file; the io pointer is the string given to
// png_set_write_fn.
void PngWriteToString(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// px must hold w * h * channels bytes with rows packed from the top; any channel count other than
// 4 is written as RGB.
std::string EncodePng(const std::vector<std::uint8_t>& px, int w, int h, int channels,
                      bool srgbChunk) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so a failure in any later call frees both
    // structs and returns an empty string.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, PngWriteToString, nullptr);
    png_set_IHDR(png, info, w, h, 8, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Must be set before png_write_info, which writes the chunks that precede the pixels.
    if (srgbChunk) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    // Level 1 trades file size for speed; PNG is lossless, so the pixels are unaffected.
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
    // Each channel byte is drawn separately, leaving deflate almost nothing to compress, so the
    // file stays close to its raw size.
    for (auto& b : px) b = rng.Next();
    return EncodePng(px, width, height, 3, false);
}

std::string MakeFlatPng(int width, int height) {
    std::vector<std::uint8_t> px(static_cast<size_t>(width) * height * 4, 0);
    const std::uint8_t colours[4][4] = {
        {230, 57, 70, 255}, {29, 53, 87, 255}, {168, 218, 220, 255}, {241, 250, 238, 200}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The first term runs from 0 to 3 and the second from 0 to 1, so band 4 occurs only in
            // the right quarter of the lower half. In an 8x4 image, x = 6 and y = 2 give 3 + 1 =
            // 4. Those pixels keep the zeros px started with, and band 3 is translucent with alpha
            // 200.
            int band = (x * 4 / width + y * 2 / height) % 5;
            if (band == 4) continue;  // stays transparent
            std::memcpy(&px[(static_cast<size_t>(y) * width + x) * 4], colours[band], 4);
        }
    }
    return EncodePng(px, width, height, 4, false);
}

std::string MakeJpeg(int width, int height, int quality) {
    fx::JpegParams params;
    params.width = static_cast<uint32_t>(width);
    params.height = static_cast<uint32_t>(height);
    // Uses the same scene as MakePhotoPng, so for equal sizes the two files differ only by
    // encoding and JPEG loss.
    params.data = PhotoPixels(width, height);
    params.quality = quality;
    return fx::EncodeJpeg(params);
}

std::string MakeGif(int width, int height, int frames) {
    std::vector<std::uint8_t> rgb = PhotoPixels(width, height);
    std::vector<img::PaletteEntry> grey(256);
    for (int i = 0; i < 256; ++i) {
        auto v = static_cast<uint8_t>(i);
        grey[i] = {v, v, v, 255};
    }
    // Shared by all frames and not reseeded, so the jitter differs from frame to frame.
    Lcg rng{777};
    std::vector<fx::GifFrame> list;
    for (int f = 0; f < frames; ++f) {
        fx::GifFrame frame;
        frame.width = static_cast<uint16_t>(width);
        frame.height = static_cast<uint16_t>(height);
        // Each frame's own palette, the scene shifted in colour.
        for (int i = 0; i < 256; ++i)
            frame.localMap.push_back({static_cast<uint8_t>(i),
                                      static_cast<uint8_t>((i * 7 + f * 40) & 0xff),
                                      static_cast<uint8_t>(255 - i), 255});
        frame.pix.resize(static_cast<size_t>(width) * height);
        // The index is the scene's red value plus 16 per frame plus a jitter of 0 to 7, wrapped to
        // a byte. Red 250 in frame 1 with jitter 3 gives 269, which wraps to 13. The local palette
        // has 256 entries, so every wrapped index is valid.
        for (size_t p = 0; p < frame.pix.size(); ++p)
            frame.pix[p] = static_cast<uint8_t>((rgb[p * 3] + f * 16 + (rng.Next() & 7)) & 0xff);
        list.push_back(std::move(frame));
    }
    return fx::EncodeGif(static_cast<uint16_t>(width), static_cast<uint16_t>(height), grey, list);
}

Decoded DecodeSample(const std::string& bytes) {
    Decoded d;
    auto [raster, err] = img::DecodeImage(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // On failure only the error text is filled in; ok and the size are set solely after a
    // successful decode.
    if (err) {
        d.error = err.Text();
        return d;
    }
    d.ok = true;
    d.width = static_cast<int>(raster.width);
    d.height = static_cast<int>(raster.height);
    return d;
}

// Returns four bytes per pixel, or nothing on failure. Only GIF goes through the project's
// decoder; other input goes to libpng, which gives PNG output a check independent of that decoder
// and makes a JPEG come back empty.
std::vector<std::uint8_t> RgbaPixels(const std::string& bytes) {
    const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (protocol::SniffImageFormat(data) == protocol::ImageFormat::Gif) {
        auto [raster, err] = img::DecodeGIF(data, img::DecodeLimits{});
        // get_if yields null when the raster holds another pixel type, so that case is handled
        // together with a decode error.
        const auto* indexed = std::get_if<img::IndexedPixels>(&raster.pixels);
        if (err || !indexed) return {};
        std::vector<std::uint8_t> out;
        for (std::uint8_t i : indexed->pix) {
            const img::PaletteEntry& e = indexed->palette[i];
            out.insert(out.end(), {e.r, e.g, e.b, e.a});
        }
        return out;
    }
    // The simplified libpng API expects a zeroed struct with its version set before reading
    // begins.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    // The format must be chosen between the two read calls: it makes libpng convert whatever the
    // file holds to 8-bit RGBA, and PNG_IMAGE_SIZE below computes the buffer size from it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    return out;
}

}  // namespace vorlin::testing
