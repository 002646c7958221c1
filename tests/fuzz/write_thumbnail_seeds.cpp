// Writes a small seed corpus for the thumbnail fuzzer: one file per kind of source the decoders
// handle. Usage: thumbnail_fuzz_seeds <folder>

#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "image_fixtures.hpp"

using namespace vorlin::img::fixtures;

// Builds each picture in memory with the fixture encoders and hands the finished bytes to `put`,
// which names the file in the given folder. Each pixel buffer must hold width times height times
// bytes per pixel, so changing a size means changing its count too.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // The temporary stream closes as the statement ends, so each file is complete before the next
    // is encoded; a file of the same name is replaced.
    auto put = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
    };
    put("rgba.png", EncodePng({30, 20, PNG_COLOR_TYPE_RGBA, 8, Noise(30 * 20 * 4, 1)}));
    // All 32 pixels (8 x 4) hold index 1, so they select the second palette entry.
    put("palette.png", EncodePng({8,
                                  4,
                                  PNG_COLOR_TYPE_PALETTE,
                                  8,
                                  std::vector<uint8_t>(32, 1),
                                  {{1, 2, 3, 0}, {4, 5, 6, 255}}}));
    // Two bytes per 16-bit sample: 9 * 9 * 2 = 162.
    PngParams laced{9, 9, PNG_COLOR_TYPE_GRAY, 16, Noise(9 * 9 * 2, 2)};
    laced.interlace = true;
    put("gray16-interlaced.png", EncodePng(laced));
    put("wide.png", EncodePng({420, 2, PNG_COLOR_TYPE_GRAY, 8, Noise(840, 3)}));
    put("ycc420.jpg", EncodeJpeg({JpegParams::Kind::YCbCr, 24, 16, 2, 2, Noise(24 * 16 * 3, 4)}));
    put("ycc411.jpg", EncodeJpeg({JpegParams::Kind::YCbCr, 40, 8, 4, 1, Noise(40 * 8 * 3, 5)}));
    JpegParams prog{JpegParams::Kind::YCbCr, 16, 16, 1, 2, Noise(16 * 16 * 3, 6)};
    prog.progressive = true;
    put("progressive.jpg", EncodeJpeg(prog));
    put("gray.jpg", EncodeJpeg({JpegParams::Kind::Gray, 16, 8, 1, 1, Noise(128, 7)}));
    // Four samples per pixel: 8 * 8 * 4 = 256.
    put("cmyk.jpg", EncodeJpeg({JpegParams::Kind::CMYK, 8, 8, 1, 1, Noise(256, 8)}));
    put("rgb.jpg", EncodeJpeg({JpegParams::Kind::RGB, 8, 8, 1, 1, Noise(192, 9)}));
    std::vector<uint8_t> idx = Noise(12 * 6, 10);
    // Keeps indices within the four-colour table below: 10 becomes 2.
    for (auto& v : idx) v %= 4;
    // The first frame covers columns 2 to 13 and rows 1 to 6, leaving a border; the second fills
    // the canvas.
    put("anim.gif",
        EncodeGif(16, 8, {{0, 0, 0, 255}, {9, 9, 9, 255}, {200, 1, 1, 255}, {1, 1, 1, 255}},
                  {GifFrame{2, 1, 12, 6, idx, {}, 3, true},
                   GifFrame{0, 0, 16, 8, std::vector<uint8_t>(128, 1)}}));
    return 0;
}
