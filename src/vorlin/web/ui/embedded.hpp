#pragma once
// The page's own files, built into the server (made from src/vorlin/web/ui/assets/ at build time
// by cmake/embed_files.cmake): nothing is read from beside the binary.

#include <span>
#include <string_view>

namespace vorlin::web::ui {

struct EmbeddedFile {
    std::string_view name;         // below assets/, "/" between folders: "index.html"
    std::string_view contentType;  // by its extension
    std::string_view bytes;
    std::string_view etag;  // quoted, from a digest of the bytes
};

// Every file, sorted by name.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace vorlin::web::ui
