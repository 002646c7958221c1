// Writes the sample corpus of the tools bench into a folder: a photo-like PNG (with and without an
// sRGB chunk), a flat PNG, a JPEG photo and an animated GIF.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sample_images.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    namespace t = vorlin::testing;
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const std::pair<const char*, std::string> files[] = {
        {"photo.png", t::MakePhotoPng(512, 384, false)},
        {"photo-srgb.png", t::MakePhotoPng(512, 384, true)},
        {"flat.png", t::MakeFlatPng(512, 384)},
        {"photo.jpg", t::MakeJpeg(800, 600, 95)},
        {"anim.gif", t::MakeGif(240, 180, 4)},
    };
    for (const auto& [name, bytes] : files) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out || bytes.empty()) {
            std::fprintf(stderr, "cannot write %s\n", name);
            return 1;
        }
    }
    return 0;
}
