/*
 * Calls CheckAdmission directly on requests built in memory, with no server or socket, to pin down
 * which requests are refused and with what status. Two tables drive it: a row holds the request
 * and the expected status, where 0 stands for an empty result, and a loop builds the Request and
 * compares the Refusal. The first table fixes the order of the checks by giving requests several
 * faults at once and looking at the reason; the second fixes which requests may come without a
 * token.
 */
#include "vorlin/web/http/admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlin::web {
namespace {

TEST(Admission, TokenFirstThenHostThenOrigin) {
    const AdmissionRules guarded{"s3cret", true, {"app://vorlin"}, {}};
    const AdmissionRules open{"", false, {}, {}};
    const AdmissionRules loopback{"", true, {}, {}};
    using Headers = std::vector<std::pair<http::field, std::string>>;
    const Headers upgrade = {{http::field::upgrade, "websocket"},
                             {http::field::connection, "Upgrade"}};
    // Both lists come in by value, so appending changes a copy and `upgrade` stays as it is for
    // the other rows that use it.
    auto with = [](Headers headers, Headers more) {
        headers.insert(headers.end(), more.begin(), more.end());
        return headers;
    };
    const std::pair<http::field, std::string> bearer{http::field::authorization, "Bearer s3cret"};
    struct Case {
        const char* name;
        // A reference, so the rule sets must outlive the table; they are locals of the same test,
        // declared before it.
        const AdmissionRules& rules;
        std::string target;
        Headers headers;
        int status;  // 0: admitted
        std::string reason;
    };
    const Case cases[] = {
        {"everything right", guarded, "/info", {bearer, {http::field::host, "localhost"}}, 0, ""},
        {"no token, nor a good host or origin: the token is named",
         guarded,
         "/info",
         {{http::field::host, "evil.example"}, {http::field::origin, "http://evil.example"}},
         401,
         "token required"},
        {"wrong token",
         guarded,
         "/info",
         {{http::field::authorization, "Bearer s3cre"}},
         401,
         "token required"},
        {"token, then the host",
         guarded,
         "/info",
         {bearer,
          {http::field::host, "evil.example"},
          {http::field::origin, "http://evil.example"}},
         403,
         "host not allowed"},
        {"token and host, then the origin",
         guarded,
         "/info",
         {bearer,
          {http::field::host, "127.0.0.1:8080"},
          {http::field::origin, "http://evil.example"}},
         403,
         "origin not allowed"},
        {"a listed origin",
         guarded,
         "/info",
         {bearer, {http::field::origin, "app://vorlin"}},
         0,
         ""},
        {"token in the query of the event channel's handshake", guarded, "/ws?token=s3cret",
         upgrade, 0, ""},
        {"token in the query of a plain request",
         guarded,
         "/info?token=s3cret",
         {},
         401,
         "token required"},
        {"bearer on the handshake", guarded, "/ws", with(upgrade, {bearer}), 0, ""},
        {"no token asked, any host when not on loopback only",
         open,
         "/info",
         {{http::field::host, "evil.example"}},
         0,
         ""},
        {"no token asked, the origin still checked",
         open,
         "/info",
         {{http::field::origin, "http://evil.example"}},
         403,
         "origin not allowed"},
        {"on loopback only, a request without Host", loopback, "/info", {}, 0, ""},
        {"on loopback only, another host",
         loopback,
         "/info",
         {{http::field::host, "evil.example"}},
         403,
         "host not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 11 is how Beast writes HTTP/1.1.
        Request request(http::verb::get, c.target, 11);
        // set() replaces an earlier value of the same field, so a row can present a field once at
        // most.
        for (const auto& [field, value] : c.headers) request.set(field, value);
        const std::optional<Refusal> refused = CheckAdmission(c.rules, request);
        if (c.status == 0) {
            // The streamed reason is evaluated only when the expectation fails, which is when
            // `refused` holds a value to read.
            EXPECT_FALSE(refused) << refused->reason;
        } else {
            // An assertion, as the next lines read through the optional; an empty one must end the
            // test here.
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, c.status);
            EXPECT_EQ(refused->reason, c.reason);
        }
    }
}

// The page's files hold no secret: GET and HEAD of exactly those paths need no token; the Host
// and Origin checks stay, and every other path, method or spelling still needs the token.
TEST(Admission, PublicPathsNeedNoTokenForGetAndHead) {
    // "/app" and "/app/" are listed separately because paths match exactly: "/app//" is refused
    // below although it differs by one slash. A query is not part of the match, so
    // "/app/app.js?v=2" is admitted.
    const AdmissionRules rules{"s3cret", true, {}, {"/app", "/app/", "/app/app.js"}};
    struct Case {
        http::verb method;
        std::string target;
        std::vector<std::pair<http::field, std::string>> headers;
        int status;  // 0: admitted
    };
    // %61 is an escaped "a", so that row shows the path is compared as sent, not decoded. The 403
    // rows carry no token either: getting 403 and not 401 shows that a public path is excused from
    // the token check alone.
    const Case cases[] = {
        {http::verb::get, "/app/", {}, 0},
        {http::verb::head, "/app/", {}, 0},
        {http::verb::get, "/app", {}, 0},
        {http::verb::get, "/app/app.js?v=2", {}, 0},
        {http::verb::post, "/app/", {}, 401},
        {http::verb::get, "/app/other.js", {}, 401},
        {http::verb::get, "/app/%61pp.js", {}, 401},
        {http::verb::get, "/app//", {}, 401},
        {http::verb::get, "/images", {}, 401},
        {http::verb::get, "/app/", {{http::field::host, "evil.example"}}, 403},
        {http::verb::get, "/app/", {{http::field::origin, "http://evil.example"}}, 403},
        {http::verb::get, "/app/", {{http::field::host, "127.0.0.1:9"}}, 0},
    };
    for (const Case& c : cases) {
        // The method is in the trace because "/app/" occurs with GET, HEAD and POST.
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        Request request(c.method, c.target, 11);
        for (const auto& [field, value] : c.headers) request.set(field, value);
        const std::optional<Refusal> refused = CheckAdmission(rules, request);
        // An empty result is folded into 0, so one comparison covers admitted and refused rows
        // without reading an empty optional.
        EXPECT_EQ(refused ? refused->status : 0, c.status);
    }
}

}  // namespace
}  // namespace vorlin::web
