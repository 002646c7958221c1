#pragma once
// The few file-system steps of the task module, each reporting failure as an error whose text
// names the operation and the path.

#include <cstdint>
#include <string>

#include "vorlin/util/error.hpp"

namespace vorlin::task {

// Deletes the file at `path`.
Error DeleteFile(const std::string& path);
// Size in bytes of the file at `path` (symbolic links followed).
Result<std::int64_t> FileSize(const std::string& path);

}  // namespace vorlin::task
