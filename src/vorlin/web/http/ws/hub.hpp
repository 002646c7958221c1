#pragma once
// The event channel's set of connected clients, the serving loop of one client and the
// broadcast of one event to all of them.
//
// A client may join groups when it connects (names the application chooses); an event for a
// group reaches its members only, an event for nobody in particular every client.
//
// `clients` holds a client from its registration until its serving loop ends. Its lock is held
// only while a client is added or removed and while a broadcast hands its frame to every client:
// written straight to the sockets that take it at once, many in one system call, else queued.
// It is never held while waiting for a socket, so a broadcast never waits for a client.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
    // `groups`: the groups the client joins.
    boost::asio::awaitable<void> Serve(Socket socket, std::string leftover,
                                       std::string remoteAddress, std::string greeting = {},
                                       std::vector<std::string> groups = {});

    // Logs "[ws] ))) kind map[...]" and queues {"kind":...,"payload":...} for every client.
    void Broadcast(std::string_view kind, const boost::json::object& payload);
    // The same for the members of `group` only. The log line shows the payload only while the
    // message is short (a group's events may list thousands of images):
    // "[ws] ))) kind (group) map[...]", else "[ws] ))) kind (group) N bytes" (N: the message's).
    void BroadcastToGroup(std::string_view group, std::string_view kind,
                          const boost::json::object& payload);
    // One event of BroadcastAll: for the members of `group`, every client when it is empty, but
    // not for the members of `except` (when set). `message`, when set, is the message as the
    // caller wrote it (a long one is cheaper written directly): `kind` and `payload` are then
    // only its description.
    struct Event {
        std::string_view group;
        std::string_view kind;
        boost::json::object payload;
        std::string_view except = {};
        std::string message = {};
    };
    // Whether BroadcastAll logs a line per event, or leaves the run to its caller's own lines.
    enum class EventLines { Each, None };
    // Broadcasts the events in their order, as Broadcast and BroadcastToGroup would one after
    // the other (with EventLines::Each the same log lines, written together), except that each
    // client's frames are joined and handed over at once: one write per client for the whole
    // run, not one per event. A client takes the run whole or, past its queue's limit, is
    // dropped.
    void BroadcastAll(const std::vector<Event>& events, EventLines lines = EventLines::Each);
    // Waits while a client has more than `bound` bytes queued and keeps taking them, so that a
    // producer of many runs of events (known results come faster than any reader takes them)
    // goes at the pace of its readers rather than past their limit. A client that takes nothing
    // for `patience` is waited for no longer (it is dropped at its limit, as ever). Never called
    // by a compression: only by a producer that may wait.
    void AwaitReaders(size_t bound, std::chrono::milliseconds patience);
    // Whether any client is a member of `group` now: an event nobody would receive need not be
    // made.
    bool HasMembers(std::string_view group) const;
    // Whether any client is not a member of `group` now.
    bool HasNonMembers(std::string_view group) const;

    size_t ClientCount() const;

    struct Member {
        std::shared_ptr<Client> client;
        std::vector<std::string> groups;
    };

  private:
    using Frame = std::shared_ptr<const std::string>;
    // Queues `frame` for the members of `group` (every client for an empty one).
    void deliver(std::string_view group, const Frame& frame);
    // Queues for each client what `frameFor` gives it (nothing for null), under the lock.
    void deliverEach(const std::function<Frame(const Member&)>& frameFor);

    const ClientLimits limits_;
    mutable std::mutex mu_;
    std::map<Client*, Member> clients_;
    platform::BatchSender sender_;  // used under mu_
};

// The payload as the console log shows it: map[k:v k:v], keys in ascending order, texts bare.
std::string PrintPayload(const boost::json::object& payload);

}  // namespace vorlin::web::ws
