#pragma once
// Platform seam: a connected socket of the network library written directly, without waiting,
// one socket or many at once.
// socket_handover_<platform>.cpp implements it; the build picks the one for the target system.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vorlin::platform {

// Writes what the socket `native` takes at once, without waiting and without SIGPIPE; returns the
// bytes written (0 also on any failure, which the caller's next asynchronous write then meets).
// On Windows it writes nothing: a socket bound to a completion port is left to its asynchronous
// writes.
size_t SendWithoutWaiting(std::uintptr_t native, std::string_view bytes);

// One socket's part of a batch: what to write, and how much of it the socket took.
struct Outgoing {
    std::uintptr_t native = 0;
    std::string_view bytes;
    size_t sent = 0;
};

// Writes many sockets at once, each as SendWithoutWaiting would, in as few system calls as the
// system allows: on Linux the writes of up to a ring's worth of sockets go to the kernel in one
// io_uring submission, which is what sending one event to a thousand clients mostly costs.
// Where io_uring is missing or refused (an old kernel, a sandbox that forbids it), and on
// Windows, it writes one socket after the other. One thread at a time.
class BatchSender {
  public:
    enum class Mode {
        Batched,   // one submission per ring's worth of sockets where the system can
        OneByOne,  // one call per socket
    };
    explicit BatchSender(Mode mode = Mode::Batched);
    ~BatchSender();
    BatchSender(const BatchSender&) = delete;
    BatchSender& operator=(const BatchSender&) = delete;

    // Sets each item's `sent`: the bytes its socket took at once (0 also on any failure).
    void Send(std::span<Outgoing> items);

    // Whether writes are batched: false in OneByOne mode and once the system refused a ring.
    bool Batched() const;

  private:
    struct Ring;
    std::unique_ptr<Ring> ring_;  // null: one by one
};

}  // namespace vorlin::platform
