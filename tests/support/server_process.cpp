/*
 * Starts a server as a child process, collects its output and speaks plain HTTP/1.1 to it over
 * loopback sockets. Two reader threads move the child's stdout and stderr into strings guarded by
 * mu_ and signal changed_, on which the waiting methods sleep. HttpClient keeps one connection and
 * the bytes received beyond the current reply, so several replies can be read in turn. Request
 * wraps it for a single exchange on a connection that closes afterwards.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vorlin::testing {
namespace {

int ConnectLoopback(int port, bool ipv6) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (ipv6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    // A server that stays silent for 10 s makes recv fail, which the readers below treat like the
    // end of the connection instead of hanging the test.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trim(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // At least one character is neither space nor tab here, so find_last_not_of cannot fail.
    return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

}  // namespace

int PickFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, which asks the kernel to choose a free one; getsockname then
    // tells which. The socket is closed before the return so that the server can bind the port
    // itself.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(std::string binary, std::vector<std::string> args, EnvChanges env,
                             StdoutKind stdoutKind, bool ownProcessGroup) {
    // The environment: ours with the changes applied.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [name, value] : env) {
        if (value) {
            // The changes go in after the inherited variables, so they win over them; an entry
            // without a value removes the variable.
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers are taken once envStrings is complete, because growing the vector could move
    // the strings. It must then stay untouched until posix_spawn has returned; argStrings follows
    // the same rule.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings;
    argStrings.push_back(binary);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (stdoutKind == StdoutKind::Terminal) {
        // outPipe[0] reads what the child writes to outPipe[1], here a terminal.
        termios raw{};
        ::cfmakeraw(&raw);
        // A raw terminal passes the bytes on unchanged; the usual output processing would turn
        // each newline into a carriage return and a newline.
        if (::openpty(&outPipe[0], &outPipe[1], nullptr, &raw, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        ::fcntl(outPipe[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(outPipe[1], F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not inherit close-on-exec, so the child keeps descriptors 1 and 2
    // while the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownProcessGroup) {
        // Group 0 means a new group with the child's own pid as its id. Signals to the test's
        // group then miss the child, and the child's group can be signalled as a whole.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
    }
    // The descriptors are set before the threads start, because ReadLoop uses them without the
    // lock. The parent has closed its write ends by now; otherwise the readers would never see the
    // end of the output.
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
    outReader_ = std::thread(&ServerProcess::ReadLoop, this, &out_);
    errReader_ = std::thread(&ServerProcess::ReadLoop, this, &err_);
}

ServerProcess::~ServerProcess() {
    // Without an exit status the child has not been reaped, so the pid still belongs to it even if
    // it is already dead. Once it is reaped the system may give the number to another process, and
    // it must not be signalled.
    if (!exitStatus_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The readers end when every holder of the write ends has closed them. They are joined before
    // the descriptors are closed, as they may still be reading from them.
    outReader_.join();
    errReader_.join();
    ::close(out_.fd);
    ::close(err_.fd);
}

void ServerProcess::ReadLoop(Stream* stream) {
    char buffer[8192];
    while (true) {
        // Reading happens outside the lock, so a quiet child does not block the methods that look
        // at the collected text.
        const ssize_t n = ::read(stream->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        // Errors count as the end too: on Linux a terminal reports EIO, not end of file, once its
        // other side is closed.
        if (n <= 0) {
            stream->closed = true;
            changed_.notify_all();
            return;
        }
        stream->data.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
}

bool ServerProcess::WaitListening(int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ConnectLoopback(port, false);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // A server that has already exited will never listen, so there is no point in waiting out
        // the timeout.
        if (WaitExit(0ms)) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so the status is kept and later calls return it.
    if (exitStatus_) return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus_;
        }
        // The deadline is tested after waitpid, so a timeout of 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::string ServerProcess::Stdout() const {
    std::lock_guard lock(mu_);
    return out_.data;
}

std::string ServerProcess::Stderr() const {
    std::lock_guard lock(mu_);
    return err_.data;
}

bool ServerProcess::WaitFor(const Stream& stream, std::string_view needle,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The end of the stream also ends the wait, since no more text can come. The second search
    // then tells a match from a stream that closed without one. The search covers all output so
    // far, so text that arrived before the call counts.
    return changed_.wait_for(lock, timeout, [&] {
        return stream.data.find(needle) != std::string::npos || stream.closed;
    }) && stream.data.find(needle) != std::string::npos;
}

bool ServerProcess::WaitStdout(std::string_view needle, std::chrono::milliseconds timeout) const {
    return WaitFor(out_, needle, timeout);
}

bool ServerProcess::WaitStderr(std::string_view needle, std::chrono::milliseconds timeout) const {
    return WaitFor(err_, needle, timeout);
}

void ServerProcess::DrainOutput() {
    std::unique_lock lock(mu_);
    // Output can still sit in the pipes after the child has exited; this waits until both readers
    // have reached the end, but gives up after 20 s.
    changed_.wait_for(lock, 20s, [&] { return out_.closed && err_.closed; });
}

HttpClient::HttpClient(int port, bool ipv6) : fd_(ConnectLoopback(port, ipv6)) {}

HttpClient::~HttpClient() {
    Close();
}

void HttpClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marking the descriptor as closed keeps the destructor from closing a number that may since
    // belong to another file.
    fd_ = -1;
}

bool HttpClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error return; SIGPIPE would
        // end the test program. send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Takes one reply from the connection and leaves the bytes after it in pending_ for the next call.
// head must be true for the answer to a HEAD request, whose Content-Length announces a body that
// is not sent.
std::optional<HttpReply> HttpClient::Read(bool head) {
    auto fill = [&]() {
        char buffer[8192];
        while (true) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pending_.append(buffer, static_cast<size_t>(n));
            return true;
        }
    };
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    HttpReply reply;
    const std::string head_block = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    size_t lineEnd = head_block.find("\r\n");
    reply.statusLine = head_block.substr(0, lineEnd);
    // "HTTP/1.1 200" has 12 characters, and the status digits start at offset 9.
    if (reply.statusLine.size() < 12) return std::nullopt;
    reply.status = std::atoi(reply.statusLine.c_str() + 9);
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head_block.find("\r\n", start);
        const std::string line = head_block.substr(start, lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Names are stored in lower case, so the lookup of content-length works however the server
        // spells it. A repeated header keeps its last value.
        reply.headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    if (head || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) {
        return reply;
    }
    if (reply.headers.count("content-length")) {
        const size_t length = std::stoul(reply.headers["content-length"]);
        while (pending_.size() < length) {
            // A body cut short gives no reply at all, so a test cannot take it for a complete one.
            if (!fill()) return std::nullopt;
        }
        reply.body = pending_.substr(0, length);
        pending_.erase(0, length);
    } else {
        // Without a length the body runs until the connection ends.
        while (fill()) {
        }
        reply.body = std::move(pending_);
        pending_.clear();
    }
    return reply;
}

std::string HttpClient::ReadToEnd() {
    // Starts with what an earlier Read received but did not use.
    std::string out = std::move(pending_);
    pending_.clear();
    char buffer[8192];
    while (true) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

bool HttpClient::ServerClosed() {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        // A reset counts as closed; the receive timeout does not, so a connection left open gives
        // false after 10 s of silence.
        if (n < 0) return errno == ECONNRESET;
        // Bytes still arriving: keep reading towards the end.
    }
}

std::optional<HttpReply> Request(int port, std::string_view method, std::string_view target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view body) {
    HttpClient client(port);
    if (!client.Connected()) return std::nullopt;
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool hasHost = false;
    // Header names ignore case, so a Host given by the caller in any spelling replaces the default
    // one.
    for (const auto& [name, value] : headers) hasHost = hasHost || Lower(name) == "host";
    if (!hasHost) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Asking the server to close lets Read find the end of a body that comes without a length.
    request += "Connection: close\r\n\r\n";
    request += body;
    if (!client.Send(request)) return std::nullopt;
    return client.Read(method == "HEAD");
}

}  // namespace vorlin::testing
