#include "vorlin/web/http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "vorlin/util/log.hpp"
#include "vorlin/util/platform/processors.hpp"
#include "vorlin/web/http/connection.hpp"
#include "vorlin/web/http/server_state.hpp"

namespace vorlin::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Server::Shared {
    Shared(Router router, ServerSettings settings)
        : ioThreads(settings.ioThreads > 0 ? settings.ioThreads : platform::AvailableProcessors()),
          state(std::move(router), std::move(settings), ioThreads) {
        // Each I/O thread runs an io_context of its own: a connection's handlers then never
        // change thread (no strand needed) and the threads share no scheduler queue, whose lock
        // and wake-ups cost more than the requests themselves under load.
        for (unsigned i = 0; i < ioThreads; ++i)
            ios.push_back(std::make_unique<asio::io_context>(1));
    }
    ~Shared() {
        // Handlers still running on a worker hold on to their connection's state: let them end
        // before the connections (owned by the io_context) go.
        state.workers.join();
        acceptors.clear();
    }

    const unsigned ioThreads;
    ServerState state;
    // One per I/O thread, holding the sockets and connection coroutines that thread serves;
    // the acceptors live on the first.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> nextIo{0};

    const ServerSettings& settings() const { return state.settings; }
    asio::io_context& AcceptIo() { return *ios.front(); }
    // The I/O thread of a new connection, in turn.
    asio::io_context& NextIo() { return *ios[nextIo.fetch_add(1) % ios.size()]; }
};

namespace {

auto Redirected(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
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
            if (shared.settings().debug) {
                log::WriteStderr(fmt::format("[web-debug] accept: {}; retrying in {}ms\n",
                                             ec.message(), backoff.count()));
            }
            pause.expires_after(backoff);
            co_await pause.async_wait(Redirected(ec));
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, ServeConnection(shared.state, std::move(socket)),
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
    const int port = s.settings().port;
    if (port < 0 || port > 65535) {
        return Error::New(ErrorKind::kInvalid,
                          fmt::format("listen tcp: address {}: invalid port", port));
    }
    std::vector<asio::ip::address> addresses;
    const bool defaultAddresses = s.settings().host.empty();
    if (defaultAddresses) {
        addresses = {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    } else {
        error_code ec;
        asio::ip::address address = asio::ip::make_address(s.settings().host, ec);
        if (ec) {
            tcp::resolver resolver(s.AcceptIo());
            auto results = resolver.resolve(s.settings().host, "", ec);
            if (ec || results.empty()) {
                return Error::New(
                    ErrorKind::kNotFound,
                    fmt::format("listen tcp {}:{}: lookup {}: {}", s.settings().host, port,
                                s.settings().host, ec ? ec.message() : "no such host"));
            }
            address = results.begin()->endpoint().address();
        }
        addresses = {address};
    }

    int boundPort = port;
    s.state.admission.loopbackOnly = true;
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
                KindOfErrno(ec.default_error_condition().value()),
                fmt::format("listen tcp {}: {}: {}", EndpointText(endpoint), step, ec.message()));
        }
        // With port 0 the first address picks the port, the others follow it.
        boundPort = acceptor->local_endpoint(ec).port();
        if (!addresses[i].is_loopback()) s.state.admission.loopbackOnly = false;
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
    return shared_->state.admission.loopbackOnly;
}

void Server::Serve() {
    Shared& shared = *shared_;
    if (shared.settings().debug) {
        std::string diagnostics;
        for (const std::string& route : shared.state.router.Describe()) {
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

void Server::Adopt(platform::UniqueFd fd) {
    Shared& shared = *shared_;
    tcp::socket socket(shared.NextIo());
    error_code ec;
    // The protocol only labels the descriptor: reading and writing work on any stream socket.
    socket.assign(tcp::v4(), fd.get(), ec);
    if (ec) return;  // `fd` still owns the descriptor and closes it
    fd.Release();
    auto executor = socket.get_executor();
    asio::co_spawn(executor, ServeConnection(shared.state, std::move(socket)),
                   [](std::exception_ptr) {});
}

void Server::Stop() {
    if (shared_->stopping.exchange(true)) return;
    for (const auto& io : shared_->ios) io->stop();
}

}  // namespace vorlin::web
