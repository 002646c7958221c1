// libFuzzer entry: any bytes as everything a client sends on one connection, served in-process
// by the real server with the real route table: request parsing and limits, the admission checks
// (token, Host, Origin), routing, the JSON body decoders, the handlers over a task manager whose
// cache is a private temporary folder and whose tool folder is empty, and the event channel's
// handshake and frames. The connection runs to its end: the bytes are sent, our side is shut,
// and everything the server answers is read until it closes.
//
// A crash, a sanitizer report, a handler failure (the failure recovery's report) or an answer
// 500 (a fault caught at the connection's boundary) is a finding.
//
// The image paths a request names are confined to the fuzzer's own folder (relative, no ".."),
// so mutated bodies never scan or write the rest of the machine. The registry persists between
// inputs, as it would between a client's requests.

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "image_fixtures.hpp"
#include "vorlin/web/api/api.hpp"
#include "vorlin/web/api/events.hpp"
#include "vorlin/web/api/request.hpp"
#include "vorlin/web/api/routes.hpp"
#include "vorlin/web/api/watch.hpp"
#include "vorlin/web/http/context.hpp"
#include "vorlin/web/http/server.hpp"

namespace {

using namespace vorlin;
namespace fs = std::filesystem;

bool Confined(const std::string& path) {
    if (path.empty()) return true;
    if (path.front() == '/') return false;
    for (const auto& part : fs::path(path)) {
        if (part == "..") return false;
    }
    return true;
}

// Runs `handler` only when every path the body names stays inside the working folder.
web::Handler ConfinedTo(web::Handler handler) {
    return [handler = std::move(handler)](web::Context& ctx) {
        const std::string_view body = ctx.request().body();
        bool confined = true;
        if (auto paths = web::DecodePathList(body); !paths.err) {
            for (const auto& p : paths.value.paths) confined = confined && Confined(p);
        }
        if (auto option = web::DecodeIDsAndOption(body); !option.err) {
            confined = confined && Confined(option.value.option.outputDir);
        }
        if (!confined) {
            ctx.Text(400, "text/plain", "outside the fuzzing folder");
            return;
        }
        handler(ctx);
    };
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The fuzzer's working folder: images to register (img/), the cache, an empty tool folder.
void MakeWorkFolder() {
    char name[] = "/tmp/vorlin-connection-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr || ::chdir(name) != 0) std::abort();
    using namespace img::fixtures;
    fs::create_directories("img/sub");
    fs::create_directories("cache");
    fs::create_directories("bin");
    fs::create_directories("out");
    WriteFile("img/a.png", EncodePng({4, 3, PNG_COLOR_TYPE_RGB, 8, Noise(4 * 3 * 3, 1)}));
    WriteFile("img/b.jpg", EncodeJpeg({JpegParams::Kind::YCbCr, 8, 8, 2, 2, Noise(8 * 8 * 3, 2)}));
    WriteFile("img/sub/c.gif", EncodeGif(2, 2, {{0, 0, 0, 255}, {255, 255, 255, 255}},
                                         {{0, 0, 2, 2, {0, 1, 1, 0}}}));
    WriteFile("img/notes.txt", "not an image");
}

web::Server& TheServer() {
    static web::Server* server = [] {
        MakeWorkFolder();
        // Never destroyed, like the server that serves them (see below).
        auto* hub = new web::ws::Hub();
        auto* manager = new task::TaskManager(
            task::Settings{fs::absolute("cache").string(), fs::absolute("bin").string()});
        web::ws::InstallEventHandlers(*manager, *hub);
        auto* watcher = new task::Watcher(*manager, {}, web::ws::WatchEventHandlers(*hub));
        web::Router router = web::BuildRoutes(*manager, *watcher, *hub);
        router.Post("/watch",
                    ConfinedTo([watcher](web::Context& ctx) { web::StartWatch(ctx, *watcher); }));
        router.Post("/include",
                    ConfinedTo([manager](web::Context& ctx) { web::Include(ctx, *manager); }));
        router.Post("/compress",
                    ConfinedTo([manager](web::Context& ctx) { web::Compress(ctx, *manager); }));
        web::ServerSettings settings;
        settings.port = 0;
        settings.ioThreads = 1;
        settings.workerThreads = 2;
        settings.failureReport = [](std::string_view report) {
            std::fwrite(report.data(), 1, report.size(), stderr);
            std::abort();
        };
        auto* s = new web::Server(std::move(router), std::move(settings));
        std::thread([s] { s->Serve(); }).detach();
        // The server's compressions run on threads of their own and never stop; the process ends
        // at once when the fuzzer is done, before static objects they read are destroyed under
        // them. Crashes end the process by another path.
        std::atexit([] { std::_Exit(0); });
        return s;
    }();
    return *server;
}

// Sends `input` on `fd`, shuts the sending side, and returns all that comes back until the
// server closes. Reads while writing, so neither side can stall on a full socket buffer.
std::string Exchange(int fd, std::string_view input) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string answer;
    size_t sent = 0;
    bool shut = false;
    for (;;) {
        if (!shut && sent == input.size()) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, -1) < 0) continue;
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                sent = input.size();  // the server closed early: nothing more is read
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[64 * 1024];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return answer;
            if (n > 0) answer.append(buffer, static_cast<size_t>(n));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    web::Server& server = TheServer();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    platform::UniqueFd ours(pair[0]);
    server.Adopt(platform::UniqueFd(pair[1]));
    const std::string answer = Exchange(ours.get(), {reinterpret_cast<const char*>(data), size});
    if (answer.find("HTTP/1.1 500 ") != std::string::npos) {
        std::fwrite(answer.data(), 1, answer.size(), stderr);
        std::abort();
    }
    return 0;
}
