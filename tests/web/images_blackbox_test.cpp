// The image endpoints and the event channel on the real server binary: byte-exact answers and
// events, the handshake over a raw socket, several clients, bad input, and conversions with the
// real tools.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sample_images.hpp"
#include "support/local_server.hpp"
#include "support/real_tools.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/quality.hpp"
#include "vorlin/util/platform/unique_fd.hpp"
#include "web/ws/peer.hpp"

namespace {

using vorlin::platform::UniqueFd;
using vorlin::testing::EnvChanges;
using vorlin::testing::HttpReply;
using vorlin::testing::PickFreePort;
using vorlin::testing::ServerProcess;
using vorlin::testing::TempDir;
using vorlin::testing::WriteExecutable;
using vorlin::testing::WriteFile;
using vorlin::web::ws::testing::ClientFrame;
using vorlin::web::ws::testing::Peer;
using vorlin::web::ws::testing::PeerFrame;

// The build has to define VORLIN_SERVER_BIN as a string; without it this file does not compile.
const std::string kBinary = VORLIN_SERVER_BIN;
// A GIF header and padding: 106 bytes that the format test takes for a GIF but no decoder can
// read (so thumbnails fall back to the original).
const std::string kGif = "GIF89a" + std::string(100, '\x01');

// Stands in for gifsicle: writes a 6-byte output, a larger one for names with "large", fails
// for names with "fail", and takes a second for names with "slow".
constexpr const char* kFakeGifsicle = R"(#!/bin/sh
out=""
for a; do in="$a"; done
while [ $# -gt 0 ]; do
    if [ "$1" = "-o" ]; then out="$2"; fi
    shift
done
case "$in" in
    *fail*) echo "broken" >&2; exit 1 ;;
    *large*) head -c 5000 /dev/zero > "$out" ;;
    *slow*) sleep 1; printf 'GIF89a' > "$out" ;;
    *) printf 'GIF89a' > "$out" ;;
esac
)";

// A server with a fake tool directory and its own cache directory; `images` holds GIFs.
struct Fixture {
    // Declared before `local`, and members are destroyed in reverse order, so the server object
    // goes first and the directories it works in after it.
    TempDir tools, cache, images;
    std::unique_ptr<vorlin::testing::LocalServer> local;
    int port = 0;
    // Borrowed from `local`, which owns the process; the pointer is good for as long as `local`
    // is.
    ServerProcess* server = nullptr;

    // Puts the tool script and the pictures on disk before it starts the server. The pictures are
    // not known to the server yet: a test has to register them through /include first.
    explicit Fixture(const std::vector<std::string>& names = {}) {
        WriteExecutable(tools.Sub("gifsicle"), kFakeGifsicle);
        // A name may contain a folder ("sub/c.gif"), and each file gets the same GIF bytes,
        // whatever its extension. The script above chooses its behaviour by the name.
        for (const auto& name : names) WriteFile(images.Sub(name), kGif);
        local = std::make_unique<vorlin::testing::LocalServer>(kBinary, tools.path().string(),
                                                               cache.path().string());
        port = local->port;
        server = local->process.get();
    }

    std::optional<HttpReply> Post(std::string_view path, std::string_view body) {
        return local->Post(path, body);
    }
    std::optional<HttpReply> Get(std::string_view path) { return local->Get(path); }
    std::string Path(std::string_view name) const { return images.Sub(name); }
};

// JSON of an image object for a file of kGif's size.
std::string ImageJson(const std::string& id, const std::string& path) {
    // The parts are pasted in without escaping, so neither may hold a quote or a backslash. The
    // keys stand in alphabetical order, as the tests compare whole bodies byte for byte. 106 is
    // kGif's size: 6 bytes of header and 100 of padding.
    return R"({"id":")" + id + R"(","originalSize":106,"path":")" + path + "\"}";
}

// A raw event-channel connection: the handshake answer and, once upgraded, a frame peer.
struct WsConnection {
    // Owns the socket. The peer works on the same descriptor number, which stays the same when the
    // struct is moved; resetting this ends the connection for the peer too.
    UniqueFd fd;
    std::string answer;  // the handshake answer's bytes (up to the empty line when upgraded)
    // Null if connecting failed. It is also set after a refused handshake, so that a test can
    // check that the server closed the connection.
    std::unique_ptr<Peer> peer;
};

// The headers go out in this order. The Sec-WebSocket-Accept value that HandshakeRows expects is
// derived from this key, so the two have to change together.
const std::vector<std::pair<std::string, std::string>> kHandshake = {
    {"Upgrade", "websocket"},
    {"Connection", "Upgrade"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
    {"Sec-WebSocket-Version", "13"},
    {"Origin", "http://localhost:3000"},
};

// Opens /ws with the standard handshake, where `changes` replace (or, with an empty value,
// drop) headers.
WsConnection OpenWs(int port,
                    const std::vector<std::pair<std::string, std::string>>& changes = {}) {
    WsConnection c;
    c.fd.Reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the caller gets an empty answer and a null peer.
    if (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return c;
    // Host is written here and is not part of kHandshake, so a change named "Host" would add a
    // second header instead of replacing this one.
    std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // `header` is a copy, so a change affects this one request. With {"Upgrade", ""} the copy's
    // value becomes empty and the header is left out below; if a name occurs twice in `changes`,
    // the last value wins.
    for (auto header : kHandshake) {
        for (const auto& [name, value] : changes)
            if (name == header.first) header.second = value;
        if (!header.second.empty()) request += header.first + ": " + header.second + "\r\n";
    }
    // Names that kHandshake lacks, such as Sec-WebSocket-Protocol, are added as extra headers. The
    // comparison is case-sensitive, so "origin" would be sent next to "Origin", and an empty value
    // is sent as it is here, not dropped.
    for (const auto& [name, value] : changes) {
        bool known = false;
        for (const auto& h : kHandshake) known = known || h.first == name;
        if (!known) request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    // get() does not give up ownership: `c.fd` still closes the socket.
    c.peer = std::make_unique<Peer>(c.fd.get());
    c.peer->WriteRaw(request);
    // Read the answer: up to the empty line for a 101, else until the server closes.
    for (;;) {
        // The 10 seconds apply to each byte, not to the whole answer. On a timeout the bytes read
        // so far are returned, and the caller's comparison shows what is missing.
        pollfd p{c.fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        char ch;
        // Reading single bytes keeps the loop from taking anything past the end of the answer:
        // frames that follow a 101 stay in the socket for the peer. A result of 0 means the server
        // closed.
        if (::recv(c.fd.get(), &ch, 1, 0) != 1) break;
        c.answer += ch;
        if (c.answer.starts_with("HTTP/1.1 101") && c.answer.ends_with("\r\n\r\n")) break;
        // An answer of the HTTP layer itself carries a length and may keep the connection.
        const size_t end = c.answer.find("\r\n\r\n");
        // `length < end` makes sure the text was found in the headers and not in the body. 16 is
        // the length of "Content-Length: ". With the empty line found at offset 60 and a length of
        // 19, the answer is complete at 60 + 4 + 19 = 83 bytes.
        const size_t length = c.answer.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos && length < end &&
            c.answer.size() == end + 4 + std::stoul(c.answer.substr(length + 16)))
            break;
    }
    return c;
}

// An upgraded connection whose serving loop runs (a heartbeat came back).
WsConnection OpenServedWs(int port) {
    // The 101 alone is not enough: it leaves before the serving loop runs. The test sends "." as a
    // text frame and waits for it to come back, so that events caused after this call reach the
    // connection.
    WsConnection c = OpenWs(port);
    EXPECT_TRUE(c.answer.starts_with("HTTP/1.1 101")) << c.answer;
    c.peer->Send(0x1, ".");
    auto f = c.peer->Read();
    EXPECT_TRUE(f && f->payload == ".");
    return c;
}

// A server with the real tools on `cache`, its event channel open (checked) and the pictures under
// `images` included, their IDs in their names' order.
struct RealToolsServer {
    RealToolsServer(const std::string& tools, const TempDir& cache, const TempDir& images)
        : server(kBinary, tools, cache.path().string()), ws(OpenServedWs(server.port)) {
        auto answer = server.Post("/include", R"({"paths":[")" + images.path().string() + R"("]})");
        included = answer && answer->status == 200;
    }
    vorlin::testing::LocalServer server;
    WsConnection ws;
    bool included = false;
};

// Compresses the one image `id` with `option` (a JSON object's text) and gives the frames that
// follow on `ws`: its start and its outcome, or fewer when the channel fell silent.
std::vector<std::string> CompressOne(int port, WsConnection& ws, const std::string& id,
                                     const std::string& option) {
    auto ack = vorlin::testing::Request(port, "POST", "/compress", {},
                                        R"({"ids":[")" + id + R"("],"option":)" + option + "}");
    EXPECT_TRUE(ack && ack->body == R"({"ack":true})");
    std::vector<std::string> events;
    while (events.size() < 2) {
        auto frame = ws.peer->Read(300000);
        if (!frame) break;
        events.push_back(frame->payload);
    }
    return events;
}

// Returns fewer than `n` texts when a frame fails to come within 10 seconds, so callers check the
// size or compare the whole list. Frames beyond `n` stay unread for the next call, which is why
// tests have to take exactly two events per compression.
std::vector<std::string> ReadTexts(Peer& peer, size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
        auto f = peer.Read(10000);
        if (!f) break;
        out.push_back(f->payload);
    }
    return out;
}

TEST(ImageRoutes, IncludeListAndDecoding) {
    Fixture fx({"b.gif", "a.gif", "sub/c.gif", "notes.txt"});
    const std::string dir = fx.images.path().string();
    auto r = fx.Post("/include", R"({"paths":[")" + dir + R"("]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8");
    const std::string all = R"({"files":[)" + ImageJson("1", fx.Path("a.gif")) + "," +
                            ImageJson("2", fx.Path("b.gif")) + "," +
                            ImageJson("3", fx.Path("sub/c.gif")) + "]}";
    EXPECT_EQ(r->body, all);

    struct Case {
        const char* method;
        std::string path, body;
        int status;
        std::string answer, errorLine;
    };
    const std::vector<Case> cases = {
        {"POST", "/include", R"({"paths":[")" + dir + R"("]})", 200, R"({"files":[]})", ""},
        {"POST", "/include", "null", 200, R"({"files":[]})", ""},
        {"POST", "/include", R"({"paths":[]})", 200, R"({"files":[]})", ""},
        {"GET", "/images", "", 200, all, ""},
        // Asked for, the answer lists what lies under the paths, registered now or before; a
        // name that only starts like a folder's is not in it.
        {"POST", "/include?listing=under", R"({"paths":[")" + dir + R"("]})", 200,
         all.substr(0, all.size() - 1) + R"(,"listing":"under"})", ""},
        {"POST", "/include?listing=under",
         R"({"paths":[")" + dir + R"(/sub/",")" + fx.Path("b.gif") + R"("]})", 200,
         R"({"files":[)" + ImageJson("2", fx.Path("b.gif")) + "," +
             ImageJson("3", fx.Path("sub/c.gif")) + R"(],"listing":"under"})",
         ""},
        {"POST", "/include?listing=under", R"({"paths":[")" + dir + R"(/su"]})", 200,
         R"({"files":[],"listing":"under"})", ""},
        {"POST", "/include?listing=all", R"({"paths":[")" + dir + R"("]})", 200, R"({"files":[]})",
         ""},
        {"POST", "/include", R"({"paths":)", 400, "", "Error #01: malformed JSON"},
        {"POST", "/remove", "", 400, "", "Error #01: empty body"},
        {"POST", "/compress", R"({"ids":[1]})", 400, "",
         "Error #01: \"ids[0]\": expected a text, got number"},
        {"POST", "/restore", R"({"IDS":["99"]})", 200, R"({"success":true})", ""},
        {"POST", "/remove", R"({"ids":["nothing"]})", 200, R"({"success":true})", ""},
    };
    for (const auto& c : cases) {
        auto reply = vorlin::testing::Request(fx.port, c.method, c.path, {}, c.body);
        ASSERT_TRUE(reply) << c.path << " " << c.body;
        EXPECT_EQ(reply->status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(reply->body, c.answer) << c.path << " " << c.body;
        if (!c.errorLine.empty()) {
            EXPECT_TRUE(fx.server->WaitStdout(c.errorLine)) << c.errorLine;
        }
    }
    // Nothing was removed by the failed or empty removals.
    EXPECT_EQ(fx.Get("/images")->body, all);
    // An image registered by the listing include is in its answer.
    WriteFile(fx.Path("sub/d.gif"), kGif);
    EXPECT_EQ(fx.Post("/include?listing=under", R"({"paths":[")" + fx.Path("sub") + R"("]})")->body,
              R"({"files":[)" + ImageJson("3", fx.Path("sub/c.gif")) + "," +
                  ImageJson("4", fx.Path("sub/d.gif")) + R"(],"listing":"under"})");
    ASSERT_EQ(fx.Post("/remove", R"({"ids":["4"]})")->status, 200);

    // Removing by registered path works as by ID.
    ASSERT_EQ(fx.Post("/remove", R"({"ids":[")" + fx.Path("b.gif") + R"("]})")->status, 200);
    EXPECT_EQ(fx.Get("/images")->body, R"({"files":[)" + ImageJson("1", fx.Path("a.gif")) + "," +
                                           ImageJson("3", fx.Path("sub/c.gif")) + "]}");
}

// Asked to, the listing include also queues what it lists as not compressed, with the body's
// option, as POST /compress with those IDs would: by the time the answer is read they wait or
// run, while one compressed before stays as it is; without the listing form, or with an option
// that does not decode, nothing is queued.
TEST(ImageRoutes, AListingIncludeQueuesWhatItListsAsNotCompressed) {
    namespace json = boost::json;
    Fixture fx({"a.gif", "b.gif", "sub/c.gif"});
    TempDir out;
    const std::string dir = fx.images.path().string();
    ASSERT_EQ(fx.Post("/include", R"({"paths":[")" + fx.Path("b.gif") + R"("]})")->status, 200);
    ASSERT_EQ(fx.Post("/compress", R"({"ids":["1"]})")->status, 200);  // b.gif, in place
    const auto statuses = [&] {
        std::map<std::string, std::string> by;
        const json::value v = json::parse(fx.Get("/images?detail=1")->body);
        for (const json::value& f : v.at("files").as_array())
            by[std::string(f.at("path").as_string())] = f.at("status").as_string();
        return by;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (statuses()[fx.Path("b.gif")] != "compressed" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(statuses()[fx.Path("b.gif")], "compressed");
    const std::string bListed = fx.Get("/images")->body;  // b.gif with its compressedSize

    struct Case {
        std::string path, body;
        int status;
        std::string errorLine;
    };
    const std::vector<Case> refused = {
        {"/include?listing=under&compress=1",
         R"({"paths":[")" + dir + R"("],"option":{"outputDir":7}})", 400,
         "Error #01: \"option.outputDir\": expected a text, got number"},
        {"/include?compress=1", R"({"paths":[")" + dir + R"("]})", 200, ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.path + " " + c.body);
        auto reply = fx.Post(c.path, c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (!c.errorLine.empty()) {
            EXPECT_TRUE(fx.server->WaitStdout(c.errorLine)) << c.errorLine;
        }
        EXPECT_EQ(statuses()[fx.Path("a.gif")], c.status == 200 ? "new" : "");
    }

    auto reply = fx.Post(
        "/include?listing=under&compress=1",
        R"({"paths":[")" + dir + R"("],"option":{"outputDir":")" + out.path().string() + R"("}})");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    const json::value answer = json::parse(reply->body);
    EXPECT_EQ(answer.at("listing"), "under");
    EXPECT_EQ(answer.at("queued"), true);
    EXPECT_EQ(reply->body.rfind(R"(,"listing":"under","queued":true})"),
              reply->body.size() - std::string_view(R"(,"listing":"under","queued":true})").size());
    ASSERT_EQ(answer.at("files").as_array().size(), 3u);
    for (const json::value& f : answer.at("files").as_array()) {
        const std::string path(f.at("path").as_string());
        EXPECT_EQ(f.as_object().contains("compressedSize"), path == fx.Path("b.gif")) << path;
    }
    std::map<std::string, std::string> now = statuses();
    for (const char* queued : {"a.gif", "sub/c.gif"})
        EXPECT_NE(now[fx.Path(queued)], "new") << queued << " was not queued";
    EXPECT_EQ(now[fx.Path("b.gif")], "compressed");
    while ((statuses()[fx.Path("a.gif")] != "compressed" ||
            statuses()[fx.Path("sub/c.gif")] != "compressed") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(out.Sub("a.gif")));
    EXPECT_TRUE(std::filesystem::exists(out.Sub("c.gif")));
    EXPECT_FALSE(std::filesystem::exists(out.Sub("b.gif"))) << "compressed before: not queued";
    EXPECT_NE(bListed.find(R"("compressedSize":6)"), std::string::npos) << bListed;
}

// Takes one image through its states in order: registered, compressed, restored and finally
// deleted from disk. Later checks rely on the state the earlier ones left.
TEST(ImageRoutes, ServingFiles) {
    Fixture fx({"a.gif"});
    // /include takes the path of a single file as well as that of a folder.
    ASSERT_EQ(fx.Post("/include", R"({"paths":[")" + fx.Path("a.gif") + R"("]})")->status, 200);
    struct Case {
        std::string path;
        int status;
        std::string body, contentType, errorLine;
    };
    // The image types are case-sensitive, as "Original" shows. These 404 answers have neither a
    // body nor a content type; the reason is in the server's output.
    const std::vector<Case> cases = {
        {"/image/1/original", 200, kGif, "image/gif", ""},
        {"/image/1/compressed", 404, "", "", "Error #01: image not compressed"},
        {"/image/1/Original", 404, "", "", "Error #01: unknown image type"},
        {"/image/7/original", 404, "", "", "Error #01: image not found"},
        // The fake GIF cannot be decoded: the thumbnail falls back to the original.
        {"/image/1/thumbnail", 200, kGif, "image/gif", ""},
    };
    for (const auto& c : cases) {
        auto r = fx.Get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->body, c.body) << c.path;
        EXPECT_EQ(r->Header("content-type"), c.contentType) << c.path;
        if (!c.errorLine.empty()) {
            EXPECT_TRUE(fx.server->WaitStdout(c.errorLine)) << c.errorLine;
        }
    }
    EXPECT_TRUE(fx.server->WaitStdout("thumbnail " + fx.Path("a.gif") + " "));

    // Range and conditional requests reach the file server.
    auto part =
        vorlin::testing::Request(fx.port, "GET", "/image/1/original", {{"Range", "bytes=0-5"}});
    ASSERT_TRUE(part);
    // Both ends of a range count, so 0-5 is six bytes, exactly the "GIF89a" at the start of kGif.
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "GIF89a");
    EXPECT_EQ(part->Header("content-range"), "bytes 0-5/106");

    // Compressed: the output is served; the original stays reachable from its backup.
    auto events = OpenServedWs(fx.port);
    // The acknowledgement does not mean that the work is done, hence the event connection opened
    // before it. Without "ids" the request covers the registered images.
    ASSERT_EQ(fx.Post("/compress", "{}")->body, R"({"ack":true})");
    // The two events are the start and the outcome. The compressed file may be asked for once the
    // second one is in.
    ASSERT_EQ(ReadTexts(*events.peer, 2).size(), 2u);
    auto compressed = fx.Get("/image/1/compressed");
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->status, 200);
    EXPECT_EQ(compressed->body, "GIF89a");
    EXPECT_EQ(fx.Get("/image/1/original")->body, kGif);
    // originalSize stays at 106 after the compression; compressedSize is the 6 bytes the fake tool
    // wrote.
    EXPECT_EQ(fx.Get("/images")->body,
              R"({"files":[{"compressedSize":6,"id":"1","originalSize":106,"path":")" +
                  fx.Path("a.gif") + R"("}]})");

    // A restore puts the original back; an original deleted from disk answers 404 with a body.
    ASSERT_EQ(fx.Post("/restore", R"({"ids":["1"]})")->body, R"({"success":true})");
    // The listing is back to its first form, without compressedSize.
    EXPECT_EQ(fx.Get("/images")->body, R"({"files":[)" + ImageJson("1", fx.Path("a.gif")) + "]}");
    // This has to come after the restore: before it, the original was served from the backup, and
    // a missing file in the folder would not show.
    std::filesystem::remove(fx.Path("a.gif"));
    auto gone = fx.Get("/image/1/original");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    // Unlike the 404 rows above, where the route itself found no image, this answer has a text
    // body and its own content type.
    EXPECT_EQ(gone->body, "404 page not found\n");
    EXPECT_EQ(gone->Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(gone->Header("x-content-type-options"), "nosniff");
}

// A picture changed after its compression: restore leaves it (the image stays compressed) until
// asked to move the change aside; a removed image's changed file stays, its original listed under
// /kept and put back beside it.
TEST(ImageRoutes, EditedImagesAndKeptOriginals) {
    // a.gif becomes image 1 and b.gif image 2; the two take different ways through the test.
    Fixture fx({"a.gif", "b.gif"});
    auto events = OpenServedWs(fx.port);
    ASSERT_EQ(fx.Post("/include", R"({"paths":[")" + fx.images.path().string() + R"("]})")->status,
              200);
    ASSERT_EQ(fx.Post("/compress", "{}")->body, R"({"ack":true})");
    // Two images with two events each. The edits below must wait for all four, or a compression
    // could still be working on the files.
    ASSERT_EQ(ReadTexts(*events.peer, 4).size(), 4u);
    // Differs from the 6-byte result in both length and content.
    const std::string edit = "GIF89a edited in a paint program, longer than the result";
    WriteFile(fx.Path("a.gif"), edit);
    WriteFile(fx.Path("b.gif"), edit);

    // The answer is a success even though the edited picture is left alone, so the file and the
    // listing are checked as well.
    ASSERT_EQ(fx.Post("/restore", R"({"ids":["1"]})")->body, R"({"success":true})");
    EXPECT_EQ(vorlin::testing::ReadFile(fx.Path("a.gif")), edit);
    EXPECT_NE(fx.Get("/images")->body.find(R"({"compressedSize":6,"id":"1")"), std::string::npos);
    ASSERT_EQ(fx.Post("/restore", R"({"ids":["1"],"moveEditsAside":true})")->body,
              R"({"success":true})");
    EXPECT_EQ(vorlin::testing::ReadFile(fx.Path("a.gif")), kGif);
    // The edit is kept under a name with ".edited" put before the extension.
    EXPECT_EQ(vorlin::testing::ReadFile(fx.Path("a.edited.gif")), edit);
    // The option has to be a JSON boolean; a text is refused.
    EXPECT_EQ(fx.Post("/restore", R"({"ids":["1"],"moveEditsAside":"yes"})")->status, 400);

    // Still empty: image 1 has its original back, and image 2 is still registered. An original is
    // listed here after its image was removed.
    EXPECT_EQ(fx.Get("/kept")->body, R"({"kept":[]})");
    ASSERT_EQ(fx.Post("/remove", R"({"ids":["2"]})")->body, R"({"success":true})");
    EXPECT_EQ(vorlin::testing::ReadFile(fx.Path("b.gif")), edit);
    auto kept = boost::json::parse(fx.Get("/kept")->body).as_object().at("kept").as_array();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].at("path").as_string(), fx.Path("b.gif"));
    EXPECT_EQ(kept[0].at("size").as_int64(), 106);
    // The server chooses this ID, so the test reads it from the answer and builds the expected
    // text with it.
    const std::string id(kept[0].at("id").as_string());
    // One request with a good and an unknown ID: the unknown one is reported under "failed" and
    // does not stop the other. b.gif is occupied by the edit, so the original comes back as
    // b.kept.gif.
    EXPECT_EQ(fx.Post("/kept/restore", R"({"ids":[")" + id + R"(","nothing/here"]})")->body,
              R"({"failed":[{"error":"no kept original nothing/here","id":"nothing/here"}],)"
              R"("restored":[{"id":")" +
                  id + R"(","path":")" + fx.Path("b.kept.gif") + R"("}]})");
    EXPECT_EQ(vorlin::testing::ReadFile(fx.Path("b.kept.gif")), kGif);
    // An original that was put back leaves the list.
    EXPECT_EQ(fx.Get("/kept")->body, R"({"kept":[]})");
}

TEST(EventChannel, HandshakeRows) {
    Fixture fx;
    // The empty line that ends the headers is missing here, because the row with one protocol adds
    // a header before it.
    const std::string accept =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> changes;
        std::string answer;
    };
    // An empty value drops the header from the request. One offered protocol is echoed in the
    // answer, while two are refused.
    const std::vector<Case> cases = {
        {"no upgrade", {{"Upgrade", ""}}, "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
        {"no key",
         {{"Sec-WebSocket-Key", ""}},
         "HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response"},
        {"version",
         {{"Sec-WebSocket-Version", "12"}},
         "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\n"
         "missing or bad WebSocket Version"},
        {"no origin", {{"Origin", ""}}, "HTTP/1.1 403 Forbidden\r\n\r\n"},
        {"two protocols", {{"Sec-WebSocket-Protocol", "a,b"}}, "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"one protocol",
         {{"Sec-WebSocket-Protocol", "chat"}},
         accept + "Sec-WebSocket-Protocol: chat\r\n\r\n"},
        {"accepted", {}, accept + "\r\n"},
    };
    for (const auto& c : cases) {
        WsConnection ws = OpenWs(fx.port, c.changes);
        // The whole answer is compared. The refusals carry no Content-Length, so OpenWs reads them
        // until the server closes.
        EXPECT_EQ(ws.answer, c.answer) << c.name;
        if (!ws.answer.starts_with("HTTP/1.1 101")) {
            EXPECT_TRUE(ws.peer->SeesEnd()) << c.name << ": closed after the answer";
        }
    }
    // A foreign origin is refused by the general origin check, before the handshake.
    WsConnection foreign = OpenWs(fx.port, {{"Origin", "http://evil.example"}});
    // Here the start is enough to tell the refusal; the rows above fix their answers to the last
    // byte.
    EXPECT_TRUE(foreign.answer.starts_with("HTTP/1.1 403 ")) << foreign.answer;
    // Only two handshakes were accepted: no serving loop ran for the refused ones. A serving
    // loop logs its line just after the answer has left, so wait for both lines.
    auto opened = [&] {
        const std::string out = fx.server->Stdout();
        size_t n = 0;
        for (size_t at = 0; (at = out.find("[ws] +++", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Waits up to 10 seconds for the two lines, from the rows "one protocol" and "accepted". The
    // exact comparison afterwards also fails if a refused handshake had logged a third.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         opened() < 2 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(opened(), 2u) << fx.server->Stdout();
}

TEST(EventChannel, EventsByteExactForEveryClient) {
    // In name order these are images 1, 2 and 3, and their names steer the fake tool: 6 bytes for
    // a.gif, an error for fail.gif, and 5000 bytes for large.gif, which is more than the
    // original's 106.
    Fixture fx({"a.gif", "fail.gif", "large.gif"});
    ASSERT_EQ(fx.Post("/include", R"({"paths":[")" + fx.images.path().string() + R"("]})")->status,
              200);
    // Both clients are being served before the first compression, so both must see its start.
    WsConnection a = OpenServedWs(fx.port), b = OpenServedWs(fx.port);
    struct Case {
        std::string id;
        std::string end;
    };
    const std::vector<Case> cases = {
        {"1", R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":6,"id":"1"}})"},
        {"2", R"({"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_FAILED","id":"2"}})"},
        {"3", R"({"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_LARGER","id":"3"}})"},
    };
    // One image at a time, with both events read before the next request; this fixes the order of
    // the events and allows an exact comparison.
    for (const auto& c : cases) {
        ASSERT_EQ(fx.Post("/compress", R"({"ids":[")" + c.id + R"("]})")->body, R"({"ack":true})");
        const std::vector<std::string> want = {
            R"({"kind":"COMPRESS_START","payload":{"id":")" + c.id + "\"}}", c.end};
        EXPECT_EQ(ReadTexts(*a.peer, 2), want);
        EXPECT_EQ(ReadTexts(*b.peer, 2), want);
    }
    EXPECT_TRUE(fx.server->WaitStdout("[ws] ))) COMPRESS_SUCCESS map[compressed_size:6 id:1]"));
}

TEST(EventChannel, LateSlowAndLeavingClients) {
    Fixture fx({"a.gif", "b.gif", "slow.gif"});
    ASSERT_EQ(fx.Post("/include", R"({"paths":[")" + fx.images.path().string() + R"("]})")->status,
              200);
    WsConnection early = OpenServedWs(fx.port);
    // Stays connected to the end of the test without reading another frame.
    WsConnection neverReads = OpenServedWs(fx.port);
    WsConnection leaving = OpenServedWs(fx.port);

    // slow.gif (ID 3) takes a second: a client that connects after its start gets its end only.
    ASSERT_EQ(fx.Post("/compress", R"({"ids":["3"]})")->status, 200);
    // Reading the start here proves that it was sent before `late` connects. The tool's one second
    // then leaves time to close one client and open the other.
    ASSERT_EQ(ReadTexts(*early.peer, 1),
              std::vector<std::string>{R"({"kind":"COMPRESS_START","payload":{"id":"3"}})"});
    // Closes the socket without sending a WebSocket close frame first.
    leaving.fd.Reset();  // goes away mid-way
    WsConnection late = OpenServedWs(fx.port);
    const std::string slowDone =
        R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":6,"id":"3"}})";
    EXPECT_EQ(ReadTexts(*late.peer, 1), std::vector<std::string>{slowDone});
    EXPECT_EQ(ReadTexts(*early.peer, 1), std::vector<std::string>{slowDone});

    // The client that never reads holds up neither the compressions nor the others.
    ASSERT_EQ(fx.Post("/compress", R"({"ids":["1","2"]})")->status, 200);
    // Two images with two events each. The number is checked and not the texts, so the test does
    // not depend on how the events of the two images interleave.
    EXPECT_EQ(ReadTexts(*early.peer, 4).size(), 4u);
    EXPECT_EQ(ReadTexts(*late.peer, 4).size(), 4u);
    EXPECT_TRUE(fx.server->WaitStdout("[ws] xxx "));  // the one that left was removed
    EXPECT_EQ(fx.Get("/info")->status, 200);
}

TEST(EventChannel, BadInputEndsOnlyThatConnection) {
    Fixture fx;
    WsConnection watcher = OpenServedWs(fx.port);
    struct Case {
        const char* name;
        std::string bytes;
        std::string logged;
    };
    // The first frame announces 2^63 bytes and sends none, so the server has to refuse it by its
    // header instead of waiting for data. The random bytes contain a zero, hence the explicit
    // length of 14. The protocol requires client frames to be masked, which the last one is not.
    const std::vector<Case> cases = {
        {"2^63 bytes announced", ClientFrame(0x2, "", true, 1ull << 63),
         "[ws] !!! websocket: frame payload size exceeds limit"},
        {"random bytes", std::string("\x13\x37 random \xff\xfe\x00\x01", 14), "[ws] !!! "},
        {"unmasked", ClientFrame(0x1, ".", false), "[ws] !!! EOF"},
    };
    for (const auto& c : cases) {
        // A fresh connection for each row, as the bad input ends it; `watcher` lives through all
        // of them.
        WsConnection bad = OpenServedWs(fx.port);
        bad.peer->WriteRaw(c.bytes);
        EXPECT_TRUE(bad.peer->SeesEnd()) << c.name;
        EXPECT_TRUE(fx.server->WaitStdout(c.logged)) << c.name;
        // The others are still served.
        watcher.peer->Send(0x1, ".");
        auto f = watcher.peer->Read();
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->payload, ".") << c.name;
    }
    // A body past the server's limit is refused; the server keeps serving.
    auto huge =
        vorlin::testing::Request(fx.port, "POST", "/include", {}, std::string(65 << 20, ' '));
    // 65 << 20 is 65 MiB. No reply is accepted as well, since a server that closes while the body
    // is still being sent can leave the client with a broken connection instead of the 413.
    EXPECT_TRUE(!huge || huge->status == 413);
    EXPECT_EQ(fx.Get("/info")->body, R"({"ack":true})");
}

TEST(EventChannel, PythonWebsocketsClient) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no system python3";
    Fixture fx({"a.gif"});
    ASSERT_EQ(fx.Post("/include", R"({"paths":[")" + fx.Path("a.gif") + R"("]})")->status, 200);
    const std::string script = std::string(VORLIN_SOURCE_DIR) + "/tests/web/ws/python_client.py";
    // ">" comes before "2>&1", so that errors land in the same file as the output. The file lies
    // in the fixture's cache directory.
    const std::string command = "/usr/bin/python3 " + script + " " + std::to_string(fx.port) +
                                " > " + fx.cache.Sub("python.out") + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = vorlin::testing::ReadFile(fx.cache.Sub("python.out"));
    // The test sends no /compress itself: the events looked for below come from a compression that
    // the script starts. Its output is printed on failure.
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("heartbeat ."), std::string::npos) << out;
    EXPECT_NE(out.find(R"(event {"kind":"COMPRESS_START","payload":{"id":"1"}})"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find(R"(event {"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":6,"id":"1"}})"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("foreign origin refused 403"), std::string::npos) << out;
}

// The "quality" target with the real tools, in place and into a folder: a result within the
// target carries its distance (measured again here from the files); a target no setting reaches,
// and a picture already smaller than anything within it, keep the original (COMPRESS_LARGER);
// a damaged picture fails. The original is untouched and no candidate is left in either folder.
TEST(ImageRoutes, QualityTargetKeepsEachResultWithinIt) {
    const std::string toolDir = vorlin::testing::RealToolDir();
    namespace t = vorlin::testing;
    namespace json = boost::json;
    namespace fs = std::filesystem;
    TempDir cache, images, out;
    const std::string jpeg = t::MakeJpeg(320, 240, 95);
    struct Case {
        const char* file;
        std::string bytes;
        std::string option;
        std::string error;  // the failure event's, or "" for success
        double target;
    };
    const std::string toOut = R"("outputDir":")" + out.path().string() + R"(",)";
    const Case cases[] = {
        {"a.jpg", jpeg, R"({"quality":{"distance":2.5}})", "", 2.5},
        {"b.png", t::MakePhotoPng(200, 150, true),
         "{" + toOut + R"("format":"webp_lossy","quality":{"distance":1.5}})", "", 1.5},
        {"c.jpg", jpeg, "{" + toOut + R"("format":"avif","quality":{"Distance":2}})", "", 2},
        {"d.jpg", jpeg, R"({"quality":{"distance":0.01}})", "COMPRESS_LARGER", 0.01},
        {"e.jpg", t::MakeJpeg(320, 240, 20), "{" + toOut + R"("quality":{"distance":0.5}})",
         "COMPRESS_LARGER", 0.5},
        {"f.jpg", jpeg.substr(0, jpeg.size() / 2), R"({"quality":{"distance":2}})",
         "COMPRESS_FAILED", 2},
    };
    for (const auto& c : cases) WriteFile(images.Sub(c.file), c.bytes);
    RealToolsServer run(toolDir, cache, images);
    ASSERT_TRUE(run.included);
    const int port = run.server.port;
    WsConnection& ws = run.ws;
    const auto leftovers = [](const fs::path& folder) {
        int n = 0;
        for (const auto& e : fs::directory_iterator(folder))
            n += e.path().filename().string().starts_with(".vorlin-tmp-");
        return n;
    };

    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.option);
        const std::string sid = std::to_string(++id);  // IDs follow the names' order
        const std::vector<std::string> events = CompressOne(port, ws, sid, c.option);
        ASSERT_EQ(events.size(), 2u);
        const json::object event = json::parse(events[1]).as_object();
        ASSERT_EQ(std::string(event.at("kind").as_string()),
                  c.error.empty() ? "COMPRESS_SUCCESS" : "COMPRESS_FAILED")
            << events[1];
        EXPECT_EQ(leftovers(images.path()), 0);
        EXPECT_EQ(leftovers(out.path()), 0);
        const json::object& payload = event.at("payload").as_object();
        if (!c.error.empty()) {
            EXPECT_EQ(std::string(payload.at("error").as_string()), c.error);
            EXPECT_EQ(vorlin::testing::ReadFile(images.Sub(c.file)), c.bytes);
            continue;
        }
        ASSERT_TRUE(payload.contains("distance")) << events[1];
        const double distance = payload.at("distance").to_number<double>();
        EXPECT_LE(distance, c.target);
        auto detail = vorlin::testing::Request(port, "GET", "/images?detail=1");
        const json::value listing = json::parse(detail->body);
        const json::object& mine = listing.at("files").as_array().at(id - 1).as_object();
        EXPECT_EQ(mine.at("distance").to_number<double>(), distance) << detail->body;
        // Measured again from the files: the original (the backup, in place) and the result.
        auto served = vorlin::testing::Request(port, "GET", "/image/" + sid + "/compressed");
        ASSERT_EQ(served->status, 200);
        TempDir again;
        WriteFile(again.Sub("original"), c.bytes);
        WriteFile(again.Sub("result"), served->body);
        auto measured = vorlin::img::MeasureQuality(again.Sub("original"), again.Sub("result"));
        ASSERT_FALSE(measured.err) << measured.err.Text();
        EXPECT_LE(measured.value.distance, c.target);
        EXPECT_NEAR(measured.value.distance, distance, 0.005);
    }
}

}  // namespace

// The real tools (tools/assemble): conversions served under their suffix and content type,
// dates kept in place and in a folder, and restore of a conversion in place.
TEST(ImageRoutes, ConversionsWithTheRealTools) {
    const std::string toolDir = vorlin::testing::RealToolDir();
    for (const char* tool : {"avifenc", "cjxl"}) {
        ASSERT_EQ(::access((toolDir + "/" + tool).c_str(), X_OK), 0)
            << toolDir << " lacks " << tool << ": run scripts/build or set VORLIN_TOOLS_DIR";
    }
    namespace t = vorlin::testing;
    TempDir cache, images, out;
    struct Case {
        const char* file;
        std::string bytes;
        std::string format, outputDir;
        bool keepDates;
        const char* contentType;
    };
    const Case cases[] = {
        {"a.jpg", t::MakeJpeg(320, 240, 95), "jxl", out.path().string(), true, "image/jxl"},
        {"b.jpg", t::MakeJpeg(320, 240, 95), "jxl", "", false, "image/jxl"},
        {"c.png", t::MakePhotoPng(160, 120, true), "avif", "", true, "image/avif"},
        {"d.gif", t::MakeGif(120, 90, 1), "avif", out.path().string(), false, "image/avif"},
    };
    // 2005-01-01 00:00:00 UTC: far from any time a tool run could give its output.
    const timespec past[2] = {{1104537600, 0}, {1104537600, 0}};
    for (const auto& c : cases) {
        WriteFile(images.Sub(c.file), c.bytes);
        ASSERT_EQ(::utimensat(AT_FDCWD, images.Sub(c.file).c_str(), past, 0), 0);
    }
    RealToolsServer run(toolDir, cache, images);
    ASSERT_TRUE(run.included);
    WsConnection& ws = run.ws;

    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " to " + c.format);
        const std::string sid = std::to_string(++id);  // IDs follow the names' order
        const std::string original = images.Sub(c.file);
        const std::string output =
            (c.outputDir.empty() ? original : c.outputDir + "/" + c.file) + "." + c.format;
        const std::string option = R"({"format":")" + c.format + R"(","outputDir":")" +
                                   c.outputDir + R"(","keepDates":)" +
                                   (c.keepDates ? "true" : "false") + "}";
        ASSERT_EQ(
            run.server.Post("/compress", R"({"ids":[")" + sid + R"("],"option":)" + option + "}")
                ->body,
            R"({"ack":true})");
        // The start and the outcome; a generous wait, as the tools run on a loaded machine.
        std::vector<std::string> events;
        while (events.size() < 2) {
            auto frame = ws.peer->Read(300000);
            if (!frame) break;
            events.push_back(frame->payload);
        }
        ASSERT_EQ(events.size(), 2u);
        ASSERT_NE(events[1].find(R"({"kind":"COMPRESS_SUCCESS")"), std::string::npos) << events[1];

        auto served = run.server.Get("/image/" + sid + "/compressed");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200);
        EXPECT_EQ(served->Header("content-type"), c.contentType);
        EXPECT_EQ(served->body, vorlin::testing::ReadFile(output));
        EXPECT_LT(served->body.size(), c.bytes.size());
        EXPECT_EQ(served->Header("last-modified") == "Sat, 01 Jan 2005 00:00:00 GMT", c.keepDates)
            << served->Header("last-modified");
        // In place the original goes (the backup holds it); in a folder it stays.
        EXPECT_EQ(std::filesystem::exists(original), !c.outputDir.empty());

        ASSERT_EQ(run.server.Post("/restore", R"({"ids":[")" + sid + R"("]})")->body,
                  R"({"success":true})");
        EXPECT_EQ(vorlin::testing::ReadFile(original), c.bytes);
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_EQ(run.server.Get("/image/" + sid + "/compressed")->status, 404);
    }
}

// The "measure" option with the real tools: without it the success event and the listing are
// exactly what they were; with it both carry the result's distance, the same figure.
TEST(ImageRoutes, MeasureAddsTheDistanceOnlyWhenAsked) {
    const std::string toolDir = vorlin::testing::RealToolDir();
    namespace t = vorlin::testing;
    namespace json = boost::json;
    TempDir cache, images, out;
    struct Case {
        const char* file;
        std::string bytes;
        std::string option;
        bool measured;
    };
    const std::string outDir = out.path().string();
    const Case cases[] = {
        {"a.jpg", t::MakeJpeg(320, 240, 95), R"({"outputDir":")" + outDir + R"("})", false},
        {"b.jpg", t::MakeJpeg(320, 240, 95), R"({"outputDir":")" + outDir + R"(","measure":true})",
         true},
        {"c.png", t::MakePhotoPng(160, 120, true), R"({"format":"webp_lossy","measure":true})",
         true},
        {"d.png", t::MakePhotoPng(160, 120, true), R"({"format":"webp_lossy","measure":false})",
         false},
    };
    for (const auto& c : cases) WriteFile(images.Sub(c.file), c.bytes);
    RealToolsServer run(toolDir, cache, images);
    ASSERT_TRUE(run.included);
    const int port = run.server.port;
    WsConnection& ws = run.ws;

    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.option);
        const std::string sid = std::to_string(++id);  // IDs follow the names' order
        const std::vector<std::string> events = CompressOne(port, ws, sid, c.option);
        ASSERT_EQ(events.size(), 2u);
        const json::object event = json::parse(events[1]).as_object();
        ASSERT_EQ(std::string(event.at("kind").as_string()), "COMPRESS_SUCCESS") << events[1];
        const json::object& payload = event.at("payload").as_object();
        const std::int64_t size = payload.at("compressed_size").to_number<std::int64_t>();

        auto listed = vorlin::testing::Request(port, "GET", "/images");
        ASSERT_TRUE(listed);
        const json::value listing = json::parse(listed->body);
        const json::array& files = listing.at("files").as_array();
        const json::object& mine = files.at(id - 1).as_object();
        ASSERT_EQ(std::string(mine.at("id").as_string()), sid);
        if (!c.measured) {
            // Byte for byte as without the option.
            EXPECT_EQ(events[1], R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":)" +
                                     std::to_string(size) + R"(,"id":")" + sid + R"("}})");
            EXPECT_FALSE(mine.contains("distance")) << listed->body;
            continue;
        }
        ASSERT_TRUE(payload.contains("distance")) << events[1];
        const double distance = payload.at("distance").to_number<double>();
        // Today's lossy recipes on a photo: a visible but moderate difference, never none.
        EXPECT_GT(distance, 0.1);
        EXPECT_LT(distance, 10.0);
        EXPECT_EQ(distance, std::round(distance * 100) / 100) << "two decimals at most";
        ASSERT_TRUE(mine.contains("distance")) << listed->body;
        EXPECT_EQ(mine.at("distance").to_number<double>(), distance);
    }
}
