// The page on the real server binary: switched off every new path is an unknown one; switched on
// (vorlin_ui=1 with a token) its files are served without the token and everything else still
// asks for it; the details of GET /images, the library events, and the transfers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/util/platform/unique_fd.hpp"
#include "web/event_channel.hpp"
#include "web/ws/peer.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace t = vorlin::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;
using vorlin::platform::UniqueFd;
using vorlin::web::ws::testing::OpenEvents;
using vorlin::web::ws::testing::Peer;
using namespace std::chrono_literals;

// The build passes the server's path and the source folder as macros that expand to string
// literals. The tests run that binary as a separate process and reach it over HTTP and WebSocket,
// never by calling its code.
const std::string kBinary = VORLIN_SERVER_BIN;
const std::string kToken = "f00dcafe";
// Read from the source tree while the tests run. What the server sends is compared with these
// files byte for byte, so a server holding other contents than the tree has now fails the
// comparison.
const fs::path kAssets = fs::path(VORLIN_SOURCE_DIR) / "src/vorlin/web/ui/assets";
const std::string kGif = "GIF89a" + std::string(100, '\x01');

// Stands in for gifsicle: a 6-byte result, a larger one for names with "large", a failure for
// names with "fail"; names with "gate" wait until the file "gate" appears in the tool folder.
constexpr const char* kFakeGifsicle = R"(#!/bin/sh
out=""
for a; do in="$a"; done
while [ $# -gt 0 ]; do
    if [ "$1" = "-o" ]; then out="$2"; fi
    shift
done
case "$in" in
    *gate*) i=0; while [ ! -e "$(dirname "$0")/gate" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done ;;
esac
case "$in" in
    *fail*) echo "broken" >&2; exit 1 ;;
    *large*) head -c 5000 /dev/zero > "$out" ;;
    *) printf 'GIF89a' > "$out" ;;
esac
)";

// The defaults are the combination that serves the page, so Switches{} means "page on". An empty
// token is passed on as the value of vorlin_token and also stops Call from sending an
// Authorization header.
struct Switches {
    bool ui = true;
    std::optional<std::string> token = kToken;
};

// The real server on a free port with stand-in tools, a cache and a home folder of its own.
class PageServer {
  public:
    // With no cache given, the server gets a folder of its own. A test that starts several servers
    // in turn on one cache passes its path, and keeps that folder alive itself because only the
    // path is stored here.
    explicit PageServer(Switches switches = {}, std::string cache = {})
        : token_(switches.token), cache_(cache.empty() ? ownCache_.path().string() : cache) {
        // The script must be in place before the server starts with this folder as its -binDir. It
        // takes the word after -o as its output and its last argument as its input, and matches
        // "gate", "fail" and "large" against that whole argument, so folder names count as well as
        // file names.
        t::WriteExecutable(tools_.Sub("gifsicle"), kFakeGifsicle);
        Start(switches);
    }

    // A method apart from the constructor because ASSERT_TRUE returns from the function it is in
    // and so compiles only where the return type is void. A failure here ends Start alone; the
    // constructor and the test that called it go on.
    void Start(Switches switches) {
        port = t::PickFreePort();
        // Each variable is listed even when it has no value, so that what the shell running the
        // tests has set does not decide the outcome. HOME leads to a temporary folder, which is
        // what GET /folders shows when no path is given.
        t::EnvChanges env = {
            {"vorlin_debug", std::nullopt},
            {"vorlin_host", std::nullopt},
            {"vorlin_allowed_origins", std::nullopt},
            {"vorlin_token", switches.token},
            {"vorlin_ui", switches.ui ? std::optional<std::string>("1") : std::nullopt},
            {"HOME", home.path().string()}};
        // The vector's type is spelled out because make_unique cannot deduce a type from a bare
        // braced list.
        process = std::make_unique<t::ServerProcess>(
            kBinary,
            std::vector<std::string>{"-port", std::to_string(port), "-binDir",
                                     tools_.path().string(), "-cacheDir", cache_},
            env);
        // No request may go out before the port accepts connections. If it never does, what the
        // server wrote to stderr becomes the failure message.
        ASSERT_TRUE(process->WaitListening(port)) << process->Stderr();
    }

    // One request, with the token unless `withToken` is false.
    std::optional<t::HttpReply> Call(std::string_view method, std::string_view target,
                                     std::string_view body = {}, Headers headers = {},
                                     bool withToken = true) const {
        // `headers` is taken by value, so the token is added to this call's copy only. A server
        // made without a token gets no such header, whatever `withToken` says.
        if (withToken && token_) headers.emplace_back("Authorization", "Bearer " + *token_);
        return t::Request(port, method, target, headers, body);
    }

    const std::string& cache() const { return cache_; }
    std::string Tools() const { return tools_.path().string(); }
    // The script looks for this file every 0.05 s and gives up after 1200 looks, about 60 s.
    // Nothing removes the file, so once it exists later "gate" images are compressed without
    // waiting.
    void OpenGate() const { t::WriteFile(tools_.Sub("gate"), ""); }

    t::TempDir home;
    int port = 0;
    std::unique_ptr<t::ServerProcess> process;

  private:
    std::optional<std::string> token_;
    // ownCache_ has to stand before cache_: members are initialized in the order of their
    // declaration, and cache_ may take its value from ownCache_'s path.
    t::TempDir tools_, ownCache_;
    std::string cache_;
};

// Builds the body /include expects, for example {"paths":["/tmp/x/a.gif"]}. The serializer escapes
// whatever in the path needs it.
std::string PathsBody(const std::string& path) {
    return json::serialize(json::object{{"paths", json::array{json::value(path)}}});
}

// Runs three of the four combinations of the two switches; the fourth, both on, is what the Page
// tests use. In all three the answer must be the plain 404 of an unknown path, without the page's
// headers, so a client cannot tell that the page exists.
TEST(PageOff, EveryNewPathIsAnUnknownOne) {
    const Switches offWithToken{false, kToken}, offWithoutToken{false, std::nullopt},
        onWithoutToken{true, std::nullopt};
    for (const Switches& switches : {offWithToken, offWithoutToken, onWithoutToken}) {
        SCOPED_TRACE(std::string(switches.ui ? "vorlin_ui=1" : "no vorlin_ui") +
                     (switches.token ? " with a token" : " without a token"));
        // A new server for each combination, so image IDs start at "1" again, as the listing
        // expected below relies on.
        PageServer server(switches);
        const std::pair<std::string, std::string> requests[] = {
            {"GET", "/app"},
            {"GET", "/app/"},
            {"GET", "/app/index.html"},
            {"GET", "/folders"},
            {"POST", "/upload?session=abcdefgh&name=a.gif"},
            {"POST", "/download"},
        };
        for (const auto& [method, target] : requests) {
            SCOPED_TRACE(method + " " + target);
            // Call adds the token when the server has one. Without it the answer could be a 401
            // about the token, which would say nothing about the path.
            std::optional<t::HttpReply> reply = server.Call(method, target, "{}");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 404);
            EXPECT_EQ(reply->Header("content-type"), "text/plain");
            EXPECT_EQ(reply->body, "404 page not found");
            EXPECT_EQ(reply->Header("content-security-policy"), "");
        }
        // Apart from the table because an answer to HEAD has no body to compare.
        std::optional<t::HttpReply> head = server.Call("HEAD", "/app/");
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 404);
        // An endpoint that does exist still answers, so the 404s above are about their paths and
        // not about a server that refuses everything.
        EXPECT_EQ(server.Call("GET", "/info")->body, R"({"ack":true})");
        // The details of the listing are there for any client that asks.
        t::TempDir images;
        t::WriteFile(images.Sub("a.gif"), kGif);
        ASSERT_EQ(server.Call("POST", "/include", PathsBody(images.Sub("a.gif")))->status, 200);
        // Compared whole, so a key too many fails: an image that was never compressed has no
        // compressedSize, format or error. The size is kGif's 106 bytes.
        EXPECT_EQ(server.Call("GET", "/images?detail=1")->body,
                  "{\"files\":[{\"id\":\"1\",\"originalSize\":106,\"path\":\"" +
                      images.Sub("a.gif") + "\",\"status\":\"new\"}]}");
        // Among the three combinations only "on without a token" gets here. The server then says
        // why there is no page, and the test waits for that line because output arrives through a
        // pipe in its own time.
        if (switches.ui) {
            EXPECT_TRUE(server.process->WaitStdout(
                "page not served: it needs an access token (vorlin_token)"))
                << server.process->Stdout();
        }
        // This check does not wait, so it comes last in the round, after the server has started
        // and answered every request above.
        EXPECT_EQ(server.process->Stdout().find("page served at"), std::string::npos);
    }
}

// Goes from the page's own files, asked for without the token in each way a browser does
// (redirect, GET, HEAD, revalidation), to a table that marks where the exemption ends.
TEST(Page, ItsFilesNeedNoTokenEverythingElseDoes) {
    PageServer server;
    ASSERT_TRUE(server.process->WaitStdout(
        "page served at http://127.0.0.1:" + std::to_string(server.port) + "/app/"));
    const std::string index = t::ReadFile(kAssets / "index.html");
    const std::string host = "127.0.0.1:" + std::to_string(server.port);

    // The redirect matters for the page's relative links: a browser resolves "x.js" against /app/
    // to /app/x.js, but against /app to /x.js.
    std::optional<t::HttpReply> bare = server.Call("GET", "/app", {}, {}, false);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 301);
    EXPECT_EQ(bare->Header("location"), "/app/");

    std::optional<t::HttpReply> page = server.Call("GET", "/app/", {}, {}, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, index);
    EXPECT_EQ(page->Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->Header("cache-control"), "no-cache");
    EXPECT_EQ(page->Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page->Header("referrer-policy"), "no-referrer");
    // The policy names the WebSocket address with this server's port, which differs from run to
    // run, so the expected text is put together from `host`. The whole value is compared: a
    // directive added, dropped or moved fails here.
    EXPECT_EQ(page->Header("content-security-policy"),
              "default-src 'self'; img-src 'self' blob: data:; connect-src 'self' ws://" + host +
                  "; style-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; "
                  "frame-ancestors 'none'");
    const std::string etag = page->Header("etag");
    // An entity tag carries its quotes as part of the value, so 34 characters leave 32 between
    // them. The tag is sent back below exactly as it came, quotes included.
    EXPECT_EQ(etag.size(), 34u) << etag;

    // Both addresses give the same bytes and the same tag, so a copy cached under one is described
    // by the same tag under the other.
    std::optional<t::HttpReply> byName = server.Call("GET", "/app/index.html", {}, {}, false);
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->body, index);
    EXPECT_EQ(byName->Header("etag"), etag);

    // HEAD has to announce the length that GET would send while sending no body itself.
    std::optional<t::HttpReply> head = server.Call("HEAD", "/app/", {}, {}, false);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("content-length"), std::to_string(index.size()));
    EXPECT_EQ(head->Header("etag"), etag);
    EXPECT_EQ(head->body, "");

    // A client that already holds the current file is told so without its bytes. The tag comes
    // along again, so the client can go on using it; a tag that does not match, as in the next
    // request, gets the full 200.
    std::optional<t::HttpReply> current =
        server.Call("GET", "/app/", {}, {{"If-None-Match", etag}}, false);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status, 304);
    EXPECT_EQ(current->body, "");
    EXPECT_EQ(current->Header("etag"), etag);
    std::optional<t::HttpReply> stale =
        server.Call("GET", "/app/", {}, {{"If-None-Match", "\"0000\""}}, false);
    EXPECT_EQ(stale->status, 200);

    struct Case {
        std::string method, target;
        bool withToken;
        Headers headers;
        int status;
    };
    // The first three rows draw the line. An unknown name under /app/ gets 401 without the token
    // and 404 only with it, so names cannot be tried out without the token, and a POST to /app/ is
    // not exempt although GET and HEAD are. In the last row a localhost origin passes even with
    // another port.
    const Case cases[] = {
        {"GET", "/app/no-such-file.js", false, {}, 401},
        {"GET", "/app/no-such-file.js", true, {}, 404},
        {"POST", "/app/", false, {}, 401},
        {"GET", "/images", false, {}, 401},
        {"GET", "/info", false, {}, 401},
        {"GET", "/folders", false, {}, 401},
        {"POST", "/upload?session=abcdefgh&name=a.gif", false, {}, 401},
        {"POST", "/download", false, {}, 401},
        {"GET", "/images", true, {}, 200},
        // The Host and Origin checks hold for the page's files too.
        {"GET", "/app/", false, {{"Host", "evil.example"}}, 403},
        {"GET", "/app/", false, {{"Origin", "http://evil.example"}}, 403},
        {"GET", "/app/", false, {{"Origin", "http://localhost:1234"}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        std::optional<t::HttpReply> reply =
            server.Call(c.method, c.target, {}, c.headers, c.withToken);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
    }
}

TEST(Page, EveryFileOfTheAssetsFolderWithItsType) {
    PageServer server;
    const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                      {".js", "text/javascript; charset=utf-8"},
                                                      {".css", "text/css; charset=utf-8"},
                                                      {".svg", "image/svg+xml"},
                                                      {".png", "image/png"},
                                                      {".ico", "image/x-icon"}};
    int files = 0;
    // Walks the folder instead of a list of names, so a file added to the assets is tested without
    // a change here. The relative name goes into the URL as it stands, with forward slashes from
    // generic_string, so asset names must need no URL escaping.
    for (const auto& entry : fs::recursive_directory_iterator(kAssets)) {
        const std::string name = fs::relative(entry.path(), kAssets).generic_string();
        // Folders have no content to ask for. The second condition looks at the first character of
        // the relative path, which passes over names beginning with a dot at the top of the
        // folder.
        if (!entry.is_regular_file() || name.front() == '.') continue;
        SCOPED_TRACE(name);
        std::optional<t::HttpReply> reply = server.Call("GET", "/app/" + name, {}, {}, false);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, t::ReadFile(entry.path()));
        const auto type = types.find(entry.path().extension().string());
        // A file with an extension outside the table is still checked for its status, bytes and
        // policy; only its type is left open.
        if (type != types.end()) {
            EXPECT_EQ(reply->Header("content-type"), type->second);
        }
        EXPECT_FALSE(reply->Header("content-security-policy").empty());
        ++files;
    }
    // With an empty folder the loop would check nothing and the test would pass.
    EXPECT_GE(files, 1);
}

// The status of each image as a run goes: waiting and working while the tools run, then the
// outcome, which a restore forgets.
TEST(PageImages, DetailsFollowARun) {
    PageServer server;
    t::TempDir images;
    for (const char* name : {"ok.gif", "large.gif", "fail.gif", "untouched.gif"})
        t::WriteFile(images.Sub(name), kGif);
    // Together with the four images above these make the 12 that the first listing must hold.
    for (int i = 0; i < 8; ++i)
        t::WriteFile(images.Sub("g/gate" + std::to_string(i) + ".gif"), kGif);
    ASSERT_EQ(server.Call("POST", "/include", PathsBody(images.path().string()))->status, 200);
    // Kept for the comparison with detail=0 below. Both listings are taken before the first
    // compression, since results would change them.
    const std::string plain = server.Call("GET", "/images")->body;

    // The details of each image, by path.
    const auto details = [&server] {
        std::map<std::string, json::object> byPath;
        // The parsed document needs a name. In a chain written straight into the loop header the
        // temporary value would be destroyed before the first iteration, and as_array() would
        // refer to freed memory.
        const json::value listing = json::parse(server.Call("GET", "/images?detail=1")->body);
        for (const json::value& file : listing.at("files").as_array())
            byPath[std::string(file.at("path").as_string())] = file.as_object();
        return byPath;
    };
    const auto status = [](const json::object& o) {
        return std::string(o.at("status").as_string());
    };
    std::map<std::string, json::object> before = details();
    ASSERT_EQ(before.size(), 12u);
    for (const auto& [path, o] : before) EXPECT_EQ(status(o), "new") << path;
    // Without the query the answer is as it always was.
    EXPECT_EQ(server.Call("GET", "/images?detail=0")->body, plain);

    // Images are named by path here, which /compress takes as well as IDs. The comma goes in front
    // of every entry but the first: "p0","p1", and so on up to p7.
    std::string gated;
    for (int i = 0; i < 8; ++i)
        gated += std::string(i ? "," : "") + "\"" +
                 images.Sub("g/gate" + std::to_string(i) + ".gif") + "\"";
    ASSERT_EQ(server.Call("POST", "/compress", "{\"ids\":[" + gated + "]}")->status, 200);
    // While the gate is shut every gated image waits or runs, and some run.
    for (auto end = std::chrono::steady_clock::now() + 20s;; std::this_thread::sleep_for(20ms)) {
        // Counted afresh from one listing each time, so the two numbers describe the same moment.
        // Asking the map for a status nobody has gives 0.
        std::map<std::string, int> counts;
        for (const auto& [path, o] : details())
            if (path.find("/g/gate") != std::string::npos) ++counts[status(o)];
        // For example 3 working and 5 waiting. Without the sum, a poll that finds some of the
        // eight still "new" or already finished would pass as well.
        if (counts["working"] > 0 && counts["working"] + counts["waiting"] == 8) {
            EXPECT_TRUE(counts["waiting"] > 0 || counts["working"] == 8);
            break;
        }
        // 20 s is well below the roughly 60 s after which the script stops waiting by itself, so a
        // run that reaches this point still has its gate shut.
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "no image went to work";
    }
    // Opened before the second run is asked for, since the gated images may hold the places the
    // other three need in order to start.
    server.OpenGate();
    const std::string three = "{\"ids\":[\"" + images.Sub("ok.gif") + "\",\"" +
                              images.Sub("large.gif") + "\",\"" + images.Sub("fail.gif") + "\"]}";
    ASSERT_EQ(server.Call("POST", "/compress", three)->status, 200);
    std::map<std::string, json::object> after;
    // Polls until no image is waiting or working. An image still "new" does not count as busy, so
    // the loop relies on /compress having marked its images by the time it answers; otherwise it
    // would end too early.
    for (auto end = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(20ms)) {
        after = details();
        bool busy = false;
        for (const auto& [path, o] : after)
            busy = busy || status(o) == "waiting" || status(o) == "working";
        if (!busy) break;
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the run did not end";
    }
    // References into a std::map stay valid when operator[] adds entries, so `ok`, `large` and
    // `failed` can be used side by side.
    const json::object& ok = after[images.Sub("ok.gif")];
    EXPECT_EQ(status(ok), "compressed");
    EXPECT_EQ(ok.at("format").as_string(), "gif");
    EXPECT_EQ(ok.at("compressedSize").as_int64(), 6);
    EXPECT_FALSE(ok.contains("error"));
    const json::object& large = after[images.Sub("large.gif")];
    // The tool succeeded but its 5000 bytes exceed the original 106. This is told apart from a
    // failure: the status is "kept", a code gives the reason, and there is no format because there
    // is no result.
    EXPECT_EQ(status(large), "kept");
    EXPECT_EQ(large.at("error").as_string(), "COMPRESS_LARGER");
    EXPECT_FALSE(large.contains("format"));
    const json::object& failed = after[images.Sub("fail.gif")];
    EXPECT_EQ(status(failed), "failed");
    // The text reports the exit status, not the "broken" that the script writes to stderr.
    EXPECT_EQ(failed.at("error").as_string(), "exit status 1");
    EXPECT_EQ(status(after[images.Sub("untouched.gif")]), "new");
    EXPECT_EQ(status(after[images.Sub("g/gate0.gif")]), "compressed");
    // Keys in ascending order, as every answer has them.
    const std::string listing = server.Call("GET", "/images?detail=1")->body;
    // Searched for and not compared whole, because the listing holds eleven other images too. The
    // ID is read from the answer, as this test does not fix the order in which images of a folder
    // are numbered.
    EXPECT_NE(
        listing.find("{\"compressedSize\":6,\"format\":\"gif\",\"id\":\"" +
                     std::string(ok.at("id").as_string()) + "\",\"originalSize\":106,\"path\":\"" +
                     images.Sub("ok.gif") + "\",\"status\":\"compressed\"}"),
        std::string::npos)
        << listing;

    // A restore undoes both halves: the status goes back to "new", and the file in place has its
    // 106 original bytes again.
    ASSERT_EQ(
        server.Call("POST", "/restore", "{\"ids\":[\"" + images.Sub("ok.gif") + "\"]}")->status,
        200);
    EXPECT_EQ(status(details()[images.Sub("ok.gif")]), "new");
    EXPECT_EQ(t::ReadFile(images.Sub("ok.gif")), kGif);
}

// The kinds of the events that came before the answer to a heartbeat sent now.
std::vector<std::string> KindsSoFar(Peer& peer, std::vector<json::object>* events = nullptr) {
    // Opcode 0x1 is a WebSocket text frame, and the server answers "." with ".". Messages on one
    // connection arrive in the order they were sent, so whatever comes before that answer was sent
    // earlier. This makes "no event came" something a test can check without sleeping.
    peer.Send(0x1, ".");
    std::vector<std::string> kinds;
    // If Read returns nothing the loop ends too, and the kinds gathered so far are returned
    // without a failure, so the caller's comparison has to notice. Events read here are consumed:
    // the next call starts after them.
    while (auto f = peer.Read(10000)) {
        if (f->payload == ".") break;
        const json::object o = json::parse(f->payload).as_object();
        kinds.emplace_back(o.at("kind").as_string());
        if (events) events->push_back(o);
    }
    return kinds;
}

// Every change to the library reaches the clients that asked for it, whichever client made it;
// the others receive the compression events only.
TEST(PageEvents, LibraryEventsOnlyForClientsThatAskedForThem) {
    PageServer server;
    t::TempDir images;
    t::WriteFile(images.Sub("a.gif"), kGif);
    t::WriteFile(images.Sub("b.gif"), kGif);
    // Declared before the peers that use the connections, and therefore destroyed after them.
    UniqueFd fdLibrary, fdSecond, fdPlain, fdRefused;
    const std::string token = "token=" + kToken;
    std::unique_ptr<Peer> library =
        OpenEvents(server.port, "?" + token + "&events=library", fdLibrary);
    // The same wish in another form: the list comes before the token in the query, and a name the
    // server does not know stands beside "library". It must receive exactly what the first client
    // does.
    std::unique_ptr<Peer> second =
        OpenEvents(server.port, "?events=other,library&" + token, fdSecond);
    std::unique_ptr<Peer> plain = OpenEvents(server.port, "?" + token, fdPlain);
    ASSERT_TRUE(library && second && plain);
    EXPECT_EQ(OpenEvents(server.port, "?events=library", fdRefused), nullptr);  // a token first

    std::optional<t::HttpReply> included =
        server.Call("POST", "/include", PathsBody(images.path().string()));
    ASSERT_TRUE(included);
    const json::array files = json::parse(included->body).at("files").as_array();
    ASSERT_EQ(files.size(), 2u);
    const std::string a(files[0].at("id").as_string()), b(files[1].at("id").as_string());
    // The event carries the same content as the answer to /include. Both sides are compared as
    // parsed values, where the order of keys does not matter. The plain client is not read here,
    // so an event it wrongly received would turn up in its list further down.
    for (Peer* peer : {library.get(), second.get()}) {
        std::vector<json::object> events;
        EXPECT_EQ(KindsSoFar(*peer, &events), std::vector<std::string>{"IMAGES_ADDED"});
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(json::value(events[0].at("payload")), json::parse(included->body));
    }

    ASSERT_EQ(server.Call("POST", "/compress", "{\"ids\":[\"" + a + "\"]}")->status, 200);
    // The run's end: the plain client sees its start and success, nothing of the library.
    std::vector<std::string> plainKinds;
    // Each turn is a full heartbeat round trip, repeated until the start and the success are in or
    // 20 s have passed. The restore below needs this wait, as it can only undo a compression that
    // has ended.
    for (auto end = std::chrono::steady_clock::now() + 20s;
         plainKinds.size() < 2 && std::chrono::steady_clock::now() < end;) {
        for (const std::string& kind : KindsSoFar(*plain)) plainKinds.push_back(kind);
    }
    EXPECT_EQ(plainKinds, (std::vector<std::string>{"COMPRESS_START", "COMPRESS_SUCCESS"}));
    ASSERT_EQ(server.Call("POST", "/restore", "{\"ids\":[\"" + a + "\",\"" + b + "\"]}")->status,
              200);
    // The ID "none" belongs to no image; the request still succeeds, and the event below names b
    // alone.
    ASSERT_EQ(server.Call("POST", "/remove", "{\"ids\":[\"" + b + "\",\"none\"]}")->status, 200);
    // b was just taken out, so including the folder again registers it anew and gives the last of
    // the events expected below.
    ASSERT_EQ(server.Call("POST", "/include", PathsBody(images.path().string()))->status, 200);

    // One read is enough here: the plain client has already seen the success, and the requests
    // after it have been answered.
    for (Peer* peer : {library.get(), second.get()}) {
        std::vector<json::object> events;
        const std::vector<std::string> kinds = KindsSoFar(*peer, &events);
        // Queued before its start, as the changes came.
        EXPECT_EQ(kinds,
                  (std::vector<std::string>{"COMPRESS_QUEUED", "COMPRESS_START", "COMPRESS_SUCCESS",
                                            "IMAGES_RESTORED", "IMAGES_REMOVED", "IMAGES_ADDED"}));
        // Keeping one payload per kind loses nothing, since each kind occurs once in the list just
        // checked.
        std::map<std::string, std::string> payloads;
        for (const json::object& e : events)
            payloads[std::string(e.at("kind").as_string())] = json::serialize(e.at("payload"));
        EXPECT_EQ(payloads["COMPRESS_QUEUED"], "{\"ids\":[\"" + a + "\"]}");
        EXPECT_EQ(payloads["IMAGES_RESTORED"],
                  "{\"ids\":[\"" + a + "\"]}");  // b was not compressed
        EXPECT_EQ(payloads["IMAGES_REMOVED"], "{\"ids\":[\"" + b + "\"]}");
        EXPECT_NE(payloads["IMAGES_ADDED"].find(images.Sub("b.gif")), std::string::npos);
    }
    EXPECT_EQ(KindsSoFar(*plain), std::vector<std::string>{});
    EXPECT_TRUE(
        server.process->WaitStdout("[ws] ))) IMAGES_REMOVED (library) map[ids:[\"" + b + "\"]]"))
        << server.process->Stdout();
}

// A compression into a folder that holds this original's result already takes it as it is:
// every client sees a start and a success with the result's size, as for any compression; only
// clients that asked learn that it was a known result. "force" (decoded as leniently as the other
// option keys) makes it again.
TEST(KnownResultEvents, ToldOnlyToClientsThatAskedAndForceMakesItAgain) {
    PageServer server;
    t::TempDir images;
    t::WriteFile(images.Sub("pics/a.gif"), kGif);
    // The results lie beside "pics", and only "pics" is included, so a result never becomes a
    // registered image itself.
    const std::string out = images.Sub("out");
    fs::create_directories(out);
    UniqueFd fdAsked, fdPlain;
    std::unique_ptr<Peer> asked =
        OpenEvents(server.port, "?token=" + kToken + "&events=library,unchanged", fdAsked);
    std::unique_ptr<Peer> plain = OpenEvents(server.port, "?token=" + kToken, fdPlain);
    ASSERT_TRUE(asked && plain);
    // Left without its closing brace on purpose: a round appends either "}" or ",\"Force\":true}"
    // to complete the options.
    const std::string into = "{\"outputDir\":\"" + out + "\"";
    struct Round {
        std::string what, option;
        std::vector<std::string> askedKinds;
        bool madeAgain;
    };
    // The order matters. The first round puts the result in place that the second finds again, and
    // the third shows that the same known result is made anew when asked. The capital F tests that
    // the key is matched regardless of case.
    const std::vector<Round> rounds = {
        {"first", into + "}", {"COMPRESS_START", "COMPRESS_SUCCESS"}, true},
        {"known", into + "}", {"COMPRESS_START", "COMPRESS_UNCHANGED", "COMPRESS_SUCCESS"}, false},
        {"forced", into + ",\"Force\":true}", {"COMPRESS_START", "COMPRESS_SUCCESS"}, true},
    };
    std::string id;
    // No result exists before the first round. 0 differs from the number of the file that round
    // creates, so its check for a new file holds like the others.
    ino_t resultFile = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        // A registration of its own each time: a registered image compresses once.
        if (!id.empty()) {
            ASSERT_EQ(server.Call("POST", "/remove", "{\"ids\":[\"" + id + "\"]}")->status, 200);
        }
        std::optional<t::HttpReply> included =
            server.Call("POST", "/include", PathsBody(images.Sub("pics")));
        ASSERT_TRUE(included);
        id = json::parse(included->body).at("files").at(0).at("id").as_string();
        ASSERT_EQ(server
                      .Call("POST", "/compress",
                            "{\"ids\":[\"" + id + "\"],\"option\":" + round.option + "}")
                      ->status,
                  200);
        std::vector<std::string> plainKinds, askedKinds;
        std::vector<json::object> askedEvents;
        // Goes on until both clients have what the round expects, reading both each time. The
        // deadline ends the loop without a failure; the comparisons after it then show what is
        // lacking.
        for (auto end = std::chrono::steady_clock::now() + 20s;
             (plainKinds.size() < 2 || askedKinds.size() < round.askedKinds.size()) &&
             std::chrono::steady_clock::now() < end;) {
            for (const std::string& kind : KindsSoFar(*plain)) plainKinds.push_back(kind);
            std::vector<json::object> events;
            for (const std::string& kind : KindsSoFar(*asked, &events)) {
                // This client also asked for library events, so IMAGES_ADDED, IMAGES_REMOVED and
                // COMPRESS_QUEUED arrive in between. They are dropped to leave only how the
                // compression itself was reported.
                if (kind.starts_with("COMPRESS_") && kind != "COMPRESS_QUEUED")
                    askedKinds.push_back(kind);
            }
            for (json::object& e : events) {
                if (e.at("kind") == "COMPRESS_UNCHANGED") askedEvents.push_back(std::move(e));
            }
        }
        EXPECT_EQ(plainKinds, (std::vector<std::string>{"COMPRESS_START", "COMPRESS_SUCCESS"}));
        EXPECT_EQ(askedKinds, round.askedKinds);
        for (const json::object& e : askedEvents)
            EXPECT_EQ(json::serialize(e.at("payload")), "{\"id\":\"" + id + "\"}");
        // The size the listing gives is the result's, made or taken.
        std::optional<t::HttpReply> listed = server.Call("GET", "/images");
        ASSERT_TRUE(listed);
        EXPECT_EQ(json::parse(listed->body).at("files").at(0).at("compressedSize").as_int64(), 6);
        struct stat st {};
        ASSERT_EQ(::stat((out + "/a.gif").c_str(), &st), 0);
        // The inode number tells a file left alone from one put in its place, which its contents
        // cannot, as the tool writes the same 6 bytes each time. It stays the same in the "known"
        // round and changes in the other two.
        EXPECT_EQ(st.st_ino != resultFile, round.madeAgain);
        resultFile = st.st_ino;
    }
}

// Clients that ask for runs ("known") get each run of known results as one message listing the
// images with their sizes, and none of those images' own events; images compressed in the same
// run reach them as ever. Every other client sees exactly what it saw before.
TEST(KnownResultEvents, ARunIsOneMessageForClientsThatAskForRuns) {
    PageServer server;
    t::TempDir images;
    for (const char* name : {"a.gif", "b.gif", "c.gif"})
        t::WriteFile(images.Sub("pics/") + name, kGif);
    const std::string out = images.Sub("out");
    fs::create_directories(out);
    // One connection with all it has received, sorted by image ID, since events of images
    // compressed side by side may mix. `fd` stands before `peer` so that the peer is destroyed
    // first.
    struct Client {
        std::string query;
        UniqueFd fd;
        std::unique_ptr<Peer> peer;
        std::map<std::string, std::vector<std::string>> kindsById;
        std::vector<std::string> runs;  // the known-run messages, as sent
        size_t events = 0;
    };
    // The vector gets its size at once because Client holds move-only members and cannot be copied
    // in from a list. The four queries ask for nothing extra, for single known results, for runs,
    // and for everything; the last shows that "known" takes the place of "unchanged" when both are
    // asked for.
    std::vector<Client> clients(4);
    clients[0].query = "";
    clients[1].query = "&events=unchanged";
    clients[2].query = "&events=known";
    clients[3].query = "&events=unchanged,library,known";
    for (Client& c : clients) {
        c.peer = OpenEvents(server.port, "?token=" + kToken + c.query, c.fd);
        ASSERT_TRUE(c.peer) << c.query;
    }
    // Takes what each client has received, until each has `want[i]` compression events (a known
    // run counts one per image it lists).
    const auto collect = [&](const std::vector<size_t>& want) {
        for (auto end = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < end;) {
            bool all = true;
            for (size_t i = 0; i < clients.size(); ++i) {
                Client& c = clients[i];
                // The same heartbeat as in KindsSoFar, written out because the raw text of the run
                // messages is needed later on.
                c.peer->Send(0x1, ".");
                while (auto f = c.peer->Read(10000)) {
                    if (f->payload == ".") break;
                    const json::object o = json::parse(f->payload).as_object();
                    const std::string kind(o.at("kind").as_string());
                    // Tested before the general COMPRESS_ case, which it would match too: this
                    // payload holds a list of results and no ID of its own, so reading "id" from
                    // it would throw.
                    if (kind == "COMPRESS_KNOWN") {
                        c.runs.push_back(f->payload);
                        for (const json::value& r : o.at("payload").at("results").as_array()) {
                            c.kindsById[std::string(r.at("id").as_string())].push_back(kind);
                            ++c.events;
                        }
                    } else if (kind.starts_with("COMPRESS_") && kind != "COMPRESS_QUEUED") {
                        c.kindsById[std::string(o.at("payload").at("id").as_string())].push_back(
                            kind);
                        ++c.events;
                    }
                }
                // Every client is read in every turn, even when an earlier one is still short,
                // because the reading stands before this line. More events than wanted also end
                // the wait, so exact counts are checked by the caller.
                all = all && c.events >= want[i];
            }
            if (all) return;
        }
    };
    // Registers the three pictures and compresses them into `out`; their IDs in `ids`.
    const auto compressAll = [&](std::vector<std::string>& ids) {
        std::optional<t::HttpReply> included =
            server.Call("POST", "/include", PathsBody(images.Sub("pics")));
        ASSERT_TRUE(included);
        const json::value files = json::parse(included->body).at("files");
        for (const json::value& f : files.as_array()) ids.emplace_back(f.at("id").as_string());
        ASSERT_EQ(ids.size(), 3u);
        ASSERT_EQ(server
                      .Call("POST", "/compress",
                            "{\"ids\":[\"" + ids[0] + "\",\"" + ids[1] + "\",\"" + ids[2] +
                                "\"],\"option\":{\"outputDir\":\"" + out + "\"}}")
                      ->status,
                  200);
    };

    // Nothing is known yet: every client sees each image's start and success.
    std::vector<std::string> first;
    ASSERT_NO_FATAL_FAILURE(compressAll(first));
    // Three images with a start and a success each make 6 for every client, whatever it asked for.
    collect({6, 6, 6, 6});
    for (Client& c : clients) {
        for (const std::string& id : first)
            EXPECT_EQ(c.kindsById[id],
                      (std::vector<std::string>{"COMPRESS_START", "COMPRESS_SUCCESS"}))
                << c.query << " " << id;
        // `runs` needs no reset like the other two fields, since it has just been found empty.
        EXPECT_TRUE(c.runs.empty()) << c.query;
        c.kindsById.clear();
        c.events = 0;
    }

    // A mixed run: b's result is gone, so b is made again while a and c are known.
    fs::remove(out + "/b.gif");
    // Registrations from the first run would not compress again. Only they go; the results of a
    // and c stay in `out` and are what makes them known.
    ASSERT_EQ(
        server
            .Call("POST", "/remove",
                  "{\"ids\":[\"" + first[0] + "\",\"" + first[1] + "\",\"" + first[2] + "\"]}")
            ->status,
        200);
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(compressAll(ids));
    // Client 0 gets 3 × 2 = 6. Client 1 gets 3 for a, 2 for b and 3 for c, so 8. Clients 2 and 3
    // get one listing each for a and c and two events for b: 1 + 2 + 1 = 4.
    collect({6, 8, 4, 4});
    const std::vector<std::string> made = {"COMPRESS_START", "COMPRESS_SUCCESS"};
    const std::vector<std::string> told = {"COMPRESS_START", "COMPRESS_UNCHANGED",
                                           "COMPRESS_SUCCESS"};
    const std::vector<std::string> run = {"COMPRESS_KNOWN"};
    // One row per client, in the order of `clients`, and one column per image: a, b, c. The last
    // two rows are equal because asking for "known" as well leaves no COMPRESS_UNCHANGED to be
    // seen.
    const std::vector<std::vector<std::string>> want[] = {
        {made, made, made}, {told, made, told}, {run, made, run}, {run, made, run}};
    for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        SCOPED_TRACE(c.query);
        for (size_t k = 0; k < ids.size(); ++k)
            EXPECT_EQ(c.kindsById[ids[k]], want[i][k]) << ids[k];
        // Also catches events beyond the expected number, which `collect` lets through.
        EXPECT_EQ(c.events, i == 0 ? 6u : i == 1 ? 8u : 4u);
        if (i < 2) {
            EXPECT_TRUE(c.runs.empty());
            continue;
        }
        // a and c in the queue's order, in one run or in two, each with its result's size.
        std::string listed;
        for (const std::string& m : c.runs) {
            const std::string head = R"({"kind":"COMPRESS_KNOWN","payload":{"results":[)";
            ASSERT_TRUE(m.starts_with(head) && m.ends_with("]}}")) << m;
            // Cuts the fixed opening and the three closing characters "]}}" off each message and
            // joins what remains with commas. One message listing a and c, or two listing one
            // each, thus give the same text for the comparison below.
            listed +=
                (listed.empty() ? "" : ",") + m.substr(head.size(), m.size() - head.size() - 3);
        }
        EXPECT_EQ(listed, R"({"compressed_size":6,"id":")" + ids[0] +
                              R"("},{"compressed_size":6,"id":")" + ids[2] + "\"}");
    }
    // The console log tells the known results as before, with nothing of the runs' messages.
    EXPECT_TRUE(server.process->WaitStdout("[task] compress === " + images.Sub("pics/c.gif")));
    EXPECT_EQ(server.process->Stdout().find("COMPRESS_KNOWN"), std::string::npos);
}

TEST(PageFolders, TheHomeFolderWithoutAPath) {
    PageServer server;
    // The answer must show one folder with one image. The hidden .cache holds an image too and is
    // left out. The file called a.png has GIF bytes, so it is counted without being a real PNG.
    t::WriteFile(server.home.Sub("Pictures/a.png"), kGif);
    t::WriteFile(server.home.Sub(".cache/x.png"), kGif);
    std::optional<t::HttpReply> reply = server.Call("GET", "/folders");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const std::string home = server.home.path().string();
    EXPECT_EQ(reply->body, "{\"folders\":[{\"images\":1,\"name\":\"Pictures\",\"path\":\"" + home +
                               "/Pictures\"}],\"parent\":\"" +
                               server.home.path().parent_path().string() + "\",\"path\":\"" + home +
                               "\"}");
    // A path that is not there gives a JSON error naming it, unlike the plain text 404 of an
    // unknown endpoint.
    std::optional<t::HttpReply> missing = server.Call("GET", "/folders?path=" + home + "/none");
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "{\"error\":\"" + home + "/none: does not exist\"}");
}

TEST(PageUpload, IncludedNumberedBoundedAndGoneAtTheNextStart) {
    t::TempDir cache;
    // Held by pointer so that the test can end this server and start another on the same cache,
    // which belongs to the test.
    auto server = std::make_unique<PageServer>(Switches{}, cache.path().string());
    const std::string folder = cache.Sub("upload/session01");
    std::optional<t::HttpReply> first =
        server->Call("POST", "/upload?session=session01&name=photo.gif", kGif,
                     {{"Content-Type", "application/octet-stream"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "{\"files\":[{\"id\":\"1\",\"originalSize\":106,\"path\":\"" + folder +
                               "/photo.gif\"}]}");
    // The same session and name again: the first file is not overwritten, the second gets " (2)"
    // before its extension and an ID of its own.
    std::optional<t::HttpReply> second =
        server->Call("POST", "/upload?session=session01&name=photo.gif", kGif);
    EXPECT_EQ(second->body, "{\"files\":[{\"id\":\"2\",\"originalSize\":106,\"path\":\"" + folder +
                                "/photo (2).gif\"}]}");
    EXPECT_EQ(t::ReadFile(folder + "/photo (2).gif"), kGif);
    std::optional<t::HttpReply> listed = server->Call("GET", "/images");
    EXPECT_NE(listed->body.find(folder + "/photo (2).gif"), std::string::npos);
    // %2F decodes to a slash, which makes the name "../photo.gif". The name is refused as a whole
    // with 400, not shortened to its last part.
    std::optional<t::HttpReply> named =
        server->Call("POST", "/upload?session=session01&name=..%2Fphoto.gif", kGif);
    EXPECT_EQ(named->status, 400);
    // The bytes decide and not the name: text sent as photo.gif is turned away.
    std::optional<t::HttpReply> text =
        server->Call("POST", "/upload?session=session01&name=photo.gif", "just text");
    EXPECT_EQ(text->status, 415);
    EXPECT_EQ(text->body, "{\"error\":\"photo.gif: not a PNG, JPEG or GIF image\"}");

    // A body announced larger than 64 MiB is refused before it is sent; one of exactly 64 MiB is
    // taken.
    {
        // Sends the headers alone, announcing 64 × 1,048,576 + 1 = 67,108,865 bytes. Because of
        // Expect: 100-continue the client holds the body back, so the 413 has to come from the
        // announced length.
        t::HttpClient client(server->port);
        ASSERT_TRUE(
            client.Send("POST /upload?session=session01&name=big.gif HTTP/1.1\r\nHost: "
                        "127.0.0.1\r\nAuthorization: Bearer " +
                        kToken + "\r\nContent-Length: " + std::to_string((64 << 20) + 1) +
                        "\r\nExpect: 100-continue\r\n\r\n"));
        std::optional<t::HttpReply> refused = client.Read();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 413);
    }
    // 6 bytes of signature and 67,108,858 of filler make 67,108,864, the largest body that is
    // taken. The bytes after the signature are no valid GIF data, and the upload is accepted all
    // the same.
    const std::string exactly = "GIF89a" + std::string((64 << 20) - 6, 'x');
    std::optional<t::HttpReply> big =
        server->Call("POST", "/upload?session=session01&name=big.gif", exactly);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200) << big->body;
    EXPECT_EQ(fs::file_size(folder + "/big.gif"), exactly.size());
    // Other routes keep their limit.
    {
        t::HttpClient client(server->port);
        ASSERT_TRUE(
            client.Send("POST /include HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
                        "Bearer " +
                        kToken + "\r\nContent-Length: " + std::to_string((64 << 20) + 1) +
                        "\r\nExpect: 100-continue\r\n\r\n"));
        EXPECT_EQ(client.Read()->status, 413);
    }

    // The next server on this cache starts without them.
    server.reset();
    // The reset above matters: an assignment alone would start the new server first and end the
    // old one afterwards, with both on one cache folder for a while.
    server = std::make_unique<PageServer>(Switches{}, cache.path().string());
    EXPECT_FALSE(fs::exists(cache.Sub("upload")));
}

// The zip's entries, read back with libzip: name and bytes, in the archive's order.
std::vector<std::pair<std::string, std::string>> ZipEntries(const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> entries;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. `bytes` stays the caller's and must remain
    // unchanged until the archive is closed, which happens before this function returns.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    // On success the archive takes over the source and zip_close releases it. If opening fails the
    // source is still ours, which is why the branch below frees it.
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
    if (archive) {
        for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
            zip_stat_t st;
            zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
            std::string data(static_cast<size_t>(st.size), '\0');
            zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
            zip_fread(file, data.data(), data.size());
            zip_fclose(file);
            // st.name points into memory of the archive, so it is copied into the vector before
            // zip_close.
            entries.emplace_back(st.name, std::move(data));
        }
        zip_close(archive);
    } else if (source) {
        zip_source_free(source);
    }
    zip_error_fini(&error);
    return entries;
}

TEST(PageDownload, TheResultsAsOneZip) {
    PageServer server;
    t::TempDir images, out1, out2;
    // Two results with the same file name, compressed into different folders so that neither
    // replaces the other, force the archive to rename one. The third image has no result to offer.
    t::WriteFile(images.Sub("one/x.gif"), kGif);
    t::WriteFile(images.Sub("two/x.gif"), kGif);
    t::WriteFile(images.Sub("two/large.gif"), kGif);
    ASSERT_EQ(server.Call("POST", "/include", PathsBody(images.path().string()))->status, 200);
    UniqueFd fd;
    std::unique_ptr<Peer> events = OpenEvents(server.port, "?token=" + kToken, fd);
    ASSERT_TRUE(events);
    const auto compress = [&](const std::string& path, const std::string& out) {
        return server.Call(
            "POST", "/compress",
            "{\"ids\":[\"" + path + "\"],\"option\":{\"outputDir\":\"" + out + "\"}}");
    };
    ASSERT_EQ(compress(images.Sub("one/x.gif"), out1.path().string())->status, 200);
    ASSERT_EQ(compress(images.Sub("two/x.gif"), out2.path().string())->status, 200);
    ASSERT_EQ(compress(images.Sub("two/large.gif"), out2.path().string())->status, 200);
    // This client asked for no library events, so every message is a start or an end. Each one
    // that is not a start adds 1, and three ends mean all three images are done, including the one
    // that was not made smaller.
    for (int ends = 0; ends < 3;) {
        auto f = events->Read(20000);
        ASSERT_TRUE(f);
        ends += f->payload.find("COMPRESS_START") == std::string::npos;
    }
    // By path or ID, as every endpoint takes them; large.gif has no result.
    const std::string all = "{\"ids\":[\"" + images.Sub("one/x.gif") + "\",\"" +
                            images.Sub("two/large.gif") + "\",\"" + images.Sub("two/x.gif") +
                            "\"]}";
    std::optional<t::HttpReply> zip = server.Call("POST", "/download", all);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->status, 200);
    EXPECT_EQ(zip->Header("content-type"), "application/zip");
    EXPECT_EQ(zip->Header("content-disposition"), "attachment; filename=\"vorlin-results.zip\"");
    const auto entries = ZipEntries(zip->body);
    // Three images were asked for and two have results. Entries follow the order of the request,
    // so the x.gif from "one" keeps its name and the one from "two" becomes "x (2).gif".
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], std::make_pair(std::string("x.gif"), t::ReadFile(out1.Sub("x.gif"))));
    EXPECT_EQ(entries[1], std::make_pair(std::string("x (2).gif"), t::ReadFile(out2.Sub("x.gif"))));
    // Nothing of the archive stays in the cache once the answer is read. is_empty throws for a
    // path that does not exist, so the folder itself has to be there.
    EXPECT_TRUE(fs::is_empty(server.cache() + "/download"));

    std::optional<t::HttpReply> one =
        server.Call("POST", "/download", "{\"ids\":[\"" + images.Sub("one/x.gif") + "\"]}");
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(ZipEntries(one->body).size(), 1u);
    // One image without a result and one ID that no image has: with nothing to pack, the answer is
    // an error and not an empty archive.
    std::optional<t::HttpReply> nothing = server.Call(
        "POST", "/download", "{\"ids\":[\"" + images.Sub("two/large.gif") + "\",\"9\"]}");
    EXPECT_EQ(nothing->status, 404);
    EXPECT_EQ(nothing->body, "{\"error\":\"no compressed results among these images\"}");
}

// The kill test's way: the server killed (SIGKILL) at random moments of an upload, from a seed
// the log shows. Whatever the moment, the upload's name holds the whole file or nothing; what a
// killed run left goes at the next start.
TEST(PageUpload, KilledMidUploadLeavesNoPartialFileUnderItsName) {
    t::TempDir cache;
    const std::string folder = cache.Sub("upload/killtest1");
    // 24 MiB, to make the upload last long enough for kills to land at different stages of it.
    const std::string body = "GIF89a" + std::string((24 << 20) - 6, 'k');
    // Differs from run to run. To repeat a run's sequence of delays, put the number it printed
    // here; the moments still depend on how fast the machine is.
    const auto seed = static_cast<std::uint32_t>(::getpid());
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);
    // The kill moments spread over one whole upload (sending, writing, renaming, including) and a
    // little past it, as long as one takes here.
    std::chrono::milliseconds span;
    {
        // One undisturbed upload sets the time scale. The 5/4 is applied before rounding to whole
        // milliseconds: an upload of 400 ms gives delays from 0 to 500 ms, so some kills may fall
        // after the upload is complete.
        PageServer server(Switches{}, cache.path().string());
        const auto start = std::chrono::steady_clock::now();
        std::optional<t::HttpReply> whole =
            server.Call("POST", "/upload?session=killtest1&name=photo.gif", body);
        ASSERT_TRUE(whole);
        ASSERT_EQ(whole->status, 200);
        span = std::chrono::duration_cast<std::chrono::milliseconds>(
            (std::chrono::steady_clock::now() - start) * 5 / 4);
    }
    int whole = 0, none = 0, temporary = 0;
    const int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Starting a server clears the upload folder, so each round begins without the file of the
        // round before, and the first without that of the timing run. Otherwise an old photo.gif
        // could pass for this round's.
        PageServer server(Switches{}, cache.path().string());
        const pid_t pid = server.process->pid();
        // On a thread of its own because Call blocks until the answer. Its result is ignored, as
        // the kill may cut the connection at any point.
        std::thread upload([&server, &body] {
            server.Call("POST", "/upload?session=killtest1&name=photo.gif", body);
        });
        // Gives 0 to span inclusive; the + 1 also keeps the divisor above zero if an upload took
        // less than a millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (span.count() + 1)));
        ::kill(pid, SIGKILL);
        // Joined before the assertion below, which may leave the test: destroying a thread that is
        // still joinable ends the whole program.
        upload.join();
        // 128 + 9 = 137 shows that the signal ended the process and that it had not stopped by
        // itself. Only after this wait is it certain that nothing more is written to the folder.
        ASSERT_EQ(server.process->WaitExit(), 128 + SIGKILL);
        // The kill came before the session's folder was made, which counts as no upload.
        if (!fs::exists(folder)) {
            ++none;
            continue;
        }
        bool named = false;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".vorlin-tmp-")) {  // a temporary name: no upload
                ++temporary;
                continue;
            }
            // Any other name fails too: "photo (2).gif", for example, would mean that an earlier
            // photo.gif had still been there.
            EXPECT_EQ(name, "photo.gif");
            EXPECT_EQ(fs::file_size(entry.path()), body.size()) << "a partial file under " << name;
            named = true;
        }
        // Adds exactly one per round. A folder holding nothing but a temporary file counts under
        // `none`, while `temporary` is counted apart and is not part of the sum checked at the
        // end.
        named ? ++whole : ++none;
        // The next start clears the upload folders.
        PageServer next(Switches{}, cache.path().string());
        // No request is needed first: the constructor returns after the server is listening, and
        // by then the folder must be gone.
        EXPECT_FALSE(fs::exists(cache.Sub("upload")));
    }
    // The moments are random, so the test does not demand that both outcomes occur; the log shows
    // how the rounds were spread.
    std::cout << "uploads killed: " << rounds << "; whole under their name: " << whole
              << ", none: " << none << " (a temporary file left: " << temporary << ")\n";
    EXPECT_EQ(whole + none, rounds);
}

}  // namespace
