#pragma once
// Where the server listens, as the client connects to it and names it in the Host header.

#include <string>
#include <string_view>

#include "cli/failure.hpp"

namespace vorlin::cli {

struct ServerEndpoint {
    std::string host;        // for the resolver: a name or an address, IPv6 without brackets
    std::string port;        // decimal
    std::string hostHeader;  // "127.0.0.1:8080", "[::1]:8080", "localhost:9000"
    std::string url;         // "http://127.0.0.1:8080", for messages
    std::string token;       // the server's access token, sent with every request; empty: none
};

// The server we started ourselves on 127.0.0.1, with the access token we gave it.
ServerEndpoint LoopbackEndpoint(int port, std::string token);

// --server: "http://HOST[:PORT][/]" or "HOST:PORT" (http assumed). A path, a query, user
// information or any scheme but http is refused with a sentence saying what is accepted.
Result<ServerEndpoint> ParseServerUrl(std::string_view text);

}  // namespace vorlin::cli
