#include "vorlin/web/http/ws/hub.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorlin/util/log.hpp"
#include "vorlin/util/platform/unique_fd.hpp"
#include "web/ws/peer.hpp"

namespace vorlin::web::ws {
namespace {

using namespace std::chrono_literals;
using ws::testing::ClientFrame;
using ws::testing::Peer;

// Everything the console log writes while the test runs.
class LogCapture {
  public:
    LogCapture() {
        log::Init(false);
        log::SetCaptureSink([this](std::string_view s) {
            std::lock_guard lock(mu_);
            text_ += s;
        });
    }
    ~LogCapture() { log::SetCaptureSink(nullptr); }
    std::string Text() const {
        std::lock_guard lock(mu_);
        return text_;
    }
    // Waits until `needle` has been logged; its offset, or npos on time-out.
    size_t WaitFor(std::string_view needle) const {
        for (auto end = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(2ms)) {
            if (size_t at = Text().find(needle); at != std::string::npos) return at;
        }
        return std::string::npos;
    }

  private:
    mutable std::mutex mu_;
    std::string text_;
};

// Two I/O threads for the whole test program, as the server runs its clients.
class IoThreads {
  public:
    IoThreads() : work_(boost::asio::make_work_guard(io_)) {
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~IoThreads() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context& io() { return io_; }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread threads_[2];
};

boost::asio::io_context& TestIo() {
    static IoThreads threads;
    return threads.io();
}

// One client served by `hub` as a coroutine on the test's I/O threads, over a socketpair.
class Connected {
  public:
    Connected(Hub& hub, std::string address, int serverSendBuffer = 0, std::string greeting = {},
              std::vector<std::string> groups = {}) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        if (serverSendBuffer > 0)
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &serverSendBuffer, sizeof serverSendBuffer);
        clientFd_.Reset(fds[1]);
        peer = std::make_unique<Peer>(fds[1]);
        auto strand = boost::asio::make_strand(TestIo());
        Socket socket(strand, boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
        auto ended = std::make_shared<std::promise<void>>();
        served_ = ended->get_future();
        boost::asio::co_spawn(strand,
                              hub.Serve(std::move(socket), "", std::move(address),
                                        std::move(greeting), std::move(groups)),
                              [ended](std::exception_ptr) { ended->set_value(); });
    }
    ~Connected() {
        clientFd_.Reset();  // ends the serving loop if still running
        served_.wait();
    }
    // Exactly `n` bytes as they arrive, without frame parsing; fewer when the connection ends.
    std::string ReadRaw(size_t n) {
        std::string bytes(n, '\0');
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::recv(clientFd_.get(), bytes.data() + done, n - done, 0);
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }
    void CloseClient() {
        peer.reset();
        clientFd_.Reset();
    }
    std::unique_ptr<Peer> peer;

  private:
    platform::UniqueFd clientFd_;
    std::future<void> served_;
};

bool WaitForClients(const Hub& hub, size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms)) {
        if (hub.ClientCount() == n) return true;
    }
    return false;
}

boost::json::object StartPayload(std::string id) {
    return {{"id", id}};
}

// Events for a group reach its members only; events for everybody reach them too. A heartbeat
// after the broadcasts shows what each client got: its answer follows whatever was queued before.
TEST(Hub, GroupEventsReachOnlyTheirMembers) {
    LogCapture logs;
    Hub hub;
    EXPECT_FALSE(hub.HasMembers("library"));
    Connected plain(hub, "a:1");
    Connected member(hub, "a:2", 0, {}, {"library"});
    Connected other(hub, "a:3", 0, {}, {"other"});
    ASSERT_TRUE(WaitForClients(hub, 3));
    EXPECT_TRUE(hub.HasMembers("library"));
    EXPECT_FALSE(hub.HasMembers("nobody"));

    hub.BroadcastToGroup("library", "IMAGES_REMOVED", {{"ids", boost::json::array{"1", "2"}}});
    hub.Broadcast("COMPRESS_START", StartPayload("3"));
    const std::string removed = R"({"kind":"IMAGES_REMOVED","payload":{"ids":["1","2"]}})";
    const std::string started = R"({"kind":"COMPRESS_START","payload":{"id":"3"}})";
    const auto received = [](Connected& c) {
        c.peer->Send(0x1, ".");
        std::vector<std::string> frames;
        while (auto f = c.peer->Read()) {
            if (f->payload == ".") break;
            frames.push_back(f->payload);
        }
        return frames;
    };
    EXPECT_EQ(received(member), (std::vector<std::string>{removed, started}));
    EXPECT_EQ(received(plain), (std::vector<std::string>{started}));
    EXPECT_EQ(received(other), (std::vector<std::string>{started}));
    EXPECT_NE(logs.Text().find("[ws] ))) IMAGES_REMOVED (library) map[ids:[\"1\",\"2\"]]"),
              std::string::npos)
        << logs.Text();

    // A long payload is logged by its size.
    boost::json::array many;
    for (int i = 0; i < 300; ++i) many.emplace_back(std::to_string(i));
    hub.BroadcastToGroup("library", "COMPRESS_QUEUED", {{"ids", many}});
    const std::vector<std::string> queued = received(member);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(logs.Text().find("[ws] ))) COMPRESS_QUEUED (library) " +
                               std::to_string(queued[0].size()) + " bytes"),
              std::string::npos)
        << logs.Text();
}

TEST(Hub, HeartbeatAnsweredOtherMessagesIgnored) {
    LogCapture logs;
    Hub hub;
    Connected c(hub, "127.0.0.1:5000");
    ASSERT_TRUE(WaitForClients(hub, 1));
    struct Case {
        std::uint8_t opcode;
        std::string payload;
        bool answered;
    };
    const std::vector<Case> cases = {
        {0x1, ".", true}, {0x2, ".", true},     {0x1, "..", false}, {0x1, " .", false},
        {0x1, "", false}, {0x1, "ping", false}, {0x0, ".", true},  // a continuation frame is a
                                                                   // message of its own
    };
    for (const auto& k : cases) {
        c.peer->Send(k.opcode, k.payload);
        // A marker heartbeat after each case: the next frame shows whether the case answered.
        c.peer->Send(0x1, ".");
        const int expected = k.answered ? 2 : 1;
        for (int i = 0; i < expected; ++i) {
            auto f = c.peer->Read();
            ASSERT_TRUE(f) << k.payload;
            EXPECT_EQ(f->opcode, 0x1);
            EXPECT_TRUE(f->fin);
            EXPECT_FALSE(f->masked);
            EXPECT_EQ(f->payload, ".");
        }
        EXPECT_FALSE(c.peer->Read(50)) << "'" << k.payload << "' answered too often";
    }
    EXPECT_NE(logs.Text().find("[ws] +++ 127.0.0.1:5000"), std::string::npos);
}

TEST(Hub, GreetingComesFirstAndEveryEventAfterItArrives) {
    // A peer that broadcasts the moment it has read the greeting (as a front-end posts /compress
    // right after the 101) must receive that event: the client joined the set before the greeting
    // was sent.
    LogCapture logs;
    Hub hub;
    const std::string greeting = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Connected c(hub, "127.0.0.1:5001", 0, greeting);
        ASSERT_EQ(c.ReadRaw(greeting.size()), greeting);
        hub.Broadcast("COMPRESS_START", StartPayload(std::to_string(round)));
        auto f = c.peer->Read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "{\"kind\":\"COMPRESS_START\",\"payload\":{\"id\":\"" +
                                  std::to_string(round) + "\"}}");
    }
}

TEST(Hub, PingAnsweredWithAtMost125BytesPongIgnored) {
    Hub hub;
    LogCapture logs;
    Connected c(hub, "a:1");
    ASSERT_TRUE(WaitForClients(hub, 1));
    const std::string longPing(200, 'p');
    c.peer->Send(0xA, "unsolicited pong");
    c.peer->Send(0x9, "hi");
    c.peer->Send(0x9, longPing);
    for (const std::string& want : {std::string("hi"), longPing.substr(0, 125)}) {
        auto f = c.peer->Read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->opcode, 0xA);
        EXPECT_EQ(f->payload, want);
    }
    EXPECT_FALSE(c.peer->Read(50));
}

TEST(Hub, WaysOutOfTheServingLoop) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;       // after "[ws] !!! "
        std::string closeFrame;  // the close frame the server sends first, if any
        bool thenGone = false;   // the peer goes away after its bytes
    };
    const std::vector<Case> cases = {
        {"close frame", ClientFrame(0x8, std::string("\x03\xe8", 2)), "EOF",
         std::string("\x88\x02\x03\xe8", 4)},
        {"unmasked frame", ClientFrame(0x1, ".", false), "EOF", std::string("\x88\x02\x03\xea", 4)},
        {"2^63 bytes announced", ClientFrame(0x2, "", true, 1ull << 63),
         "websocket: frame payload size exceeds limit", ""},
        {"peer goes away", "", "EOF", ""},
        {"peer goes away inside a frame", ClientFrame(0x1, "hello").substr(0, 8), "unexpected EOF",
         "", true},
        {"random bytes", std::string("\x13\x37garbage\xff\xfe", 11), "", ""},
    };
    for (const auto& k : cases) {
        LogCapture logs;
        Hub hub;
        Connected c(hub, "10.0.0.1:77");
        ASSERT_TRUE(WaitForClients(hub, 1)) << k.name;
        if (!k.bytes.empty()) c.peer->WriteRaw(k.bytes);
        if (k.bytes.empty() || k.thenGone) c.CloseClient();
        if (!k.closeFrame.empty()) {
            auto f = c.peer->Read();
            ASSERT_TRUE(f) << k.name;
            EXPECT_EQ(std::string(1, static_cast<char>(0x80 | f->opcode)) +
                          static_cast<char>(f->payload.size()) + f->payload,
                      k.closeFrame)
                << k.name;
        }
        size_t failed = logs.WaitFor("[ws] !!! " + k.error);
        size_t removed = logs.WaitFor("[ws] xxx 10.0.0.1:77");
        ASSERT_NE(failed, std::string::npos) << k.name << "\n" << logs.Text();
        ASSERT_NE(removed, std::string::npos) << k.name;
        EXPECT_LT(failed, removed) << k.name;
        EXPECT_TRUE(WaitForClients(hub, 0)) << k.name;
        if (c.peer) {
            EXPECT_TRUE(c.peer->SeesEnd()) << k.name << ": the connection is closed";
        }
    }
}

TEST(Hub, BroadcastReachesEveryClientByteExactInOrder) {
    LogCapture logs;
    Hub hub;
    Connected a(hub, "a:1"), b(hub, "b:2");
    ASSERT_TRUE(WaitForClients(hub, 2));
    hub.Broadcast("COMPRESS_START", StartPayload("7"));
    hub.Broadcast("COMPRESS_SUCCESS", {{"id", "7"}, {"compressed_size", 512}});
    hub.Broadcast("COMPRESS_FAILED", {{"id", "3"}, {"error", "COMPRESS_LARGER"}});
    hub.Broadcast("X", {{"id", "<&>"}});
    const std::vector<std::string> expected = {
        R"({"kind":"COMPRESS_START","payload":{"id":"7"}})",
        R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":512,"id":"7"}})",
        R"({"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_LARGER","id":"3"}})",
        R"({"kind":"X","payload":{"id":"\u003c\u0026\u003e"}})",
    };
    for (Connected* c : {&a, &b}) {
        for (const auto& want : expected) {
            auto f = c->peer->Read();
            ASSERT_TRUE(f);
            EXPECT_EQ(f->opcode, 0x1);
            EXPECT_TRUE(f->fin);
            EXPECT_FALSE(f->masked);
            EXPECT_EQ(f->payload, want);
        }
    }
    EXPECT_NE(logs.Text().find("[ws] ))) COMPRESS_SUCCESS map[compressed_size:512 id:7]"),
              std::string::npos);

    // Many broadcasts keep their order on each client.
    for (int i = 0; i < 500; ++i) hub.Broadcast("N", {{"id", std::to_string(i)}});
    for (Connected* c : {&a, &b}) {
        for (int i = 0; i < 500; ++i) {
            auto f = c->peer->Read();
            ASSERT_TRUE(f);
            ASSERT_EQ(f->payload, R"({"kind":"N","payload":{"id":")" + std::to_string(i) + "\"}}");
        }
    }
}

// More clients than one batch of direct writes, one of them with a socket too small for what is
// sent, so that part of a frame goes out directly and the rest through its queue: every client
// gets every event whole and in order, with the writes batched or made one by one.
TEST(Hub, BroadcastToManyClientsWholeAndInOrder) {
    using Mode = platform::BatchSender::Mode;
    for (const Mode mode : {Mode::Batched, Mode::OneByOne}) {
        SCOPED_TRACE(mode == Mode::Batched ? "batched" : "one by one");
        LogCapture logs;
        Hub hub({}, mode);
        std::vector<std::unique_ptr<Connected>> clients;
        clients.push_back(std::make_unique<Connected>(hub, "small:0", 4096));
        for (int i = 1; i < 80; ++i)
            clients.push_back(std::make_unique<Connected>(hub, "c:" + std::to_string(i)));
        ASSERT_TRUE(WaitForClients(hub, clients.size()));

        const std::string filler(10000, 'f');  // a frame goes into the small socket only in part
        for (int i = 0; i < 20; ++i)
            hub.Broadcast("N", {{"id", std::to_string(i)}, {"filler", filler}});
        for (size_t c = 0; c < clients.size(); ++c) {
            for (int i = 0; i < 20; ++i) {
                auto f = clients[c]->peer->Read();
                ASSERT_TRUE(f) << "client " << c << ", event " << i;
                ASSERT_EQ(f->payload, R"({"kind":"N","payload":{"filler":")" + filler +
                                          R"(","id":")" + std::to_string(i) + "\"}}")
                    << "client " << c;
            }
        }
    }
}

TEST(Hub, BroadcastWithoutClientsOnlyLogs) {
    LogCapture logs;
    Hub hub;
    hub.Broadcast("COMPRESS_START", StartPayload("7"));
    EXPECT_NE(logs.Text().find("[ws] ))) COMPRESS_START map[id:7]"), std::string::npos);
}

TEST(Hub, LateClientGetsOnlyLaterEvents) {
    LogCapture logs;
    Hub hub;
    hub.Broadcast("COMPRESS_START", StartPayload("1"));
    Connected late(hub, "l:1");
    ASSERT_TRUE(WaitForClients(hub, 1));
    hub.Broadcast("COMPRESS_SUCCESS", {{"id", "1"}, {"compressed_size", 5}});
    auto f = late.peer->Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload,
              R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":5,"id":"1"}})");
}

// A hub with a client that never reads (a 4 KiB socket buffer), "stuck:1", beside one that does,
// "reader:2"; its queue limit small enough for the first to reach it fast.
struct StuckBesideReader {
    static ClientLimits Limits() {
        ClientLimits limits;
        limits.maxQueuedBytes = 256 << 10;
        limits.closeGrace = 100ms;
        return limits;
    }
    Hub hub{Limits()};
    Connected stuck{hub, "stuck:1", 4096};
    Connected reader{hub, "reader:2"};
};

TEST(Hub, ClientThatNeverReadsHoldsUpNobodyAndIsDroppedPastTheLimit) {
    LogCapture logs;
    StuckBesideReader clients;
    Hub& hub = clients.hub;
    Connected& reader = clients.reader;
    ASSERT_TRUE(WaitForClients(hub, 2));

    const std::string id(1000, 'i');  // ~1 KiB frames fill the stuck client's buffers fast
    std::atomic<int> received{0};
    std::thread readAll([&] {
        while (received < 2000) {
            auto f = reader.peer->Read();
            if (!f) return;
            ++received;
        }
    });
    // Broadcast never blocks on the stuck client: 2000 events go out while it reads nothing.
    // The reader is waited for every 50 events, so only the stuck client's queue can reach the
    // limit, however fast the broadcasts are.
    for (int i = 0; i < 2000; ++i) {
        hub.Broadcast("E", {{"id", id}});
        if ((i + 1) % 50 != 0) continue;
        for (auto end = std::chrono::steady_clock::now() + 10s;
             received < i + 1 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(1ms);
    }
    readAll.join();
    EXPECT_EQ(received.load(), 2000);

    // ~2 MB were meant for the stuck client, past its 256 KiB queue: it was dropped.
    EXPECT_NE(logs.WaitFor("[ws] !!! websocket: send queue limit exceeded"), std::string::npos);
    EXPECT_NE(logs.WaitFor("[ws] xxx stuck:1"), std::string::npos);
    EXPECT_TRUE(WaitForClients(hub, 1));
    EXPECT_EQ(logs.Text().find("[ws] xxx reader:2"), std::string::npos);
}

// Runs of events handed over together: every client gets the frames meant for it, each whole,
// in the order of the run and of the runs, also through a socket too small for a run (part of it
// written directly, the rest queued); a group's events reach its members only; with
// EventLines::Each the log has Broadcast's lines, with None none.
TEST(Hub, BroadcastAllHandsEachClientItsFramesWholeAndInOrder) {
    using Lines = Hub::EventLines;
    for (const Lines lines : {Lines::Each, Lines::None}) {
        SCOPED_TRACE(lines == Lines::Each ? "lines" : "no lines");
        LogCapture logs;
        Hub hub;
        Connected plain(hub, "p:1"), member(hub, "m:2", 0, {}, {"unchanged"});
        Connected small(hub, "s:3", 4096, {}, {"unchanged"});
        ASSERT_TRUE(WaitForClients(hub, 3));
        const std::string filler(3000, 'f');
        const auto start = [](int i) {
            return R"({"kind":"COMPRESS_START","payload":{"id":")" + std::to_string(i) + "\"}}";
        };
        const auto known = [](int i) {
            return R"({"kind":"COMPRESS_UNCHANGED","payload":{"id":")" + std::to_string(i) + "\"}}";
        };
        const auto success = [&](int i) {
            return R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":42,"filler":")" +
                   filler + R"(","id":")" + std::to_string(i) + "\"}}";
        };
        constexpr int kRuns = 4, kPerRun = 50;
        for (int r = 0; r < kRuns; ++r) {
            std::vector<Hub::Event> run;
            for (int i = r * kPerRun; i < (r + 1) * kPerRun; ++i) {
                run.push_back({{}, "COMPRESS_START", StartPayload(std::to_string(i))});
                run.push_back({"unchanged", "COMPRESS_UNCHANGED", StartPayload(std::to_string(i))});
                run.push_back(
                    {{},
                     "COMPRESS_SUCCESS",
                     {{"id", std::to_string(i)}, {"compressed_size", 42}, {"filler", filler}}});
            }
            hub.BroadcastAll(run, lines);
        }
        for (Connected* c : {&plain, &member, &small}) {
            const bool grouped = c != &plain;
            for (int i = 0; i < kRuns * kPerRun; ++i) {
                std::vector<std::string> want = {start(i), success(i)};
                if (grouped) want.insert(want.begin() + 1, known(i));
                for (const std::string& w : want) {
                    auto f = c->peer->Read();
                    ASSERT_TRUE(f) << i;
                    EXPECT_TRUE(f->fin);
                    ASSERT_EQ(f->payload, w) << i;
                }
            }
        }
        const std::string text = logs.Text();
        const bool logged =
            text.find("[ws] ))) COMPRESS_START map[id:7]\n") != std::string::npos &&
            text.find("[ws] ))) COMPRESS_UNCHANGED (unchanged) map[id:7]") != std::string::npos;
        EXPECT_EQ(logged, lines == Lines::Each) << text;
        EXPECT_EQ(text.find(")))") == std::string::npos, lines == Lines::None) << text;
    }
}

// An event "except" a group skips its members, whatever other group they are in; a message the
// caller wrote goes out as written. Which clients are in a group and which are not is told apart.
TEST(Hub, BroadcastAllLeavesOutTheExceptedGroupAndSendsWrittenMessagesAsTheyAre) {
    Hub hub;
    EXPECT_FALSE(hub.HasNonMembers("runs"));
    Connected runs(hub, "r:1", 0, {}, {"runs"}), both(hub, "b:2", 0, {}, {"tell", "runs"});
    ASSERT_TRUE(WaitForClients(hub, 2));
    EXPECT_TRUE(hub.HasMembers("runs"));
    EXPECT_FALSE(hub.HasNonMembers("runs"));
    Connected plain(hub, "p:3"), tell(hub, "t:4", 0, {}, {"tell"});
    ASSERT_TRUE(WaitForClients(hub, 4));
    EXPECT_TRUE(hub.HasNonMembers("runs"));
    const std::string written = R"({"kind":"RUN","payload":{"ids":["1","2"]}})";
    hub.BroadcastAll({{{}, "START", StartPayload("1"), "runs"},
                      {"tell", "TOLD", StartPayload("1"), "runs"},
                      {{}, "START", StartPayload("2"), "runs"},
                      {"runs", "RUN", {}, {}, written},
                      {{}, "OTHER", StartPayload("3")}},
                     Hub::EventLines::None);
    const auto event = [](std::string kind, std::string id) {
        return R"({"kind":")" + kind + R"(","payload":{"id":")" + id + "\"}}";
    };
    const std::vector<std::pair<Connected*, std::vector<std::string>>> want = {
        {&plain, {event("START", "1"), event("START", "2"), event("OTHER", "3")}},
        {&tell,
         {event("START", "1"), event("TOLD", "1"), event("START", "2"), event("OTHER", "3")}},
        {&runs, {written, event("OTHER", "3")}},
        {&both, {written, event("OTHER", "3")}}};
    for (const auto& [client, frames] : want) {
        client->peer->Send(0x1, ".");
        std::vector<std::string> got;
        while (auto f = client->peer->Read()) {
            if (f->payload == ".") break;
            got.push_back(f->payload);
        }
        EXPECT_EQ(got, frames);
    }
}

// A client that reads nothing: runs of events never wait for it past the patience, and it is
// dropped at its limit as with single broadcasts; the reading client gets every run.
TEST(Hub, RunsOfEventsDropAClientThatStopsReadingAndWaitForNoOne) {
    LogCapture logs;
    StuckBesideReader clients;
    Hub& hub = clients.hub;
    Connected& reader = clients.reader;
    ASSERT_TRUE(WaitForClients(hub, 2));
    const std::string id(1000, 'i');
    constexpr int kRuns = 40, kPerRun = 50;
    std::atomic<int> received{0};
    std::thread readAll([&] {
        while (received < kRuns * kPerRun) {
            auto f = reader.peer->Read();
            if (!f) return;
            ++received;
        }
    });
    for (int r = 0; r < kRuns; ++r) {
        hub.AwaitReaders(64 << 10, 50ms);
        std::vector<Hub::Event> run;
        for (int i = 0; i < kPerRun; ++i) run.push_back({{}, "E", {{"id", id}}});
        hub.BroadcastAll(run, Hub::EventLines::None);
    }
    readAll.join();
    EXPECT_EQ(received.load(), kRuns * kPerRun);
    EXPECT_NE(logs.WaitFor("[ws] !!! websocket: send queue limit exceeded"), std::string::npos);
    EXPECT_NE(logs.WaitFor("[ws] xxx stuck:1"), std::string::npos);
    EXPECT_TRUE(WaitForClients(hub, 1));
    EXPECT_EQ(logs.Text().find("[ws] xxx reader:2"), std::string::npos);
}

TEST(Hub, DisconnectDuringBroadcastsLeavesOthersServed) {
    LogCapture logs;
    Hub hub;
    auto leaving = std::make_unique<Connected>(hub, "leaving:1");
    Connected staying(hub, "staying:2");
    ASSERT_TRUE(WaitForClients(hub, 2));
    std::thread broadcaster([&] {
        for (int i = 0; i < 300; ++i) hub.Broadcast("E", {{"id", std::to_string(i)}});
    });
    leaving.reset();  // closes its socket while events are being queued
    broadcaster.join();
    for (int i = 0; i < 300; ++i) {
        auto f = staying.peer->Read();
        ASSERT_TRUE(f) << i;
        ASSERT_EQ(f->payload, R"({"kind":"E","payload":{"id":")" + std::to_string(i) + "\"}}");
    }
    EXPECT_TRUE(WaitForClients(hub, 1));
}

TEST(PrintPayload, MapNotation) {
    EXPECT_EQ(PrintPayload({{"id", "7"}, {"compressed_size", 512}}),
              "map[compressed_size:512 id:7]");
    EXPECT_EQ(PrintPayload({{"id", "3"}, {"error", "COMPRESS_FAILED"}}),
              "map[error:COMPRESS_FAILED id:3]");
    EXPECT_EQ(PrintPayload({}), "map[]");
}

}  // namespace
}  // namespace vorlin::web::ws
