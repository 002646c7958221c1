/*
 * Accepts connections on the configured addresses and serves each one on its own detached thread
 * with blocking reads and writes. A connection thread reads one request after another; each passes
 * the token, host and origin checks, is matched to a route and run, and is then answered and
 * logged. The threads share one reference-counted state object, so that state outlives the Server
 * object while a connection is still busy. Listen must succeed before Serve is called, and Stop,
 * called from another thread, makes Serve return without ending connections already running.
 */
#include "vorlin/web/server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <thread>

#include "vorlin/web/access_log.hpp"
#include "vorlin/web/context.hpp"
#include "vorlin/web/http_date.hpp"
#include "vorlin/web/security.hpp"
#include "vorlin/web/url.hpp"

namespace vorlin::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The state held in common by the Server, the accept loops and the connection threads. Member
// order matters twice: accessLog is built from the settings member, since the parameter has been
// moved from by then, and the acceptors are destroyed before the io_context they belong to.
struct Server::Shared {
    Shared(Router r, ServerSettings s)
        : router(std::move(r)), settings(std::move(s)), accessLog(settings.colour) {}

    // These three are const after construction, so connection threads read them without a lock.
    const Router router;
    const ServerSettings settings;
    const AccessLog accessLog;
    asio::io_context io;  // owns the sockets' services; never run: all I/O is blocking
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    // Written by Listen and read without a lock by the connection threads, so Listen must be
    // finished before Serve starts any.
    bool loopbackOnly = true;
    std::atomic<bool> stopping{false};
};

namespace {

std::string EndpointText(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The Date header's value, made once per second per thread.
std::string HttpDate() {
    // Being per thread, the cache needs no lock. As a connection has its own thread, it pays off
    // for several requests within one second on a kept-alive connection.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cached = FormatHttpDate(now);
        cachedSecond = now;
    }
    return cached;
}

// An answer of the HTTP layer itself, after which the connection is closed.
void WriteLayerError(tcp::socket& socket, int status, std::string_view reason) {
    // The body repeats the status line's text: 400 with "Bad Request" gives "400 Bad Request" and
    // a Content-Length of 15. The message is formatted by hand because a request that failed to
    // parse leaves no Request to answer through WriteResponse.
    const std::string body = fmt::format("{} {}", status, reason);
    const std::string message = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        status, reason, body.size(), body);
    beast::error_code ec;
    // A failed write is ignored, since the callers close the connection next in either case.
    asio::write(socket, asio::buffer(message), ec);
}

// Closes after an error answer without losing it: once our side is shut, what the client still
// sends is read and dropped for a short while, so the kernel does not reset the connection
// before the client has read the answer.
void LingerClose(tcp::socket& socket) {
    beast::error_code ec;
    // Shutting down the sending side first tells the client that the answer is complete, while
    // what it is still sending can be received.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    timeval timeout{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char sink[16384];
    std::size_t dropped = 0;
    // The cap of 4 MiB (4,194,304 bytes) is tested before each read, so a client that keeps on
    // sending is cut off after at most one further buffer of 16 KiB.
    while (dropped < (4u << 20)) {
        const std::size_t n = socket.read_some(asio::buffer(sink), ec);
        if (ec) break;
        dropped += n;
    }
    socket.close(ec);
}

// Completes the header fields and sends the response. The return value says only whether both
// sides agree to keep the connection; a failed write is reported in `ec`, so callers must look at
// both.
template <typename Body>
bool WriteResponse(tcp::socket& socket, http::response<Body>& response, const Request& request,
                   beast::error_code& ec) {
    response.version(11);
    const bool keepAlive = request.keep_alive() && response.keep_alive();
    response.keep_alive(keepAlive);
    // HTTP/1.0 closes after one answer unless told otherwise, so a 1.0 client must see the field.
    // For HTTP/1.1 staying open is the default and needs no field.
    if (keepAlive && request.version() == 10) response.set(http::field::connection, "keep-alive");
    // A Date the handler has already set is kept.
    if (response.find(http::field::date) == response.end()) {
        response.set(http::field::date, HttpDate());
    }
    if constexpr (std::is_same_v<Body, http::string_body>) {
        response.prepare_payload();
    } else {
        // A length set beforehand, as FileAnswer does for a file body, is left alone. A string
        // body gets its length computed afresh above.
        if (response.find(http::field::content_length) == response.end()) {
            response.prepare_payload();
        }
    }
    // A HEAD answer carries the same header fields as the full answer, Content-Length included,
    // but no body bytes may follow, or the client would take them for the next response.
    if (request.method() == http::verb::head) {
        http::response_serializer<Body> serializer(response);
        http::write_header(socket, serializer, ec);
    } else {
        http::write(socket, response, ec);
    }
    return keepAlive;
}

// Serves one request; returns whether the connection goes on.
bool ServeRequest(const Server::Shared& shared, tcp::socket& socket, beast::flat_buffer& buffer,
                  const std::string& peer, const Request& request) {
    // The duration comes from the steady clock, which a change of the system time does not
    // disturb; the entry's end time comes from the wall clock.
    const auto start = std::chrono::steady_clock::now();
    Context ctx(request, peer);
    // The callback refers to this call's socket, buffer and peer, so it may be run only while
    // ServeRequest is active.
    ctx.SetHijacker([&]() {
        HijackedConnection connection;
        // Reading a request may also have taken in bytes that follow it. They belong to whoever
        // takes the connection over, so they are copied out before the buffer is emptied.
        const auto pending = buffer.data();
        connection.leftover.assign(static_cast<const char*>(pending.data()), pending.size());
        buffer.consume(buffer.size());
        beast::error_code ec;
        // release() takes the descriptor away from the socket, and UniqueFd becomes its owner.
        // ServeConnection then finds the socket not open and leaves the descriptor alone.
        connection.fd = util::UniqueFd(socket.release(ec));
        connection.remoteAddress = peer;
        return connection;
    });

    // The token comes first, so a client without it learns nothing from the other checks.
    if (!shared.settings.token.empty() &&
        !TokenPresented(shared.settings.token, request[http::field::authorization],
                        request.target(), beast::websocket::is_upgrade(request))) {
        // Reached only when a token is configured; an empty setting switches this check off.
        ctx.Status(401);
        ctx.AddError("token required");
    } else if (shared.loopbackOnly && !HostAllowed(request[http::field::host])) {
        // Applies only while each listening address is a loopback one. With any other address in
        // use, clients may reach the server under names that are not known here, so the Host
        // header is not compared.
        ctx.Status(403);
        ctx.AddError("host not allowed");
    } else if (!OriginAllowed(request[http::field::origin], shared.settings.allowedOrigins)) {
        ctx.Status(403);
        ctx.AddError("origin not allowed");
    } else {
        RouteMatch match = shared.router.Match(request.method_string(), ctx.RawPath());
        switch (match.kind) {
            // This branch writes its answer itself and returns, so a redirect makes no access log
            // entry.
            case RouteMatch::Kind::Redirect: {
                StringResponse redirect;
                redirect.result(static_cast<unsigned>(match.redirectStatus));
                std::string location = EscapePath(match.redirectPath);
                const std::string_view target = request.target();
                // The query is carried over unchanged together with its question mark: a target
                // "/a/?x=1" redirected to "/a" gives the location "/a?x=1".
                if (const size_t q = target.find('?'); q != std::string_view::npos) {
                    location += target.substr(q);
                }
                redirect.set(http::field::location, location);
                beast::error_code ec;
                const bool keepAlive = WriteResponse(socket, redirect, request, ec);
                return keepAlive && !ec;
            }
            case RouteMatch::Kind::NotFound:
                ctx.Text(404, "text/plain", "404 page not found");
                break;
            case RouteMatch::Kind::Found:
                // The route's parameters must be in the context before the handler runs. They are
                // moved out of the match, which is not used for them again.
                for (auto& [name, value] : match.params) {
                    ctx.SetParam(std::move(name), std::move(value));
                }
                RunRecovered(ctx, *match.handler, shared.settings.failureReport);
                break;
        }
    }

    bool keepAlive = false;
    // After a hijack the connection belongs to the new owner, and writing here would disturb its
    // protocol. keepAlive stays false, which ends the loop in ServeConnection.
    if (!ctx.Hijacked()) {
        beast::error_code ec;
        std::visit(
            [&](auto& response) {
                using T = std::decay_t<decltype(response)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    // A context that holds no response at all is answered with an empty 200, so
                    // the client is not left waiting.
                    StringResponse empty;
                    empty.result(http::status::ok);
                    keepAlive = WriteResponse(socket, empty, request, ec);
                } else {
                    keepAlive = WriteResponse(socket, response, request, ec);
                }
            },
            ctx.response());
        keepAlive = keepAlive && !ec;
    }

    // Logged after the write, so the duration includes sending the answer, and for a hijacked
    // connection the time the handler spent before returning.
    AccessEntry entry;
    entry.end = std::chrono::system_clock::now();
    entry.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    entry.status = ctx.StatusCode();
    entry.clientAddress = ctx.ClientIP();
    entry.method = std::string(request.method_string());
    entry.path = std::string(ctx.Path());
    entry.errors = ctx.Errors();
    shared.accessLog.Write(entry);
    return keepAlive && !ctx.Hijacked();
}

// Reads and serves requests until the client leaves, an error occurs or ServeRequest reports the
// end. Errors in reading are answered here, because no Context exists at that point.
void ServeConnection(const Server::Shared& shared, tcp::socket& socket) {
    beast::error_code ec;
    // Sends small answers at once instead of letting the kernel hold them back to join them with
    // later data.
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : EndpointText(remote);
    // Lives as long as the connection, because one read may bring in the start of the next
    // request; a buffer made per request would lose those bytes.
    beast::flat_buffer buffer;

    while (true) {
        // A parser handles a single message, so each request needs a new one, with the limits set
        // before reading starts.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        parser.body_limit(kBodyLimit);
        try {
            http::read_header(socket, buffer, parser, ec);
            // Header and body are read in two steps so that the Expect field can be answered in
            // between. A request without a body is already done after the first step.
            if (!ec && !parser.is_done()) {
                const auto expect = parser.get()[http::field::expect];
                // Such a client holds its body back until it gets this interim answer. The 25 is
                // the text's length without the terminating zero.
                if (beast::iequals(expect, "100-continue")) {
                    asio::write(socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
                }
                if (!ec) http::read(socket, buffer, parser, ec);
            }
        } catch (const std::length_error&) {
            // Beast stores a field's name and value in at most 65,533 bytes each and throws for a
            // longer one: the same refusal as a header block past its limit.
            ec = http::error::header_limit;
        }
        if (ec) {
            // The three answered cases are an oversized header, an oversized body and a malformed
            // message. Each lingers before closing, since the client may still be sending.
            if (ec == http::error::header_limit) {
                WriteLayerError(socket, 431, "Request Header Fields Too Large");
                LingerClose(socket);
            } else if (ec == http::error::body_limit) {
                WriteLayerError(socket, 413, "Request Entity Too Large");
                LingerClose(socket);
            } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message) {
                WriteLayerError(socket, 400, "Bad Request");
                LingerClose(socket);
            }
            // Anything else: the client went away or the socket failed; nothing to answer.
            return;
        }
        Request request = parser.release();
        // The target must parse before ServeRequest builds a Context from the request.
        if (!ParseTarget(request.target())) {
            WriteLayerError(socket, 400, "Bad Request");
            LingerClose(socket);
            return;
        }
        if (!ServeRequest(shared, socket, buffer, peer, request)) break;
    }
    // False after a hijack, when the descriptor has gone to its new owner.
    if (socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        socket.close(ec);
    }
}

// Without IPv6 support, opening the socket fails with the first code; with IPv6 present but no
// such address configured, bind fails with the second.
bool IsMissingAddressFamily(const beast::error_code& ec) {
    return ec == asio::error::address_family_not_supported ||
           ec == boost::system::errc::address_not_available;
}

}  // namespace

Server::Server(Router router, ServerSettings settings)
    : shared_(std::make_shared<Shared>(std::move(router), std::move(settings))) {}

// Ends the accept loops but does not wait for them or for connections; those hold their own
// reference to the shared state.
Server::~Server() {
    Stop();
}

// Binds and listens on the addresses without accepting yet. On failure the acceptors already
// opened are dropped, so the result is either a usable set or none.
Error Server::Listen() {
    Shared& s = *shared_;
    const int port = s.settings.port;
    // Port 0 is valid and lets the system choose a free one.
    if (port < 0 || port > 65535) {
        return Error::New(fmt::format("listen tcp: address {}: invalid port", port));
    }
    std::vector<asio::ip::address> addresses;
    const bool defaultAddresses = s.settings.host.empty();
    if (defaultAddresses) {
        // IPv4 comes first because only a later address may be skipped when its family is missing.
        addresses = {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    } else {
        beast::error_code ec;
        // The host is tried as a literal address before it is looked up as a name. Of several
        // lookup results only the first is used.
        asio::ip::address address = asio::ip::make_address(s.settings.host, ec);
        if (ec) {
            tcp::resolver resolver(s.io);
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
        auto acceptor = std::make_unique<tcp::acceptor>(s.io);
        beast::error_code ec;
        const char* step = "socket";
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) {
            // Must be set before bind. It lets a restarted server take its port again while old
            // connections are still winding down in the kernel.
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

// The port really bound, which differs from the setting when that is 0. Returns 0 when nothing
// listens.
int Server::Port() const {
    if (shared_->acceptors.empty()) return 0;
    beast::error_code ec;
    return shared_->acceptors.front()->local_endpoint(ec).port();
}

bool Server::LoopbackOnly() const {
    return shared_->loopbackOnly;
}

// Blocks the calling thread, which runs the first acceptor's loop itself, until Stop has ended the
// loops. Connection threads are detached and may still be running when it returns. Without
// acceptors it returns at once.
void Server::Serve() {
    std::shared_ptr<Shared> shared = shared_;
    if (shared->settings.debug) {
        std::string diagnostics;
        for (const std::string& route : shared->router.Describe()) {
            diagnostics += fmt::format("[web-debug] route {}\n", route);
        }
        beast::error_code ec;
        for (const auto& acceptor : shared->acceptors) {
            diagnostics += fmt::format("[web-debug] listening on {}\n",
                                       EndpointText(acceptor->local_endpoint(ec)));
        }
        WriteStderr(diagnostics);
    }

    auto acceptLoop = [shared](tcp::acceptor& acceptor) {
        // Doubles with each failed accept in a row: 5, 10, 20 and so on to 640, then 1000 ms. An
        // accepted connection sets it back to zero.
        auto backoff = std::chrono::milliseconds(0);
        while (!shared->stopping.load()) {
            tcp::socket socket(shared->io);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            if (ec) {
                // Stop also makes accept fail, so the flag tells a wanted end from an error worth
                // retrying.
                if (shared->stopping.load()) break;
                // Out of descriptors or similar: wait a little and try again.
                backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                                   std::chrono::milliseconds(1000));
                if (shared->settings.debug) {
                    WriteStderr(fmt::format("[web-debug] accept: {}; retrying in {}ms\n",
                                            ec.message(), backoff.count()));
                }
                // A Stop during this sleep is noticed only when it ends, at most one second later.
                std::this_thread::sleep_for(backoff);
                continue;
            }
            backoff = std::chrono::milliseconds(0);
            std::thread([shared,
                         connection = std::make_unique<tcp::socket>(std::move(socket))]() mutable {
                // Whatever goes wrong on one connection ends that connection alone.
                try {
                    ServeConnection(*shared, *connection);
                } catch (...) {
                    beast::error_code ignored;
                    connection->close(ignored);
                }
                // The socket must go before the io_context it belongs to can.
                connection.reset();
                // The order in which a lambda's captures are destroyed is not specified, hence the
                // two explicit resets; this may be the last reference to the shared state.
                shared.reset();
            }).detach();
        }
    };

    std::vector<std::thread> others;
    for (size_t i = 1; i < shared->acceptors.size(); ++i) {
        // std::ref is needed because a thread copies its arguments and an acceptor cannot be
        // copied. The list of acceptors must not change while the loops run.
        others.emplace_back(acceptLoop, std::ref(*shared->acceptors[i]));
    }
    if (!shared->acceptors.empty()) acceptLoop(*shared->acceptors.front());
    // Destroying a thread that has not been joined would terminate the program.
    for (auto& t : others) t.join();
}

void Server::Stop() {
    // A repeated call, such as the destructor's after an explicit Stop, does nothing. The flag is
    // set before the sockets are shut down, so a loop woken by that finds it true. The descriptors
    // stay open, as the loops may still be using them.
    if (shared_->stopping.exchange(true)) return;
    // Shutting a listening socket down wakes a blocked accept().
    for (const auto& acceptor : shared_->acceptors) {
        ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    }
}

}  // namespace vorlin::web
