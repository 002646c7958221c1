#pragma once
// The few file-system steps of the task module, each reporting failure as an error whose text
// names the operation and the path.

#include <cstdint>
#include <string>

#include "vorlin/util/error.hpp"
#include "vorlin/util/platform/file_status.hpp"

namespace vorlin::task {

// Deletes the file at `path`.
Error DeleteFile(const std::string& path);
// Size in bytes of the file at `path` (symbolic links followed).
Result<std::int64_t> FileSize(const std::string& path);

// A file's access and modification times, to the nanosecond.
using FileTimes = platform::FileTimes;
// The times of the file at `path` (symbolic links followed).
Result<FileTimes> ReadFileTimes(const std::string& path);
// Gives the file at `path` those times.
Error SetFileTimes(const std::string& path, const FileTimes& times);

}  // namespace vorlin::task
