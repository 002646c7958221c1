// The client side of bench/idle's latency figure: CLIENTS event-channel clients on one epoll set,
// then, ROUNDS times, POST /compress of one image (ids given on the command line, one per round)
// and the time from sending it until the last client holds its first event; the round ends when
// every client also holds the image's end event. Prints one line per round: the time to the last
// client and the time to the first, in milliseconds.
//
//   vorlin_bench_fanout PORT CLIENTS ID...
//
// Written in C++ on raw sockets so that reading a thousand sockets costs the client next to
// nothing: the figure is the server's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "vorlin_bench_fanout: %s\n", what.c_str());
    std::exit(1);
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Fail("socket: " + std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        Fail("connect: " + std::string(std::strerror(errno)));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) Fail("send: " + std::string(std::strerror(errno)));
        sent += static_cast<size_t>(n);
    }
}

// Reads one HTTP answer head (and a body of Content-Length bytes) on a blocking socket.
std::string ReadAnswer(int fd) {
    std::string in;
    char chunk[4096];
    size_t headEnd = std::string::npos;
    size_t total = std::string::npos;
    while (total == std::string::npos || in.size() < total) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) Fail("connection closed while reading an answer");
        in.append(chunk, static_cast<size_t>(n));
        if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
            size_t length = 0;
            const size_t at = in.find("Content-Length: ");
            if (at != std::string::npos && at < headEnd)
                length = std::strtoul(&in[at + 16], nullptr, 10);
            total = headEnd + 4 + length;
        }
    }
    return in;
}

// Whole server frames (unmasked) at the start of `buffer`.
int CompleteFrames(const std::string& buffer) {
    int frames = 0;
    size_t at = 0;
    for (;;) {
        if (buffer.size() - at < 2) return frames;
        uint64_t size = static_cast<unsigned char>(buffer[at + 1]) & 0x7F;
        size_t head = 2;
        if (size == 126 || size == 127) {
            const size_t bytes = size == 126 ? 2 : 8;
            if (buffer.size() - at < 2 + bytes) return frames;
            size = 0;
            for (size_t i = 0; i < bytes; ++i)
                size = size << 8 | static_cast<unsigned char>(buffer[at + 2 + i]);
            head += bytes;
        }
        if (buffer.size() - at < head + size) return frames;
        at += head + size;
        ++frames;
    }
}

struct Client {
    int fd = -1;
    std::string received;
    int frames = 0;
};

struct Arrivals {
    std::chrono::steady_clock::time_point first, last;
};

// Reads until every client holds `want` frames; returns when the first and the last got there.
Arrivals WaitFrames(int epoll, std::vector<Client>& clients, int want) {
    size_t pending = 0;
    for (const Client& c : clients) pending += c.frames < want ? 1 : 0;
    std::vector<epoll_event> events(1024);
    char chunk[65536];
    Arrivals when;
    bool none = true;
    while (pending > 0) {
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 30000);
        if (n == 0) Fail(std::to_string(pending) + " clients got no event within 30 s");
        for (int i = 0; i < n; ++i) {
            Client& c = clients[events[i].data.u32];
            const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got == 0) Fail("a client was disconnected");
            if (got < 0) continue;
            c.received.append(chunk, static_cast<size_t>(got));
            const bool was = c.frames >= want;
            c.frames = CompleteFrames(c.received);
            if (!was && c.frames >= want) {
                --pending;
                when.last = std::chrono::steady_clock::now();
                if (none) when.first = when.last;
                none = false;
            }
        }
    }
    return when;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT CLIENTS ID...\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const std::string handshake =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Origin: http://localhost\r\n\r\n";

    std::vector<Client> clients(static_cast<size_t>(count));
    const int epoll = ::epoll_create1(0);
    for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        c.fd = Connect(port);
        SendAll(c.fd, handshake);
        std::string head;
        char ch;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            if (::recv(c.fd, &ch, 1, 0) != 1) Fail("connection closed during the handshake");
            head += ch;
        }
        if (head.rfind("HTTP/1.1 101", 0) != 0) Fail("handshake refused: " + head.substr(0, 40));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event);
    }

    const int control = Connect(port);
    for (int round = 3; round < argc; ++round) {
        for (Client& c : clients) {
            c.received.clear();
            c.frames = 0;
        }
        const std::string body = std::string("{\"ids\":[\"") + argv[round] + "\"]}";
        const std::string request =
            "POST /compress HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        const auto start = std::chrono::steady_clock::now();
        SendAll(control, request);
        const Arrivals when = WaitFrames(epoll, clients, 1);
        using Ms = std::chrono::duration<double, std::milli>;
        std::printf("%.3f %.3f\n", Ms(when.last - start).count(), Ms(when.first - start).count());
        std::fflush(stdout);
        const std::string answer = ReadAnswer(control);
        if (answer.rfind("HTTP/1.1 200", 0) != 0) Fail("POST /compress: " + answer.substr(0, 40));
        WaitFrames(epoll, clients, 2);  // the image's end event
    }
    for (Client& c : clients) ::close(c.fd);
    ::close(control);
    ::close(epoll);
    return 0;
}
