#pragma once
// Names of the files an image keeps in the cache directory (backup and thumbnail).

#include <string>
#include <string_view>

namespace vorlin::task {

// The bytes of `path` in the URL-safe Base64 alphabet ("-" and "_" instead of "+" and "/"), with
// "=" padding: 4 characters for every started group of 3 bytes.
std::string EncodeCacheName(std::string_view path);
// The path behind a name EncodeCacheName made; false for any other name.
bool DecodeCacheName(std::string_view name, std::string& path);

}  // namespace vorlin::task
