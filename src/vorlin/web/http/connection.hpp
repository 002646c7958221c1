#pragma once
// A connection: the requests of one client, read and answered one after the other on the
// connection's I/O thread until either side ends it. An idle connection holds no thread.
//
// Each request: its head must be complete within the head time-out (counted from the connection
// or from the last answer), else the connection is closed without an answer; "Expect:
// 100-continue" gets its interim answer before the body is read. The request target is parsed
// here, once, and handed on with the request. Then admission (admission.hpp), dispatch
// (dispatch.hpp), the answer (answer_writer.hpp) and the access log line; a redirect gets no
// access log line. A request whose handler asked for the connection (Context::Upgrade) is handed
// over with whatever was read past it, and gets its access log line when the upgraded
// connection ends.
//
// Requests the HTTP layer cannot take are answered by it alone, without an access log line, and
// the connection is closed: a malformed request (or one whose target is neither origin- nor
// absolute-form, or has a broken %-escape) 400, a header block over kHeaderLimit or a single
// field name or value over 64 KiB 431, a body over its route's limit (kBodyLimit unless the
// route has one of its own, see Router::Handle) 413, before the body is read when its length is
// announced. A client that goes away
// mid-request just ends its connection. A fault outside any handler ends this connection alone,
// answered 500 when nothing of an answer has left yet.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vorlin/web/http/server_state.hpp"

namespace vorlin::web {

inline constexpr std::size_t kHeaderLimit = 1 << 20;  // request line and headers
inline constexpr std::uint64_t kBodyLimit = 64ull << 20;

// Serves the connection on `socket` (a connected stream socket) to its end, on the socket's
// executor.
boost::asio::awaitable<void> ServeConnection(ServerState& state,
                                             boost::asio::ip::tcp::socket socket);

// An endpoint as the server writes it: "host:port", an IPv6 host in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vorlin::web
