#pragma once
// The owner file: where clients on this machine (the command line) find the server that owns the
// cache folder, its address and access token (see platform/cache_lock.hpp for its form). Private
// to the user (0600), written whole through a temporary and a rename, never through a link.

#include <string>
#include <string_view>

#include "vorlin/util/error.hpp"

namespace vorlin::web {

// The URL a local client reaches a server at that listens on `host` (as vorlin_host gives it;
// empty: the loopback interfaces) and `port`: "http://127.0.0.1:8080" for the loopback and for
// every IPv4 interface, "http://[::1]:8080" for every IPv6 one, the address itself otherwise.
std::string LocalUrl(std::string_view host, int port);

// The file's content.
std::string OwnerRecord(long pid, std::string_view url, std::string_view token);

// The owner file of one cache folder, removed when this goes (a server killed outright leaves it
// behind; clients then find its pid no longer holding the lock and ignore it).
class OwnerFile {
  public:
    OwnerFile() = default;
    ~OwnerFile();
    OwnerFile(const OwnerFile&) = delete;
    OwnerFile& operator=(const OwnerFile&) = delete;

    // Writes the file for this process. The caller holds the folder's lock.
    Error Write(const std::string& cacheDir, std::string_view url, std::string_view token);

  private:
    std::string path_;  // set once written
};

}  // namespace vorlin::web
