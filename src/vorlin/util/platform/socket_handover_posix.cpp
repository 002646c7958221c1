#include <fcntl.h>
#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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

namespace {
constexpr unsigned kRingEntries = 64;
}  // namespace

struct BatchSender::Ring {
    io_uring ring{};
    const bool ready = ::io_uring_queue_init(kRingEntries, &ring, 0) == 0;

    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    // Also discards what a failed submission left in the ring.
    ~Ring() {
        if (ready) ::io_uring_queue_exit(&ring);
    }

    // Writes up to kRingEntries items in one submission. MSG_DONTWAIT makes the kernel answer a
    // full socket with EAGAIN instead of waiting for room, so every write completes within the
    // submission. Returns false when the ring failed; the items without an answer are then
    // written one by one, and the ring must not be used again (what it still holds is unsent).
    bool Send(std::span<Outgoing> items) {
        for (size_t i = 0; i < items.size(); ++i) {
            io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
            if (sqe == nullptr) return OneByOne(items, std::vector<bool>(items.size(), false));
            ::io_uring_prep_send(sqe, static_cast<int>(items[i].native), items[i].bytes.data(),
                                 items[i].bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            ::io_uring_sqe_set_data64(sqe, i);
        }
        int submitted;
        do {
            submitted = ::io_uring_submit(&ring);
        } while (submitted == -EINTR);
        std::vector<bool> answered(items.size(), false);
        const int expected = std::max(submitted, 0);
        for (int got = 0; got < expected; ++got) {
            io_uring_cqe* cqe = nullptr;
            int err;
            do {
                err = ::io_uring_wait_cqe(&ring, &cqe);
            } while (err == -EINTR);
            if (err < 0) return OneByOne(items, answered);
            const auto i = static_cast<size_t>(::io_uring_cqe_get_data64(cqe));
            const int res = cqe->res;
            ::io_uring_cqe_seen(&ring, cqe);
            // A kernel without the send operation answers EINVAL; that item goes the plain way.
            if (res == -EINVAL || res == -EOPNOTSUPP) continue;
            items[i].sent = res > 0 ? static_cast<size_t>(res) : 0;
            answered[i] = true;
        }
        if (static_cast<size_t>(submitted) != items.size() ||
            std::find(answered.begin(), answered.end(), false) != answered.end())
            return OneByOne(items, answered);
        return true;
    }

    static bool OneByOne(std::span<Outgoing> items, const std::vector<bool>& answered) {
        for (size_t i = 0; i < items.size(); ++i)
            if (!answered[i]) items[i].sent = SendWithoutWaiting(items[i].native, items[i].bytes);
        return false;
    }
};

BatchSender::BatchSender(Mode mode) {
    if (mode != Mode::Batched) return;
    ring_ = std::make_unique<Ring>();
    if (!ring_->ready) ring_.reset();
}

BatchSender::~BatchSender() = default;

void BatchSender::Send(std::span<Outgoing> items) {
    for (size_t at = 0; at < items.size(); at += kRingEntries) {
        const auto part = items.subspan(at, std::min<size_t>(kRingEntries, items.size() - at));
        if (!ring_) {
            Ring::OneByOne(part, std::vector<bool>(part.size(), false));
        } else if (!ring_->Send(part)) {
            ring_.reset();
        }
    }
}

bool BatchSender::Batched() const {
    return ring_ != nullptr;
}

}  // namespace vorlin::platform
