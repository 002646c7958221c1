#include "vorlin/task/cache_name.hpp"

#include "vorlin/util/text.hpp"

namespace vorlin::task {

std::string EncodeCacheName(std::string_view path) {
    return util::Base64(path, true);
}

}  // namespace vorlin::task
