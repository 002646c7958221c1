#include "vorlin/task/cache_name.hpp"

#include "vorlin/util/text.hpp"

namespace vorlin::task {

std::string EncodeCacheName(std::string_view path) {
    return util::Base64(path, true);
}

bool DecodeCacheName(std::string_view name, std::string& path) {
    // Only the URL-safe alphabet is ours: a name with "+" or "/" was never made here.
    if (name.find_first_of("+/") != std::string_view::npos) return false;
    return util::DecodeBase64(name, path) && EncodeCacheName(path) == name;
}

}  // namespace vorlin::task
