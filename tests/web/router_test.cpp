/*
 * Checks how a request target is taken apart and how it finds its handler. The Router tests
 * register small lambdas and call Match, whose kind tells which other fields to read: handler and
 * params when found, redirectPath and redirectStatus for a redirect. Where a handler is run, it
 * writes a name into a string held by the test, which shows which route was chosen. The other
 * tests call QueryValue, ParseTarget, EscapePath and the Context accessors directly, without a
 * router.
 */
#include "vorlin/web/http/router.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "vorlin/web/http/context.hpp"
#include "vorlin/web/http/url.hpp"

namespace vorlin::web {
namespace {

using Kind = RouteMatch::Kind;
using Params = std::vector<std::pair<std::string, std::string>>;

// Each handler is told apart by the name it was registered under.
Router TableRouter(std::string* called) {
    Router r;
    // The handlers keep the pointer and a copy of the name, so they work after this function
    // returns, as long as the caller's string lives.
    auto named = [called](std::string name) {
        return [called, name](Context&) { *called = name; };
    };
    r.Get("/ws", named("ws"));
    r.Get("/info", named("info"));
    r.Post("/include", named("include"));
    r.Get("/images", named("images"));
    r.Get("/image/:id/:type", named("image"));
    // Registered with its slash, so the redirect can be tested in both directions: /dir gains one,
    // /info/ loses one.
    r.Get("/dir/", named("dir"));
    return r;
}

TEST(Router, MatchTable) {
    struct Case {
        std::string method, path;
        Kind kind;
        std::string handler;   // Found
        Params params;         // Found
        std::string location;  // Redirect
        int redirectStatus;    // Redirect
    };
    // Paths are given undecoded. "/image/%2Ftmp%2Fa.png/original" splits into three segments and
    // only then does the middle one become /tmp/a.png; decoding first would produce extra
    // segments. By the same rule "/image/a%2Fb" has two segments and misses the three-segment
    // route. The slash correction adds or drops a single one: "/info//" without its last slash is
    // "/info/", which is no route.
    const Case cases[] = {
        {"GET", "/info", Kind::Found, "info", {}, "", 0},
        {"GET", "/ws", Kind::Found, "ws", {}, "", 0},
        {"POST", "/include", Kind::Found, "include", {}, "", 0},
        {"GET",
         "/image/12/original",
         Kind::Found,
         "image",
         {{"id", "12"}, {"type", "original"}},
         "",
         0},
        {"GET", "/image/a b/x", Kind::Found, "image", {{"id", "a b"}, {"type", "x"}}, "", 0},
        // Case-sensitive, method-sensitive, no 405.
        {"GET", "/Info", Kind::NotFound, "", {}, "", 0},
        {"get", "/info", Kind::NotFound, "", {}, "", 0},
        {"POST", "/info", Kind::NotFound, "", {}, "", 0},
        {"GET", "/include", Kind::NotFound, "", {}, "", 0},
        {"HEAD", "/info", Kind::NotFound, "", {}, "", 0},
        {"GET", "/nothing", Kind::NotFound, "", {}, "", 0},
        {"GET", "/", Kind::NotFound, "", {}, "", 0},
        {"GET", "", Kind::NotFound, "", {}, "", 0},
        // A named segment is exactly one non-empty segment.
        {"GET", "/image/12", Kind::NotFound, "", {}, "", 0},
        {"GET", "/image//original", Kind::NotFound, "", {}, "", 0},
        {"GET", "/image/12/original/more", Kind::NotFound, "", {}, "", 0},
        // Trailing slash: 301 for GET, 307 for every other method, only to a route of the
        // same method.
        {"GET", "/info/", Kind::Redirect, "", {}, "/info", 301},
        {"POST", "/include/", Kind::Redirect, "", {}, "/include", 307},
        {"GET", "/include/", Kind::NotFound, "", {}, "", 0},
        {"GET", "/image/1/thumbnail/", Kind::Redirect, "", {}, "/image/1/thumbnail", 301},
        {"GET", "/dir", Kind::Redirect, "", {}, "/dir/", 301},
        // Segments are split before they are decoded: an encoded "/" stays in its segment.
        {"GET",
         "/image/%2Ftmp%2Fa.png/original",
         Kind::Found,
         "image",
         {{"id", "/tmp/a.png"}, {"type", "original"}},
         "",
         0},
        {"GET",
         "/image/C:%5Cpics%5Ca.png/thumbnail",
         Kind::Found,
         "image",
         {{"id", "C:\\pics\\a.png"}, {"type", "thumbnail"}},
         "",
         0},
        {"GET", "/inf%6F", Kind::Found, "info", {}, "", 0},
        {"GET", "/image/%zz/original", Kind::NotFound, "", {}, "", 0},
        {"GET", "/image/a%2Fb", Kind::NotFound, "", {}, "", 0},
        // No other correction.
        {"GET", "/info//", Kind::NotFound, "", {}, "", 0},
        {"GET", "//info", Kind::NotFound, "", {}, "", 0},
        {"GET", "/./info", Kind::NotFound, "", {}, "", 0},
        {"GET", "/x/../info", Kind::NotFound, "", {}, "", 0},
    };
    // Declared before the router because its handlers write here.
    std::string called;
    const Router router = TableRouter(&called);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        RouteMatch m = router.Match(c.method, c.path);
        ASSERT_EQ(m.kind, c.kind);
        if (c.kind == Kind::Found) {
            ASSERT_NE(m.handler, nullptr);
            // Neighbouring rows expect the same name, "image" for one, so a name left from the
            // previous row could hide a handler that did nothing.
            called.clear();
            const Request request;
            // An empty target is enough, since Match has already done the path work and these
            // handlers ignore the context.
            Context ctx(request, Target{}, "127.0.0.1:1");
            (*m.handler)(ctx);
            EXPECT_EQ(called, c.handler);
            // The order counts too: parameters come in the order of the pattern, id before type.
            EXPECT_EQ(m.params, c.params);
        } else if (c.kind == Kind::Redirect) {
            EXPECT_EQ(m.redirectPath, c.location);
            EXPECT_EQ(m.redirectStatus, c.redirectStatus);
        }
    }
}

TEST(Router, LaterRouteForSamePatternReplacesEarlier) {
    std::string called;
    Router r;
    r.Get("/info", [&](Context&) { called = "first"; });
    r.Get("/info", [&](Context&) { called = "second"; });
    r.Post("/info", [&](Context&) { called = "post"; });
    // One entry for GET shows that the second registration took the place of the first; the same
    // path under POST is a separate route.
    EXPECT_EQ(r.Describe(), (std::vector<std::string>{"GET /info", "POST /info"}));
    RouteMatch m = r.Match("GET", "/info");
    ASSERT_EQ(m.kind, Kind::Found);
    const Request request;
    Context ctx(request, Target{}, "");
    (*m.handler)(ctx);
    EXPECT_EQ(called, "second");
}

// A route may carry a body limit of its own; the others keep the server's (0 here).
TEST(Router, BodyLimitOfItsOwnPerRoute) {
    Router r;
    EXPECT_EQ(r.LargestBodyLimit(), 0u);
    r.Post("/include", [](Context&) {});
    r.Post(
        "/upload", [](Context&) {}, Runs::OnWorker, 100);
    // Same path, other method: this route must not pick up the 100 given to POST.
    r.Get("/upload", [](Context&) {});
    // The largest of 0, 100 and 0.
    EXPECT_EQ(r.LargestBodyLimit(), 100u);
    EXPECT_EQ(r.Match("POST", "/upload").bodyLimit, 100u);
    EXPECT_EQ(r.Match("GET", "/upload").bodyLimit, 0u);
    EXPECT_EQ(r.Match("POST", "/include").bodyLimit, 0u);
    EXPECT_EQ(r.Match("POST", "/upload/").bodyLimit, 0u);  // a redirect, not the route
}

TEST(QueryValue, DecodedAsBrowsersWriteIt) {
    struct Case {
        std::optional<std::string> query;
        std::string name;
        std::optional<std::string> value;
    };
    // An empty value means the name is there without a value; no value means it is missing or
    // cannot be decoded. "+" must become a space before the percent escapes are decoded, or the
    // "+" that comes from %2B in "a+b%2B.png" would turn into a space as well. Names are decoded
    // too and compared whole, and the first of two equal names wins. The zero byte needs an
    // explicit length of 3, as a plain literal would end at it.
    const Case cases[] = {
        {"session=abc&name=a%20b.png", "name", "a b.png"},
        {"name=a+b%2B.png", "name", "a b+.png"},
        {"name=..%2Fx.png", "name", "../x.png"},
        {"name=a%00b", "name", std::string("a\0b", 3)},
        {"detail=1", "detail", "1"},
        {"detail", "detail", ""},
        {"detail=", "detail", ""},
        {"x=1&x=2", "x", "1"},
        {"my+name=1", "my name", "1"},
        {"details=1", "detail", std::nullopt},
        {"name=%zz", "name", std::nullopt},
        {"", "name", std::nullopt},
        {std::nullopt, "name", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.value_or("(none)") + " " + c.name);
        EXPECT_EQ(QueryValue(c.query, c.name), c.value);
    }
}

TEST(RequestTarget, SplitAndDecode) {
    struct Case {
        std::string target;
        bool ok;
        std::string path;
        std::optional<std::string> query;
    };
    // The path is decoded but the query stays as sent, for QueryValue to decode. "/info?" has an
    // empty query, "/info" has none. A full URL loses its scheme and host, and a missing path
    // becomes "/". In "/a%20b/%41%2f" the encoded slash turns into a real one, so a path decoded
    // here can no longer be split the way MatchTable expects.
    const Case cases[] = {
        {"/info", true, "/info", std::nullopt},
        {"/info?", true, "/info", ""},
        {"/info?x=1&y=%20", true, "/info", "x=1&y=%20"},
        {"/a%20b/%41%2f", true, "/a b/A/", std::nullopt},
        {"/image/%E2%82%AC/original", true, "/image/\xe2\x82\xac/original", std::nullopt},
        {"http://localhost:8080/info?q", true, "/info", "q"},
        {"HTTP://localhost", true, "/", std::nullopt},
        {"http://localhost?q=1", true, "/", "q=1"},
        {"/bad%zz", false, "", std::nullopt},
        {"/bad%4", false, "", std::nullopt},
        {"/bad%", false, "", std::nullopt},
        {"*", false, "", std::nullopt},
        {"info", false, "", std::nullopt},
        {"", false, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::optional<Target> t = ParseTarget(c.target);
        ASSERT_EQ(t.has_value(), c.ok);
        // A refused target has no path or query to compare.
        if (!t) continue;
        EXPECT_EQ(t->path, c.path);
        EXPECT_EQ(t->query, c.query);
    }
    // The input counts as partly escaped already: %2F stays as it is and does not become %252F.
    // Other bytes are escaped one by one, so the two bytes of \xc3\xa9 give %C3%A9.
    EXPECT_EQ(EscapePath("/a b%2F\xc3\xa9/ok-_.~"), "/a%20b%2F%C3%A9/ok-_.~");
}

TEST(ContextPath, DecodedWithoutQueryAndParamsByName) {
    Request request(http::verb::get, "/image/a%20b/original?x=1", 11);
    Context ctx(request, *ParseTarget(request.target()), "127.0.0.1:9");
    EXPECT_EQ(ctx.Path(), "/image/a b/original");
    EXPECT_EQ(ctx.RawPath(), "/image/a%20b/original");
    // Parameters are not worked out from the path: "type" stays empty below, although the path has
    // "original" in that place, until someone sets it.
    ctx.SetParam("id", "a b");
    EXPECT_EQ(ctx.Param("id"), "a b");
    EXPECT_EQ(ctx.Param("type"), "");
}

}  // namespace
}  // namespace vorlin::web
