#include <fcntl.h>

#include "vorlin/util/platform/socket_handover.hpp"

namespace vorlin::platform {

util::UniqueFd TakeOverSocket(std::uintptr_t native) {
    util::UniqueFd fd(static_cast<int>(native));
    if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace vorlin::platform
