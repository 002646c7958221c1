#include "vorlin/web/http/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "vorlin/util/log.hpp"
#include "vorlin/util/scope_exit.hpp"
#include "vorlin/web/http/answer_writer.hpp"
#include "vorlin/web/http/url.hpp"

namespace vorlin::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using beast::error_code;

std::string EndpointText(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

namespace {

using Stream = tcp::socket;

auto Redirected(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// Feeds the parser from the stream until the header (or the whole message) is in. Beast's field
// storage holds at most 65,533 bytes per name or value and throws for a longer one; that is
// answered like a header block past its limit.
asio::awaitable<error_code> Parse(Stream& stream, beast::flat_buffer& buffer,
                                  http::request_parser<http::string_body>& parser,
                                  bool headerOnly) {
    for (;;) {
        error_code ec;
        if (buffer.size() > 0) {
            size_t used = 0;
            try {
                used = parser.put(buffer.data(), ec);
            } catch (const std::length_error&) {
                co_return http::error::header_limit;
            }
            buffer.consume(used);
            if (ec && ec != http::error::need_more) co_return ec;
            if (headerOnly ? parser.is_header_done() : parser.is_done()) co_return error_code{};
            if (!ec && used > 0) continue;
            ec = {};
        }
        const size_t n = co_await stream.async_read_some(buffer.prepare(16 * 1024), Redirected(ec));
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            ec = {};
            parser.put_eof(ec);
            if (ec) co_return ec;
            if (parser.is_done()) co_return error_code{};
            co_return http::error::partial_message;
        }
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

// The head time-out of one connection, kept by one timer for the connection's life: a request
// only moves the deadline, which spares every read a timer operation of its own.
struct HeadWatch {
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNone = Clock::time_point::max();

    explicit HeadWatch(tcp::socket& watched) : timer(watched.get_executor()), socket(&watched) {}

    // Moves the deadline to `when`, earlier or later than the one the timer waits for.
    void CloseAt(Clock::time_point when) {
        deadline = when;
        timer.cancel();
    }

    asio::steady_timer timer;
    Clock::time_point deadline = kNone;  // kNone: no head is being waited for
    tcp::socket* socket;                 // null once the connection is done with it
};

// Closes the socket once its deadline has passed (a head still awaited, or a refused
// connection's last words); the operation waiting on it then fails. A cancelled wait only means
// the deadline moved. Runs on the connection's own executor, so it never runs beside the
// connection's code.
asio::awaitable<void> WatchHead(std::shared_ptr<HeadWatch> watch,
                                std::chrono::milliseconds headTimeout) {
    for (;;) {
        const auto now = HeadWatch::Clock::now();
        watch->timer.expires_at(watch->deadline == HeadWatch::kNone ? now + headTimeout
                                                                    : watch->deadline);
        error_code ec;
        co_await watch->timer.async_wait(Redirected(ec));
        if (watch->socket == nullptr) co_return;
        if (HeadWatch::Clock::now() >= watch->deadline) {
            watch->socket->close(ec);
            co_return;
        }
    }
}

// The body limit of the route `request` goes to: its own, else kBodyLimit.
std::uint64_t BodyLimitOf(const ServerState& state, const Request& request) {
    const std::optional<Target> target = ParseTarget(request.target());
    if (!target) return kBodyLimit;  // answered 400 once read
    const RouteMatch match = state.router.Match(request.method_string(), target->rawPath);
    if (match.kind != RouteMatch::Kind::Found || match.bodyLimit == 0) return kBodyLimit;
    return match.bodyLimit;
}

// One request: its head within the head time-out, the interim answer to "Expect: 100-continue",
// then its body.
asio::awaitable<error_code> ReadRequest(const ServerState& state, Stream& stream,
                                        beast::flat_buffer& buffer,
                                        http::request_parser<http::string_body>& parser,
                                        HeadWatch& watch) {
    watch.deadline = HeadWatch::Clock::now() + state.settings.headTimeout;
    error_code ec = co_await Parse(stream, buffer, parser, true);
    watch.deadline = HeadWatch::kNone;
    if (ec || parser.is_done()) co_return ec;
    // The head was read under the largest limit of any route; the body gets its own route's.
    const std::uint64_t limit = BodyLimitOf(state, parser.get());
    if (const auto length = parser.content_length(); length && *length > limit)
        co_return http::error::body_limit;
    parser.body_limit(limit);
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue), Redirected(ec));
        if (ec) co_return ec;
    }
    parser.eager(true);
    co_return co_await Parse(stream, buffer, parser, false);
}

// An answer of the HTTP layer itself, after which the connection is closed without losing it:
// once our side is shut, what the client still sends is read and dropped for a short while, so
// the kernel does not reset the connection before the client has read the answer.
asio::awaitable<void> RefuseAndClose(Stream& stream, HeadWatch& watch, int status,
                                     std::string_view reason) {
    const std::string body = fmt::format("{} {}", status, reason);
    const std::string message = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        status, reason, body.size(), body);
    error_code ec;
    watch.CloseAt(HeadWatch::Clock::now() + std::chrono::seconds(1));
    co_await asio::async_write(stream, asio::buffer(message), Redirected(ec));
    stream.shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    for (std::size_t dropped = 0; !ec && dropped < (4u << 20);) {
        dropped += co_await stream.async_read_some(asio::buffer(sink), Redirected(ec));
    }
    stream.close(ec);
}

asio::awaitable<void> RefuseFor(Stream& stream, HeadWatch& watch, const error_code& ec) {
    if (ec == http::error::header_limit) {
        co_await RefuseAndClose(stream, watch, 431, "Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
        co_await RefuseAndClose(stream, watch, 413, "Request Entity Too Large");
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await RefuseAndClose(stream, watch, 400, "Bad Request");
    }
    // Anything else: the client went away, the head time-out passed or the socket failed;
    // there is nothing to answer.
}

struct ServedRequest {
    bool keepAlive = false;
    Upgrader upgrader;  // set when the connection is to be handed over
    AccessEntry entry;  // filled but for the completion time and duration
    bool logged = true;
};

AccessEntry EntryFor(const Context& ctx, const Request& request) {
    AccessEntry entry;
    entry.status = ctx.StatusCode();
    entry.clientAddress = ctx.ClientIP();
    entry.method = std::string(request.method_string());
    entry.path = std::string(ctx.Path());
    entry.errors = ctx.Errors();
    return entry;
}

// One request from admission to its answer on the wire.
asio::awaitable<ServedRequest> ServeRequest(ServerState& state, Stream& stream,
                                            const std::string& peer, const Request& request,
                                            Target target) {
    ServedRequest served;
    Context ctx(request, std::move(target), peer);
    if (const std::optional<Refusal> refused = CheckAdmission(state.admission, request)) {
        ctx.Status(refused->status);
        ctx.AddError(std::string(refused->reason));
    } else {
        served.logged = co_await Dispatch(state.dispatcher(), ctx);
    }
    if (!ctx.Upgraded()) {
        served.keepAlive = co_await WriteAnswer(stream, ctx.response(), request, state.workers);
    }
    served.upgrader = ctx.TakeUpgrader();
    if (served.logged) served.entry = EntryFor(ctx, request);
    co_return served;
}

void WriteAccessLine(const ServerState& state, AccessEntry& entry,
                     std::chrono::steady_clock::time_point start) {
    entry.end = std::chrono::system_clock::now();
    entry.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    state.accessLog.Write(entry);
}

}  // namespace

asio::awaitable<void> ServeConnection(ServerState& state, tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : EndpointText(remote);
    Stream& stream = socket;
    auto watch = std::make_shared<HeadWatch>(stream);
    asio::co_spawn(stream.get_executor(), WatchHead(watch, state.settings.headTimeout),
                   asio::detached);
    util::ScopeExit stopWatching([&watch] {
        watch->socket = nullptr;
        watch->timer.cancel();
    });
    beast::flat_buffer buffer;
    bool answering = false;  // some of the current answer may be on the wire
    std::string fault;
    try {
        for (;;) {
            answering = false;
            std::optional<Request> request;
            {
                http::request_parser<http::string_body> parser;
                parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
                parser.body_limit(std::max(kBodyLimit, state.router.LargestBodyLimit()));
                ec = co_await ReadRequest(state, stream, buffer, parser, *watch);
                if (ec) {
                    co_await RefuseFor(stream, *watch, ec);
                    co_return;
                }
                request.emplace(parser.release());
            }
            std::optional<Target> target = ParseTarget(request->target());
            if (!target) {
                co_await RefuseAndClose(stream, *watch, 400, "Bad Request");
                co_return;
            }
            const auto start = std::chrono::steady_clock::now();
            answering = true;
            ServedRequest served =
                co_await ServeRequest(state, stream, peer, *request, std::move(*target));
            if (served.upgrader) {
                // The upgraded connection goes on as a coroutine of its own, so nothing of this
                // one (parser, buffers, stream state) stays allocated while it lives, however
                // long. Its access log line follows its end.
                UpgradedConnection connection{
                    asio::generic::stream_protocol::socket(std::move(stream)),
                    beast::buffers_to_string(buffer.data()), peer};
                auto executor = connection.socket.get_executor();
                asio::co_spawn(executor, served.upgrader(std::move(connection)),
                               [&state, entry = std::move(served.entry),
                                start](std::exception_ptr failure) mutable {
                                   if (failure && state.settings.debug) {
                                       log::WriteStderr("[web-debug] upgraded connection failed\n");
                                   }
                                   WriteAccessLine(state, entry, start);
                               });
                co_return;
            }
            if (served.logged) WriteAccessLine(state, served.entry, start);
            if (!served.keepAlive || !stream.is_open()) break;
        }
        stream.shutdown(tcp::socket::shutdown_send, ec);
        stream.close(ec);
        co_return;
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown failure";
    }
    // A fault outside any handler (those have the failure recovery): this connection alone
    // ends, answered 500 when nothing of an answer has left yet.
    if (state.settings.debug) {
        log::WriteStderr(fmt::format("[web-debug] connection {} ended: {}\n", peer, fault));
    }
    if (!answering && stream.is_open()) {
        co_await RefuseAndClose(stream, *watch, 500, "Internal Server Error");
    }
}

}  // namespace vorlin::web
