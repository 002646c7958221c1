/*
 * Turns the paths typed on the command line into absolute, normalized ones and relates image paths
 * to them. ResolvePaths stops at the first bad argument, so a caller gets either every path or a
 * failure. Its cleaned results serve as the roots for SelectUnder, whose folder test expects clean
 * absolute paths.
 */
#include "cli/paths.hpp"

#include <filesystem>

#include "vorlin/util/path.hpp"

namespace vorlin::cli {
namespace {

namespace fs = std::filesystem;
namespace native = util::path::native;

std::string Clean(const fs::path& p) {
    // Trailing separators go, so "/a/b/" and "/a/b" come out alike; a bare "/" stays.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && native::IsSeparator(s.back())) s.pop_back();
    return s;
}

}  // namespace

Result<std::vector<UserPath>> ResolvePaths(const std::vector<std::string>& typed,
                                           const std::string& workingDir) {
    std::vector<UserPath> out;
    for (const std::string& t : typed) {
        if (t.empty()) return UsageFailure("an empty path was given.");
        fs::path p = t;
        if (p.is_relative()) p = fs::path(workingDir) / p;
        UserPath u{t, Clean(p), false};
        std::error_code ec;
        // This looks at the link itself, the next call at its target, so a link whose target is
        // gone counts as missing.
        const fs::file_status link = fs::symlink_status(u.absolute, ec);
        const fs::file_status target = fs::status(u.absolute, ec);
        if (!fs::exists(target)) {
            const std::string where =
                fs::path(t).is_relative() ? " (relative to " + workingDir + ")" : "";
            return UsageFailure(t + " does not exist" + where + ". Check the path.");
        }
        u.folder = fs::is_directory(target);
        if (u.folder && fs::is_symlink(link)) u.absolute = Clean(fs::canonical(u.absolute, ec));
        out.push_back(std::move(u));
    }
    return {std::move(out), {}};
}

std::vector<ImageInfo> SelectUnder(const std::vector<ImageInfo>& images,
                                   const std::vector<UserPath>& roots) {
    std::vector<ImageInfo> out;
    for (const ImageInfo& image : images) {
        for (const UserPath& root : roots) {
            if (IsUnder(image.path, root.absolute)) {
                out.push_back(image);
                // Without the break an image under two overlapping roots would be listed twice.
                break;
            }
        }
    }
    return out;
}

std::string DisplayPath(std::string_view path, std::string_view workingDir) {
    // With "/" as the working folder the cut would take one character too many: "/a.jpg" would
    // become ".jpg".
    if (workingDir != "/" && path.size() > workingDir.size() + 1 && IsUnder(path, workingDir))
        return std::string(path.substr(workingDir.size() + 1));
    return std::string(path);
}

}  // namespace vorlin::cli
