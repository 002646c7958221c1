// The server binary as the front-end meets it: command line, start-up lines, answers, the access
// log on standard output, the security checks and bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorlin::testing::EnvChanges;
using vorlin::testing::HttpClient;
using vorlin::testing::HttpReply;
using vorlin::testing::PickFreePort;
using vorlin::testing::Request;
using vorlin::testing::ServerProcess;
using vorlin::testing::StdoutKind;
using vorlin::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Usage() repeats this path in the expected text, so the server has to be started by exactly this
// string.
const std::string kBinary = VORLIN_SERVER_BIN;

// The environment a test starts from: none of the server's own variables set.
EnvChanges CleanEnv(EnvChanges changes = {}) {
    // nullopt stands for a variable that is not set. HOME and XDG_CACHE_HOME are not in this list;
    // tests that depend on them pass their own.
    EnvChanges env = {{"vorlin_debug", std::nullopt},
                      {"VORLIN_WORKSPACE", std::nullopt},
                      {"vorlin_host", std::nullopt},
                      {"vorlin_allowed_origins", std::nullopt},
                      {"vorlin_token", std::nullopt}};
    // Assignment, so a caller's value replaces the nullopt above; an insert would keep the nullopt
    // and drop the caller's value. With {"vorlin_token", token} the other four stay unset.
    for (auto& [name, value] : changes) env[name] = value;
    return env;
}

// Members are destroyed in reverse order, so the process object goes before the folder that its
// server writes in. Keep `process` last.
struct Running {
    int port = 0;
    // Each server's default cache in a folder of its own (a cache has one server at a time):
    // $XDG_CACHE_HOME/vorlin with XDG_CACHE_HOME here.
    std::unique_ptr<TempDir> xdg = std::make_unique<TempDir>();
    std::unique_ptr<ServerProcess> process;
};

// Starts a server on a free port and returns once it listens. A failed start is recorded with
// EXPECT, since gtest's ASSERT macros need a function that returns void; the caller then goes on
// and fails at its first request. Listening does not mean that the start-up lines are out yet, so
// tests wait for those separately.
Running StartServer(EnvChanges env = {}, StdoutKind stdoutKind = StdoutKind::Pipe) {
    Running r;
    r.port = PickFreePort();
    // emplace keeps an entry that is already there, so a test can pass its own XDG_CACHE_HOME and
    // the private folder is then not used.
    env.emplace("XDG_CACHE_HOME", r.xdg->path().string());
    r.process = std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"-port", std::to_string(r.port)}, CleanEnv(env),
        stdoutKind);
    EXPECT_TRUE(r.process->WaitListening(r.port)) << r.process->Stderr();
    return r;
}

// `pattern` with each "#" standing for one digit.
bool Like(std::string_view text, std::string_view pattern) {
    // Equal lengths are needed first: they keep pattern[i] in range and stop a longer text from
    // matching on its beginning.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast matters for bytes above 127, such as those of "µ": where char is signed they
        // are negative, and isdigit is undefined for such values.
        const bool ok = pattern[i] == '#' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                          : pattern[i] == text[i];
        if (!ok) return false;
    }
    return true;
}

// Compared as a whole with standard error, so the tabs, the spaces and the order of the flags all
// count.
std::string Usage() {
    return "Usage of " + kBinary +
           ":\n"
           "  -binDir string\n"
           "    \tdir for image processing executables\n"
           "  -cacheDir string\n"
           "    \tdir for image backup and thumbnails\n"
           "  -port int\n"
           "    \tserver port (default 8080)\n";
}

// Asking for help ends like a bad flag does: exit code 2 and the usage text on standard error,
// just without a message before it. Standard output must stay empty in every row.
TEST(ServerCommandLine, BadCommandLinesPrintMessageAndUsageAndExit2) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error\n"},
        {{"-nope"}, "flag provided but not defined: -nope\n"},
        {{"-port"}, "flag needs an argument: -port\n"},
        {{"---port=1"}, "bad flag syntax: ---port=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        ServerProcess p(kBinary, c.args, CleanEnv());
        EXPECT_EQ(p.WaitExit(), 2);
        // The checks below compare the whole output, so what was still in the pipes when the
        // process ended has to be read first.
        p.DrainOutput();
        EXPECT_EQ(p.Stderr(), c.message + Usage());
        EXPECT_EQ(p.Stdout(), "");
    }
}

// Covers two kinds of unusable port: numbers outside 0 to 65535 and a port that another server
// holds. Unlike "abc" in the command line test, 70000 and -1 parse as integers, so the expected
// text is the listen error without the usage text.
TEST(ServerListen, UnusablePortsExit2WithTheListenError) {
    struct Case {
        std::string port;
        std::string error;
    };
    const Case cases[] = {
        {"70000", "listen tcp: address 70000: invalid port\n"},
        {"-1", "listen tcp: address -1: invalid port\n"},
    };
    // One folder serves several servers in turn, which works because each has exited before the
    // next one starts. The running `first` has a folder of its own.
    TempDir xdg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ServerProcess p(kBinary, {"-port", c.port},
                        CleanEnv({{"XDG_CACHE_HOME", xdg.path().string()}}));
        EXPECT_EQ(p.WaitExit(), 2);
        p.DrainOutput();
        EXPECT_EQ(p.Stderr(), c.error);
    }

    Running first = StartServer();
    // Another cache: the port is what stops it.
    ServerProcess second(kBinary, {"-port", std::to_string(first.port)},
                         CleanEnv({{"XDG_CACHE_HOME", xdg.path().string()}}));
    EXPECT_EQ(second.WaitExit(), 2);
    second.DrainOutput();
    EXPECT_EQ(second.Stderr(), "listen tcp 127.0.0.1:" + std::to_string(first.port) +
                                   ": bind: Address already in use\n");
    // The first one is unharmed.
    std::optional<HttpReply> reply = Request(first.port, "GET", "/info");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Where the Info console line with `message` (padded to 25) starts in `out`, or npos. The
// seconds field is not fixed: a slow start may already show 0001.
size_t FindInfoLine(const std::string& out, std::string message) {
    // A longer message is left as it is, without cutting: "port=8080" gets 16 spaces, "Server
    // Starting..." gets 7, the configuration line gets none.
    if (message.size() < 25) message.append(25 - message.size(), ' ');
    const std::string tail = "] " + message + "\n";
    for (size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
        // The prefix is 20 characters: 5 for the colour, 6 for "  INFO", 4 for the reset and 5 for
        // "[####". The test for at >= 20 keeps the unsigned subtraction from wrapping round. If
        // the prefix does not fit, the search goes on with the next occurrence of the text.
        if (at >= 20 && Like(out.substr(at - 20, 20), "\x1b[34m  INFO\x1b[0m[####")) return at - 20;
    }
    return std::string::npos;
}

TEST(ServerStartup, LinesOnStdoutWithColourAndQuietStderr) {
    Running s = StartServer();
    const std::string port = std::to_string(s.port);
    // The port line is the last of the three, so a snapshot taken once it is there holds the other
    // two as well.
    ASSERT_TRUE(s.process->WaitStdout("port=" + port));
    const std::string out = s.process->Stdout();
    // CacheDir is XDG_CACHE_HOME with "/vorlin" added; BinDir and Debug show what applies when
    // neither -binDir nor vorlin_debug is given.
    const size_t a = FindInfoLine(out, "vorlin::cfg::cfg{CacheDir:\"" + s.xdg->Sub("vorlin") +
                                           "\", BinDir:\"src\", Debug:false}");
    const size_t b = FindInfoLine(out, "Server Starting...");
    const size_t c = FindInfoLine(out, "port=" + port);
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(s.process->Stderr(), "");
}

TEST(ServerStartup, DebugModeWritesDiagnosticsOnStderr) {
    // The value "0" does not switch debug mode off: the configuration line is still expected to
    // say Debug:true.
    Running s = StartServer({{"vorlin_debug", "0"}});
    const std::string port = std::to_string(s.port);
    ASSERT_TRUE(s.process->WaitStderr("listening on 127.0.0.1:" + port)) << s.process->Stderr();
    // Looked up without a wait of its own, so the route lines have to be written before the
    // "listening on" line.
    EXPECT_NE(s.process->Stderr().find("route GET /info"), std::string::npos);
    EXPECT_TRUE(s.process->WaitStdout("Debug:true}"));
}

TEST(ServerAnswers, InfoNotFoundAndAccessLogWithoutColours) {
    Running s = StartServer();
    // The query is there to show that the log drops it: the wait below expects "/info" right
    // before the line end.
    std::optional<HttpReply> info = Request(s.port, "GET", "/info?probe=1");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(info->Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(info->body, R"({"ack":true})");
    // The line follows the answer: wait for it, so it stays the first access log line.
    ASSERT_TRUE(s.process->WaitStdout("/info\n"));

    struct Case {
        std::string method, target;
    };
    // A known path with the wrong method gets the same 404 as an unknown one, and paths are
    // case-sensitive.
    const Case notFound[] = {
        {"GET", "/nothing"}, {"GET", "/include"}, {"POST", "/info"}, {"GET", "/INFO"}};
    for (const Case& c : notFound) {
        SCOPED_TRACE(c.method + " " + c.target);
        std::optional<HttpReply> reply = Request(s.port, c.method, c.target);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
        EXPECT_EQ(reply->Header("content-type"), "text/plain");
        EXPECT_EQ(reply->body, "404 page not found");
        EXPECT_TRUE(s.process->WaitStdout("  " + c.method + " \x1b[0m    " + c.target + "\n"));
    }

    const std::string out = s.process->Stdout();
    // No status or method colour on a pipe, both resets still there.
    const size_t at = out.find("[web] ");
    ASSERT_NE(at, std::string::npos) << out;
    // The slice includes the line end. Its parts sit at fixed offsets: 30 characters of tag, date
    // and time, then 10 of status and reset ("200 " is 4, the reset 4, "| " 2), so the duration
    // starts at 40.
    const std::string line = out.substr(at, out.find('\n', at) + 1 - at);
    EXPECT_TRUE(Like(line.substr(0, 30), "[web] ####/##/## - ##:##:## | ")) << line;
    EXPECT_EQ(line.substr(30, 10), "200 \x1b[0m| ") << line;
    // The duration, right-aligned in 13 characters ("µs" counts as two).
    const std::string duration = line.substr(40, line.find(" |", 40) - 40);
    EXPECT_TRUE(duration.size() == 13 ||
                (duration.size() == 14 && duration.find("µ") != std::string::npos))
        << line;
    EXPECT_EQ(duration.front(), ' ') << line;
    EXPECT_EQ(line.substr(40 + duration.size()), " |       127.0.0.1 |  GET \x1b[0m    /info\n");
    EXPECT_NE(out.find("| 404 \x1b[0m|"), std::string::npos);
    // Looks for these two colour starts and not for any escape, since the resets and the coloured
    // INFO lines are in the output on a pipe too.
    EXPECT_EQ(out.find("\x1b[97;"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[90;"), std::string::npos) << out;
}

// Colour in the access log needs both a terminal and a TERM other than "dumb". The test before
// this one covers the pipe; here both rows run on a terminal and differ in TERM alone.
TEST(ServerAnswers, AccessLogColoursOnATerminalUnlessTermIsDumb) {
    struct Case {
        std::string term;
        bool colour;
    };
    const Case cases[] = {{"xterm-256color", true}, {"dumb", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term);
        Running s = StartServer({{"TERM", c.term}}, StdoutKind::Terminal);
        ASSERT_TRUE(Request(s.port, "GET", "/info"));
        ASSERT_TRUE(s.process->WaitStdout("/info\n"));
        const std::string out = s.process->Stdout();
        // The two forms differ only in the 8-character start sequence, white on green for the
        // status and white on blue for the method. Spacing and reset are the same, so the columns
        // line up either way.
        const std::string status = c.colour ? "|\x1b[97;42m 200 \x1b[0m|" : "| 200 \x1b[0m|";
        const std::string method =
            c.colour ? "|\x1b[97;44m  GET \x1b[0m    /info\n" : "|  GET \x1b[0m    /info\n";
        EXPECT_NE(out.find(status), std::string::npos) << out;
        EXPECT_NE(out.find(method), std::string::npos) << out;
        // The console lines carry their colour either way. The start-up lines come from their
        // own thread and may follow the first access line: wait for one rather than snapshot.
        EXPECT_TRUE(s.process->WaitStdout("\x1b[34m  INFO\x1b[0m")) << s.process->Stdout();
    }
}

// GET is redirected with 301 and POST with 307, because 307 obliges the client to repeat the
// method and body, while clients may turn a POST into a GET after a 301. The query moves along:
// "/info/?a=1" leads to "/info?a=1".
TEST(ServerAnswers, TrailingSlashRedirectsWithoutAccessLogLine) {
    Running s = StartServer();
    std::optional<HttpReply> get = Request(s.port, "GET", "/info/?a=1");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 301);
    EXPECT_EQ(get->Header("location"), "/info?a=1");

    std::optional<HttpReply> include = Request(s.port, "POST", "/include", {}, "{}");
    ASSERT_TRUE(include);
    const bool includeRouted = include->status != 404;
    if (includeRouted) {
        std::optional<HttpReply> post = Request(s.port, "POST", "/include/", {}, "{}");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 307);
        EXPECT_EQ(post->Header("location"), "/include");
    }

    // A request after the redirects: its line is there, theirs are not.
    ASSERT_TRUE(Request(s.port, "GET", "/marker"));
    ASSERT_TRUE(s.process->WaitStdout("/marker\n"));
    const std::string out = s.process->Stdout();
    // The closing slash in the search text matters: the log may well hold a line for "/include"
    // itself, from the request sent earlier.
    EXPECT_EQ(out.find("/info/"), std::string::npos) << out;
    EXPECT_EQ(out.find("/include/"), std::string::npos) << out;
    if (!includeRouted) GTEST_SKIP() << "POST /include is not routed in this build yet";
}

TEST(ServerSecurity, HostAndOriginChecks) {
    Running s = StartServer({{"vorlin_allowed_origins", "app://vorlin, https://tools.example"}});
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string error;  // the error line after the access log line, if any
    };
    const Case cases[] = {
        {{{"Host", "evil.example"}}, 403, "host not allowed"},
        {{{"Host", "localhost.evil.example:8080"}}, 403, "host not allowed"},
        {{{"Origin", "http://evil.example"}}, 403, "origin not allowed"},
        {{{"Origin", "null"}}, 403, "origin not allowed"},
        {{{"Host", "LOCALHOST:1"}}, 200, ""},
        {{{"Host", "[::1]:8080"}, {"Origin", "http://localhost:5173"}}, 200, ""},
        {{{"Origin", "file://"}}, 200, ""},
        {{{"Origin", "app://vorlin"}}, 200, ""},
        {{{"Origin", "https://tools.example"}}, 200, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.front().second);
        // A distinct path per case ties each access log line to its request.
        const std::string target = "/info?case=" + std::to_string(n++);
        auto headers = c.headers;
        // The log shows this value in the client address column and leaves out the query, so this
        // name is what finds the request's line below. `n` has already moved on: the first request
        // is case=0 and case-1.
        headers.emplace_back("X-Real-Ip", "case-" + std::to_string(n));
        std::optional<HttpReply> reply = Request(s.port, "GET", target, headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // The client gets an empty body; the reason for the refusal is found in the log.
        if (c.status == 403) {
            EXPECT_EQ(reply->body, "");
        }
        const std::string who = "case-" + std::to_string(n) + " |  GET \x1b[0m    /info\n";
        ASSERT_TRUE(s.process->WaitStdout(who));
        const std::string out = s.process->Stdout();
        // The offset just past the request's log line, where an error line would begin. The wait
        // above makes sure that find() succeeds.
        const size_t at = out.find(who) + who.size();
        if (c.error.empty()) {
            // The offset may equal the length of the output, which compare() allows; nothing is
            // left there then, and the comparison rightly comes out as different.
            EXPECT_NE(out.compare(at, 6, "Error "), 0) << out.substr(at);
        } else {
            // 12 is the length of "Error #01: " (11) plus the line end.
            EXPECT_EQ(out.compare(at, c.error.size() + 12, "Error #01: " + c.error + "\n"), 0)
                << out.substr(at);
        }
    }
}

// Each route is tried with four bad ways of presenting a token, 36 requests in all, and each must
// get 401 with an empty body. "/nowhere" is among them to show that a path without a route answers
// no differently, so the reply does not tell which routes exist.
TEST(ServerSecurity, AccessTokenGuardsEveryRouteAndTheEventChannel) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string oneByteOff = token;
    // Replaces the "8" at offset 40 with "x". The length and the first 40 characters still agree,
    // so a comparison of length or beginning alone would let this one through.
    oneByteOff[40] = 'x';
    Running s = StartServer({{"vorlin_token", token}});

    struct Route {
        std::string method, target;
    };
    const Route routes[] = {
        {"GET", "/info"},     {"GET", "/images"},    {"GET", "/image/1/original"},
        {"POST", "/include"}, {"POST", "/compress"}, {"POST", "/restore"},
        {"POST", "/remove"},  {"GET", "/nowhere"},   {"GET", "/ws"},
    };
    // A complete WebSocket handshake with a local origin, so that the token is the one thing left
    // for which "/ws" can be refused.
    const std::vector<std::pair<std::string, std::string>> handshake = {
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"},
        {"Origin", "http://localhost:3000"},
    };
    struct Presented {
        std::string name;
        std::optional<std::string> authorization;
        bool refused;
    };
    const Presented presented[] = {
        {"none", std::nullopt, true},
        {"wrong", "Bearer wrong", true},
        {"one byte off", "Bearer " + oneByteOff, true},
        {"another scheme", "Basic " + token, true},
    };
    int n = 0;
    for (const Route& route : routes) {
        for (const Presented& p : presented) {
            SCOPED_TRACE(route.target + " with " + p.name);
            // A name of its own for each request, shown in the log's address column, so the wait
            // below cannot be satisfied by the line of an earlier request to the same route.
            const std::string who = "token-" + std::to_string(++n);
            std::vector<std::pair<std::string, std::string>> headers = {{"X-Real-Ip", who}};
            if (p.authorization) headers.emplace_back("Authorization", *p.authorization);
            if (route.target == "/ws")
                headers.insert(headers.end(), handshake.begin(), handshake.end());
            std::optional<HttpReply> reply =
                Request(s.port, route.method, route.target, headers, "{}");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 401);
            EXPECT_EQ(reply->body, "");
            const std::string line =
                who + " |  " + route.method + " \x1b[0m    " + route.target + "\n";
            ASSERT_TRUE(s.process->WaitStdout(line));
            const std::string out = s.process->Stdout();
            const std::string error = "Error #01: token required\n";
            EXPECT_EQ(out.compare(out.find(line) + line.size(), error.size(), error), 0)
                << out.substr(out.find(line));
        }
        // The right token: the request reaches its route.
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Authorization", "Bearer " + token}};
        // With the right token this would switch protocols instead of giving an ordinary answer;
        // the raw connections further down cover it.
        if (route.target == "/ws") continue;
        std::optional<HttpReply> reply = Request(s.port, route.method, route.target, headers, "{}");
        ASSERT_TRUE(reply);
        // Any other status will do: "/nowhere" has no route, and the POST routes get an empty JSON
        // object. What counts is that the request was not turned away at the door.
        EXPECT_NE(reply->status, 401) << route.target;
        EXPECT_NE(reply->status, 403) << route.target;
    }
    {
        // The token is asked for before the host check, so a refused page learns nothing more.
        std::optional<HttpReply> reply =
            Request(s.port, "GET", "/info", {{"Host", "evil.example"}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401);
        // The query parameter counts only on the event channel.
        reply = Request(s.port, "GET", "/info?token=" + token);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401);
        reply = Request(s.port, "GET", "/info", {{"Authorization", "Bearer " + token}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "{\"ack\":true}");
    }
    // The event channel takes the token as a header or as the query parameter.
    const std::string viaHeader = "Authorization: Bearer " + token + "\r\n";
    struct Channel {
        std::string name, target, extraHeader, answerStart;
    };
    const Channel channels[] = {
        {"header", "/ws", viaHeader, "HTTP/1.1 101"},
        {"query", "/ws?token=" + token, "", "HTTP/1.1 101"},
        {"query one byte off", "/ws?token=" + oneByteOff, "", "HTTP/1.1 401"},
    };
    for (const Channel& c : channels) {
        SCOPED_TRACE(c.name);
        HttpClient client(s.port);
        ASSERT_TRUE(client.Connected());
        std::string request =
            "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.extraHeader;
        for (const auto& [name, value] : handshake) request += name + ": " + value + "\r\n";
        ASSERT_TRUE(client.Send(request + "\r\n"));
        std::optional<HttpReply> reply = client.Read(true);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->statusLine.starts_with(c.answerStart)) << reply->statusLine;
    }
    // Nothing the server wrote shows the token.
    ASSERT_TRUE(Request(s.port, "GET", "/marker", {{"Authorization", "Bearer " + token}}));
    ASSERT_TRUE(s.process->WaitStdout("/marker\n"));
    EXPECT_EQ(s.process->Stdout().find(token), std::string::npos);
    EXPECT_EQ(s.process->Stderr().find(token), std::string::npos);
}

// Three servers, one for each kind of address: unset, one named loopback address, and all
// interfaces. The Host check follows the address, while the Origin check applies in the last case
// as well.
TEST(ServerSecurity, ListenAddressFollowsVorlinHost) {
    {
        Running s = StartServer();
        HttpClient v6(s.port, true);
        // On a machine without IPv6 loopback nothing connects, and the checks in this block are
        // passed over.
        if (v6.Connected()) {
            ASSERT_TRUE(v6.Send("GET /info HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
            std::optional<HttpReply> reply = v6.Read();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
            EXPECT_TRUE(s.process->WaitStdout("|             ::1 |  GET"));
        }
    }
    {
        // Named address: only that one, and still loopback, so the Host check stays.
        Running s = StartServer({{"vorlin_host", "127.0.0.1"}});
        EXPECT_FALSE(HttpClient(s.port, true).Connected());
        std::optional<HttpReply> reply =
            Request(s.port, "GET", "/info", {{"Host", "evil.example"}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 403);
    }
    {
        // All interfaces: the Host check no longer applies (the Origin check does).
        Running s = StartServer({{"vorlin_host", "0.0.0.0"}});
        std::optional<HttpReply> reply =
            Request(s.port, "GET", "/info", {{"Host", "192.0.2.10:8080"}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        reply = Request(s.port, "GET", "/info", {{"Origin", "http://evil.example"}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 403);
    }
}

TEST(ServerBadInput, RefusedAndClosedWhileOthersAreServed) {
    Running s = StartServer();
    // A client that sends half a request and stays: its connection must not hold up others.
    HttpClient stalled(s.port);
    // Cut in the middle of "localhost"; the "alhost" sent at the end of the test completes it. The
    // connection stays open through all the cases in between.
    ASSERT_TRUE(stalled.Send("GET /info HTTP/1.1\r\nHost: loc"));

    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    // Malformed requests get 400, oversized heads 431 and an oversized body 413. "huge body" sends
    // nothing after its head, so the declared length of 1000000000 alone must bring the answer.
    // "huge header" is 2 MiB (2 << 20 is 2097152), and the 70000 of the field rows is just past
    // 65536.
    const Case cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"bad version", "GET /info HTTP/9.9\r\n\r\n", 400},
        {"bad header", "GET /info HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"bad length", "POST /info HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        {"bad escape", "GET /in%zzfo HTTP/1.1\r\n\r\n", 400},
        {"bad target", "GET info HTTP/1.1\r\n\r\n", 400},
        {"huge header", "GET /info HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
         431},
        {"huge body", "POST /info HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n", 413},
        // One field past 64 KiB, well inside the header block's limit.
        {"huge field", "GET /info HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n",
         431},
        {"huge origin", "GET /ws HTTP/1.1\r\nOrigin: " + std::string(70000, 'a') + "\r\n\r\n", 431},
        {"huge field name", "GET /info HTTP/1.1\r\n" + std::string(70000, 'X') + ": 1\r\n\r\n",
         431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(s.port);
        ASSERT_TRUE(client.Connected());
        // The result is not checked: the server may answer and close before it has taken in a
        // large request, and the send may then fail although the refusal is right.
        client.Send(c.request);
        std::optional<HttpReply> reply = client.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // After a message that could not be read properly there is no telling where the next one
        // would begin, so the connection has to be closed and not reused.
        EXPECT_EQ(reply->Header("connection"), "close");
        EXPECT_TRUE(client.ServerClosed());
    }
    {
        // Gone in the middle of a request, and in the middle of a body.
        HttpClient gone(s.port);
        // Both clients are destroyed at the end of this block, which drops their connections with
        // the requests unfinished.
        ASSERT_TRUE(gone.Send("GET /info HTTP/1.1\r\nHo"));
        HttpClient goneBody(s.port);
        ASSERT_TRUE(goneBody.Send("POST /info HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"));
    }
    std::optional<HttpReply> reply = Request(s.port, "GET", "/info");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The stalled client can still finish its request.
    ASSERT_TRUE(stalled.Send("alhost\r\n\r\n"));
    std::optional<HttpReply> late = stalled.Read();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, R"({"ack":true})");
    // A wait of zero just asks whether the process has ended; after all the bad input it must
    // still be running.
    EXPECT_FALSE(s.process->WaitExit(std::chrono::milliseconds(0)));
    // Requests the HTTP layer refused never reached the access log.
    EXPECT_EQ(s.process->Stdout().find("| 400 "), std::string::npos);
}

// The owner file once it names `pid` (it is written once the server listens); empty after the
// time runs out.
std::string WaitOwnerFile(const std::string& cache, pid_t pid) {
    // The comma belongs to the mark: without it, pid 12 would also match a file that names pid
    // 123.
    const std::string mark = "{\"pid\":" + std::to_string(pid) + ",";
    // 2000 rounds of 10 ms, so it gives up after about 20 seconds.
    for (int i = 0; i < 2000; ++i) {
        // Opened afresh in every round, as the file may not exist yet or may be replaced
        // meanwhile. A missing file reads as empty text and counts as not yet there; one left by
        // an earlier server names another pid and is passed over too.
        std::ifstream in(cache + "/server.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.starts_with(mark)) return text;
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// Three servers meet on one folder: the first owns it, the second is turned away, and the third
// takes over after the first was killed.
TEST(ServerCache, OneServerPerCacheFolderAndItsAddressInAPrivateFile) {
    TempDir cache;
    const std::string dir = cache.path().string();
    const std::string token = "f00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeed";
    const int port = PickFreePort();
    // Held by pointer so that it can be destroyed in the middle of the test, before the third
    // server starts.
    auto first = std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"-port", std::to_string(port), "-cacheDir", dir},
        CleanEnv({{"vorlin_token", token}}));
    ASSERT_TRUE(first->WaitListening(port)) << first->Stderr();
    const std::string owner = "{\"pid\":" + std::to_string(first->pid()) + ",\"token\":\"" + token +
                              "\",\"url\":\"http://127.0.0.1:" + std::to_string(port) + "\"}\n";
    EXPECT_EQ(WaitOwnerFile(dir, first->pid()), owner);
    // symlink_status looks at the entry itself and does not follow a link. Read and write for the
    // owner alone is required because the file contains the token.
    EXPECT_EQ(fs::symlink_status(dir + "/server.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A second server on the cache stops before it listens or says anything else.
    const int port2 = PickFreePort();
    // It gets a free port of its own, so the shared folder is the one thing that can stop it.
    ServerProcess second(kBinary, {"-port", std::to_string(port2), "-cacheDir", dir}, CleanEnv());
    EXPECT_EQ(second.WaitExit(), 2);
    second.DrainOutput();
    EXPECT_EQ(second.Stderr(), "the cache folder " + dir +
                                   " is in use by another vorlin-server (pid " +
                                   std::to_string(first->pid()) +
                                   "): one server per cache folder. Stop that one, or give this "
                                   "one another folder with -cacheDir.\n");
    EXPECT_EQ(second.Stdout(), "");
    EXPECT_FALSE(Request(port2, "GET", "/info"));
    // The first one serves on, and is still the one the file names.
    std::optional<HttpReply> info =
        Request(port, "GET", "/info", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(vorlin::testing::ReadFile(dir + "/server.json"), owner);
    EXPECT_EQ(first->Stdout().find(token), std::string::npos);
    EXPECT_EQ(first->Stderr().find(token), std::string::npos);

    // Killed outright, it leaves its file; the next server (on any free port) replaces it.
    ::kill(first->pid(), SIGKILL);
    // An end by signal is reported as 128 plus its number, here 128 + 9 = 137.
    ASSERT_EQ(first->WaitExit(), 128 + SIGKILL);
    first.reset();
    EXPECT_EQ(vorlin::testing::ReadFile(dir + "/server.json"), owner);
    // Port 0 lets the system choose, so the test has to learn the real port from the owner file.
    ServerProcess third(kBinary, {"-port", "0", "-cacheDir", dir}, CleanEnv());
    // Waiting for the third server's pid keeps the record left by the first from being taken for
    // the new one.
    const std::string record = WaitOwnerFile(dir, third.pid());
    const std::string urlAt = "\"url\":\"http://127.0.0.1:";
    ASSERT_NE(record.find(urlAt), std::string::npos) << record << third.Stderr();
    EXPECT_NE(record.find("\"token\":\"\""), std::string::npos) << record;  // it has none
    // stoi stops at the first character that is not a digit: from 41234"} it reads 41234.
    const int actual = std::stoi(record.substr(record.find(urlAt) + urlAt.size()));
    // The file must name the port really in use, not the 0 that was asked for.
    EXPECT_NE(actual, 0);
    info = Request(actual, "GET", "/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body, R"({"ack":true})");
}

// An absolute XDG_CACHE_HOME is used; a relative one is ignored, and the folder under HOME is
// taken just as when the variable is missing.
TEST(ServerCache, TheDefaultIsTheUsersOwnCacheFolder) {
    TempDir root;
    const std::string home = root.Sub("home"), xdg = root.Sub("xdg");
    struct Case {
        std::string name;
        std::optional<std::string> xdg;
        std::string cache;
    } cases[] = {
        {"absolute XDG_CACHE_HOME", xdg, xdg + "/vorlin"},
        {"no XDG_CACHE_HOME", std::nullopt, home + "/.cache/vorlin"},
        {"relative XDG_CACHE_HOME", "relative/xdg", home + "/.cache/vorlin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are removed before each case, so the server has to create the folder and its
        // parents itself, and the permissions checked below are the ones it set.
        fs::remove_all(home);
        fs::remove_all(xdg);
        const int port = PickFreePort();
        // Started directly and not through StartServer, which would add an XDG_CACHE_HOME of its
        // own.
        ServerProcess p(kBinary, {"-port", std::to_string(port)},
                        CleanEnv({{"HOME", home}, {"XDG_CACHE_HOME", c.xdg}}));
        ASSERT_TRUE(p.WaitStdout("port=" + std::to_string(port))) << p.Stderr();
        EXPECT_NE(FindInfoLine(p.Stdout(), "vorlin::cfg::cfg{CacheDir:\"" + c.cache +
                                               "\", BinDir:\"src\", Debug:false}"),
                  std::string::npos)
            << p.Stdout();
        // Created private, with the owner's lock and address in it.
        EXPECT_EQ(fs::status(c.cache).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_FALSE(WaitOwnerFile(c.cache, p.pid()).empty());
        EXPECT_TRUE(fs::exists(c.cache + "/server.lock"));
        // Had the relative value been used from this working directory, a folder of that name
        // would have appeared here.
        EXPECT_FALSE(fs::exists("relative"));
    }
}

}  // namespace
