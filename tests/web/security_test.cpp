/*
 * Checks the request filters as plain functions, with no server running: which host values and
 * origins are allowed, and when a request has shown the right token. The larger tests walk a table
 * whose rows pair an input with the expected verdict, and they stream the input into the failure
 * message so that a broken row can be found. The tests share no state, so a new case is one more
 * row.
 */
#include "vorlin/web/http/security.hpp"

#include <gtest/gtest.h>

namespace vorlin::web {
namespace {

// The name must match as a whole, so one that merely begins with localhost is refused. A port is
// optional, but a colon must be followed by digits alone. IPv6 loopback counts only in brackets:
// [::1]:8080 passes, a bare ::1 does not.
TEST(HostCheck, OnlyLoopbackNamesAnyPortAnyCase) {
    struct Case {
        std::string host;
        bool allowed;
    };
    const Case cases[] = {
        {"", true},
        {"localhost", true},
        {"LocalHost:8080", true},
        {"127.0.0.1", true},
        {"127.0.0.1:1", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"evil.example", false},
        {"evil.example:8080", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.io", false},
        {"127.0.0.2", false},
        {"0.0.0.0", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::2]:80", false},
        {"localhost:", false},
        {"localhost:80x", false},
        {"127.0.0.1:8080:1", false},
        {"user@localhost", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host), c.allowed) << c.host;
}

TEST(OriginCheck, FrontEndLocalPagesAndListedOrigins) {
    // Listed origins are compared whole, so the tools.example entry does not cover the same origin
    // with :443 added.
    const std::vector<std::string> extra = {"app://vorlin", "https://tools.example"};
    struct Case {
        std::string origin;
        bool allowed;
    };
    const Case cases[] = {
        {"", true},  // no Origin header
        {"file://", true},
        {"http://localhost", true},
        {"http://localhost:5173", true},
        {"https://127.0.0.1:8443", true},
        {"http://[::1]:3000", true},
        {"HTTP://LOCALHOST:1", true},
        {"app://vorlin", true},
        {"https://tools.example", true},
        {"null", false},
        {"file:///etc/passwd", false},
        {"http://evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://localhost:80/path", false},
        {"http://localhost:abc", false},
        {"http://user@localhost", false},
        {"ws://localhost", false},
        {"ftp://127.0.0.1", false},
        {"localhost", false},
        {"app://vorlin.evil", false},
        {"https://tools.example:443", false},
    };
    for (const Case& c : cases) EXPECT_EQ(OriginAllowed(c.origin, extra), c.allowed) << c.origin;
    // With an empty list the same origin is refused, so it was the list that let it in above.
    EXPECT_FALSE(OriginAllowed("app://vorlin", {}));
}

TEST(OriginCheck, AllowedListEntriesAreTrimmedAndEmptyOnesDropped) {
    // The commas cut this into four pieces; the one holding a space and the empty one after the
    // last comma are dropped.
    EXPECT_EQ(SplitOriginList(" app://vorlin , ,https://x.example,"),
              (std::vector<std::string>{"app://vorlin", "https://x.example"}));
    EXPECT_TRUE(SplitOriginList("").empty());
    EXPECT_TRUE(SplitOriginList(" , ").empty());
}

TEST(TokenCheck, BearerHeaderEverywhereQueryOnlyWhereAllowed) {
    const std::string token = "3f9a0c1d5e7b2468ace013579bdf2468ace013579bdf2468ace013579bdf2468";
    std::string oneByteOff = token;
    // Position 17 holds 'c' and becomes '0'; the other branch keeps the copy different if a new
    // token has '0' there. The length stays equal, so only the content can cause the refusal.
    oneByteOff[17] = oneByteOff[17] == '0' ? '1' : '0';
    struct Case {
        std::string authorization;
        std::string target;
        bool queryAllowed;
        bool accepted;
    };
    // The scheme word matches in any case and extra spaces around the token are ignored. In the
    // decoding row %33 is '3', the token's first character, so the rest of the token completes it.
    const Case cases[] = {
        {"Bearer " + token, "/info", false, true},
        {"bearer " + token, "/info", false, true},
        {"Bearer  " + token + " ", "/info", false, true},
        {"", "/info", false, false},
        {"Bearer", "/info", false, false},
        {"Bearer ", "/info", false, false},
        {"Bearer " + oneByteOff, "/info", false, false},
        {"Bearer " + token + "x", "/info", false, false},
        {"Bearer " + token.substr(1), "/info", false, false},
        {"Basic " + token, "/info", false, false},
        {token, "/info", false, false},
        // The query parameter counts only on the event channel's handshake.
        {"", "/ws?token=" + token, true, true},
        {"", "/info?token=" + token, false, false},
        {"", "/ws?a=1&token=" + token + "&b=2", true, true},
        {"", "/ws?token=" + oneByteOff, true, false},
        {"", "/ws?token", true, false},
        {"", "/ws?token=", true, false},
        {"", "/ws?tok=" + token, true, false},
        {"", "/ws?token=%33" + token.substr(1), true, true},  // percent-decoded
        {"", "/ws?token=%zz", true, false},                   // not a valid target
        // A wrong header does not hide a right query token, nor the other way round.
        {"Bearer wrong", "/ws?token=" + token, true, true},
        {"Bearer " + token, "/ws?token=wrong", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TokenPresented(token, c.authorization, c.target, c.queryAllowed), c.accepted)
            << "authorization=" << c.authorization << " target=" << c.target;
    }
}

}  // namespace
}  // namespace vorlin::web
