#pragma once
// The opening handshake of the event channel, decided from the HTTP request alone.
//
// The request is tested row by row; the first failing row gives the answer and the connection is
// closed after it. Every answer is written as raw bytes on the taken-over connection: a status
// line "HTTP/1.1 %03d %s", only the header lines named for that row, an empty line and the body.

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

namespace vorlin::web::ws {

struct HandshakeAnswer {
    int status = 0;        // 101 when the connection switches to frames
    std::string bytes;     // everything to write on the connection
    std::string protocol;  // the one subprotocol the client offered, if any
    bool Upgraded() const { return status == 101; }
};

HandshakeAnswer CheckHandshake(
    const boost::beast::http::request<boost::beast::http::string_body>& request);

// The Sec-WebSocket-Accept value for a client key: Base64 of the SHA-1 of the key and the fixed
// protocol GUID.
std::string AcceptKey(std::string_view key);

}  // namespace vorlin::web::ws
