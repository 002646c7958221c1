#pragma once
// One connected event-channel client: the socket, its frame reader and its send queue.
//
// The client lives on one of the server's I/O threads: its socket's executor runs its handlers
// one at a time (one thread's io_context, or a strand), its receive loop
// is the connection's coroutine, and an idle client holds no thread and no read buffer.
// Everything written to the client goes through one ordered queue, drained by a writer coroutine
// that runs only while there is something to send, so a client that reads slowly (or never)
// holds up nobody but itself: Send() only writes what the socket takes at once or appends, and
// returns, from any thread. Frames reach the
// socket whole and in queue order. The queue is bounded: a client whose unsent bytes would pass
// the limit is dropped (its socket is shut down, which also ends its receive loop).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorlin/util/error.hpp"
#include "vorlin/web/http/ws/frame.hpp"

namespace vorlin::web::ws {

inline const Error kErrorSendQueueFull =
    Error::New(ErrorKind::kLimit, "websocket: send queue limit exceeded");

// The client's socket; its executor must run one handler at a time (an io_context run by one
// thread, or a strand).
using Socket = boost::asio::generic::stream_protocol::socket;

struct ClientLimits {
    size_t maxQueuedBytes = 4 << 20;  // unsent frames held for one client
    // How long closing waits for queued frames (the close frame among them) to leave.
    std::chrono::milliseconds closeGrace{1000};
};

class Client : public std::enable_shared_from_this<Client> {
  public:
    // `leftover` holds bytes already read past the handshake.
    Client(Socket socket, std::string leftover, std::string remoteAddress,
           ClientLimits limits = {});
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& RemoteAddress() const { return remoteAddress_; }

    // Appends one encoded frame to the queue and returns at once; ignored once closing.
    void Send(std::shared_ptr<const std::string> frame);

    // Send in two steps, for a broadcast that writes many clients' sockets in one batch.
    // ClaimDirectSend returns the socket to write the frame to right away, with the client's
    // lock held until SettleDirectSend, when nothing is queued or on its way; otherwise it queues
    // the frame (or ignores it once closing) and returns nothing. SettleDirectSend takes the
    // bytes the socket took and queues the rest.
    struct DirectSend {
        std::unique_lock<std::mutex> lock;
        std::uintptr_t native;
    };
    std::optional<DirectSend> ClaimDirectSend(const std::shared_ptr<const std::string>& frame);
    void SettleDirectSend(DirectSend claim, std::shared_ptr<const std::string> frame, size_t sent);

    // What is queued and not yet handed to the socket, and how many bytes have been handed to
    // it from the queue so far (grows while the peer reads).
    struct Backlog {
        size_t queued = 0;
        std::uint64_t handedOver = 0;
    };
    Backlog CurrentBacklog();

    // The next data message (text, binary or continuation payload, taken as text). Pings are
    // answered, pongs ignored. A close frame gives kErrorEOF; an unmasked or otherwise malformed
    // frame is answered with close 1002 and gives kErrorEOF for the unmasked case. Only the one
    // serving coroutine calls it, on the socket's executor.
    boost::asio::awaitable<Result<std::string>> Receive();

    // Lets queued frames leave (within the grace), then shuts and closes the socket. On the
    // socket's executor.
    boost::asio::awaitable<void> Close();

  private:
    boost::asio::awaitable<Result<Frame>> NextFrame();
    boost::asio::awaitable<void> Write(std::shared_ptr<Client> self);
    void SendControl(std::string frame);
    // With mu_ held: queues `frame`, or drops the client past the limit. True when a writer
    // must be started (none runs).
    bool Enqueue(std::shared_ptr<const std::string> frame);
    void StartWriter();
    void Drop();  // called with mu_ held

    Socket socket_;
    const std::string remoteAddress_;
    const ClientLimits limits_;
    std::string buffer_;  // received, not yet parsed from pos_ on
    size_t pos_ = 0;
    boost::asio::steady_timer drained_;    // wakes Close() once the writer has finished
    const Socket::native_handle_type fd_;  // for writes from Send's callers (see Send)
    bool broken_ = false;  // a write failed: nothing more is sent (writer coroutine only)

    std::mutex mu_;  // guards everything below
    // A vector, not a deque: an idle client's empty queue then holds no memory.
    std::vector<std::shared_ptr<const std::string>> queue_;
    size_t queuedBytes_ = 0;
    std::uint64_t handedOver_ = 0;
    bool writing_ = false;  // a writer coroutine runs
    bool closing_ = false;
    bool dropped_ = false;
};

}  // namespace vorlin::web::ws
