#include "vorlin/web/api/events.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "vorlin/protocol/wire.hpp"
#include "vorlin/web/http/ws/handshake.hpp"

namespace vorlin::web::ws {
namespace {

namespace asio = boost::asio;
namespace event = protocol::event;
namespace key = protocol::key;

// Answers the handshake on the taken-over connection and, once upgraded, serves the client until
// it goes. The 101 goes out through the client's send queue, so no event broadcast between the
// answer and the client's registration is lost.
asio::awaitable<void> AnswerAndServe(Hub& hub, HandshakeAnswer answer,
                                     UpgradedConnection connection) {
    if (!answer.Upgraded()) {
        boost::system::error_code ec;
        co_await asio::async_write(connection.socket, asio::buffer(answer.bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
        // A refused handshake ends the connection right after the answer; shutting our side
        // first lets the client read it before the socket goes.
        connection.socket.shutdown(Socket::shutdown_send, ec);
        co_return;
    }
    co_await hub.Serve(std::move(connection.socket), std::move(connection.leftover),
                       std::move(connection.remoteAddress), std::move(answer.bytes));
}

}  // namespace

void OnCompressStart(Hub& hub, const task::ImagePtr& image) {
    hub.Broadcast(event::kCompressStart, {{key::kId, image->id}});
}

void OnCompressSuccess(Hub& hub, const task::ImagePtr& image) {
    const task::TaskImage::Status status = image->Snapshot();
    boost::json::object payload{{key::kId, image->id},
                                {key::kEventCompressedSize, status.compressedSize}};
    if (status.distance) payload[key::kDistance] = *status.distance;
    hub.Broadcast(event::kCompressSuccess, payload);
}

void OnCompressFailed(Hub& hub, const task::ImagePtr& image, const Error& err) {
    hub.Broadcast(event::kCompressFailed, {{key::kId, image->id}, {key::kError, err.Text()}});
}

void InstallEventHandlers(task::TaskManager& manager, Hub& hub) {
    manager.SetCallbacks([&hub](const task::ImagePtr& image) { OnCompressStart(hub, image); },
                         [&hub](const task::ImagePtr& image) { OnCompressSuccess(hub, image); },
                         [&hub](const task::ImagePtr& image, const Error& err) {
                             OnCompressFailed(hub, image, err);
                         });
}

void WebSocket(Context& ctx, Hub& hub) {
    HandshakeAnswer answer = CheckHandshake(ctx.request());
    const int status = answer.status;
    ctx.Upgrade(status, [&hub, answer = std::move(answer)](UpgradedConnection connection) {
        return AnswerAndServe(hub, answer, std::move(connection));
    });
}

}  // namespace vorlin::web::ws
