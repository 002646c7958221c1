/*
 * Tests the server's side of the WebSocket opening handshake as a plain function from a request to
 * an answer, without a connection. Each test starts from one valid request, changes a few headers
 * and passes it to CheckHandshake. What comes back is mostly compared as raw bytes, from the
 * status line to the blank line and any text after it, so a change in wording or header order
 * fails here too.
 */
#include "vorlin/web/http/ws/handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorlin::web::ws {
namespace {

namespace http = boost::beast::http;

// The two strings belong together: a request that keeps this default key must be answered with
// kAccept, so neither can change alone.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // RFC 6455's own example

// A valid request, with `changes` applied: an empty value removes the header.
http::request<http::string_body> Request(
    const std::vector<std::pair<std::string, std::string>>& changes, std::string target = "/ws") {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set("Host", "localhost:8080");
    req.set("Upgrade", "websocket");
    req.set("Connection", "Upgrade");
    req.set("Sec-WebSocket-Key", kKey);
    req.set("Sec-WebSocket-Version", "13");
    req.set("Origin", "http://localhost:3000");
    // Changes come after the defaults, and set replaces a header of the same name, so a request
    // never carries it twice.
    for (const auto& [name, value] : changes) {
        if (value.empty())
            req.erase(name);
        else
            req.set(name, value);
    }
    return req;
}

TEST(AcceptKey, MatchesProtocolExample) {
    EXPECT_EQ(AcceptKey(kKey), kAccept);
}

TEST(Handshake, RejectionsRowByRow) {
    const std::string notWebSocket = "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol";
    const std::string badKey = "HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response";
    // This refusal also names the version the server speaks, so that a client can try again with
    // it.
    const std::string badVersion =
        "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\n"
        "missing or bad WebSocket Version";
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
    const std::string badProtocol = "HTTP/1.1 400 Bad Request\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> changes;
        // Empty means that the request is accepted.
        std::string expected;
    };
    // Most rows break one header of a valid request, so the answer can be traced to that header.
    // The version must be exactly "13", and a list that contains it fails. For the subprotocol
    // even "a," counts as more than one.
    const std::vector<Case> cases = {
        {"no Upgrade", {{"Upgrade", ""}}, notWebSocket},
        {"Upgrade other", {{"Upgrade", "h2c"}}, notWebSocket},
        {"no Connection", {{"Connection", ""}}, notWebSocket},
        {"Connection without upgrade", {{"Connection", "keep-alive"}}, notWebSocket},
        // The first failing row answers: a bad key and a bad version give the upgrade row.
        {"first row wins", {{"Upgrade", ""}, {"Sec-WebSocket-Key", ""}}, notWebSocket},
        {"no key", {{"Sec-WebSocket-Key", ""}}, badKey},
        {"short key", {{"Sec-WebSocket-Key", "x"}}, ""},  // any non-empty value passes
        {"no version", {{"Sec-WebSocket-Version", ""}}, badVersion},
        {"version 8", {{"Sec-WebSocket-Version", "8"}}, badVersion},
        {"version 13 padded", {{"Sec-WebSocket-Version", "13,8"}}, badVersion},
        {"no origin", {{"Origin", ""}}, forbidden},
        {"origin null", {{"Origin", "null"}}, forbidden},
        {"origin relative", {{"Origin", "example.com"}}, forbidden},
        {"origin bad", {{"Origin", "http://exa mple.com"}}, forbidden},
        {"two protocols", {{"Sec-WebSocket-Protocol", "a, b"}}, badProtocol},
        {"trailing comma", {{"Sec-WebSocket-Protocol", "a,"}}, badProtocol},
    };
    for (const auto& c : cases) {
        HandshakeAnswer a = CheckHandshake(Request(c.changes));
        // Only the status is checked here, because another key gives another accept value than
        // kAccept.
        if (c.expected.empty()) {
            EXPECT_EQ(a.status, 101) << c.name;
            continue;
        }
        EXPECT_FALSE(a.Upgraded()) << c.name;
        EXPECT_EQ(a.bytes, c.expected) << c.name;
    }
}

TEST(Handshake, UnparsableLocationAnswersParserText) {
    HandshakeAnswer a = CheckHandshake(Request({{"Host", "bad host"}}));
    EXPECT_EQ(a.status, 400);
    const std::string prefix = "HTTP/1.1 400 Bad Request\r\n\r\nparse \"ws://bad host/ws\": ";
    ASSERT_EQ(a.bytes.substr(0, prefix.size()), prefix);
    EXPECT_GT(a.bytes.size(), prefix.size()) << "the parser's reason follows";
}

TEST(Handshake, HeaderCaseAndAcceptedForms) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> changes;
    };
    const std::vector<Case> cases = {
        {"letter case", {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, UPGRADE"}}},
        {"file origin", {{"Origin", "file://"}}},
        {"absolute path origin", {{"Origin", "/page"}}},
        {"foreign origin parses", {{"Origin", "https://example.com"}}},
        {"no Host", {{"Host", ""}}},
    };
    for (const auto& c : cases) {
        HandshakeAnswer a = CheckHandshake(Request(c.changes));
        EXPECT_EQ(a.bytes, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                               kAccept + "\r\n\r\n")
            << c.name;
    }
}

TEST(Handshake, OneSubprotocolIsEchoed) {
    // The spaces around the name must be gone both in the protocol field and in the header sent
    // back.
    HandshakeAnswer a = CheckHandshake(Request({{"Sec-WebSocket-Protocol", "  chat  "}}));
    EXPECT_EQ(a.protocol, "chat");
    EXPECT_EQ(a.bytes, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                           kAccept + "\r\nSec-WebSocket-Protocol: chat\r\n\r\n");
}

}  // namespace
}  // namespace vorlin::web::ws
