#pragma once
// Platform seam: handing a connected socket over from the network library to code that reads and
// writes it with blocking calls on a descriptor.
// socket_handover_<platform>.cpp implements it; the build picks the one for the target system.

#include <cstdint>

#include "vorlin/util/unique_fd.hpp"

namespace vorlin::platform {

// Takes over the connected socket `native` (the network library's native handle), puts it in
// blocking mode and returns it as a descriptor. On Windows a socket is no C runtime descriptor:
// the socket is closed and the result is invalid, so a take-over there ends the connection.
util::UniqueFd TakeOverSocket(std::uintptr_t native);

}  // namespace vorlin::platform
