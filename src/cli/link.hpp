#pragma once
// The connection to the server's HTTP interface and its event channel. Every request and the
// channel's handshake pass through one place (ServerLink::Decorate), where the headers the server
// expects of a client are set.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "cli/endpoint.hpp"
#include "cli/failure.hpp"

namespace vorlin::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;

using namespace std::chrono_literals;

struct HttpAnswer {
    int status = 0;
    std::string contentType;
    std::string body;
};

// The event channel (/ws) once open: the server's text messages, one at a time.
// Messages are read off the socket as they come, whatever the caller is doing (waiting for an
// answer, printing), and kept until asked for: a server drops a client that falls far behind,
// and known results arrive much faster than a person reads them. For one thread's io_context.
class EventChannel {
  public:
    EventChannel() = default;  // closed; only to be assigned an open one
    explicit EventChannel(beast::websocket::stream<beast::tcp_stream> ws);
    EventChannel(EventChannel&&) = default;
    EventChannel& operator=(EventChannel&& other) noexcept;
    ~EventChannel();
    // The next message; a failure when the channel closes or breaks.
    asio::awaitable<Result<std::string>> Next();
    // Whether Next has a message (or the end) at hand, without waiting.
    bool Ready() const;

  private:
    struct State;
    static asio::awaitable<void> ReadAll(std::shared_ptr<State> state);
    void close();

    std::shared_ptr<State> state_;
};

class ServerLink {
  public:
    explicit ServerLink(ServerEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

    const ServerEndpoint& endpoint() const { return endpoint_; }

    // One request on a connection of its own. Any status is an answer; a failure means the server
    // could not be reached or the exchange broke off (or took longer than `timeout`).
    asio::awaitable<Result<HttpAnswer>> Request(beast::http::verb method, std::string target,
                                                std::string jsonBody = {},
                                                std::chrono::seconds timeout = 300s);

    // Opens /ws and waits until the server counts the channel among its receivers: every event
    // broadcast after this returns reaches the channel. `groups`: the extra kinds of events to
    // ask for (the query's "events"; a server that has none of them sends what it has).
    asio::awaitable<Result<EventChannel>> OpenEvents(std::string_view groups = {});

  private:
    // The headers of every request and of the handshake.
    void Decorate(beast::http::fields& fields) const;
    // Connects `stream` to the server.
    asio::awaitable<Error> Connect(beast::tcp_stream& stream);
    Failed Unreachable(const std::string& what) const;

    ServerEndpoint endpoint_;
};

}  // namespace vorlin::cli
