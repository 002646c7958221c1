#pragma once
// One HTTP request as a handler sees it, and the one answer the handler gives.
//
// The server (connection.hpp) reads a request, finds the route, runs the handler with a Context
// and then writes whatever answer the handler set, followed by the access log line. A handler
// sets exactly one answer; a handler that sets none answers 200 with an empty body. A handler
// that throws is answered 500 by the failure recovery (unless it had already set an answer).
//
// A handler can instead take the connection over, after which the server writes nothing more on
// it: Upgrade() hands the socket to a coroutine that the server runs on the connection's I/O
// thread once the handler has returned (the event channel). That is the one way out of HTTP:
// the connection stays on its thread and its asynchronous socket, so nothing blocks an I/O
// thread or a worker for the life of a long-lived connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/fwd.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlin/web/http/url.hpp"

namespace vorlin::web {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;
using Response = std::variant<std::monostate, StringResponse, FileResponse>;

// A connection handed to an upgrade coroutine.
struct UpgradedConnection {
    boost::asio::generic::stream_protocol::socket socket;
    std::string leftover;       // bytes already read past the request, to be parsed first
    std::string remoteAddress;  // peer as host:port
};
// Serves the connection to its end. The server writes the request's access log line after it.
using Upgrader = std::function<boost::asio::awaitable<void>(UpgradedConnection)>;

class Context {
  public:
    // `target` is the request's target as the server parsed it.
    Context(const Request& request, Target target, std::string remoteAddress);

    const Request& request() const { return request_; }
    const Target& target() const { return target_; }
    // The request's path without the query, percent-decoded.
    std::string_view Path() const { return target_.path; }
    // The request's path as sent, still %-encoded (routing splits it into segments first, so an
    // encoded "/" stays inside its segment).
    std::string_view RawPath() const { return target_.rawPath; }
    // A ":name" segment of the matched route, percent-decoded; empty when there is none.
    std::string Param(std::string_view name) const;
    void SetParam(std::string name, std::string value) {
        params_[std::move(name)] = std::move(value);
    }
    // The peer's address as host:port.
    const std::string& RemoteAddress() const { return remoteAddress_; }
    // The client address of the access log: X-Forwarded-For's first entry, else X-Real-Ip, else
    // the peer's host.
    std::string ClientIP() const;

    // Answers. Each replaces any answer set before.
    void Json(int status, std::string body);  // "application/json; charset=utf-8"
    // The value in the server's compact JSON form (json.hpp). A value that cannot be encoded
    // throws, which the failure recovery answers with 500.
    void JsonValue(int status, const boost::json::value& value);
    void Status(int status);  // empty body, no content type
    void Text(int status, std::string_view contentType, std::string body);
    void SetResponse(StringResponse response);
    void SetResponse(FileResponse response);
    Response& response() { return response_; }
    bool HasResponse() const { return !std::holds_alternative<std::monostate>(response_); }
    int StatusCode() const;  // of the answer set so far (200 when none)

    // Errors to report after the access log line as "Error #NN: text", in this order.
    void AddError(std::string text) { errors_.push_back(std::move(text)); }
    const std::vector<std::string>& Errors() const { return errors_; }

    // Asks the server to hand the connection to `upgrader` once the handler returns (only for a
    // handler that runs inline). `loggedStatus` is the status the access log line shows for it.
    void Upgrade(int loggedStatus, Upgrader upgrader);
    bool Upgraded() const { return upgraded_; }
    Upgrader TakeUpgrader() { return std::move(upgrader_); }

  private:
    const Request& request_;
    Target target_;
    std::string remoteAddress_;
    std::map<std::string, std::string, std::less<>> params_;
    Response response_;
    std::vector<std::string> errors_;
    Upgrader upgrader_;
    bool upgraded_ = false;
    int upgradedStatus_ = 0;
};

}  // namespace vorlin::web
