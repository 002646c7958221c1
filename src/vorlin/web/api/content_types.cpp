#include "vorlin/web/api/content_types.hpp"

#include "vorlin/protocol/output_format.hpp"
#include "vorlin/util/path.hpp"

namespace vorlin::web {

std::string ImageContentType(std::string_view path, std::string_view head) {
    // Images and conversion outputs by their extension, anything else by its first bytes.
    protocol::ImageFormat format = protocol::ImageFormatOfExtension(util::path::Extension(path));
    if (format == protocol::ImageFormat::None) format = protocol::SniffImageFormat(head);
    if (format == protocol::ImageFormat::None) return {};
    return std::string(protocol::ContentType(format));
}

}  // namespace vorlin::web
