#pragma once
// The HTTP/1.1 server, as the listener: it listens, accepts connections and runs the threads
// that serve them. A small set of I/O threads (one per core), each with an io_context of its
// own; connections are dealt to the threads in turn and stay on theirs, and an idle connection
// holds no thread. Handlers that may block run on a bounded worker pool (see Runs in
// router.hpp), so an I/O thread never waits on a lock, a disk or a tool; files are read there
// too.
//
// The other roles, each in a file of its own: a connection reads its requests and enforces the
// limits and the head time-out (connection.hpp); admission decides whether a request is
// answered at all (admission.hpp); dispatch finds the route and runs the handler under failure
// recovery (dispatch.hpp); the answer writer puts the answer on the wire (answer_writer.hpp).
// What they share with the server is in server_state.hpp.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vorlin/util/error.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/platform/unique_fd.hpp"
#include "vorlin/web/http/recovery.hpp"
#include "vorlin/web/http/router.hpp"

namespace vorlin::web {

// The environment variable naming the one address to listen on instead of the loopback.
inline constexpr const char* kHostVariable = "vorlin_host";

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
    // Paths GET and HEAD may ask for without the token (see AdmissionRules::publicPaths).
    std::vector<std::string> publicPaths;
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
    void Adopt(platform::UniqueFd fd);
    // Makes Serve return. Safe from any thread.
    void Stop();

    // The state connections share with the server; it lives as long as the last of them.
    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vorlin::web
