#pragma once
// The HTTP/1.1 server: persistent connections, each served by one coroutine on a small set of
// I/O threads (one per core), each thread with an io_context of its own; connections are dealt to
// the threads in turn and stay on theirs. An idle connection holds no thread. Handlers
// that may block run on a bounded worker pool (see Runs in router.hpp), so an I/O thread never
// waits on a lock, a disk or a tool; files are read there too.
//
// Every request passes, in order: the admission checks (the access token when one is set, the
// Host check while listening on loopback only, the Origin check), routing (trailing-slash
// redirects, 404 "404 page not found"), the handler under failure recovery; then the answer is
// written and the access log line follows it. Redirects get no access log line. A connection
// handed to an upgrade coroutine (the event channel) gets its access log line when that
// coroutine ends.
//
// Requests the HTTP layer cannot take are answered by it alone, without an access log line, and
// the connection is closed: a malformed request 400, a header block over kHeaderLimit or a single
// field name or value over 64 KiB 431, a body over kBodyLimit 413. A connection whose request
// head is not complete within the head time-out (counted from the connection or from the last
// answer) is closed without an answer. A client that goes away mid-request just ends its
// connection. Whatever a connection's input makes go wrong ends that connection alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorlin/util/error.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/unique_fd.hpp"
#include "vorlin/web/http/recovery.hpp"
#include "vorlin/web/http/router.hpp"

namespace vorlin::web {

// The environment variable naming the one address to listen on instead of the loopback.
inline constexpr const char* kHostVariable = "vorlin_host";

inline constexpr std::size_t kHeaderLimit = 1 << 20;  // request line and headers
inline constexpr std::uint64_t kBodyLimit = 64ull << 20;

struct ServerSettings {
    // The one address to listen on; empty: the loopback interfaces 127.0.0.1 and ::1 (the latter
    // where the machine has IPv6).
    std::string host;
    int port = 8080;      // 0: any free port (see Server::Port)
    bool debug = false;   // diagnostics (route table, listen addresses) on standard error
    bool colour = false;  // status and method colours in the access log
    std::vector<std::string> allowedOrigins;  // beyond file:// and the local http(s) origins
    // Non-empty: every request must present it (see TokenPresented); answered 401 otherwise.
    std::string token;
    ReportSink failureReport = log::WriteStderr;   // where failure reports go
    std::chrono::milliseconds headTimeout{30000};  // for each request head, see above
    unsigned ioThreads = 0;                        // 0: one per logical processor
    unsigned workerThreads = 0;                    // 0: twice the I/O threads, between 4 and 32
};

class Server {
  public:
    Server(Router router, ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on every address. The error reads like
    // "listen tcp 127.0.0.1:8080: bind: Address already in use".
    Error Listen();
    // The port listened on (after Listen).
    int Port() const;
    // Whether every listen address is a loopback address (the Host check applies).
    bool LoopbackOnly() const;

    // Accepts and serves connections on the I/O threads (this one among them) until Stop().
    void Serve();
    // Serves a connection already open on `fd` (a connected stream socket, taken over: a TCP one,
    // or one end of a socket pair) like an accepted one, once Serve runs. Lets a caller drive the
    // whole connection path in-process, without a listening socket.
    void Adopt(util::UniqueFd fd);
    // Makes Serve return. Safe from any thread.
    void Stop();

    // The state connections share with the server; it lives as long as the last of them.
    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vorlin::web
