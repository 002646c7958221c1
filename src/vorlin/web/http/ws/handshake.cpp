/*
 * Decides whether a request may switch to frames and formats the full response either way, without
 * sending anything itself. CheckHandshake tests the upgrade headers, then the target, the origin
 * and the offered subprotocols. Refusals and the 101 share Answer, so the caller can write `bytes`
 * in both cases and look at the status afterwards.
 */
#include "vorlin/web/http/ws/handshake.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <vector>

#include "vorlin/util/platform/digest.hpp"
#include "vorlin/util/text.hpp"

namespace vorlin::web::ws {
namespace {

namespace http = boost::beast::http;

// A substring test, because Connection may be a list such as "keep-alive, Upgrade". The size check
// comes first since a longer needle can never fit.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (util::EqualFold(haystack.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

HandshakeAnswer Answer(int status, std::string_view headerLines, std::string_view body) {
    HandshakeAnswer a;
    a.status = status;
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    // Each header line must bring its own CRLF; the format adds only the empty line that ends the
    // headers.
    a.bytes = fmt::format("HTTP/1.1 {:03d} {}\r\n{}\r\n{}", status,
                          std::string_view(reason.data(), reason.size()), headerLines, body);
    return a;
}

bool ParsesAsRequestURI(std::string_view text) {
    return boost::urls::parse_uri(text).has_value() ||
           (text.starts_with('/') && boost::urls::parse_origin_form(text).has_value());
}

}  // namespace

std::string AcceptKey(std::string_view key) {
    static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // The key is hashed as the text received, not Base64-decoded first.
    std::string input(key);
    input += kGUID;
    return util::Base64(platform::DigestOf(platform::DigestKind::Sha1, input), false);
}

HandshakeAnswer CheckHandshake(const http::request<http::string_body>& request) {
    if (!util::EqualFold(request["Upgrade"], "websocket") ||
        !ContainsFold(request["Connection"], "upgrade"))
        return Answer(400, "", "not websocket protocol");

    std::string_view key = request["Sec-WebSocket-Key"];
    if (key.empty()) return Answer(400, "", "mismatch challenge/response");

    if (request["Sec-WebSocket-Version"] != "13")
        return Answer(400, "Sec-WebSocket-Version: 13\r\n", "missing or bad WebSocket Version");

    std::string location = "ws://";
    location += request["Host"];
    location.append(request.target().data(), request.target().size());
    if (auto parsed = boost::urls::parse_uri(location); !parsed)
        return Answer(400, "", fmt::format("parse \"{}\": {}", location, parsed.error().message()));

    std::string_view origin = request["Origin"];
    if (origin.empty() || !ParsesAsRequestURI(origin)) return Answer(403, "", "");

    std::vector<std::string_view> protocols;
    if (std::string_view offered = util::TrimBlanks(request["Sec-WebSocket-Protocol"]);
        !offered.empty()) {
        // Splits at commas: "a, b" gives "a" and "b". Empty items count too, so "a," also yields
        // two entries and is refused below.
        for (size_t start = 0;;) {
            size_t comma = offered.find(',', start);
            protocols.push_back(util::TrimBlanks(offered.substr(start, comma - start)));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    if (protocols.size() > 1) return Answer(400, "", "");

    std::string lines = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    lines += AcceptKey(key);
    lines += "\r\n";
    if (!protocols.empty()) lines += fmt::format("Sec-WebSocket-Protocol: {}\r\n", protocols[0]);
    HandshakeAnswer a = Answer(101, lines, "");
    // Copied, because the entries are views into the request's headers and the answer may outlive
    // them.
    if (!protocols.empty()) a.protocol = std::string(protocols[0]);
    return a;
}

}  // namespace vorlin::web::ws
