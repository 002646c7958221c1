/*
 * Runs one WebSocket connection on two threads: the caller reads frames through Receive() while a
 * writer thread sends what Send() has queued. Pongs and close frames go through the same queue as
 * data, so they leave in the order they were appended. The threads meet at mu_ and cv_: closing_
 * asks the writer to finish the queue, dropped_ makes it give the queue up, and writerDone_
 * reports that it has ended.
 */
#include "vorlin/web/ws/client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorlin::web::ws {

// reader_ takes the raw descriptor from fd_, as the parameter has been moved from by then; fd_
// must stay declared before reader_.
Client::Client(util::UniqueFd fd, std::string leftover, std::string remoteAddress,
               ClientLimits limits)
    : fd_(std::move(fd)),
      remoteAddress_(std::move(remoteAddress)),
      limits_(limits),
      reader_(fd_.get(), std::move(leftover)) {
    // The HTTP layer may have left the socket non-blocking; the reader and writer block.
    if (int flags = ::fcntl(fd_.get(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
    writer_ = std::thread([this] { WriterLoop(); });
}

Client::~Client() {
    Close();
}

void Client::Send(std::shared_ptr<const std::string> frame) {
    std::lock_guard lock(mu_);
    if (closing_ || dropped_) return;
    // The sum may equal the limit: with the default 4194304 and 4194000 bytes queued, a frame of
    // 304 bytes still fits and one of 305 drops the client.
    if (queuedBytes_ + frame->size() > limits_.maxQueuedBytes) {
        Drop();
        return;
    }
    queuedBytes_ += frame->size();
    queue_.push_back(std::move(frame));
    cv_.notify_all();
}

void Client::SendControl(std::string frame) {
    Send(std::make_shared<const std::string>(std::move(frame)));
}

void Client::Drop() {
    dropped_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    // Wakes a writer blocked on the full socket and ends the receive loop.
    ::shutdown(fd_.get(), SHUT_RDWR);
    cv_.notify_all();
}

bool Client::WriteAll(const std::string& bytes) {
    std::lock_guard lock(writeMu_);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Swaps the whole queue out and sends it without mu_, so a blocked socket does not hold up Send().
// The batch taken no longer counts in queuedBytes_; the limit covers the frames waiting behind it.
void Client::WriterLoop() {
    bool broken = false;  // after a failed write nothing more is sent; the frames are dropped
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return !queue_.empty() || closing_ || dropped_; });
        if (dropped_ || queue_.empty()) break;  // closing with nothing left
        std::deque<std::shared_ptr<const std::string>> batch;
        batch.swap(queue_);
        queuedBytes_ = 0;
        lock.unlock();
        for (const auto& frame : batch) {
            if (!broken && !WriteAll(*frame)) broken = true;
        }
        lock.lock();
    }
    writerDone_ = true;
    cv_.notify_all();
}

Result<std::string> Client::Receive() {
    for (;;) {
        auto [frame, err] = reader_.Next();
        if (err) {
            {
                // Drop() shuts the socket, which shows up here as a failed read or an early end;
                // dropped_ tells that cause apart.
                std::lock_guard lock(mu_);
                if (dropped_) return {{}, ErrorSendQueueFull};
            }
            if (err == ErrorUnmasked) {
                SendControl(EncodeClose(kCloseProtocolError));
                return {{}, ErrorEOF};
            }
            if (err == ErrorReservedBits) SendControl(EncodeClose(kCloseProtocolError));
            return {{}, err};
        }
        switch (static_cast<Opcode>(frame.opcode)) {
            case Opcode::Text:
            case Opcode::Binary:
            case Opcode::Continuation:
                return {std::move(frame.payload), {}};
            case Opcode::Ping:
                if (frame.payload.size() > kMaxControlPayload)
                    frame.payload.resize(kMaxControlPayload);
                SendControl(EncodeFrame(Opcode::Pong, frame.payload));
                continue;
            case Opcode::Pong:
                continue;
            case Opcode::Close:
                // Echo the status code, as the closing handshake asks.
                SendControl(
                    EncodeFrame(Opcode::Close, std::string_view(frame.payload).substr(0, 2)));
                return {{}, ErrorEOF};
            default:
                SendControl(EncodeClose(kCloseProtocolError));
                return {{}, Error::New(fmt::format("websocket: unknown opcode {}", frame.opcode))};
        }
    }
}

void Client::Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closing_ = true;
    cv_.notify_all();
    // Waiting releases mu_, which the writer needs to take the queue and set writerDone_.
    if (!cv_.wait_for(lock, limits_.closeGrace, [&] { return writerDone_; })) {
        // The peer does not take what is left; stop waiting for it.
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    // Joining with mu_ held would deadlock with a writer about to lock it. The descriptor is reset
    // after the join, when the writer can no longer use it.
    lock.unlock();
    writer_.join();
    lock.lock();
    fd_.Reset();
    closed_ = true;
}

}  // namespace vorlin::web::ws
