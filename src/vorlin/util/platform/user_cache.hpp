#pragma once
// Platform seam: the cache folder a server uses when it is given none, and making a cache folder.
// user_cache_<platform>.cpp implements it; the build picks the one for the target system.
//
// The cache holds the only copies of originals compressed in place, so it must outlive a reboot.
// On Linux "/tmp" is often cleared at boot or aged out: the default there is the user's own cache
// folder (the XDG base directory rule below). On Windows "/tmp" names a folder of the system
// drive, which survives a reboot; the default stays "/tmp" there.
//
// Part of the small library vorlin_cache_folder, which the command line links too, so that both
// binaries follow one rule.

#include <string>

#include "vorlin/util/error.hpp"

namespace vorlin::platform {

// POSIX: XdgCacheFolder(getenv("XDG_CACHE_HOME"), getenv("HOME")). Windows: "/tmp".
std::string DefaultCacheDir();

#ifndef _WIN32
// $XDG_CACHE_HOME/vorlin when that variable holds an absolute path (a relative one is ignored, as
// the XDG rule says), else $HOME/.cache/vorlin, with the password database's home when HOME is
// unset or empty (and /tmp when there is none at all). Normalised, without a trailing "/".
std::string XdgCacheFolder(const char* xdgCacheHome, const char* home);
#endif

// Creates the cache folder `dir` when it is missing: its missing parents as usual, the folder
// itself private (0700; on Windows with the default access list). An existing folder is left as
// it is. Errors: "cannot create the cache folder <dir>: <reason>", "the cache folder <dir> is not a
// folder".
Error MakeCacheFolder(const std::string& dir);

}  // namespace vorlin::platform
