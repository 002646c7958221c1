#include "vorlin/img/thumbnail.hpp"

#include <cstdint>
#include <span>

#include "vorlin/img/resample.hpp"
#include "vorlin/util/files.hpp"

namespace vorlin::img {

Result<Raster> ThumbnailFromBytes(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    Result<Raster> decoded = DecodeImage(bytes, limits);
    if (decoded.err) return decoded;
    const Size fit = FitInBox(decoded.value.width, decoded.value.height);
    if (fit.width == decoded.value.width && fit.height == decoded.value.height) return decoded;
    return Resample(decoded.value, fit.width, fit.height);
}

Result<Raster> MakeThumbnail(const std::string& path) {
    Result<std::string> file = util::ReadWholeFile(path);
    if (file.err) return {{}, file.err};
    return ThumbnailFromBytes(
        std::span(reinterpret_cast<const uint8_t*>(file.value.data()), file.value.size()));
}

}  // namespace vorlin::img
