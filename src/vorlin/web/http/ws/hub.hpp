#pragma once
// The event channel's set of connected clients, the serving loop of one client and the
// broadcast of one event to all of them.
//
// `clients` holds a client from its registration until its serving loop ends. Its lock is held
// only while a client is added or removed and while a broadcast hands its frame to every client:
// written straight to the sockets that take it at once, many in one system call, else queued.
// It is never held while waiting for a socket, so a broadcast never waits for a client.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vorlin/util/platform/socket_handover.hpp"
#include "vorlin/web/http/ws/client.hpp"

namespace vorlin::web::ws {

class Hub {
  public:
    // `sends` says how a broadcast writes the clients that can take its frame at once.
    explicit Hub(ClientLimits limits = {},
                 platform::BatchSender::Mode sends = platform::BatchSender::Mode::Batched)
        : limits_(limits), sender_(sends) {}

    // Serves one upgraded connection until it goes; logs "[ws] +++", "[ws] !!!" and "[ws] xxx".
    // `greeting` (the handshake's 101 answer) is queued first and the client joins the set before
    // it is sent, so every event broadcast after the peer has read it reaches the peer. Completes
    // once the connection is closed. Runs on the socket's executor.
    boost::asio::awaitable<void> Serve(Socket socket, std::string leftover,
                                       std::string remoteAddress, std::string greeting = {});

    // Logs "[ws] ))) kind map[...]" and queues {"kind":...,"payload":...} for every client.
    void Broadcast(std::string_view kind, const boost::json::object& payload);

    size_t ClientCount() const;

  private:
    const ClientLimits limits_;
    mutable std::mutex mu_;
    std::map<Client*, std::shared_ptr<Client>> clients_;
    platform::BatchSender sender_;  // used under mu_
};

// The payload as the console log shows it: map[k:v k:v], keys in ascending order, texts bare.
std::string PrintPayload(const boost::json::object& payload);

}  // namespace vorlin::web::ws
