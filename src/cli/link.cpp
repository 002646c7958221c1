#include "cli/link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <random>
#include <utility>

#include "vorlin/protocol/wire.hpp"
#include "vorlin/util/platform/digest.hpp"
#include "vorlin/util/text.hpp"

namespace vorlin::cli {
namespace {

namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectTimeout = 5s;
constexpr auto kHeartbeatTimeout = 10s;

// The event channel only opens for a local origin; this client is one.
constexpr const char* kOrigin = "http://localhost";

}  // namespace

void ServerLink::Decorate(http::fields& fields) const {
    fields.set(http::field::host, endpoint_.hostHeader);
    fields.set(http::field::user_agent, std::string("vorlin/") + VORLIN_VERSION);
    if (!endpoint_.token.empty())
        fields.set(http::field::authorization, "Bearer " + endpoint_.token);
}

Failed ServerLink::Unreachable(const std::string& what) const {
    return UsageFailure("cannot reach the server at " + endpoint_.url + " (" + what + ").");
}

asio::awaitable<Error> ServerLink::Connect(beast::tcp_stream& stream) {
    tcp::resolver resolver(stream.get_executor());
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(endpoint_.host, endpoint_.port, kNoThrow);
    if (resolveError) co_return Unreachable(resolveError.message());
    stream.expires_after(kConnectTimeout);
    auto [connectError, ignored] = co_await stream.async_connect(endpoints, kNoThrow);
    if (connectError == beast::error::timeout) co_return Unreachable("no answer within 5 s");
    if (connectError) co_return Unreachable(connectError.message());
    stream.expires_never();
    co_return Error{};
}

asio::awaitable<Result<HttpAnswer>> ServerLink::Request(http::verb method, std::string target,
                                                        std::string jsonBody,
                                                        std::chrono::seconds timeout) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (Error err = co_await Connect(stream)) co_return Failed{err};

    http::request<http::string_body> request{method, target, 11};
    Decorate(request);
    if (!jsonBody.empty()) {
        request.set(http::field::content_type, "application/json");
        request.body() = std::move(jsonBody);
    }
    request.prepare_payload();
    request.keep_alive(false);

    const std::string what = std::string(http::to_string(method)) + " " + target;
    stream.expires_after(timeout);
    auto [writeError, written] = co_await http::async_write(stream, request, kNoThrow);
    if (writeError) co_return Unreachable(what + " failed: " + writeError.message());

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // listings and originals can be large
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (readError == beast::error::timeout) {
        co_return Unreachable(what + " had no answer within " + std::to_string(timeout.count()) +
                              " s");
    }
    if (readError) co_return Unreachable(what + " failed: " + readError.message());
    beast::error_code ignore;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignore);

    auto& response = parser.get();
    HttpAnswer answer;
    answer.status = static_cast<int>(response.result_int());
    answer.contentType = std::string(response[http::field::content_type]);
    answer.body = std::move(response.body());
    co_return Result<HttpAnswer>{std::move(answer), {}};
}

namespace {

// The part of RFC 6455 the event channel needs, as a client: the server's frames are unmasked
// and whole (a masked one, or one with reserved bits, is a fault); ours are masked.
enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
// Longer messages than any event (a watch's list of a large folder included) are a fault.
constexpr std::uint64_t kMaxMessage = 64ull << 20;
constexpr size_t kReadChunk = 64 * 1024;
// How many queued messages Next hands out between two turns of the reader, which reads what
// the socket holds (hundreds of events) at each turn.
constexpr std::uint64_t kTurnEvery = 64;

// A client frame: masked with a fresh key, whole.
std::string ClientFrame(Opcode opcode, std::string_view payload) {
    std::string out;
    out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    const std::uint64_t size = payload.size();
    if (size < 126) {
        out += static_cast<char>(0x80 | size);
    } else if (size <= 0xFFFF) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xFF);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
    }
    std::random_device random;
    char mask[4];
    for (char& m : mask) m = static_cast<char>(random() & 0xFF);
    out.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// What the frames read so far gave.
struct Frames {
    std::string buffer;   // read, not yet taken
    std::string partial;  // a message whose last fragment has not come yet
    bool fragmented = false;
    // The messages taken, and what to answer (pongs, the close echo).
    std::deque<std::string> messages;
    std::string replies;
    std::optional<std::string> end;  // why the channel ended: the close frame, or a fault
};

// Takes every whole frame from the start of `f.buffer`.
void TakeFrames(Frames& f) {
    size_t at = 0;
    while (!f.end) {
        const std::string_view rest = std::string_view(f.buffer).substr(at);
        if (rest.size() < 2) break;
        const auto b0 = static_cast<std::uint8_t>(rest[0]);
        const auto b1 = static_cast<std::uint8_t>(rest[1]);
        if ((b1 & 0x80) != 0 || (b0 & 0x70) != 0) {
            f.end = "a frame the protocol does not allow";
            break;
        }
        std::uint64_t length = b1 & 0x7F;
        size_t header = 2;
        if (length >= 126) {
            header = length == 126 ? 4 : 10;
            if (rest.size() < header) break;
            length = 0;
            for (size_t i = 2; i < header; ++i)
                length = length << 8 | static_cast<std::uint8_t>(rest[i]);
        }
        if (length > kMaxMessage) {
            f.end = "a message too large";
            break;
        }
        if (rest.size() - header < length) break;
        const std::string_view payload = rest.substr(header, static_cast<size_t>(length));
        at += header + static_cast<size_t>(length);
        const bool fin = (b0 & 0x80) != 0;
        switch (static_cast<Opcode>(b0 & 0x0F)) {
            case Opcode::Text:
            case Opcode::Binary:
            case Opcode::Continuation:
                if (fin && !f.fragmented) {
                    f.messages.emplace_back(payload);
                } else {
                    f.partial.append(payload);
                    f.fragmented = !fin;
                    if (fin) f.messages.push_back(std::exchange(f.partial, {}));
                }
                break;
            case Opcode::Ping:
                f.replies += ClientFrame(Opcode::Pong, payload);
                break;
            case Opcode::Pong:
                break;
            case Opcode::Close:
                // The closing handshake: its status echoed.
                f.replies += ClientFrame(Opcode::Close, payload.substr(0, 2));
                f.end = "End of file";
                break;
            default:
                f.end = "a frame the protocol does not allow";
        }
    }
    f.buffer.erase(0, at);
}

// Reads what the socket holds now (at most kReadChunk) onto the end of `f.buffer`.
template <typename Stream>
asio::awaitable<boost::system::error_code> ReadMore(Stream& stream, Frames& f) {
    const size_t old = f.buffer.size();
    f.buffer.resize(old + kReadChunk);
    auto [ec, got] =
        co_await stream.async_read_some(asio::buffer(f.buffer.data() + old, kReadChunk), kNoThrow);
    f.buffer.resize(old + got);
    co_return ec;
}

}  // namespace

asio::awaitable<Result<EventChannel>> ServerLink::OpenEvents(std::string_view groups) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (Error err = co_await Connect(stream)) co_return Failed{err};

    // The handshake, by hand so that the bytes read past its answer stay ours: the server may
    // send events right behind it.
    std::string target(protocol::route::kEvents);
    if (!groups.empty())
        target.append("?").append(protocol::query::kEvents).append("=").append(groups);
    std::string nonce(16, '\0');
    {
        std::random_device random;
        for (char& c : nonce) c = static_cast<char>(random() & 0xFF);
    }
    const std::string key = util::Base64(nonce, false);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    Decorate(request);
    request.set(http::field::origin, kOrigin);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key);
    request.set(http::field::sec_websocket_version, "13");
    stream.expires_after(30s);
    auto [writeError, written] = co_await http::async_write(stream, request, kNoThrow);
    if (writeError)
        co_return Unreachable("opening the event channel failed: " + writeError.message());
    beast::flat_buffer answerBuffer;
    http::response_parser<http::string_body> parser;
    auto [readError, read] = co_await http::async_read(stream, answerBuffer, parser, kNoThrow);
    if (readError)
        co_return Unreachable("opening the event channel failed: " + readError.message());
    const auto& answer = parser.get();
    if (answer.result() != http::status::switching_protocols) {
        co_return UsageFailure("the server at " + endpoint_.url +
                               " refused the event channel (status " +
                               std::to_string(answer.result_int()) + ").");
    }
    const std::string accept = util::Base64(
        platform::DigestOf(platform::DigestKind::Sha1, key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
        false);
    if (answer[http::field::sec_websocket_accept] != accept)
        co_return Unreachable("opening the event channel failed: the server's answer does not fit");
    Frames frames;
    frames.buffer = beast::buffers_to_string(answerBuffer.data());

    // The server answers the handshake before it adds the connection to the receivers of events,
    // so an event broadcast in between would never arrive. It answers the heartbeat "." only once
    // the connection receives events: from that answer on, nothing can be missed.
    stream.expires_after(kHeartbeatTimeout);
    const std::string heartbeat = ClientFrame(Opcode::Text, ".");
    auto [beatError, beat] = co_await asio::async_write(stream, asio::buffer(heartbeat), kNoThrow);
    if (beatError)
        co_return Unreachable("opening the event channel failed: " + beatError.message());
    for (;;) {
        TakeFrames(frames);
        bool answered = false;
        while (!frames.messages.empty() && !answered) {
            answered = frames.messages.front() == ".";
            frames.messages.pop_front();
        }
        if (answered) break;
        if (frames.end) {
            co_return Unreachable("the event channel did not answer its heartbeat: " +
                                  *frames.end);
        }
        if (boost::system::error_code ec = co_await ReadMore(stream, frames)) {
            co_return Unreachable("the event channel did not answer its heartbeat: " +
                                  ec.message());
        }
    }
    stream.expires_never();
    co_return Result<EventChannel>{
        EventChannel(stream.release_socket(), std::move(frames.buffer), std::move(frames.messages)),
        {}};
}

struct EventChannel::State {
    State(tcp::socket s, std::string buffer, std::deque<std::string> messages)
        : socket(std::move(s)), arrived(socket.get_executor()) {
        frames.buffer = std::move(buffer);
        frames.messages = std::move(messages);
    }
    tcp::socket socket;
    Frames frames;               // the reader's, and Next's messages
    std::optional<Error> end;    // set once the channel closed or broke
    std::uint64_t taken = 0;     // messages Next has handed out
    asio::steady_timer arrived;  // cancelled when a message or the end arrives
};

EventChannel::EventChannel(tcp::socket socket, std::string buffer,
                           std::deque<std::string> messages)
    : state_(std::make_shared<State>(std::move(socket), std::move(buffer), std::move(messages))) {
    asio::co_spawn(state_->socket.get_executor(), ReadAll(state_), asio::detached);
}

EventChannel& EventChannel::operator=(EventChannel&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

EventChannel::~EventChannel() {
    close();
}

// The reader holds the state too; closing the socket ends it.
void EventChannel::close() {
    if (!state_) return;
    boost::system::error_code ec;
    static_cast<void>(state_->socket.close(ec));
    state_.reset();
}

asio::awaitable<void> EventChannel::ReadAll(std::shared_ptr<State> state) {
    Frames& f = state->frames;
    for (;;) {
        // Every whole message the socket gave at once joins the queue together.
        TakeFrames(f);
        if (!f.messages.empty() || f.end) state->arrived.cancel();
        if (!f.replies.empty()) {
            const std::string replies = std::exchange(f.replies, {});
            // A failed answer shows as the end of the next read.
            co_await asio::async_write(state->socket, asio::buffer(replies), kNoThrow);
        }
        boost::system::error_code ec;
        if (!f.end) ec = co_await ReadMore(state->socket, f);
        if (f.end || ec) {
            state->end = UsageFailure("the server closed the event channel (" +
                                      (f.end ? *f.end : ec.message()) + ").");
            state->arrived.cancel();
            co_return;
        }
    }
}

bool EventChannel::Ready() const {
    return state_ && (!state_->frames.messages.empty() || state_->end);
}

asio::awaitable<Result<std::string>> EventChannel::Next() {
    const std::shared_ptr<State> state = state_;
    std::deque<std::string>& messages = state->frames.messages;
    for (;;) {
        if (!messages.empty()) {
            std::string message = std::move(messages.front());
            messages.pop_front();
            // Now and then a turn for the reader, which would otherwise wait while the caller
            // works through what is queued.
            if (++state->taken % kTurnEvery == 0)
                co_await asio::post(state->socket.get_executor(), asio::use_awaitable);
            co_return Result<std::string>{std::move(message), {}};
        }
        if (state->end) co_return Failed{*state->end};
        state->arrived.expires_at(asio::steady_timer::time_point::max());
        co_await state->arrived.async_wait(kNoThrow);
    }
}

}  // namespace vorlin::cli
