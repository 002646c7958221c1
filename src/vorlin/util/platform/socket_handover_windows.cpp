#include <winsock2.h>

#include "vorlin/util/platform/socket_handover.hpp"

namespace vorlin::platform {

util::UniqueFd TakeOverSocket(std::uintptr_t native) {
    if (native != static_cast<std::uintptr_t>(INVALID_SOCKET))
        ::closesocket(static_cast<SOCKET>(native));
    return {};
}

size_t SendWithoutWaiting(std::uintptr_t, std::string_view) {
    return 0;
}

}  // namespace vorlin::platform
