#pragma once
// The client side of an event-channel connection for tests: writes masked frames (or raw bytes)
// and reads the server's frames, over a socket of a socketpair or a TCP connection.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlin::web::ws::testing {

struct PeerFrame {
    bool fin = false;
    bool masked = false;
    std::uint8_t opcode = 0;
    std::string payload;
};

// A client frame: masked with a fixed key unless `masked` is false; the length encoded in the
// shortest form unless `announced` gives another length to announce (the payload is still
// appended as given).
inline std::string ClientFrame(std::uint8_t opcode, std::string_view payload, bool masked = true,
                               std::optional<std::uint64_t> announced = {}, bool fin = true) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::uint64_t n = announced.value_or(payload.size());
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (n <= 125 && !announced) {
        out.push_back(static_cast<char>(maskBit | static_cast<char>(n)));
    } else if (n <= 0xFFFF && !announced) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) out.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        out.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
    return out;
}

class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}

    void WriteRaw(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer write failed");
            done += static_cast<size_t>(n);
        }
    }
    void Send(std::uint8_t opcode, std::string_view payload) {
        WriteRaw(ClientFrame(opcode, payload));
    }

    // The next frame from the server; nothing when the connection ends or nothing arrives in
    // `timeoutMs`.
    std::optional<PeerFrame> Read(int timeoutMs = 5000) {
        std::string head;
        if (!ReadExact(2, head, timeoutMs)) return {};
        PeerFrame f;
        f.fin = (head[0] & 0x80) != 0;
        f.opcode = head[0] & 0x0F;
        f.masked = (head[1] & 0x80) != 0;
        std::uint64_t n = head[1] & 0x7F;
        if (n >= 126) {
            std::string ext;
            if (!ReadExact(n == 126 ? 2 : 8, ext, timeoutMs)) return {};
            n = 0;
            for (char c : ext) n = (n << 8) | static_cast<std::uint8_t>(c);
        }
        if (!ReadExact(static_cast<size_t>(n), f.payload, timeoutMs)) return {};
        return f;
    }

    // True when the server closed its side (read gives end of stream or an error) in time.
    bool SeesEnd(int timeoutMs = 5000) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }

  private:
    bool ReadExact(size_t n, std::string& out, int timeoutMs) {
        out.clear();
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            char buf[65536];
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buf, static_cast<size_t>(got));
        }
        return true;
    }

    int fd_;
};

}  // namespace vorlin::web::ws::testing
