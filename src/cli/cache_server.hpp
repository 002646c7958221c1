#pragma once
// The server of a cache folder. A cache folder has one server at a time (a server refuses to start
// on a cache another one owns), so vorlin shares the one that owns the cache it would use and
// starts its own only when none does. The owner leaves its address and access token in a private
// file in the cache (kOwnerFileName); the file counts only while its pid holds the cache's lock.
//
// The run that started a server ends it when its own command is done, also while other runs still
// use it: the server has no way to tell who else is connected, and a server left running with no
// run to end it would hold the cache with nobody to stop it. A run that joined sees the server go
// (its event channel breaks, the lock is free) and goes on with a server of its own (see Compress
// in commands.cpp); originals are safe at every moment of such an end, as they are when a server
// is killed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cli/child_server.hpp"
#include "cli/endpoint.hpp"
#include "cli/failure.hpp"

namespace vorlin::cli {

// What the owner file holds.
struct OwnerRecord {
    long pid = 0;
    std::string url;
    std::string token;
};

// The owner file's fields; nothing when the text is not such a record.
std::optional<OwnerRecord> ParseOwnerRecord(std::string_view text);

// The cache's owner file when it is private to this user (a regular file, not a link, owned by
// this user, no access for others; anything else may have been planted by someone else) and
// parses; nothing otherwise.
std::optional<OwnerRecord> ReadOwnerFile(const std::string& cacheDir);

struct CacheServer {
    std::unique_ptr<ChildServer> child;  // set when we started it
    ServerEndpoint endpoint;
    long pid = 0;  // when joined: the owner's process ID
};

// Joins the server that owns `settings.cacheDir` once it answers GET /info with its token, or
// starts our own when none owns it. Runs that start together end up on one server: the servers
// that lose the race for the lock stop at start, and their runs join the winner. A failure when
// the owner does not answer within the start timeout, or our own server does not start.
boost::asio::awaitable<Result<CacheServer>> ServeCache(const ChildServerSettings& settings);

// Whether the server `pid` no longer owns the cache folder (ended, or another owns it now),
// waiting up to `wait` for that.
boost::asio::awaitable<bool> OwnerGone(const std::string& cacheDir, long pid,
                                       std::chrono::milliseconds wait);

}  // namespace vorlin::cli
