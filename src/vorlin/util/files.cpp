#include "vorlin/util/files.hpp"

#include <algorithm>
#include <system_error>

#include "vorlin/util/path.hpp"

namespace vorlin::util {
namespace {

// Lower-cases an extension for the image test. ASCII letters, plus the one non-ASCII character
// whose simple lower-case mapping is an ASCII letter used by the extensions (U+0130 -> "i").
std::string LowerExtension(std::string_view ext) {
    std::string out;
    out.reserve(ext.size());
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == '\xC4' && i + 1 < ext.size() && ext[i + 1] == '\xB0') {
            out.push_back('i');
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string JoinFolderEntry(const std::string& folder, std::string_view name) {
    std::string entry;
    entry.reserve(folder.size() + 1 + name.size());
    entry += folder;
    if (folder.empty() || !path::native::IsSeparator(folder.back()))
        entry += path::native::kSeparator;
    entry += name;
    return entry;
}

std::string FolderOf(const std::string& p) {
    size_t cut = std::string::npos;
    for (size_t i = p.size(); i > 0; --i) {
        if (path::native::IsSeparator(p[i - 1])) {
            cut = i - 1;
            break;
        }
    }
    if (cut == std::string::npos) return ".";
    return path::native::Clean(p.substr(0, cut + 1));
}

bool IsImageFileName(std::string_view p) {
    std::string ext = LowerExtension(path::Extension(p));
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::error_code(errnum, std::generic_category()).message();
    return Error::New(std::move(text));
}

}  // namespace vorlin::util
