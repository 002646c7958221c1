#include <winsock2.h>

#include "vorlin/util/platform/socket_handover.hpp"

namespace vorlin::platform {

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
