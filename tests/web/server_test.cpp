// The server in this process, with handlers made for the test: failure recovery, the upgrade
// hand-over, keep-alive, request decoding and the access log it writes.
#include "vorlin/web/http/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <mutex>
#include <thread>

#include "support/server_process.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/web/http/context.hpp"

namespace vorlin::web {
namespace {

using vorlin::testing::HttpClient;
using vorlin::testing::HttpReply;

// Runs a Server on a free loopback port with the access log and failure reports captured.
class ServerTest : public ::testing::Test {
  protected:
    // Brings up the server in the order the tests depend on: capture first, so that no early
    // output is missed, then Listen, then the port, then the serving thread. Because Listen has
    // finished before this returns, a test can connect at once without waiting for the thread.
    void Start(Router router, std::chrono::milliseconds headTimeout = std::chrono::seconds(30)) {
        log::SetCaptureSink([this](std::string_view s) {
            // The sink is called while the test's own thread may be reading the same string, so
            // both sides take the lock.
            std::lock_guard lock(mu_);
            stdout_ += s;
        });
        ServerSettings settings;
        settings.host = "127.0.0.1";
        // Port 0 lets the system pick a free one, which is known only after Listen; tests must use
        // port_ and not this setting.
        settings.port = 0;
        settings.headTimeout = headTimeout;
        settings.failureReport = [this](std::string_view s) {
            std::lock_guard lock(mu_);
            reports_ += s;
        };
        server_ = std::make_unique<Server>(std::move(router), std::move(settings));
        Error err = server_->Listen();
        ASSERT_FALSE(err) << err.Text();
        port_ = server_->Port();
        // Serve keeps its thread busy until Stop is called, so it cannot run on the test's thread.
        serving_ = std::thread([this] { server_->Serve(); });
    }
    // The order matters: Stop lets Serve return, join waits for that, and only then is the sink
    // removed, since it writes into this fixture's members. A test that never called Start has no
    // server and skips the first part.
    void TearDown() override {
        if (server_) {
            server_->Stop();
            serving_.join();
        }
        log::SetCaptureSink(nullptr);
    }
    // The answers to GET `first` and GET `second`, sent together on `client`'s connection (both
    // must come, in order).
    static std::pair<HttpReply, HttpReply> TwoAtOnce(HttpClient& client, const std::string& first,
                                                     const std::string& second) {
        // One Send carries both requests, so the second is already on its way while the first is
        // being answered. Reading twice then shows whether the answers keep the order of the
        // requests.
        EXPECT_TRUE(client.Send("GET " + first + " HTTP/1.1\r\nHost: localhost\r\n\r\nGET " +
                                second + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        std::optional<HttpReply> a = client.Read();
        std::optional<HttpReply> b = client.Read();
        EXPECT_TRUE(a && b);
        // A missing answer has been reported by the check above; an empty HttpReply stands in for
        // it so that no empty optional is read.
        return {a.value_or(HttpReply{}), b.value_or(HttpReply{})};
    }
    // Waits until the captured standard output holds `needle`.
    bool WaitLog(const std::string& needle) {
        // A client can have its answer before the log line is written, so this polls: 500 tries 10
        // ms apart, about 5 seconds in all. The lock is released before each sleep, otherwise the
        // sink could not add the line being waited for.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mu_);
                if (stdout_.find(needle) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Returns a copy made under the lock, so callers can search it while the server goes on
    // logging.
    std::string Logged() {
        std::lock_guard lock(mu_);
        return stdout_;
    }
    std::string Reports() {
        std::lock_guard lock(mu_);
        return reports_;
    }

    int port_ = 0;

  private:
    std::unique_ptr<Server> server_;
    std::thread serving_;
    // Guards stdout_ and reports_, which the server's callbacks append to and the tests read.
    std::mutex mu_;
    std::string stdout_, reports_;
};

TEST_F(ServerTest, FailingHandlerAnswers500AndServerGoesOn) {
    Router r;
    r.Get("/boom", [](Context&) { throw std::runtime_error("boom happened"); });
    // An int is not a std::exception and has no text of its own, so the report falls back to
    // "unknown failure" and still names the type.
    r.Get("/odd", [](Context&) { throw 42; });
    // The answer is set before the throw, so the client must get the 202 with its body and not a
    // 500; the failure shows only in the report.
    r.Get("/late", [](Context& ctx) {
        ctx.Json(202, R"({"started":true})");
        throw std::logic_error("after the answer");
    });
    // JSON has no way to write NaN, so here the failure comes from inside JsonValue and not from a
    // throw in the handler.
    r.Get("/nan", [](Context& ctx) {
        ctx.JsonValue(200, boost::json::object{{"x", std::numeric_limits<double>::quiet_NaN()}});
    });
    r.Get("/ok", [](Context& ctx) { ctx.Json(200, "{}"); });
    Start(std::move(r));

    struct Case {
        std::string target;
        int status;
        std::string body;
        std::string description;
        std::string type;
    };
    const Case cases[] = {
        {"/boom", 500, "", "boom happened", "std::runtime_error"},
        {"/odd", 500, "", "unknown failure", "int"},
        {"/late", 202, R"({"started":true})", "after the answer", "std::logic_error"},
        {"/nan", 500, "", "json: unsupported value: NaN", "std::runtime_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::optional<HttpReply> reply = vorlin::testing::Request(
            port_, "GET", c.target, {{"Authorization", "Bearer secret"}, {"X-Test", "yes"}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        // The reports are read just once below, with no polling, so this wait also stands for
        // them: it relies on the report being written before the request's access log line.
        EXPECT_TRUE(WaitLog("  GET \x1b[0m    " + c.target + "\n"));
        const std::string reports = Reports();
        const std::string head = "[Recovery] panic recovered:\nGET " + c.target + " HTTP/1.1\r\n";
        // Reports of earlier rows are still in the string. The one for this target is found by its
        // request line and cut at the colour reset, so the checks below cannot match text from
        // another report.
        const size_t at = reports.find(head);
        ASSERT_NE(at, std::string::npos) << reports;
        const size_t end = reports.find("\x1b[0m", at);
        ASSERT_NE(end, std::string::npos);
        const std::string report = reports.substr(at, end - at);
        EXPECT_NE(report.find("X-Test: yes\r\n"), std::string::npos) << report;
        EXPECT_NE(report.find("Authorization: *\r\n"), std::string::npos) << report;
        // The header name stays with its value masked, and the value must not turn up anywhere
        // else in the report either.
        EXPECT_EQ(report.find("secret"), std::string::npos) << report;
        EXPECT_NE(report.find("\r\n\n" + c.description + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find(c.type), std::string::npos) << report;
    }
    // Each report opens with two line breaks, red, and the date and time.
    const std::string reports = Reports();
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check.
    EXPECT_EQ(reports.rfind("\n\n\x1b[31m", 0), 0u) << reports;
    // The count is 2 line breaks, 5 characters of colour code and 19 of date and time: 2 + 5 + 19
    // = 26.
    EXPECT_EQ(reports.find(" [Recovery]"), 26u)
        << reports;  // after "\n\n\x1b[31mYYYY/MM/DD hh:mm:ss"
    // The access log line shows the status that was sent.
    EXPECT_NE(Logged().find("| 500 \x1b[0m|"), std::string::npos);
    std::optional<HttpReply> after = vorlin::testing::Request(port_, "GET", "/ok");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(ServerTest, PersistentConnectionsAndHttp10Close) {
    Router r;
    r.Get("/ok", [](Context& ctx) { ctx.Json(200, "{}"); });
    Start(std::move(r));

    HttpClient client(port_);
    ASSERT_TRUE(client.Connected());
    // Two requests sent at once are answered in order on the same connection.
    const auto [first, second] = TwoAtOnce(client, "/ok", "/nothing");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.status, 404);
    EXPECT_EQ(second.body, "404 page not found");
    EXPECT_EQ(second.Header("content-type"), "text/plain");
    // The 404 before this must not have ended the connection, so a third request is sent on it.
    ASSERT_TRUE(client.Send("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::optional<HttpReply> third = client.Read();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 200);

    HttpClient old(port_);
    // HTTP/1.0 needs no Host header and, unless the client asks otherwise, does not keep the
    // connection, so the server closes after this one answer.
    ASSERT_TRUE(old.Send("GET /ok HTTP/1.0\r\n\r\n"));
    std::optional<HttpReply> reply = old.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(old.ServerClosed());
}

// A large answer (a listing of many images) goes out from where it lies, after its head: it
// arrives whole, framed by its length, and the next answer on the connection follows it.
TEST_F(ServerTest, LargeAnswerArrivesWholeAndTheNextFollows) {
    std::string big;
    // Running numbers, "0,1,2,", fill just over 1 MiB. A lost, repeated or misplaced piece changes
    // the text, which a single repeated character would not show.
    for (int i = 0; big.size() < (1u << 20); ++i) big += std::to_string(i) + ',';
    Router r;
    r.Get("/big", [&big](Context& ctx) { ctx.Text(200, "text/plain", big); });
    r.Get("/ok", [](Context& ctx) { ctx.Json(200, "{}"); });
    Start(std::move(r));

    HttpClient client(port_);
    const auto [first, second] = TwoAtOnce(client, "/big", "/ok");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.Header("content-type"), "text/plain");
    EXPECT_EQ(first.Header("content-length"), std::to_string(big.size()));
    // Compared by hand so that a failure prints the two sizes and not a megabyte of text twice.
    EXPECT_TRUE(first.body == big) << first.body.size() << " bytes, " << big.size() << " sent";
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "{}");
}

TEST_F(ServerTest, ParamsDecodedPathWithoutQueryRedirectKeepsQuery) {
    Router r;
    r.Get("/image/:id/:type", [](Context& ctx) {
        ctx.Text(200, "text/plain",
                 ctx.Param("id") + "|" + ctx.Param("type") + "|" + std::string(ctx.Path()));
    });
    Start(std::move(r));

    std::optional<HttpReply> reply =
        vorlin::testing::Request(port_, "GET", "/image/a%20b/original?size=1",
                                 {{"X-Forwarded-For", " 203.0.113.9 , 10.1.1.1"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "a b|original|/image/a b/original");
    // The connection comes from loopback, so the logged address can only be the first entry of the
    // forwarded header, trimmed of its spaces. The path is logged decoded and without its query.
    EXPECT_TRUE(WaitLog("|     203.0.113.9 |  GET \x1b[0m    /image/a b/original\n"));

    // The redirect keeps the query as sent, an empty one too.
    const std::pair<std::string, std::string> redirects[] = {
        {"/image/a%20b/original/?size=1", "/image/a%20b/original?size=1"},
        {"/image/a%20b/original/?", "/image/a%20b/original?"},
        {"/image/a/b/", "/image/a/b"},
        {"http://localhost/image/a/b/?q", "/image/a/b?q"},
    };
    // Only the trailing slash goes. The location keeps %20 as it was sent, unlike Param, which
    // decodes it, and a target given as a full URL is answered with its path and query alone.
    for (const auto& [target, location] : redirects) {
        SCOPED_TRACE(target);
        std::optional<HttpReply> redirect = vorlin::testing::Request(port_, "GET", target);
        ASSERT_TRUE(redirect);
        EXPECT_EQ(redirect->status, 301);
        EXPECT_EQ(redirect->Header("location"), location);
    }
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswerBeforeBody) {
    Router r;
    r.Post("/echo", [](Context& ctx) { ctx.Text(200, "text/plain", ctx.request().body()); });
    Start(std::move(r));

    HttpClient client(port_);
    // Only the head is sent, promising 5 bytes. A server that waited for the body before answering
    // would leave both sides waiting for each other.
    ASSERT_TRUE(client.Send(
        "POST /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: "
        "5\r\n\r\n"));
    std::optional<HttpReply> interim = client.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client.Send("hello"));
    std::optional<HttpReply> reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
}

// Echoes whatever arrives on an upgraded connection, starting with the start of the peer's
// address and the bytes read past the request, until the client goes.
boost::asio::awaitable<void> Echo(UpgradedConnection c) {
    namespace asio = boost::asio;
    // Failures land in ec and are not thrown, so a client that leaves simply ends the loop.
    boost::system::error_code ec;
    // The loopback address and its colon take exactly ten characters, so the cut drops the port,
    // which differs from run to run. The leftover bytes were already taken off the socket and
    // would not come from a later read, so they go out with the greeting.
    std::string data = c.remoteAddress.substr(0, 10) + " up:" + c.leftover;
    char buffer[256];
    while (!ec) {
        co_await asio::async_write(c.socket, asio::buffer(data),
                                   asio::redirect_error(asio::use_awaitable, ec));
        const size_t n = co_await c.socket.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        // Keeps just the n bytes received; when the client has closed, n is 0 and ec is set, so
        // nothing more is written.
        data.assign(buffer, n);
    }
}

TEST_F(ServerTest, HeadTimeOutClosesWaitingConnectionsButNotUpgradedOnes) {
    Router r;
    r.Get("/ok", [](Context& ctx) { ctx.Json(200, "{}"); });
    r.Get(
        "/up",
        [](Context& ctx) {
            // Kept with the request until its access log line is written, where it appears as
            // "Error #01"; the end of the test looks for it.
            ctx.AddError("handed over");
            ctx.Upgrade(101, [](UpgradedConnection c) { return Echo(std::move(c)); });
        },
        Runs::Inline);
    // A short time-out keeps the waiting cases quick; the pause further down is four times as
    // long.
    Start(std::move(r), std::chrono::milliseconds(300));

    struct Case {
        const char* name;
        std::string bytes;
        bool answered;  // a whole request: answered first, then the next head is waited for
    };
    const Case cases[] = {
        {"nothing sent", "", false},
        {"half a head", "GET /ok HTTP/1.1\r\nHost: loc", false},
        {"after an answer", "GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(port_);
        ASSERT_TRUE(client.Connected());
        if (!c.bytes.empty()) {
            ASSERT_TRUE(client.Send(c.bytes));
        }
        if (c.answered) {
            std::optional<HttpReply> reply = client.Read();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
        }
        // Each case closes for the same reason, a head that never completes. The third shows that
        // the limit also covers the wait between requests on a kept connection.
        EXPECT_TRUE(client.ServerClosed());
    }

    // An upgraded connection is no longer waited on for a head: still open well past the time-out.
    // The bytes sent after the request reach the upgraded side, with the peer's address.
    HttpClient up(port_);
    ASSERT_TRUE(up.Send("GET /up HTTP/1.1\r\nHost: localhost\r\n\r\nfirst"));
    const std::string expected = "127.0.0.1: up:first";
    std::string got;
    char buffer[64];
    // TCP may deliver the greeting in pieces, so this reads until all 19 characters are there.
    // They are the first bytes received: no status line precedes them, and the 101 given to
    // Upgrade shows only in the log.
    while (got.size() < expected.size()) {
        const ssize_t n = ::recv(up.fd(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, expected);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(up.Send("later"));
    const ssize_t n = ::recv(up.fd(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "later");
    // Its access log line comes once the upgraded connection has ended.
    EXPECT_EQ(Logged().find("/up\n"), std::string::npos);
    up.Close();
    EXPECT_TRUE(WaitLog("| 101 \x1b[0m|"));
    EXPECT_TRUE(WaitLog("  GET \x1b[0m    /up\nError #01: handed over\n"));
}

TEST(ServerListen, InvalidPortsAndTakenPortFail) {
    // One value below and one above the port range, which ends at 65535. Both must be refused by
    // Listen with a text, before any Serve.
    for (int port : {-1, 70000}) {
        ServerSettings settings;
        settings.port = port;
        Server server(Router(), settings);
        Error err = server.Listen();
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), "listen tcp: address " + std::to_string(port) + ": invalid port");
    }
    ServerSettings first;
    first.host = "127.0.0.1";
    first.port = 0;
    Server a(Router(), first);
    ASSERT_FALSE(a.Listen());
    EXPECT_TRUE(a.LoopbackOnly());
    // Copies the host and then takes the port the system gave to a, which is still listening, so b
    // must fail to bind. The end of the expected text is the system's own wording for that error.
    ServerSettings second = first;
    second.port = a.Port();
    Server b(Router(), second);
    Error err = b.Listen();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "listen tcp 127.0.0.1:" + std::to_string(a.Port()) +
                              ": bind: Address already in use");

    ServerSettings everywhere;
    // This host means every IPv4 interface, so the server can be reached from outside the machine
    // and LoopbackOnly must be false.
    everywhere.host = "0.0.0.0";
    everywhere.port = 0;
    Server c(Router(), everywhere);
    ASSERT_FALSE(c.Listen());
    EXPECT_FALSE(c.LoopbackOnly());
}

}  // namespace
}  // namespace vorlin::web
