#pragma once
// A raw event-channel client of the real server for the black-box tests: the handshake with a
// query of the test's choice, served once its heartbeat came back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "vorlin/util/platform/unique_fd.hpp"
#include "web/ws/peer.hpp"

namespace vorlin::web::ws::testing {

// A raw event-channel connection to 127.0.0.1:`port` with `query` ("" or "?..."), served once its
// heartbeat came back; null when the handshake was refused. `fd` keeps the socket.
inline std::unique_ptr<Peer> OpenEvents(int port, const std::string& query,
                                        platform::UniqueFd& fd) {
    fd.Reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    auto peer = std::make_unique<Peer>(fd.get());
    peer->WriteRaw("GET /ws" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "Origin: http://127.0.0.1:" +
                   std::to_string(port) + "\r\n\r\n");
    std::string answer;
    while (!answer.ends_with("\r\n\r\n")) {
        pollfd p{fd.get(), POLLIN, 0};
        char ch;
        if (::poll(&p, 1, 10000) <= 0 || ::recv(fd.get(), &ch, 1, 0) != 1) return nullptr;
        answer += ch;
    }
    if (!answer.starts_with("HTTP/1.1 101")) return nullptr;
    peer->Send(0x1, ".");
    auto f = peer->Read();
    if (!f || f->payload != ".") return nullptr;
    return peer;
}

}  // namespace vorlin::web::ws::testing
