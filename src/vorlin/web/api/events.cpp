#include "vorlin/web/api/events.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>

#include "vorlin/protocol/wire.hpp"
#include "vorlin/web/http/json.hpp"
#include "vorlin/web/http/url.hpp"
#include "vorlin/web/http/ws/handshake.hpp"

namespace vorlin::web::ws {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace event = protocol::event;
namespace key = protocol::key;

// Answers the handshake on the taken-over connection and, once upgraded, serves the client until
// it goes. The 101 goes out through the client's send queue, so no event broadcast between the
// answer and the client's registration is lost.
asio::awaitable<void> AnswerAndServe(Hub& hub, HandshakeAnswer answer,
                                     UpgradedConnection connection,
                                     std::vector<std::string> groups) {
    if (!answer.Upgraded()) {
        // Write errors land here instead of being thrown, and are ignored: a client that has gone
        // needs no answer, and the shutdown follows either way.
        boost::system::error_code ec;
        co_await asio::async_write(connection.socket, asio::buffer(answer.bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
        // A refused handshake ends the connection right after the answer; shutting our side
        // first lets the client read it before the socket goes.
        connection.socket.shutdown(Socket::shutdown_send, ec);
        co_return;
    }
    co_await hub.Serve(std::move(connection.socket), std::move(connection.leftover),
                       std::move(connection.remoteAddress), std::move(answer.bytes),
                       std::move(groups));
}

}  // namespace

namespace {

// How much a client may have queued before a run of known results waits for it, and for how
// long it waits for one that takes nothing.
constexpr size_t kKnownBacklog = 1 << 20;
constexpr std::chrono::milliseconds kKnownPatience{1000};

json::object StartPayload(const task::ImagePtr& image) {
    return {{key::kId, image->id}};
}

json::object SuccessPayload(const task::ImagePtr& image) {
    const task::TaskImage::Status status = image->Snapshot();
    json::object payload{{key::kId, image->id}, {key::kEventCompressedSize, status.compressedSize}};
    if (status.distance) payload[key::kDistance] = *status.distance;
    return payload;
}

}  // namespace

void OnCompressStart(Hub& hub, const task::ImagePtr& image) {
    hub.Broadcast(event::kCompressStart, StartPayload(image));
}

void OnCompressSuccess(Hub& hub, const task::ImagePtr& image) {
    hub.Broadcast(event::kCompressSuccess, SuccessPayload(image));
}

void OnCompressFailed(Hub& hub, const task::ImagePtr& image, const Error& err) {
    hub.Broadcast(event::kCompressFailed, {{key::kId, image->id}, {key::kError, err.Text()}});
}

void OnCompressUnchanged(Hub& hub, const task::ImagePtr& image) {
    if (!hub.HasMembers(event::kUnchangedEvents)) return;
    hub.BroadcastToGroup(event::kUnchangedEvents, event::kCompressUnchanged,
                         {{key::kId, image->id}});
}

namespace {

// {"kind":kCompressKnown,"payload":{"results":[{"compressed_size","distance","id"}...]}}, written
// directly: a run lists hundreds of images, and a second run over a large folder is all runs.
std::string KnownMessage(const std::vector<task::ImagePtr>& images) {
    const auto appendKey = [](std::string& out, std::string_view name) {
        out += '"';
        out += name;
        out += "\":";
    };
    std::string out = "{";
    appendKey(out, key::kKind);
    AppendJsonString(out, event::kCompressKnown);
    out += ',';
    appendKey(out, key::kPayload);
    out += '{';
    appendKey(out, key::kResults);
    out += '[';
    out.reserve(out.size() + images.size() * 48 + 3);
    for (size_t i = 0; i < images.size(); ++i) {
        const task::TaskImage::Status status = images[i]->Snapshot();
        if (i > 0) out += ',';
        out += '{';
        appendKey(out, key::kEventCompressedSize);
        out += std::to_string(status.compressedSize);
        out += ',';
        if (status.distance) {
            // The events' own form of a number.
            if (Result<std::string> d = EncodeJson(json::value(*status.distance)); !d.err) {
                appendKey(out, key::kDistance);
                out += d.value;
                out += ',';
            }
        }
        appendKey(out, key::kId);
        AppendJsonString(out, images[i]->id);
        out += '}';
    }
    out += "]}}";
    return out;
}

}  // namespace

void OnKnownResults(Hub& hub, const std::vector<task::ImagePtr>& images) {
    // Runs of known results come faster than a client reads them: a client that reads keeps
    // up rather than being dropped at its limit. Called by the task manager's reporter thread,
    // never by a compression.
    hub.AwaitReaders(kKnownBacklog, kKnownPatience);
    // Clients that asked for whole runs get one message for the run instead of three per image;
    // the others' events are made only while there are others.
    const bool runs = hub.HasMembers(event::kKnownEvents);
    const bool each = !runs || hub.HasNonMembers(event::kKnownEvents);
    const std::string_view except = runs ? event::kKnownEvents : std::string_view();
    const bool unchanged = each && hub.HasMembers(event::kUnchangedEvents);
    std::vector<Hub::Event> events;
    events.reserve(each ? images.size() * 3 + 1 : 1);
    for (size_t i = 0; each && i < images.size(); ++i) {
        const task::ImagePtr& image = images[i];
        events.push_back({{}, event::kCompressStart, StartPayload(image), except});
        if (unchanged)
            events.push_back({event::kUnchangedEvents,
                              event::kCompressUnchanged,
                              {{key::kId, image->id}},
                              except});
        events.push_back({{}, event::kCompressSuccess, SuccessPayload(image), except});
    }
    if (runs)
        events.push_back(
            {event::kKnownEvents, event::kCompressKnown, {}, {}, KnownMessage(images)});
    // The task manager's one line per known result stands for its three events (or its share
    // of the run's message).
    hub.BroadcastAll(events, Hub::EventLines::None);
}

namespace {

// The images as the /include answer lists them.
json::array FilesArray(const std::vector<task::ImagePtr>& images) {
    json::array files;
    files.reserve(images.size());
    for (const task::ImagePtr& image : images) {
        const task::TaskImage::Status status = image->Snapshot();
        json::object file{{key::kId, image->id},
                          {key::kOriginalSize, image->originalSize},
                          {key::kPath, image->path}};
        if (status.isCompressed) file[key::kCompressedSize] = status.compressedSize;
        files.push_back(std::move(file));
    }
    return files;
}

}  // namespace

void OnImagesAdded(Hub& hub, const std::vector<task::ImagePtr>& images) {
    // Nobody asked: the listing of a large include is not worth making.
    if (!hub.HasMembers(event::kLibraryEvents)) return;
    hub.BroadcastToGroup(event::kLibraryEvents, event::kImagesAdded,
                         {{key::kFiles, FilesArray(images)}});
}

void OnWatchQueued(Hub& hub, const task::Watcher::Watch& watch,
                   const std::vector<task::ImagePtr>& images) {
    if (!hub.HasMembers(event::kWatchEvents)) return;
    hub.BroadcastToGroup(event::kWatchEvents, event::kWatchQueued,
                         {{key::kFiles, FilesArray(images)}, {key::kWatch, watch.id}});
}

void OnWatchEnded(Hub& hub, const task::Watcher::Watch& watch, const std::string& why) {
    hub.BroadcastToGroup(event::kWatchEvents, event::kWatchEnded,
                         {{key::kError, why}, {key::kId, watch.id}, {key::kPath, watch.path}});
}

task::Watcher::Callbacks WatchEventHandlers(Hub& hub) {
    return {[&hub](const task::Watcher::Watch& watch, const std::vector<task::ImagePtr>& images) {
                OnWatchQueued(hub, watch, images);
            },
            [&hub](const task::Watcher::Watch& watch, const std::string& why) {
                OnWatchEnded(hub, watch, why);
            }};
}

// Shared by the removed, restored and queued events, which differ only in `kind`; the IDs go out
// in the order given, repeats included.
void OnLibraryIds(Hub& hub, std::string_view kind, const std::vector<std::string>& ids) {
    if (!hub.HasMembers(event::kLibraryEvents)) return;
    json::array list;
    list.reserve(ids.size());
    for (const std::string& id : ids) list.emplace_back(id);
    hub.BroadcastToGroup(event::kLibraryEvents, kind, {{key::kIds, std::move(list)}});
}

void InstallEventHandlers(task::TaskManager& manager, Hub& hub) {
    manager.SetCallbacks([&hub](const task::ImagePtr& image) { OnCompressStart(hub, image); },
                         [&hub](const task::ImagePtr& image) { OnCompressSuccess(hub, image); },
                         [&hub](const task::ImagePtr& image, const Error& err) {
                             OnCompressFailed(hub, image, err);
                         });
    manager.SetKnownCallback(
        [&hub](const task::ImagePtr& image) { OnCompressUnchanged(hub, image); });
    manager.SetKnownResultsCallback(
        [&hub](const std::vector<task::ImagePtr>& images) { OnKnownResults(hub, images); });
    task::TaskManager::LibraryCallbacks library;
    library.onAdded = [&hub](const std::vector<task::ImagePtr>& images) {
        OnImagesAdded(hub, images);
    };
    library.onRemoved = [&hub](const std::vector<std::string>& ids) {
        OnLibraryIds(hub, event::kImagesRemoved, ids);
    };
    library.onRestored = [&hub](const std::vector<std::string>& ids) {
        OnLibraryIds(hub, event::kImagesRestored, ids);
    };
    library.onQueued = [&hub](const std::vector<std::string>& ids) {
        OnLibraryIds(hub, event::kCompressQueued, ids);
    };
    manager.SetLibraryCallbacks(std::move(library));
}

std::vector<std::string> EventGroups(const Target& target) {
    std::vector<std::string> groups;
    const std::optional<std::string> wanted = QueryValue(target.query, protocol::query::kEvents);
    if (!wanted) return groups;
    // A comma-separated list; only the groups this server has are joined, each once.
    std::string_view rest = *wanted;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        for (const std::string_view group : {event::kLibraryEvents, event::kWatchEvents,
                                             event::kUnchangedEvents, event::kKnownEvents}) {
            if (name == group && std::find(groups.begin(), groups.end(), group) == groups.end())
                groups.emplace_back(group);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return groups;
}

void WebSocket(Context& ctx, Hub& hub) {
    HandshakeAnswer answer = CheckHandshake(ctx.request());
    // Read ahead of the call, whose arguments are evaluated in no fixed order while the capture
    // moves `answer` away.
    const int status = answer.status;
    ctx.Upgrade(status, [&hub, answer = std::move(answer),
                         groups = EventGroups(ctx.target())](UpgradedConnection connection) {
        // The handler owns its answer and groups, and AnswerAndServe takes them by value, so the
        // coroutine refers to nothing of the request once it is suspended.
        return AnswerAndServe(hub, answer, std::move(connection), groups);
    });
}

}  // namespace vorlin::web::ws
