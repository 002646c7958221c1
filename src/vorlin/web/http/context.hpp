#pragma once
// One HTTP request as a handler sees it, and the one answer the handler gives.
//
// The server (server.cpp) reads a request, finds the route, runs the handler with a Context and
// then writes whatever answer the handler set, followed by the access log line. A handler sets
// exactly one answer; a handler that sets none answers 200 with an empty body. A handler that
// throws is answered 500 by the failure recovery (unless it had already set an answer).
//
// A handler can take the connection over in two ways, after which the server writes nothing more
// on it: Upgrade() hands the socket to a coroutine that the server runs on the connection's I/O
// thread once the handler has returned (the event channel), Hijack() hands the bare descriptor to
// the handler itself, to use with blocking calls on its worker thread.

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

#include "vorlin/util/unique_fd.hpp"

namespace vorlin::web {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;
using Response = std::variant<std::monostate, StringResponse, FileResponse>;

// A connection taken over by a handler.
struct HijackedConnection {
    util::UniqueFd fd;
    std::string leftover;       // bytes already read past the request, to be parsed first
    std::string remoteAddress;  // peer as host:port
};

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
    Context(const Request& request, std::string remoteAddress);

    const Request& request() const { return request_; }
    // The request's path without the query.
    std::string_view Path() const;
    // The request's path as sent, still %-encoded (routing splits it into segments first, so an
    // encoded "/" stays inside its segment).
    std::string_view RawPath() const { return rawPath_; }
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

    // Takes the connection over. `loggedStatus` is the status the access log line shows for it.
    // Only valid inside a handler run by the server; returns an invalid fd otherwise.
    HijackedConnection Hijack(int loggedStatus);
    bool Hijacked() const { return hijacked_; }
    // Asks the server to hand the connection to `upgrader` once the handler returns (only for a
    // handler that runs inline). `loggedStatus` as for Hijack.
    void Upgrade(int loggedStatus, Upgrader upgrader);
    Upgrader TakeUpgrader() { return std::move(upgrader_); }
    // Set by the server before the handler runs.
    void SetHijacker(std::function<HijackedConnection()> hijacker) {
        hijacker_ = std::move(hijacker);
    }

  private:
    const Request& request_;
    std::string remoteAddress_;
    std::string path_;
    std::string rawPath_;  // decoded, without the query
    std::map<std::string, std::string, std::less<>> params_;
    Response response_;
    std::vector<std::string> errors_;
    std::function<HijackedConnection()> hijacker_;
    Upgrader upgrader_;
    bool hijacked_ = false;
    int hijackedStatus_ = 0;
};

}  // namespace vorlin::web
