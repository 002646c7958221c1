#include "vorlin/web/api/content_types.hpp"

#include "vorlin/img/output_formats.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/text.hpp"

namespace vorlin::web {

std::string ImageContentType(std::string_view path, std::string_view head) {
    const std::string_view ext = util::path::Extension(path);
    if (util::EqualFold(ext, ".png")) return "image/png";
    if (util::EqualFold(ext, ".jpg") || util::EqualFold(ext, ".jpeg")) return "image/jpeg";
    if (util::EqualFold(ext, ".gif")) return "image/gif";
    // Conversion outputs (.webp, .avif, .jxl): the table of output formats says.
    if (std::string_view converted = img::ContentTypeForExtension(ext); !converted.empty())
        return std::string(converted);

    if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
    if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP")
        return "image/webp";
    if (head.size() >= 12 && head.substr(4, 8) == "ftypavif") return "image/avif";
    if (head.starts_with("\xff\x0a") ||
        head.starts_with(std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12)))
        return "image/jxl";
    if (head.starts_with("BM")) return "image/bmp";
    return {};
}

}  // namespace vorlin::web
