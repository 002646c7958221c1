#include "vorlin/img/thumbnail.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "vorlin/img/resample.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/processors.hpp"

namespace vorlin::img {
namespace {

// What the resampler holds besides its source, at most: its first pass's result (the
// thumbnail's width by the source's height and the filter's margin), the result, and one source
// row per band; up to four 16-bit channels each.
std::uint64_t ResampleBytes(uint32_t width, uint32_t height) {
    const Size fit = FitInBox(width, height);
    if (fit.width == width && fit.height == height) return 0;
    constexpr std::uint64_t kSample = 4 * sizeof(uint16_t);
    constexpr std::uint64_t kMargin = 64;
    const std::uint64_t firstPass = std::uint64_t{fit.width} * (height + kMargin);
    const std::uint64_t result = std::uint64_t{fit.width} * fit.height;
    const std::uint64_t rows = (std::uint64_t{width} + kMargin) * platform::AvailableProcessors();
    return (firstPass + result + rows) * kSample;
}

// Ends an attempt whose reservation could not grow without waiting; told apart by identity.
const Error kWaitForAll = Error::New(ErrorKind::kLimit, "thumbnail: waiting for memory");

// Attempts at a thumbnail of a file that keeps changing between its reads.
constexpr int kAttempts = 3;

}  // namespace

Result<Raster> ThumbnailFromBytes(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    Result<Raster> decoded = DecodeImage(bytes, limits);
    if (decoded.err) return decoded;
    const Size fit = FitInBox(decoded.value.width, decoded.value.height);
    if (fit.width == decoded.value.width && fit.height == decoded.value.height) return decoded;
    return Resample(decoded.value, fit.width, fit.height);
}

Result<Raster> MakeThumbnail(const std::string& path, util::MemoryBudget& budget) {
    util::OpenedRegularFile opened = util::OpenRegularFile(path);
    if (opened.err) return {{}, opened.err};
    const std::uint64_t fileSize =
        static_cast<std::uint64_t>(std::max<std::int64_t>(opened.file.status.size, 0));
    // A file too large to read fails with the read's own error, before any reservation.
    if (fileSize > kMaxImageFileBytes)
        return {{}, util::ReadWholeOpenFile(opened.file, path, kMaxImageFileBytes).err};

    const std::string what = "thumbnail of " + path;
    // First the file's bytes alone. Once the decoder has read the header it tells the rest, which
    // is added when it fits at once; otherwise this attempt lets go of everything and the next
    // one waits for the whole amount before it reads. Nobody waits while holding a part, so
    // thumbnails waiting for each other can never block each other for good.
    std::uint64_t want = fileSize;
    for (int attempt = 1;; ++attempt) {
        Result<util::MemoryBudget::Reservation> held = budget.Reserve(want, what);
        if (held.err) return {{}, held.err};
        Result<std::string> file = util::ReadWholeOpenFile(opened.file, path, kMaxImageFileBytes);
        if (file.err) return {{}, file.err};
        DecodeLimits limits;
        limits.reserve = [&](const DecodeNeeds& needs) -> Error {
            want = file.value.size() + needs.bytes + ResampleBytes(needs.width, needs.height);
            if (Error err = budget.Exceeds(want, what)) return err;
            if (held.value.TryGrowTo(want)) return {};
            if (attempt == kAttempts)
                return Error::New(ErrorKind::kConflict, what + ": the file keeps changing");
            return kWaitForAll;
        };
        Result<Raster> thumb = ThumbnailFromBytes(
            std::span(reinterpret_cast<const uint8_t*>(file.value.data()), file.value.size()),
            limits);
        if (thumb.err != kWaitForAll) return thumb;
    }
}

}  // namespace vorlin::img
