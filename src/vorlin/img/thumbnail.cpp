#include "vorlin/img/thumbnail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "vorlin/img/resample.hpp"
#include "vorlin/util/unique_fd.hpp"

namespace vorlin::img {
namespace {

Error SystemError(const char* op, const std::string& path, int code) {
    return Error::New(std::string(op) + " " + path + ": " + std::strerror(code));
}

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {{}, SystemError("open", path, errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {{}, SystemError("stat", path, errno)};
    std::vector<uint8_t> bytes;
    bytes.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {{}, SystemError("read", path, errno)};
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return {std::move(bytes), {}};
}

}  // namespace

Result<Raster> ThumbnailFromBytes(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    Result<Raster> decoded = DecodeImage(bytes, limits);
    if (decoded.err) return decoded;
    const Size fit = FitInBox(decoded.value.width, decoded.value.height);
    if (fit.width == decoded.value.width && fit.height == decoded.value.height) return decoded;
    return Resample(decoded.value, fit.width, fit.height);
}

Result<Raster> MakeThumbnail(const std::string& path) {
    Result<std::vector<uint8_t>> file = ReadWholeFile(path);
    if (file.err) return {{}, file.err};
    return ThumbnailFromBytes(file.value);
}

}  // namespace vorlin::img
