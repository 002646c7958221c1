#include "vorlin/web/http/ws/hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "vorlin/protocol/wire.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/web/http/json.hpp"
#include "vorlin/web/http/ws/frame.hpp"

namespace vorlin::web::ws {

namespace {

// Holds a client in the set from its registration to the end of its serving coroutine, however
// that ends (also when the coroutine is destroyed with the server's io_context). The greeting is
// queued under the same lock as the registration: no broadcast can come before it, and none after
// it can miss the client (the greeting may reach the peer as soon as it is queued).
class Registration {
  public:
    Registration(std::mutex& mu, std::map<Client*, Hub::Member>& clients,
                 const std::shared_ptr<Client>& client, std::string greeting,
                 std::vector<std::string> groups)
        : mu_(mu), clients_(clients), client_(client.get()) {
        std::lock_guard lock(mu_);
        clients_.emplace(client_, Hub::Member{client, std::move(groups)});
        if (!greeting.empty())
            client->Send(std::make_shared<const std::string>(std::move(greeting)));
    }
    ~Registration() { End(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void End() {
        std::lock_guard lock(mu_);
        clients_.erase(client_);
    }

  private:
    std::mutex& mu_;
    std::map<Client*, Hub::Member>& clients_;
    Client* client_;
};

}  // namespace

boost::asio::awaitable<void> Hub::Serve(Socket socket, std::string leftover,
                                        std::string remoteAddress, std::string greeting,
                                        std::vector<std::string> groups) {
    auto client = std::make_shared<Client>(std::move(socket), std::move(leftover),
                                           std::move(remoteAddress), limits_);
    const std::string& address = client->RemoteAddress();
    log::Info("[ws] +++ {}", address);
    Registration registration(mu_, clients_, client, std::move(greeting), std::move(groups));

    Error ended;
    for (;;) {
        auto [message, err] = co_await client->Receive();
        if (err) {
            ended = err;
            break;
        }
        // The front-end's heartbeat: "." is answered with "." so it knows the channel is alive.
        if (message == ".")
            client->Send(std::make_shared<const std::string>(EncodeFrame(Opcode::Text, ".")));
    }

    // At Error level even for a normal close ("EOF"): the front-end's log readers look for this
    // line, at this level, to see a client go.
    log::Error("[ws] !!! {}", ended.Text());
    registration.End();
    log::Info("[ws] xxx {}", address);
    co_await client->Close();
}

namespace {

// {"kind":...,"payload":...}; nothing when it cannot be encoded (only NaN or infinity fail, which a
// payload never carries: a fault).
std::optional<std::string> EncodeMessage(std::string_view kind,
                                         const boost::json::object& payload) {
    boost::json::object msg;
    msg[protocol::key::kKind] = kind;
    msg[protocol::key::kPayload] = payload;
    auto [text, err] = EncodeJson(msg);
    if (err) {
        log::Error("[ws] {}", err.Text());
        return std::nullopt;
    }
    return std::move(text);
}

// One encoding serves every client: the frame is shared, read-only, by all send queues.
std::shared_ptr<const std::string> TextFrame(std::string_view text) {
    return std::make_shared<const std::string>(EncodeFrame(Opcode::Text, text));
}

// The log line of one broadcast (see Broadcast and BroadcastToGroup).
std::string BroadcastLine(std::string_view group, std::string_view kind,
                          const boost::json::object& payload,
                          const std::optional<std::string>& text) {
    if (group.empty()) return fmt::format("[ws] ))) {} {}", kind, PrintPayload(payload));
    constexpr size_t kShown = 512;  // longer messages are logged by their size
    if (text && text->size() > kShown)
        return fmt::format("[ws] ))) {} ({}) {} bytes", kind, group, text->size());
    return fmt::format("[ws] ))) {} ({}) {}", kind, group, PrintPayload(payload));
}

}  // namespace

void Hub::Broadcast(std::string_view kind, const boost::json::object& payload) {
    log::Info("{}", BroadcastLine({}, kind, payload, std::nullopt));
    if (auto text = EncodeMessage(kind, payload)) deliver({}, TextFrame(*text));
}

void Hub::BroadcastToGroup(std::string_view group, std::string_view kind,
                           const boost::json::object& payload) {
    const std::optional<std::string> text = EncodeMessage(kind, payload);
    log::Info("{}", BroadcastLine(group, kind, payload, text));
    if (text) deliver(group, TextFrame(*text));
}

void Hub::BroadcastAll(const std::vector<Event>& events, EventLines eventLines) {
    struct Encoded {
        std::string_view group;
        std::string_view except;
        std::string frame;
    };
    std::vector<Encoded> frames;
    frames.reserve(events.size());
    {
        log::Lines lines;
        for (const Event& e : events) {
            std::optional<std::string> text =
                e.message.empty() ? EncodeMessage(e.kind, e.payload) : e.message;
            if (eventLines == EventLines::Each)
                lines.Info("{}", BroadcastLine(e.group, e.kind, e.payload, text));
            if (text) frames.push_back({e.group, e.except, EncodeFrame(Opcode::Text, *text)});
        }
    }
    // The frames of one choice of groups are joined once, for every client that made it.
    std::vector<std::string_view> groups;
    for (const Encoded& f : frames) {
        for (const std::string_view g : {f.group, f.except})
            if (!g.empty() && std::find(groups.begin(), groups.end(), g) == groups.end())
                groups.push_back(g);
    }
    const auto index = [&groups](std::string_view g) {
        return static_cast<size_t>(std::find(groups.begin(), groups.end(), g) - groups.begin());
    };
    std::vector<std::pair<std::vector<bool>, Frame>> joined;
    deliverEach([&](const Member& member) -> Frame {
        std::vector<bool> in(groups.size());
        for (size_t g = 0; g < groups.size(); ++g)
            in[g] = std::find(member.groups.begin(), member.groups.end(), groups[g]) !=
                    member.groups.end();
        for (const auto& [choice, frame] : joined)
            if (choice == in) return frame;
        std::string all;
        for (const Encoded& f : frames) {
            if ((f.group.empty() || in[index(f.group)]) &&
                (f.except.empty() || !in[index(f.except)]))
                all += f.frame;
        }
        Frame frame = all.empty() ? nullptr : std::make_shared<const std::string>(std::move(all));
        joined.emplace_back(std::move(in), frame);
        return frame;
    });
}

void Hub::AwaitReaders(size_t bound, std::chrono::milliseconds patience) {
    using Clock = std::chrono::steady_clock;
    // Each client found behind, with what it had handed over at the last look.
    std::map<Client*, std::uint64_t> seen;
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        bool behind = false;
        bool progress = false;
        {
            std::lock_guard lock(mu_);
            for (const auto& [client, member] : clients_) {
                const Client::Backlog backlog = member.client->CurrentBacklog();
                if (backlog.queued <= bound) continue;
                behind = true;
                auto [it, fresh] = seen.emplace(client, backlog.handedOver);
                if (!fresh && it->second != backlog.handedOver) progress = true;
                it->second = backlog.handedOver;
            }
        }
        if (!behind) return;
        const Clock::time_point now = Clock::now();
        if (progress) lastProgress = now;
        if (now - lastProgress >= patience) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool Hub::HasMembers(std::string_view group) const {
    std::lock_guard lock(mu_);
    for (const auto& [client, member] : clients_) {
        for (const std::string& g : member.groups)
            if (g == group) return true;
    }
    return false;
}

bool Hub::HasNonMembers(std::string_view group) const {
    std::lock_guard lock(mu_);
    for (const auto& [client, member] : clients_) {
        if (std::find(member.groups.begin(), member.groups.end(), group) == member.groups.end())
            return true;
    }
    return false;
}

void Hub::deliver(std::string_view group, const Frame& frame) {
    deliverEach([&](const Member& member) -> Frame {
        if (group.empty() ||
            std::find(member.groups.begin(), member.groups.end(), group) != member.groups.end())
            return frame;
        return nullptr;
    });
}

void Hub::deliverEach(const std::function<Frame(const Member&)>& frameFor) {
    std::lock_guard lock(mu_);
    // The clients with nothing queued take their frame straight away, a batch of them per system
    // call; each stays locked from its claim to its settling, as in Send. A batch is small enough
    // that the locks held at once stay few.
    constexpr size_t kBatch = 32;
    struct Claim {
        Client* client;
        Client::DirectSend send;
        Frame frame;
    };
    std::vector<Claim> claims;
    std::vector<platform::Outgoing> writes;
    claims.reserve(kBatch);
    writes.reserve(kBatch);
    for (auto it = clients_.begin(); it != clients_.end();) {
        for (; it != clients_.end() && claims.size() < kBatch; ++it) {
            Frame frame = frameFor(it->second);
            if (!frame) continue;
            Client* client = it->first;
            if (auto claim = client->ClaimDirectSend(frame)) {
                writes.push_back({claim->native, *frame});
                claims.push_back({client, std::move(*claim), std::move(frame)});
            }
        }
        sender_.Send(writes);
        for (size_t i = 0; i < claims.size(); ++i)
            claims[i].client->SettleDirectSend(std::move(claims[i].send),
                                               std::move(claims[i].frame), writes[i].sent);
        claims.clear();
        writes.clear();
    }
}

size_t Hub::ClientCount() const {
    std::lock_guard lock(mu_);
    return clients_.size();
}

std::string PrintPayload(const boost::json::object& payload) {
    std::vector<std::pair<std::string_view, const boost::json::value*>> members;
    for (const auto& m : payload) members.emplace_back(m.key(), &m.value());
    std::sort(members.begin(), members.end());
    std::string out = "map[";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ' ';
        out += members[i].first;
        out += ':';
        const boost::json::value& v = *members[i].second;
        if (v.is_string()) {
            out += v.get_string();
        } else {
            auto [text, err] = EncodeJson(v);
            out += err ? err.Text() : text;
        }
    }
    out += ']';
    return out;
}

}  // namespace vorlin::web::ws
