/*
 * Carries out HTTP requests and opens the event channel as Boost.Asio coroutines, with network
 * errors handed back as values. Request and OpenEvents each connect a fresh TCP stream through
 * Connect and set their headers through Decorate. OpenEvents upgrades its stream to a WebSocket,
 * waits for the heartbeat's answer and then gives the socket to an EventChannel. From there
 * ReadAll moves messages into a State it shares with the channel, and Next takes them out, woken
 * through a timer. The State has no lock, so its users must run on one thread.
 */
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
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "vorlin/protocol/wire.hpp"

namespace vorlin::cli {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A co_await with this token yields the error code as part of a tuple instead of throwing, so the
// code after it has to look at the error itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Connect's timeout message spells out "5 s" by hand; change the two together.
constexpr auto kConnectTimeout = 5s;
constexpr auto kHeartbeatTimeout = 10s;
constexpr std::size_t kReadSize = 256 << 10;

// The event channel only opens for a local origin; this client is one.
constexpr const char* kOrigin = "http://localhost";

}  // namespace

void ServerLink::Decorate(http::fields& fields) const {
    fields.set(http::field::host, endpoint_.hostHeader);
    fields.set(http::field::user_agent, std::string("vorlin/") + VORLIN_VERSION);
    // Without a token no Authorization header goes out at all, rather than a "Bearer " with
    // nothing after it.
    if (!endpoint_.token.empty())
        fields.set(http::field::authorization, "Bearer " + endpoint_.token);
}

// Returns Failed, which converts to the plain Error of Connect as well as to the Result of Request
// and OpenEvents.
Failed ServerLink::Unreachable(const std::string& what) const {
    return UsageFailure("cannot reach the server at " + endpoint_.url + " (" + what + ").");
}

// The time limit starts after name resolution and spans the attempts on all resolved addresses
// together, not 5 s for each.
asio::awaitable<Error> ServerLink::Connect(beast::tcp_stream& stream) {
    tcp::resolver resolver(stream.get_executor());
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(endpoint_.host, endpoint_.port, kNoThrow);
    if (resolveError) co_return Unreachable(resolveError.message());
    stream.expires_after(kConnectTimeout);
    auto [connectError, ignored] = co_await stream.async_connect(endpoints, kNoThrow);
    if (connectError == beast::error::timeout) co_return Unreachable("no answer within 5 s");
    if (connectError) co_return Unreachable(connectError.message());
    // The limit belongs to the stream and would carry over into later operations. Request sets its
    // own next, and a WebSocket stream keeps its own timeouts, which must not compete with this
    // one.
    stream.expires_never();
    // An empty Error tests false in the callers' "if (Error err = ...)" and so means connected.
    co_return Error{};
}

asio::awaitable<Result<HttpAnswer>> ServerLink::Request(http::verb method, std::string target,
                                                        std::string jsonBody,
                                                        std::chrono::seconds timeout) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (Error err = co_await Connect(stream)) co_return Failed{err};

    // 11 stands for HTTP/1.1. The target is copied, not moved, because the failure sentences below
    // name it again.
    http::request<http::string_body> request{method, target, 11};
    Decorate(request);
    if (!jsonBody.empty()) {
        request.set(http::field::content_type, "application/json");
        request.body() = std::move(jsonBody);
    }
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    request.prepare_payload();
    request.keep_alive(false);

    const std::string what = std::string(http::to_string(method)) + " " + target;
    // One deadline for the whole exchange: it is not set again between write and read, so a slow
    // upload leaves less time for the answer.
    stream.expires_after(timeout);
    auto [writeError, written] = co_await http::async_write(stream, request, kNoThrow);
    if (writeError) co_return Unreachable(what + " failed: " + writeError.message());

    // Room for large reads: the parser moves each read into the body, so the buffer would stay
    // at its first 512 bytes, and a 10 MB listing would take 20,000 reads (each with its timer).
    beast::flat_buffer buffer;
    buffer.reserve(kReadSize);
    // Beast's parser refuses response bodies above 8 MB unless the limit is lifted.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // listings and originals can be large
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (readError == beast::error::timeout) {
        co_return Unreachable(what + " had no answer within " + std::to_string(timeout.count()) +
                              " s");
    }
    if (readError) co_return Unreachable(what + " failed: " + readError.message());
    // The answer is complete by now, so an error here, such as the server having closed first,
    // changes nothing.
    beast::error_code ignore;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignore);

    auto& response = parser.get();
    HttpAnswer answer;
    answer.status = static_cast<int>(response.result_int());
    answer.contentType = std::string(response[http::field::content_type]);
    // Moved out of the parser, so that a large body is not held twice.
    answer.body = std::move(response.body());
    co_return Result<HttpAnswer>{std::move(answer), {}};
}

asio::awaitable<Result<EventChannel>> ServerLink::OpenEvents(std::string_view groups) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (Error err = co_await Connect(stream)) co_return Failed{err};
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // The callback keeps a pointer to this link and runs while the handshake request is built, so
    // the link must live at least until the handshake is over.
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
        Decorate(request);
        request.set(http::field::origin, kOrigin);
    }));
    // No keep-alive pings and no idle limit: the channel may rightly stay quiet for as long as
    // one image takes.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 30s;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);

    websocket::response_type response;
    // The groups go into the query as they are, without escaping; the caller passes text that is
    // fit for a URL.
    std::string target(protocol::route::kEvents);
    if (!groups.empty())
        target.append("?").append(protocol::query::kEvents).append("=").append(groups);
    auto [error] = co_await ws.async_handshake(response, endpoint_.hostHeader, target, kNoThrow);
    // Here the server was reached and answered with an ordinary HTTP status instead of the
    // upgrade, so the sentence gives that status instead of calling the server unreachable.
    if (error == websocket::error::upgrade_declined) {
        co_return UsageFailure("the server at " + endpoint_.url +
                               " refused the event channel (status " +
                               std::to_string(response.result_int()) + ").");
    }
    if (error) co_return Unreachable("opening the event channel failed: " + error.message());

    // The server answers the handshake before it adds the connection to the receivers of events,
    // so an event broadcast in between would never arrive. It answers the heartbeat "." only once
    // the connection receives events: from that answer on, nothing can be missed.
    timeouts.idle_timeout = kHeartbeatTimeout;
    ws.set_option(timeouts);
    ws.text(true);
    auto [writeError, written] = co_await ws.async_write(asio::buffer(".", 1), kNoThrow);
    beast::flat_buffer buffer;
    // Events that come in before the heartbeat's answer are dropped; the promise to the caller
    // starts when this function returns. A failed write skips the loop and is reported after it.
    while (!writeError) {
        // async_read appends to the buffer. Left uncleared, an earlier message "x" would turn the
        // answer into "x.", which never equals ".".
        buffer.clear();
        auto [readError, read] = co_await ws.async_read(buffer, kNoThrow);
        if (readError) {
            co_return Unreachable("the event channel did not answer its heartbeat: " +
                                  readError.message());
        }
        if (beast::buffers_to_string(buffer.data()) == ".") break;
    }
    if (writeError)
        co_return Unreachable("opening the event channel failed: " + writeError.message());
    timeouts.idle_timeout = websocket::stream_base::none();
    ws.set_option(timeouts);
    // The channel's constructor starts its own reader, and a WebSocket stream allows one read at a
    // time, so this must come after the last read above.
    co_return Result<EventChannel>{EventChannel(std::move(ws)), {}};
}

// Owned jointly by the channel and its reader coroutine. ws is declared before arrived because the
// timer takes its executor from it.
struct EventChannel::State {
    explicit State(websocket::stream<beast::tcp_stream> socket)
        : ws(std::move(socket)), arrived(ws.get_executor()) {}
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::string> messages;
    std::optional<Error> end;    // set once the channel closed or broke
    asio::steady_timer arrived;  // cancelled when a message or the end arrives
};

EventChannel::EventChannel(websocket::stream<beast::tcp_stream> ws)
    : state_(std::make_shared<State>(std::move(ws))) {
    // The reader gets its own shared_ptr, so moving the EventChannel object does not disturb a
    // read in progress.
    asio::co_spawn(state_->ws.get_executor(), ReadAll(state_), asio::detached);
}

// Closes the old socket first: merely dropping the pointer would leave the old reader running,
// since it holds the state as well. The moved-from channel is left with a null state, on which
// close does nothing.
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
    // Drops the TCP connection without a WebSocket closing handshake, which would have to be
    // awaited and so cannot run in a destructor. The pending read then fails and ReadAll returns.
    static_cast<void>(beast::get_lowest_layer(state_->ws).socket().close(ec));
    state_.reset();
}

asio::awaitable<void> EventChannel::ReadAll(std::shared_ptr<State> state) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [error, size] = co_await state->ws.async_read(buffer, kNoThrow);
        if (error) {
            state->end =
                UsageFailure("the server closed the event channel (" + error.message() + ").");
        } else {
            state->messages.push_back(beast::buffers_to_string(buffer.data()));
        }
        // Wakes a Next that is waiting. With nobody waiting this does nothing, and the next call
        // finds the message in the queue.
        state->arrived.cancel();
        if (error) co_return;
    }
}

// Once the end is recorded this stays true, as Next then returns at once, either with a queued
// message or with the failure.
bool EventChannel::Ready() const {
    return state_ && (!state_->messages.empty() || state_->end);
}

// Needs an open channel and one caller at a time, since setting the shared timer cancels a wait
// already pending on it. Messages queued before the end are delivered first; after them, each call
// returns the same failure.
asio::awaitable<Result<std::string>> EventChannel::Next() {
    // A copy, so that the state outlives the wait even if the channel is closed or assigned
    // meanwhile.
    const std::shared_ptr<State> state = state_;
    for (;;) {
        if (!state->messages.empty()) {
            std::string message = std::move(state->messages.front());
            state->messages.pop_front();
            // A turn for the reader, which would otherwise wait while the caller works through
            // what is queued.
            co_await asio::post(state->ws.get_executor(), asio::use_awaitable);
            co_return Result<std::string>{std::move(message), {}};
        }
        if (state->end) co_return Failed{*state->end};
        // A time that never comes: the wait ends through ReadAll's cancel, and its error code is
        // ignored because the loop looks at the queue again.
        state->arrived.expires_at(asio::steady_timer::time_point::max());
        co_await state->arrived.async_wait(kNoThrow);
    }
}

}  // namespace vorlin::cli
