/*
 * Passes the task manager's callbacks on as hub broadcasts, and turns an HTTP request into a
 * connection served by the same hub. InstallEventHandlers() ties the first side together;
 * WebSocket() does the second, handing over the socket once the handshake answer is written.
 */
#include "vorlin/web/ws/events.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "vorlin/task/task_manager.hpp"
#include "vorlin/web/ws/handshake.hpp"

namespace vorlin::web::ws {
namespace {

// Loops because ::send may take only part of the bytes. MSG_NOSIGNAL turns a peer that has gone
// into a false return instead of a SIGPIPE.
bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void onCompressStart(Hub& hub, const task::ImagePtr& image) {
    hub.Broadcast("COMPRESS_START", {{"id", image->ID}});
}

void onCompressSuccess(Hub& hub, const task::ImagePtr& image) {
    hub.Broadcast("COMPRESS_SUCCESS",
                  {{"id", image->ID}, {"compressed_size", image->CompressedSize()}});
}

void onCompressFailed(Hub& hub, const task::ImagePtr& image, const Error& err) {
    hub.Broadcast("COMPRESS_FAILED", {{"id", image->ID}, {"error", err.Text()}});
}

void InstallEventHandlers() {
    Hub& hub = Events();
    // The callbacks keep a reference to the hub, so it has to live as long as the manager may call
    // them.
    task::Manager().SetCallbacks(
        [&hub](const task::ImagePtr& image) { onCompressStart(hub, image); },
        [&hub](const task::ImagePtr& image) { onCompressSuccess(hub, image); },
        [&hub](const task::ImagePtr& image, const Error& err) {
            onCompressFailed(hub, image, err);
        });
}

void WebSocket(Context& ctx) {
    HandshakeAnswer answer = CheckHandshake(ctx.request());
    HijackedConnection connection = ctx.Hijack(answer.status);
    if (!connection.fd.valid()) return;
    if (!WriteAll(connection.fd.get(), answer.bytes) || !answer.Upgraded()) {
        // A refused handshake ends the connection right after the answer; shutting our side
        // first lets the client read it before the socket goes.
        ::shutdown(connection.fd.get(), SHUT_WR);
        return;
    }
    Events().Serve(std::move(connection.fd), std::move(connection.leftover),
                   std::move(connection.remoteAddress));
}

}  // namespace vorlin::web::ws
