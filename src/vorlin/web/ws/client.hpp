#pragma once
// One connected event-channel client: the socket, its frame reader and its send queue.
//
// Everything written to the client goes through one ordered queue, drained by the client's own
// writer thread, so a client that reads slowly (or never) holds up nobody but itself: Send()
// only appends and returns. Each frame reaches the socket whole under the connection's write lock.
// The queue is bounded: a client whose unsent bytes would pass the limit is dropped (its socket
// is shut down, which also ends its receive loop).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vorlin/util/error.hpp"
#include "vorlin/util/unique_fd.hpp"
#include "vorlin/web/ws/frame.hpp"

namespace vorlin::web::ws {

inline const Error ErrorSendQueueFull = Error::New("websocket: send queue limit exceeded");

struct ClientLimits {
    size_t maxQueuedBytes = 4 << 20;  // unsent frames held for one client
    // How long closing waits for queued frames (the close frame among them) to leave.
    std::chrono::milliseconds closeGrace{1000};
};

class Client {
  public:
    // Takes the descriptor over; `leftover` holds bytes already read past the handshake.
    Client(util::UniqueFd fd, std::string leftover, std::string remoteAddress,
           ClientLimits limits = {});
    ~Client();  // closes (as Close()) if not done yet
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& RemoteAddress() const { return remoteAddress_; }

    // Appends one encoded frame to the queue and returns at once; ignored once closing.
    void Send(std::shared_ptr<const std::string> frame);

    // The next data message (text, binary or continuation payload, taken as text). Pings are
    // answered, pongs ignored. A close frame gives ErrorEOF; an unmasked or otherwise malformed
    // frame is answered with close 1002 and gives ErrorEOF for the unmasked case.
    Result<std::string> Receive();

    // Lets queued frames leave (within the grace), then shuts the socket and stops the writer.
    void Close();

  private:
    void WriterLoop();
    bool WriteAll(const std::string& bytes);  // under the write lock; false on a failed write
    void SendControl(std::string frame);
    void Drop();  // called with mu_ held

    util::UniqueFd fd_;
    const std::string remoteAddress_;
    const ClientLimits limits_;
    FrameReader reader_;

    std::mutex writeMu_;  // one frame on the wire at a time

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    size_t queuedBytes_ = 0;
    bool closing_ = false;
    bool dropped_ = false;
    bool writerDone_ = false;
    bool closed_ = false;

    std::thread writer_;
};

}  // namespace vorlin::web::ws
