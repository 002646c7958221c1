#pragma once
// Platform seam: renames that either happen whole or not at all, and flushing files and the
// folders that hold their names to the disk, so a rename survives a crash or power loss.
// durable_file_<platform>.cpp implements it; the build picks the one for the target system.
// Every failure is an error naming the operation and path: "<op> <path>: <system message>".

#include <string>

#include "vorlin/util/error.hpp"

namespace vorlin::platform {

// Flushes the data and status of the open file `fd` (a C runtime descriptor; named `path` in
// errors) to the disk.
// Error: "sync <path>: ...".
Error SyncFd(int fd, const std::string& path);

// Flushes the folder holding `path`, so that a name created, renamed or removed there is on the
// disk. A file system that cannot flush folders counts as success. Errors: "open <folder>: ...",
// "sync <folder>: ...".
Error SyncFolderOf(const std::string& path);

// A rename fails with "rename <to>: <system message>"; RenameNoReplace's refusal because `to`
// exists has the kind ErrorKind::kExists.

// Renames the file `from` to `to` in one step, replacing a file that `to` names: at every moment
// `to` names the old file or the new one, never neither. Both must be on the same volume. Not
// durable by itself: SyncFolderOf(to) makes it so.
Error RenameReplacing(const std::string& from, const std::string& to);

// Renames `from` to `to` only when `to` names nothing, in one step (no moment where another
// process could create `to` in between).
Error RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace vorlin::platform
