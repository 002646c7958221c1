#include "vorlin/img/format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/unique_fd.hpp"

namespace vorlin::img {

std::string DetectFileFormat(const std::string& path) {
    // A pipe or device under an image's name is refused here, never waited on.
    util::OpenedRegularFile opened = util::OpenRegularFile(path);
    if (opened.err) {
        log::Warn("!!!DetectFileFormat {}", opened.err.Text());
        return "";
    }
    const util::UniqueFd& fd = opened.file.fd;
    // A read may return fewer bytes than asked without being at the end, so keep reading until
    // four bytes, the end or an error.
    char head[4];
    size_t got = 0;
    while (got < sizeof head) {
        const auto n = ::read(fd.get(), head + got, static_cast<unsigned>(sizeof head - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        got += static_cast<size_t>(n);
    }
    return DetectBytesFormat(std::string_view(head, sizeof head));
}

std::string DetectBytesFormat(std::string_view chunk) {
    if (chunk.size() < 4) return "";
    std::string_view head = chunk.substr(0, 4);
    if (head == std::string_view("\x89PNG", 4)) return "png";
    if (head.substr(0, 2) == std::string_view("\xFF\xD8", 2)) return "jpg";
    if (head == "GIF8") return "gif";
    if (head.substr(0, 2) == "BM") return "bmp";
    return "";
}

}  // namespace vorlin::img
