#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <bitset>
#include <cerrno>

#include "vorlin/util/platform/socket_handover.hpp"

namespace vorlin::platform {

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
// Which items of one submission the kernel has answered.
using Answered = std::bitset<kRingEntries>;

// Writes, one call each, the items not `answered` (all of them by default).
void WriteOneByOne(std::span<Outgoing> items, const Answered& answered = {}) {
    for (size_t i = 0; i < items.size(); ++i)
        if (i >= answered.size() || !answered[i])
            items[i].sent = SendWithoutWaiting(items[i].native, items[i].bytes);
}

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
            if (sqe == nullptr) return Fail(items, {});
            ::io_uring_prep_send(sqe, static_cast<int>(items[i].native), items[i].bytes.data(),
                                 items[i].bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            ::io_uring_sqe_set_data64(sqe, i);
        }
        int submitted;
        do {
            submitted = ::io_uring_submit(&ring);
        } while (submitted == -EINTR);
        Answered answered;
        const int expected = std::max(submitted, 0);
        for (int got = 0; got < expected; ++got) {
            io_uring_cqe* cqe = nullptr;
            int err;
            do {
                err = ::io_uring_wait_cqe(&ring, &cqe);
            } while (err == -EINTR);
            if (err < 0) return Fail(items, answered);
            const auto i = static_cast<size_t>(::io_uring_cqe_get_data64(cqe));
            const int res = cqe->res;
            ::io_uring_cqe_seen(&ring, cqe);
            // A kernel without the send operation answers EINVAL; that item goes the plain way.
            if (res == -EINVAL || res == -EOPNOTSUPP) continue;
            items[i].sent = res > 0 ? static_cast<size_t>(res) : 0;
            answered.set(i);
        }
        if (answered.count() != items.size()) return Fail(items, answered);
        return true;
    }

    static bool Fail(std::span<Outgoing> items, const Answered& answered) {
        WriteOneByOne(items, answered);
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
    size_t at = 0;
    for (; ring_ && at < items.size(); at += kRingEntries) {
        // A failing ring writes the rest of its own part itself.
        if (!ring_->Send(items.subspan(at, std::min<size_t>(kRingEntries, items.size() - at))))
            ring_.reset();
    }
    WriteOneByOne(items.subspan(std::min(at, items.size())));
}

bool BatchSender::Batched() const {
    return ring_ != nullptr;
}

}  // namespace vorlin::platform
