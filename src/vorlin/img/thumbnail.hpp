#pragma once
// The thumbnail of an image file: decoded (PNG, JPEG or GIF, told by content) and fitted into
// the 400 x 400 box. Images that already fit come back as decoded, not resampled.

#include <cstdint>
#include <span>
#include <string>

#include "vorlin/img/decode.hpp"
#include "vorlin/img/raster.hpp"
#include "vorlin/util/error.hpp"
#include "vorlin/util/memory_budget.hpp"

namespace vorlin::img {

// What the server's thumbnails decoding at once may hold in all (see MakeThumbnail). The largest
// image accepted (kDecodeLimits' pixels as 16-bit RGBA, 1 GiB) fits with its file and the
// resampler's buffers.
inline constexpr std::uint64_t kThumbnailMemoryBudget = std::uint64_t{2} << 30;

// The thumbnail of the regular file at `path` (opened with util::OpenRegularFile, so a pipe or
// device is refused, never waited on), read whole when it holds at most kMaxImageFileBytes. The
// file's bytes, the decoded raster and the resampler's buffers are reserved from `budget` before
// they are allocated: a thumbnail that does not fit waits for others to finish, one that needs
// more than the whole budget fails with the budget's error.
// Errors: the open's or read's error, "image: unknown format", the decoder's error or the
// budget's; never a partly decoded image.
Result<Raster> MakeThumbnail(const std::string& path, util::MemoryBudget& budget);

// The same for content already in memory.
Result<Raster> ThumbnailFromBytes(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});

}  // namespace vorlin::img
