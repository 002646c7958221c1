#include "vorlin/img/format.hpp"

#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::img {

ImageFormat DetectFileFormat(const std::string& path) {
    // A pipe or device under an image's name is refused here, never waited on.
    util::OpenedRegularFile opened = util::OpenRegularFile(path);
    if (opened.err) {
        log::Warn("!!!DetectFileFormat {}", opened.err.Text());
        return ImageFormat::None;
    }
    return DetectOpenFileFormat(opened.file.fd.get());
}

ImageFormat DetectOpenFileFormat(int fd) {
    // Four bytes or nothing: they tell every format a compression takes, and a shorter file has
    // no format.
    std::string head(protocol::kSniffMinBytes, '\0');
    if (!platform::ReadFileAt(platform::NativeOf(fd), 0, head)) return ImageFormat::None;
    return protocol::SniffImageFormat(head);
}

}  // namespace vorlin::img
