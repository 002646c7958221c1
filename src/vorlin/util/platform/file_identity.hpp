#pragma once
// Platform seam: which object on disk a path names, whatever its spelling (trailing separators,
// ".", "..", symbolic links, another letter case where the file system ignores it).
// file_identity_<platform>.cpp implements IdentityOf; the build picks the one for the target
// system.

#include <cstdint>
#include <string>

#include "vorlin/util/error.hpp"

namespace vorlin::platform {

// Device and file number (on Windows: volume serial number and file index). Two paths name the
// same file or folder exactly when their identities are equal.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file or folder `path` names, symbolic links followed. Error: "stat <path>:
// <system message>".
Result<FileIdentity> IdentityOf(const std::string& path);

// True when `a` and `b` name the same file or folder; false when either cannot be looked at.
bool SameOnDisk(const std::string& a, const std::string& b);

}  // namespace vorlin::platform
