#include "vorlin/web/http/ws/client.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "vorlin/util/platform/socket_handover.hpp"

namespace vorlin::web::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Read size while a frame is incomplete; an idle client holds no buffer at all.
constexpr size_t kReadChunk = 16 * 1024;

}  // namespace

Client::Client(Socket socket, std::string leftover, std::string remoteAddress, ClientLimits limits)
    : socket_(std::move(socket)),
      remoteAddress_(std::move(remoteAddress)),
      limits_(limits),
      buffer_(std::move(leftover)),
      drained_(socket_.get_executor()),
      fd_(socket_.native_handle()) {}

void Client::Send(std::shared_ptr<const std::string> frame) {
    auto claim = ClaimDirectSend(frame);
    if (!claim) return;
    const size_t sent = platform::SendWithoutWaiting(claim->native, *frame);
    SettleDirectSend(std::move(*claim), std::move(frame), sent);
}

std::optional<Client::DirectSend> Client::ClaimDirectSend(
    const std::shared_ptr<const std::string>& frame) {
    std::unique_lock lock(mu_);
    if (closing_ || dropped_) return std::nullopt;
    // Nothing is queued or on its way: the socket takes the frame right here, from the caller's
    // thread, which spares a broadcast to many clients a coroutine and a hop to the I/O thread
    // per client. The socket is only closed with this lock held after closing is set (see
    // Close), so the descriptor stays this client's until the claim is settled.
    if (!writing_) return DirectSend{std::move(lock), static_cast<std::uintptr_t>(fd_)};
    const bool start = Enqueue(frame);
    lock.unlock();
    if (start) StartWriter();
    return std::nullopt;
}

void Client::SettleDirectSend(DirectSend claim, std::shared_ptr<const std::string> frame,
                              size_t sent) {
    if (sent == frame->size()) return;
    // What the socket did not take goes through the queue.
    if (sent > 0) frame = std::make_shared<const std::string>(frame->substr(sent));
    const bool start = Enqueue(std::move(frame));
    claim.lock.unlock();
    if (start) StartWriter();
}

Client::Backlog Client::CurrentBacklog() {
    std::lock_guard lock(mu_);
    return {queuedBytes_, handedOver_};
}

bool Client::Enqueue(std::shared_ptr<const std::string> frame) {
    if (queuedBytes_ + frame->size() > limits_.maxQueuedBytes) {
        Drop();
        return false;
    }
    queuedBytes_ += frame->size();
    queue_.push_back(std::move(frame));
    if (writing_) return false;
    writing_ = true;
    return true;
}

void Client::StartWriter() {
    // Outside the lock: on the client's own strand the writer may start right here.
    asio::co_spawn(socket_.get_executor(), Write(shared_from_this()), asio::detached);
}

void Client::SendControl(std::string frame) {
    Send(std::make_shared<const std::string>(std::move(frame)));
}

void Client::Drop() {
    dropped_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    // Wakes a writer blocked on the full socket and ends the receive loop.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        error_code ignored;
        self->socket_.shutdown(Socket::shutdown_both, ignored);
    });
}

asio::awaitable<void> Client::Write([[maybe_unused]] std::shared_ptr<Client> self) {
    // `self` keeps the client alive while frames are on their way.
    std::vector<std::shared_ptr<const std::string>> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (queue_.empty() || dropped_) {
                writing_ = false;
                if (closing_) drained_.cancel();
                co_return;
            }
            batch.swap(queue_);
            handedOver_ += queuedBytes_;
            queuedBytes_ = 0;
        }
        if (!broken_) {
            buffers.clear();
            for (const auto& frame : batch) buffers.emplace_back(asio::buffer(*frame));
            error_code ec;
            co_await asio::async_write(socket_, buffers,
                                       asio::redirect_error(asio::use_awaitable, ec));
            // After a failed write the frames are dropped; the receive loop sees the end.
            if (ec) broken_ = true;
        }
        batch.clear();
    }
}

asio::awaitable<Result<Frame>> Client::NextFrame() {
    bool atBoundary = true;
    for (;;) {
        FrameStep step = ParseFrame(std::string_view(buffer_).substr(pos_));
        if (step.kind == FrameStep::Kind::Frame) {
            pos_ += step.used;
            if (pos_ == buffer_.size()) {
                std::string().swap(buffer_);
                pos_ = 0;
            }
            co_return Result<Frame>{std::move(step.frame), {}};
        }
        if (step.kind == FrameStep::Kind::Failed) co_return Result<Frame>{{}, step.err};

        if (pos_ > 0) {
            buffer_.erase(0, pos_);
            pos_ = 0;
        }
        error_code ec;
        if (buffer_.empty()) {
            // Idle: wait without a buffer until something arrives.
            co_await socket_.async_wait(Socket::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
        }
        size_t got = 0;
        const size_t old = buffer_.size();
        if (!ec) {
            const size_t want = std::max(step.need - old, kReadChunk);
            buffer_.resize(old + want);
            got = co_await socket_.async_read_some(asio::buffer(buffer_.data() + old, want),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        }
        buffer_.resize(old + got);
        if (ec == asio::error::eof) {
            co_return Result<Frame>{
                {}, atBoundary && buffer_.empty() ? kErrorEOF : kErrorUnexpectedEOF};
        }
        if (ec) {
            Result<Frame> failed;
            failed.err = Error::New(ErrorKind::kIo, "read: " + ec.message());
            co_return failed;
        }
        atBoundary = false;
    }
}

asio::awaitable<Result<std::string>> Client::Receive() {
    for (;;) {
        auto [frame, err] = co_await NextFrame();
        if (err) {
            {
                std::lock_guard lock(mu_);
                if (dropped_) co_return Result<std::string>{{}, kErrorSendQueueFull};
            }
            if (err == kErrorUnmasked) {
                SendControl(EncodeClose(kCloseProtocolError));
                co_return Result<std::string>{{}, kErrorEOF};
            }
            if (err == kErrorReservedBits) SendControl(EncodeClose(kCloseProtocolError));
            co_return Result<std::string>{{}, err};
        }
        switch (static_cast<Opcode>(frame.opcode)) {
            case Opcode::Text:
            case Opcode::Binary:
            case Opcode::Continuation:
                co_return Result<std::string>{std::move(frame.payload), {}};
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
                co_return Result<std::string>{{}, kErrorEOF};
            default:
                SendControl(EncodeClose(kCloseProtocolError));
                co_return Result<std::string>{
                    {},
                    Error::New(ErrorKind::kInvalid,
                               fmt::format("websocket: unknown opcode {}", frame.opcode))};
        }
    }
}

asio::awaitable<void> Client::Close() {
    bool waiting;
    {
        std::lock_guard lock(mu_);
        closing_ = true;
        waiting = writing_;
    }
    error_code ec;
    if (waiting) {
        // The writer cancels the timer when it is done; past the grace the peer does not take
        // what is left, and the shutdown below makes the writer give up.
        drained_.expires_after(limits_.closeGrace);
        co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    socket_.shutdown(Socket::shutdown_both, ec);
    std::lock_guard lock(mu_);  // no Send is writing to the descriptor
    socket_.close(ec);
}

}  // namespace vorlin::web::ws
