#pragma once
// Names of the files an image keeps in the cache directory (backup and thumbnail).

#include <string>
#include <string_view>

namespace vorlin::task {

// The bytes of `path` in the URL-safe Base64 alphabet ("-" and "_" instead of "+" and "/"), with
// "=" padding: 4 characters for every started group of 3 bytes.
std::string EncodeCacheName(std::string_view path);

}  // namespace vorlin::task
