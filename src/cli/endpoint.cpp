/*
 * Turns either a loopback port or the user's server text into the one address record the client
 * connects with. Both ways spell the port out in decimal in every field that carries it, so
 * messages and the Host header agree. Text that is not a plain host and port comes back as a
 * failure, not as a guess.
 */
#include "cli/endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace vorlin::cli {

ServerEndpoint LoopbackEndpoint(int port, std::string token) {
    const std::string p = std::to_string(port);
    return {"127.0.0.1", p, "127.0.0.1:" + p, "http://127.0.0.1:" + p, std::move(token)};
}

Result<ServerEndpoint> ParseServerUrl(std::string_view text) {
    std::string full(text);
    // The scheme goes in before parsing because "localhost:9000" alone would read as a URL with
    // scheme "localhost".
    if (full.find("://") == std::string::npos) full = "http://" + full;
    const auto refuse = [&](std::string why) {
        return UsageFailure("the server URL \"" + std::string(text) + "\" " + why +
                            "; give it as http://HOST:PORT, for example http://127.0.0.1:8080.");
    };
    auto parsed = boost::urls::parse_uri(full);
    if (!parsed) return refuse("does not parse");
    const boost::urls::url_view url = *parsed;
    if (url.scheme() != "http") return refuse("is not an http URL (vorlin speaks plain HTTP)");
    if (!url.has_authority() || url.encoded_host().empty()) return refuse("names no host");
    if (url.has_userinfo() || url.has_query() || url.has_fragment() ||
        (!url.encoded_path().empty() && url.encoded_path() != "/")) {
        return refuse("carries more than a host and a port");
    }
    unsigned long port = 80;
    if (url.has_port()) {
        // The port is all digits here (the URI grammar says so), but may be of any length.
        const std::string digits(url.port());
        // An empty port or one above five digits becomes 0 and is refused below, which also keeps
        // stoul from overflowing; 99999 passes here and fails the range check.
        port = digits.empty() || digits.size() > 5 ? 0 : std::stoul(digits);
        if (port == 0 || port > 65535) return refuse("has a bad port");
    }
    ServerEndpoint ep;
    ep.host = url.host_address();
    ep.port = std::to_string(port);
    ep.hostHeader = std::string(url.encoded_host()) + ":" + ep.port;
    ep.url = "http://" + ep.hostHeader;
    return {std::move(ep), {}};
}

}  // namespace vorlin::cli
