#include "vorlin/img/format.hpp"

#include <fcntl.h>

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
    // Four bytes or nothing: a file shorter than that has no format.
    std::string head(4, '\0');
    if (!util::ReadFileAt(util::NativeOf(fd.get()), 0, head)) return "";
    return DetectBytesFormat(head);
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
