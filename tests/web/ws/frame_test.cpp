#include "vorlin/web/http/ws/frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "vorlin/util/unique_fd.hpp"
#include "web/ws/peer.hpp"

namespace vorlin::web::ws {
namespace {

using ws::testing::ClientFrame;
using ws::testing::Peer;

struct Pair {
    util::UniqueFd server, client;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        server.Reset(fds[0]);
        client.Reset(fds[1]);
    }
};

TEST(EncodeFrame, HeaderForEachLengthForm) {
    struct Case {
        size_t length;
        std::string header;
    };
    const std::vector<Case> cases = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        std::string payload(c.length, 'p');
        std::string frame = EncodeFrame(Opcode::Text, payload);
        EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.length;
        EXPECT_EQ(frame.substr(c.header.size()), payload) << c.length;
    }
    EXPECT_EQ(EncodeClose(1002), std::string("\x88\x02\x03\xea", 4));
}

TEST(FrameReader, ReadsLeftoverThenSocketAcrossLengthForms) {
    Pair p;
    const std::string big(70000, 'b');
    const std::string medium(300, 'm');
    std::string first = ClientFrame(0x1, "hello");
    // Half of the first frame was already read by the HTTP layer.
    FrameReader reader(p.server.get(), first.substr(0, 3));
    std::thread writer([&] {
        Peer peer(p.client.get());
        peer.WriteRaw(first.substr(3));
        std::string rest = ClientFrame(0x2, medium) + ClientFrame(0x0, big, true, {}, false);
        // Byte by byte for the header of the next frame, to cross every read boundary.
        for (char c : rest.substr(0, 6)) peer.WriteRaw(std::string(1, c));
        peer.WriteRaw(rest.substr(6));
        ::shutdown(p.client.get(), SHUT_WR);
    });
    struct Want {
        std::uint8_t opcode;
        bool fin;
        const std::string& payload;
    };
    const std::string hello = "hello";
    for (const Want& w : {Want{0x1, true, hello}, Want{0x2, true, medium}, Want{0x0, false, big}}) {
        auto [frame, err] = reader.Next();
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(frame.opcode, w.opcode);
        EXPECT_EQ(frame.fin, w.fin);
        EXPECT_EQ(frame.payload, w.payload);
    }
    EXPECT_EQ(reader.Next().err, ErrorEOF);  // closed between frames
    writer.join();
}

TEST(FrameReader, Failures) {
    struct Case {
        const char* name;
        std::string bytes;
        Error expected;
        std::uint64_t limit = kMaxPayload;
    };
    const std::vector<Case> cases = {
        {"announces 2^63 bytes", ClientFrame(0x2, "", true, 1ull << 63), ErrorPayloadTooLarge},
        {"announces 2^64-1 bytes", ClientFrame(0x2, "", true, ~0ull), ErrorPayloadTooLarge},
        {"one byte over the limit", ClientFrame(0x1, "", true, kMaxPayload + 1),
         ErrorPayloadTooLarge},
        {"over a small limit", ClientFrame(0x1, "12345"), ErrorPayloadTooLarge, 4},
        {"unmasked", ClientFrame(0x1, "x", false), ErrorUnmasked},
        {"reserved bit", std::string("\xc1\x80\x00\x00\x00\x00", 6), ErrorReservedBits},
        {"ends inside the header", std::string("\x81", 1), ErrorUnexpectedEOF},
        {"ends inside the payload", ClientFrame(0x1, "hello").substr(0, 8), ErrorUnexpectedEOF},
        {"nothing at all", "", ErrorEOF},
    };
    for (const auto& c : cases) {
        Pair p;
        Peer(p.client.get()).WriteRaw(c.bytes);
        ::shutdown(p.client.get(), SHUT_WR);
        FrameReader reader(p.server.get(), "", c.limit);
        EXPECT_EQ(reader.Next().err, c.expected) << c.name;
    }
}

TEST(FrameReader, FrameAtTheLimitIsRead) {
    Pair p;
    const std::string payload(1000, 'x');
    std::thread writer([&] { Peer(p.client.get()).WriteRaw(ClientFrame(0x1, payload)); });
    FrameReader reader(p.server.get(), "", payload.size());
    auto [frame, err] = reader.Next();
    writer.join();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(frame.payload, payload);
}

}  // namespace
}  // namespace vorlin::web::ws
