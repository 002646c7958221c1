#pragma once
// Platform seam: a connected socket of the network library used directly: handed over to code
// that reads and writes it with blocking calls on a descriptor, or written without waiting.
// socket_handover_<platform>.cpp implements it; the build picks the one for the target system.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlin/util/unique_fd.hpp"

namespace vorlin::platform {

// Takes over the connected socket `native` (the network library's native handle), puts it in
// blocking mode and returns it as a descriptor. On Windows a socket is no C runtime descriptor:
// the socket is closed and the result is invalid, so a take-over there ends the connection.
util::UniqueFd TakeOverSocket(std::uintptr_t native);

// Writes what the socket `native` takes at once, without waiting and without SIGPIPE; returns the
// bytes written (0 also on any failure, which the caller's next asynchronous write then meets).
// On Windows it writes nothing: a socket bound to a completion port is left to its asynchronous
// writes.
size_t SendWithoutWaiting(std::uintptr_t native, std::string_view bytes);

}  // namespace vorlin::platform
