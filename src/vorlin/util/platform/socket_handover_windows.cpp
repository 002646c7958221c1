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

// Nothing is written here either (see SendWithoutWaiting): every item is left to the caller's
// asynchronous writes.
struct BatchSender::Ring {};

BatchSender::BatchSender(Mode) {}

BatchSender::~BatchSender() = default;

void BatchSender::Send(std::span<Outgoing> items) {
    for (Outgoing& item : items) item.sent = SendWithoutWaiting(item.native, item.bytes);
}

bool BatchSender::Batched() const {
    return false;
}

}  // namespace vorlin::platform
