#pragma once
// Black-box fixtures: the real server binary as a child process, and a small raw HTTP client.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorlin::testing {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read, closed).
int PickFreePort();

// Changes to the child's environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Where the child's standard output goes: a pipe, or a terminal (a pseudo-terminal in raw mode,
// so the bytes arrive unchanged).
enum class StdoutKind { Pipe, Terminal };

// Starts `binary` with `args` (argv[0] is `binary`) and the test's environment with `env`
// applied; its standard input is /dev/null, its standard output and error are captured (standard
// error always through a pipe). With `ownProcessGroup` the child leads a process group of its
// own, so that it can be killed together with the processes it started. The destructor kills the
// child (SIGKILL) and reaps it.
class ServerProcess {
  public:
    ServerProcess(std::string binary, std::vector<std::string> args, EnvChanges env = {},
                  StdoutKind stdoutKind = StdoutKind::Pipe, bool ownProcessGroup = false);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // True once a connection to 127.0.0.1:`port` succeeds; false when the child exits first or
    // the time runs out.
    bool WaitListening(int port, std::chrono::milliseconds timeout = 20s);
    // The exit status once the child has exited normally; 128 + signal number when a signal ended
    // it; nothing when it is still running after `timeout`.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 20s);

    // Everything captured so far.
    std::string Stdout() const;
    std::string Stderr() const;
    // True once the captured stream contains `needle`.
    bool WaitStdout(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
    bool WaitStderr(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
    // Both streams to their end (waits until the child has closed them, e.g. after its exit).
    void DrainOutput();

  private:
    struct Stream {
        int fd = -1;
        std::string data;
        bool closed = false;
    };
    void ReadLoop(Stream* stream);
    bool WaitFor(const Stream& stream, std::string_view needle,
                 std::chrono::milliseconds timeout) const;

    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    Stream out_, err_;
    std::thread outReader_, errReader_;
};

// One parsed HTTP response.
struct HttpReply {
    int status = 0;
    std::string statusLine;  // "HTTP/1.1 200 OK"
    std::map<std::string, std::string>
        headers;  // names in lower case; a repeated name keeps the last
    std::string body;
    std::string Header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A raw client connection to 127.0.0.1 (or ::1). Reads time out after 10 s.
class HttpClient {
  public:
    explicit HttpClient(int port, bool ipv6 = false);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends all of `bytes`; false when the connection failed.
    bool Send(std::string_view bytes);
    // Reads one response (body by Content-Length, or to the end when there is none); nothing
    // when the connection ends or times out first. `head`: the response has no body.
    std::optional<HttpReply> Read(bool head = false);
    // Everything until the server closes the connection (or the time runs out).
    std::string ReadToEnd();
    // True when the server has closed the connection (a read sees the end or a reset).
    bool ServerClosed();
    void Close();

  private:
    int fd_ = -1;
    std::string pending_;  // read but not yet consumed
};

// One request on a fresh connection. `headers` are written as given, after a Host header
// "127.0.0.1:<port>" unless they carry their own Host.
std::optional<HttpReply> Request(
    int port, std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::string_view body = {});

}  // namespace vorlin::testing
