#include "vorlin/web/http/server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/processors.hpp"
#include "vorlin/util/platform/socket_handover.hpp"
#include "vorlin/util/scope_exit.hpp"
#include "vorlin/web/http/access_log.hpp"
#include "vorlin/web/http/context.hpp"
#include "vorlin/web/http/http_date.hpp"
#include "vorlin/web/http/security.hpp"
#include "vorlin/web/http/static_file.hpp"
#include "vorlin/web/http/url.hpp"

namespace vorlin::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using beast::error_code;

struct Server::Shared {
    Shared(Router r, ServerSettings s)
        : router(std::move(r)),
          settings(std::move(s)),
          accessLog(settings.colour),
          ioThreads(settings.ioThreads > 0 ? settings.ioThreads : platform::AvailableProcessors()),
          workers(settings.workerThreads > 0 ? settings.workerThreads
                                             : std::clamp(2 * ioThreads, 4u, 32u)) {
        // Each I/O thread runs an io_context of its own: a connection's handlers then never
        // change thread (no strand needed) and the threads share no scheduler queue, whose lock
        // and wake-ups cost more than the requests themselves under load.
        for (unsigned i = 0; i < ioThreads; ++i)
            ios.push_back(std::make_unique<asio::io_context>(1));
    }
    ~Shared() {
        // Handlers still running on a worker hold on to their connection's state: let them end
        // before the connections (owned by the io_context) go.
        workers.join();
        acceptors.clear();
    }

    const Router router;
    const ServerSettings settings;
    const AccessLog accessLog;
    const unsigned ioThreads;
    // One per I/O thread, holding the sockets and connection coroutines that thread serves;
    // the acceptors live on the first.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    asio::thread_pool workers;  // handlers that may block; declared after ios, so it goes first
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    bool loopbackOnly = true;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> nextIo{0};

    asio::io_context& AcceptIo() { return *ios.front(); }
    // The I/O thread of a new connection, in turn.
    asio::io_context& NextIo() { return *ios[nextIo.fetch_add(1) % ios.size()]; }
};

namespace {

using Stream = tcp::socket;
constexpr auto kUseAwaitable = asio::use_awaitable;

auto Redirected(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

std::string EndpointText(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The Date header's value, made once per second per thread.
const std::string& HttpDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cached = FormatHttpDate(now);
        cachedSecond = now;
    }
    return cached;
}

// Runs `fn` on the worker pool and resumes on the coroutine's own executor. What `fn` throws is
// thrown here.
template <typename Fn>
asio::awaitable<void> OnWorker(asio::thread_pool& pool, Fn fn) {
    std::exception_ptr failure;
    co_await asio::async_initiate<decltype(kUseAwaitable), void()>(
        [&pool, &fn, &failure](auto handler) {
            asio::post(pool, [&fn, &failure, handler = std::move(handler)]() mutable {
                try {
                    fn();
                } catch (...) {
                    failure = std::current_exception();
                }
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, std::move(handler));
            });
        },
        kUseAwaitable);
    if (failure) std::rethrow_exception(failure);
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

// One request: its head within the head time-out, the interim answer to "Expect: 100-continue",
// then its body.
asio::awaitable<error_code> ReadRequest(const Server::Shared& shared, Stream& stream,
                                        beast::flat_buffer& buffer,
                                        http::request_parser<http::string_body>& parser,
                                        HeadWatch& watch) {
    watch.deadline = HeadWatch::Clock::now() + shared.settings.headTimeout;
    error_code ec = co_await Parse(stream, buffer, parser, true);
    watch.deadline = HeadWatch::kNone;
    if (ec || parser.is_done()) co_return ec;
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

template <typename Body>
bool PrepareResponse(http::response<Body>& response, const Request& request) {
    response.version(11);
    const bool keepAlive = request.keep_alive() && response.keep_alive();
    response.keep_alive(keepAlive);
    if (keepAlive && request.version() == 10) response.set(http::field::connection, "keep-alive");
    if (response.find(http::field::date) == response.end()) {
        response.set(http::field::date, HttpDate());
    }
    if constexpr (std::is_same_v<Body, http::string_body>) {
        response.prepare_payload();
    } else {
        if (response.find(http::field::content_length) == response.end()) {
            response.prepare_payload();
        }
    }
    return keepAlive;
}

// The whole answer as it goes on the wire, in one piece: status line, the fields in their order,
// the empty line, then the body unless `withBody` is false. One buffer costs a fraction of what
// the general serializer's buffer sequences do on the busiest path.
std::string Serialized(const StringResponse& response, bool withBody) {
    const std::string_view reason = response.reason();
    size_t size = 32 + reason.size() + (withBody ? response.body().size() : 0);
    for (const auto& field : response)
        size += field.name_string().size() + field.value().size() + 4;
    std::string out;
    out.reserve(size);
    out += response.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    const unsigned status = response.result_int();
    out += static_cast<char>('0' + status / 100 % 10);
    out += static_cast<char>('0' + status / 10 % 10);
    out += static_cast<char>('0' + status % 10);
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const auto& field : response) {
        out += field.name_string();
        out += ": ";
        out += field.value();
        out += "\r\n";
    }
    out += "\r\n";
    if (withBody) out += response.body();
    return out;
}

// Writes the answer; returns whether the connection goes on. A file's bytes are read on the
// worker pool, a part at a time, so a slow disk never holds an I/O thread.
asio::awaitable<bool> WriteResponse(Server::Shared& shared, Stream& stream, Response& response,
                                    const Request& request) {
    error_code ec;
    bool keepAlive = false;
    const bool head = request.method() == http::verb::head;
    if (auto* file = std::get_if<FileResponse>(&response)) {
        keepAlive = PrepareResponse(*file, request);
        http::response_serializer<http::file_body> serializer(*file);
        co_await http::async_write_header(stream, serializer, Redirected(ec));
        if (!head) {
            const util::NativeFile fd = file->body().file().native_handle();
            std::uint64_t offset = 0;
            const std::uint64_t size = file->body().size();
            std::string part;
            while (!ec && offset < size) {
                part.resize(static_cast<size_t>(std::min<std::uint64_t>(size - offset, 256 << 10)));
                bool read = false;
                co_await OnWorker(shared.workers,
                                  [&] { read = util::ReadFileAt(fd, offset, part); });
                // A file that shrank under us cannot keep its promised length: end the connection.
                if (!read) co_return false;
                co_await asio::async_write(stream, asio::buffer(part), Redirected(ec));
                offset += part.size();
            }
        }
    } else {
        StringResponse empty;
        StringResponse* text = std::get_if<StringResponse>(&response);
        if (text == nullptr) {
            empty.result(http::status::ok);
            text = &empty;
        }
        keepAlive = PrepareResponse(*text, request);
        const std::string bytes = Serialized(*text, !head);
        co_await asio::async_write(stream, asio::buffer(bytes), Redirected(ec));
    }
    co_return keepAlive && !ec;
}

// The checks that decide whether a request is answered at all, before routing. A refused request
// gets 401 or 403, an empty body and the reason as its error line.
bool Admitted(const Server::Shared& shared, Context& ctx) {
    const Request& request = ctx.request();
    // The token comes first, so a client without it learns nothing from the other checks.
    if (!shared.settings.token.empty() &&
        !TokenPresented(shared.settings.token, request[http::field::authorization],
                        request.target(), beast::websocket::is_upgrade(request))) {
        ctx.Status(401);
        ctx.AddError("token required");
        return false;
    }
    if (shared.loopbackOnly && !HostAllowed(request[http::field::host])) {
        ctx.Status(403);
        ctx.AddError("host not allowed");
        return false;
    }
    if (!OriginAllowed(request[http::field::origin], shared.settings.allowedOrigins)) {
        ctx.Status(403);
        ctx.AddError("origin not allowed");
        return false;
    }
    return true;
}

struct ServedRequest {
    bool keepAlive = false;
    Upgrader upgrader;  // set when the connection is to be handed over
    AccessEntry entry;  // filled but for the completion time and duration (none for a redirect)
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

// What a hijacker takes the connection from.
struct HijackSource {
    beast::flat_buffer& buffer;
    Stream& stream;
    const std::string& peer;
};

// Lets the handler take the connection over: the socket, made blocking for the taker's calls,
// with whatever was read past the request. One reference to capture keeps the hijacker within
// std::function's own storage.
void AllowHijack(Context& ctx, HijackSource& source) {
    ctx.SetHijacker([&source]() {
        HijackedConnection connection;
        const auto pending = source.buffer.data();
        connection.leftover.assign(static_cast<const char*>(pending.data()), pending.size());
        source.buffer.consume(source.buffer.size());
        error_code ec;
        connection.fd = platform::TakeOverSocket(source.stream.release(ec));
        connection.remoteAddress = source.peer;
        return connection;
    });
}

// The router's redirect to the cleaned path, with the request's query kept.
Response RedirectAnswer(const RouteMatch& match, const Request& request) {
    StringResponse redirect;
    redirect.result(static_cast<unsigned>(match.redirectStatus));
    std::string location = EscapePath(match.redirectPath);
    const std::string_view target = request.target();
    if (const size_t q = target.find('?'); q != std::string_view::npos)
        location += target.substr(q);
    redirect.set(http::field::location, location);
    return redirect;
}

// Runs the matched handler with its path parameters, on the I/O thread or the worker pool as
// its route asks; whatever it throws becomes a 500 answer and a failure report.
asio::awaitable<void> RunHandler(Server::Shared& shared, Context& ctx, RouteMatch& match) {
    for (auto& [name, value] : match.params) ctx.SetParam(std::move(name), std::move(value));
    if (match.runs == Runs::Inline) {
        RunRecovered(ctx, *match.handler, shared.settings.failureReport);
    } else {
        co_await OnWorker(shared.workers, [&] {
            RunRecovered(ctx, *match.handler, shared.settings.failureReport);
        });
    }
}

// One request from admission to its answer on the wire. A redirect is answered here and not
// logged; everything else leaves its access log entry to the caller.
asio::awaitable<ServedRequest> ServeRequest(Server::Shared& shared, Stream& stream,
                                            beast::flat_buffer& buffer, const std::string& peer,
                                            const Request& request) {
    ServedRequest served;
    Context ctx(request, peer);
    HijackSource source{buffer, stream, peer};
    AllowHijack(ctx, source);

    if (Admitted(shared, ctx)) {
        RouteMatch match = shared.router.Match(request.method_string(), ctx.RawPath());
        switch (match.kind) {
            case RouteMatch::Kind::Redirect: {
                Response answer = RedirectAnswer(match, request);
                served.keepAlive = co_await WriteResponse(shared, stream, answer, request);
                served.logged = false;
                co_return served;
            }
            case RouteMatch::Kind::NotFound:
                ctx.Text(404, "text/plain", "404 page not found");
                break;
            case RouteMatch::Kind::Found:
                co_await RunHandler(shared, ctx, match);
                break;
        }
    }

    if (!ctx.Hijacked()) {
        served.keepAlive = co_await WriteResponse(shared, stream, ctx.response(), request);
    }
    served.upgrader = ctx.TakeUpgrader();
    served.entry = EntryFor(ctx, request);
    co_return served;
}

void WriteAccessLine(const Server::Shared& shared, AccessEntry& entry,
                     std::chrono::steady_clock::time_point start) {
    entry.end = std::chrono::system_clock::now();
    entry.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    shared.accessLog.Write(entry);
}

asio::awaitable<void> ServeConnection(Server::Shared& shared, tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : EndpointText(remote);
    Stream& stream = socket;
    auto watch = std::make_shared<HeadWatch>(stream);
    asio::co_spawn(stream.get_executor(), WatchHead(watch, shared.settings.headTimeout),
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
                parser.body_limit(kBodyLimit);
                ec = co_await ReadRequest(shared, stream, buffer, parser, *watch);
                if (ec) {
                    co_await RefuseFor(stream, *watch, ec);
                    co_return;
                }
                request.emplace(parser.release());
            }
            if (!ParseTarget(request->target())) {
                co_await RefuseAndClose(stream, *watch, 400, "Bad Request");
                co_return;
            }
            const auto start = std::chrono::steady_clock::now();
            answering = true;
            ServedRequest served = co_await ServeRequest(shared, stream, buffer, peer, *request);
            if (served.upgrader) {
                // The upgraded connection goes on as a coroutine of its own, so nothing of this
                // one (parser, buffers, stream state) stays allocated while it lives, however
                // long. Its access log line follows its end.
                UpgradedConnection connection{
                    asio::generic::stream_protocol::socket(std::move(stream)),
                    beast::buffers_to_string(buffer.data()), peer};
                auto executor = connection.socket.get_executor();
                asio::co_spawn(executor, served.upgrader(std::move(connection)),
                               [&shared, entry = std::move(served.entry),
                                start](std::exception_ptr failure) mutable {
                                   if (failure && shared.settings.debug) {
                                       log::WriteStderr("[web-debug] upgraded connection failed\n");
                                   }
                                   WriteAccessLine(shared, entry, start);
                               });
                co_return;
            }
            if (served.logged) WriteAccessLine(shared, served.entry, start);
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
    if (shared.settings.debug) {
        log::WriteStderr(fmt::format("[web-debug] connection {} ended: {}\n", peer, fault));
    }
    if (!answering && stream.is_open()) {
        co_await RefuseAndClose(stream, *watch, 500, "Internal Server Error");
    }
}

asio::awaitable<void> Accept(Server::Shared& shared, tcp::acceptor& acceptor) {
    asio::steady_timer pause(acceptor.get_executor());
    auto backoff = std::chrono::milliseconds(0);
    while (!shared.stopping.load()) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(shared.NextIo(), Redirected(ec));
        if (ec) {
            if (shared.stopping.load() || ec == asio::error::operation_aborted) co_return;
            // Out of descriptors or similar: wait a little and try again.
            backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                               std::chrono::milliseconds(1000));
            if (shared.settings.debug) {
                log::WriteStderr(fmt::format("[web-debug] accept: {}; retrying in {}ms\n",
                                             ec.message(), backoff.count()));
            }
            pause.expires_after(backoff);
            co_await pause.async_wait(Redirected(ec));
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, ServeConnection(shared, std::move(socket)),
                       [](std::exception_ptr) {});
    }
}

// Runs `io` on this thread until it is stopped. Every connection catches its own faults; this
// is the last line should one escape.
void RunIo(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            log::WriteStderr(fmt::format("[web] I/O thread fault: {}\n", e.what()));
        } catch (...) {
            log::WriteStderr("[web] I/O thread fault\n");
        }
    }
}

bool IsMissingAddressFamily(const error_code& ec) {
    return ec == asio::error::address_family_not_supported ||
           ec == boost::system::errc::address_not_available;
}

}  // namespace

Server::Server(Router router, ServerSettings settings)
    : shared_(std::make_shared<Shared>(std::move(router), std::move(settings))) {}

Server::~Server() {
    Stop();
}

Error Server::Listen() {
    Shared& s = *shared_;
    const int port = s.settings.port;
    if (port < 0 || port > 65535) {
        return Error::New(fmt::format("listen tcp: address {}: invalid port", port));
    }
    std::vector<asio::ip::address> addresses;
    const bool defaultAddresses = s.settings.host.empty();
    if (defaultAddresses) {
        addresses = {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    } else {
        error_code ec;
        asio::ip::address address = asio::ip::make_address(s.settings.host, ec);
        if (ec) {
            tcp::resolver resolver(s.AcceptIo());
            auto results = resolver.resolve(s.settings.host, "", ec);
            if (ec || results.empty()) {
                return Error::New(fmt::format("listen tcp {}:{}: lookup {}: {}", s.settings.host,
                                              port, s.settings.host,
                                              ec ? ec.message() : "no such host"));
            }
            address = results.begin()->endpoint().address();
        }
        addresses = {address};
    }

    int boundPort = port;
    s.loopbackOnly = true;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const tcp::endpoint endpoint(addresses[i], static_cast<unsigned short>(boundPort));
        auto acceptor = std::make_unique<tcp::acceptor>(s.AcceptIo());
        error_code ec;
        const char* step = "socket";
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
            step = "bind";
            if (!ec) acceptor->bind(endpoint, ec);
        }
        if (!ec) {
            step = "listen";
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            // The IPv6 loopback is optional: skip it on a machine without IPv6.
            if (defaultAddresses && i > 0 && IsMissingAddressFamily(ec)) continue;
            s.acceptors.clear();
            return Error::New(
                fmt::format("listen tcp {}: {}: {}", EndpointText(endpoint), step, ec.message()));
        }
        // With port 0 the first address picks the port, the others follow it.
        boundPort = acceptor->local_endpoint(ec).port();
        if (!addresses[i].is_loopback()) s.loopbackOnly = false;
        s.acceptors.push_back(std::move(acceptor));
    }
    return {};
}

int Server::Port() const {
    if (shared_->acceptors.empty()) return 0;
    error_code ec;
    return shared_->acceptors.front()->local_endpoint(ec).port();
}

bool Server::LoopbackOnly() const {
    return shared_->loopbackOnly;
}

void Server::Serve() {
    Shared& shared = *shared_;
    if (shared.settings.debug) {
        std::string diagnostics;
        for (const std::string& route : shared.router.Describe()) {
            diagnostics += fmt::format("[web-debug] route {}\n", route);
        }
        error_code ec;
        for (const auto& acceptor : shared.acceptors) {
            diagnostics += fmt::format("[web-debug] listening on {}\n",
                                       EndpointText(acceptor->local_endpoint(ec)));
        }
        log::WriteStderr(diagnostics);
    }
    for (const auto& acceptor : shared.acceptors) {
        asio::co_spawn(shared.AcceptIo(), Accept(shared, *acceptor), [](std::exception_ptr) {});
    }
    // Until Stop(), also with no acceptor (connections may come through Adopt).
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> running;
    for (const auto& io : shared.ios) running.push_back(asio::make_work_guard(*io));
    std::vector<std::thread> others;
    for (size_t i = 1; i < shared.ios.size(); ++i)
        others.emplace_back([io = shared.ios[i].get()] { RunIo(*io); });
    RunIo(*shared.ios.front());
    for (auto& t : others) t.join();
}

void Server::Adopt(util::UniqueFd fd) {
    Shared& shared = *shared_;
    tcp::socket socket(shared.NextIo());
    error_code ec;
    // The protocol only labels the descriptor: reading and writing work on any stream socket.
    socket.assign(tcp::v4(), fd.get(), ec);
    if (ec) return;  // `fd` still owns the descriptor and closes it
    fd.Release();
    auto executor = socket.get_executor();
    asio::co_spawn(executor, ServeConnection(shared, std::move(socket)), [](std::exception_ptr) {});
}

void Server::Stop() {
    if (shared_->stopping.exchange(true)) return;
    for (const auto& io : shared_->ios) io->stop();
}

}  // namespace vorlin::web
