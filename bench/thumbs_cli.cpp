// Command-line front of the thumbnail code for benchmarks and manual checks.
//   vorlin-thumb thumb <in> <out.png>   decode, fit into 400 x 400, encode as PNG
//   vorlin-thumb decode <in>            decode only (the floor of a thumbnail's cost)

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "vorlin/img/decode.hpp"
#include "vorlin/img/png_encode.hpp"
#include "vorlin/img/thumbnail.hpp"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: vorlin-thumb thumb <in> <out.png> | decode <in>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorlin::img;
    if (argc == 4 && std::strcmp(argv[1], "thumb") == 0) {
        vorlin::util::MemoryBudget budget(kThumbnailMemoryBudget);
        auto raster = MakeThumbnail(argv[2], budget);
        if (raster.err) {
            std::fprintf(stderr, "%s\n", raster.err.Text().c_str());
            return 1;
        }
        auto png = PNGImageToBytes(raster.value);
        if (png.err) {
            std::fprintf(stderr, "%s\n", png.err.Text().c_str());
            return 1;
        }
        std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
        out.write(png.value.data(), static_cast<std::streamsize>(png.value.size()));
        return out ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "decode") == 0) {
        std::ifstream in(argv[2], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto raster = DecodeImage({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        if (raster.err) {
            std::fprintf(stderr, "%s\n", raster.err.Text().c_str());
            return 1;
        }
        std::printf("%ux%u\n", raster.value.width, raster.value.height);
        return 0;
    }
    return Usage();
}
