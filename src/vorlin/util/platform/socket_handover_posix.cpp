#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "vorlin/util/platform/socket_handover.hpp"

namespace vorlin::platform {

util::UniqueFd TakeOverSocket(std::uintptr_t native) {
    util::UniqueFd fd(static_cast<int>(native));
    if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

size_t SendWithoutWaiting(std::uintptr_t native, std::string_view bytes) {
    for (;;) {
        const ssize_t n = ::send(static_cast<int>(native), bytes.data(), bytes.size(),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return 0;
    }
}

}  // namespace vorlin::platform
