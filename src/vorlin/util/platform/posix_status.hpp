#pragma once
// POSIX helper of the status seams (file_status, open_folder): what a stat(2) buffer tells as a
// FileStatus, so that every look reads it alike.

#include <sys/stat.h>

#include "vorlin/util/platform/file_status.hpp"

namespace vorlin::platform {

FileStatus StatusFrom(const struct stat& st);

}  // namespace vorlin::platform
