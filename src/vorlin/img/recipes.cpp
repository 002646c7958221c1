#include "vorlin/img/recipes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "vorlin/img/exec.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/png_chunk.hpp"
#include "vorlin/util/unique_fd.hpp"

namespace vorlin::img {
namespace {

Error ErrnoError(std::string_view op, const std::string& path, int errnum) {
    return Error::New(fmt::format("{} {}: {}", op, path, std::generic_category().message(errnum)));
}

bool Contains(const Error& err, std::string_view word) {
    return err.Text().find(word) != std::string::npos;
}

// Tools run in the tool directory, where a relative path would name another file (and one that
// starts with "-" would read as an option).
std::string ForTool(const std::string& path) {
    return AbsoluteFromWorkingDirectory(path);
}

Result<std::string> ReadWhole(const std::string& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {{}, ErrnoError("open", path, errno)};
    std::string blob;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            blob.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return {std::move(blob), {}};
        } else if (errno != EINTR) {
            return {{}, ErrnoError("read", path, errno)};
        }
    }
}

Error WriteWhole(const std::string& path, std::string_view bytes) {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return ErrnoError("open", path, errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoError("write", path, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd.Release()) != 0) return ErrnoError("close", path, errno);
    return {};
}

}  // namespace

Result<std::string> Pngquant(const std::string& fullPath, const std::string& outputPath) {
    return Execute("pngquant-mod",
                   {ForTool(fullPath), "--output=" + ForTool(outputPath), "--quality=10-98", "-f"});
}

Result<std::string> Advpng(const std::string& fullPath) {
    return Execute("advpng", {"-z", "-3", ForTool(fullPath)});
}

Result<std::string> Advdef(const std::string& fullPath) {
    return Execute("advdef", {"-z", "-3", ForTool(fullPath)});
}

Result<std::string> CompressPng(const std::string& fullPath, const std::string& outputPath) {
    // Read before pngquant-mod runs: with input and output one file, the profile test must see
    // the original.
    auto [blob, readErr] = ReadWhole(fullPath);
    if (readErr) return {{}, readErr};

    auto quant = Pngquant(fullPath, outputPath);
    if (quant.err && !Contains(quant.err, "status 99")) return quant;

    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
    if (PNGExistColorProfile(bytes)) return Advdef(outputPath);
    return Advpng(outputPath);
}

Result<std::string> Cjpeg(const std::string& fullPath, const std::string& outputPath) {
    auto res = Execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1",
                                     "-quant-table", "3", ForTool(fullPath)});
    if (res.err) return res;
    // Written only now that the tool has ended, so the output may be the input itself.
    if (Error e = WriteWhole(outputPath, res.value)) return {std::move(res.value), e};
    return res;
}

Result<std::string> Gifsicle(const std::string& fullPath, const std::string& outputPath) {
    auto res =
        Execute("gifsicle", {"-O5", "--lossy=30", "-o", ForTool(outputPath), ForTool(fullPath)});
    if (res.err && Contains(res.err, "too many colors")) return {std::move(res.value), {}};
    return res;
}

Result<std::string> CompressWebp(const std::string& inputPath, const std::string& outputPath,
                                 bool lossless) {
    const std::string format = DetectFileFormat(inputPath);
    std::string binName;
    std::vector<std::string> args;
    if (format == "gif") {
        binName = "gif2webp";
        if (!lossless) args.push_back("-lossy");
    } else if (format == "jpg" || format == "png") {
        binName = "cwebp";
        if (lossless) args.push_back("-lossless");
    } else {
        return {{}, Error::New("unsupported format for webp compressions")};
    }
    args.insert(args.end(), {"-o", ForTool(outputPath), "--", ForTool(inputPath)});

    auto res = Execute(binName, args);
    if (res.err && Contains(res.err, "bytes")) return {std::move(res.value), {}};
    return res;
}

}  // namespace vorlin::img
