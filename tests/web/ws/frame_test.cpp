/*
 * Checks both directions of the WebSocket frame code on byte strings alone, with no connection.
 * Frames to be sent are compared byte for byte with headers written out by hand. For reading,
 * ClientFrame builds what a client would send, and ParseFrame answers with a whole frame, a
 * failure or the number of bytes it needs. The caller keeps the buffer and moves forward by the
 * bytes each frame used.
 */
#include "vorlin/web/http/ws/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/ws/peer.hpp"

namespace vorlin::web::ws {
namespace {

using ws::testing::ClientFrame;

TEST(EncodeFrame, HeaderForEachLengthForm) {
    struct Case {
        size_t length;
        std::string header;
    };
    // The lengths sit on both sides of each switch: up to 125 fits the second byte, 126 to 65535
    // takes marker 0x7e and two bytes, and 65536 takes 0x7f and eight, high byte first. The mask
    // bit stays clear, as a server sends unmasked. Headers with a zero byte need an explicit
    // length.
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
    // 1002 is 0x03ea, sent as a two-byte payload.
    EXPECT_EQ(EncodeClose(1002), std::string("\x88\x02\x03\xea", 4));
}

// Frames of every length form, parsed the way a reader meets them: the bytes arriving `chunk`
// at a time, the parse asking for more until a whole frame is there.
TEST(ParseFrame, EveryLengthFormAsTheBytesArrive) {
    const std::string big(70000, 'b');
    const std::string medium(300, 'm');
    const std::string hello = "hello";
    // The sizes are 11, 308 and 70014 bytes, each header including a 4-byte mask. The last frame
    // is a continuation without the final bit.
    const std::string stream =
        ClientFrame(0x1, hello) + ClientFrame(0x2, medium) + ClientFrame(0x0, big, true, {}, false);
    struct Want {
        std::uint8_t opcode;
        bool fin;
        const std::string& payload;
    };
    const Want wants[] = {{0x1, true, hello}, {0x2, true, medium}, {0x0, false, big}};
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        std::string_view arrived;
        size_t pos = 0;
        std::vector<Frame> frames;
        while (pos < stream.size()) {
            // What has arrived but is not yet parsed. After a frame the loop comes back here
            // without adding bytes, so several frames in one chunk all come out.
            const std::string_view data = arrived.substr(pos);
            FrameStep step = ParseFrame(data);
            ASSERT_NE(step.kind, FrameStep::Kind::Failed) << step.err.Text();
            if (step.kind == FrameStep::Kind::Frame) {
                ASSERT_LE(step.used, data.size());
                pos += step.used;
                frames.push_back(std::move(step.frame));
                continue;
            }
            // Asks for more than it has, and never for more than the frame holds.
            ASSERT_GT(step.need, data.size());
            ASSERT_LE(pos + step.need, stream.size());
            arrived = std::string_view(stream).substr(0, arrived.size() + chunk);
        }
        ASSERT_EQ(frames.size(), 3u);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].opcode, wants[i].opcode) << i;
            EXPECT_EQ(frames[i].fin, wants[i].fin) << i;
            EXPECT_EQ(frames[i].payload, wants[i].payload) << i;
        }
    }
}

TEST(ParseFrame, FailuresFromTheHeaderAloneAndIncompleteFrames) {
    struct Case {
        const char* name;
        std::string bytes;
        Error expected;   // none: more bytes are needed
        // For example, 11 is 2 bytes of header, 4 of mask and 5 of "hello"; with half of a 16-bit
        // length there, only the 4 bytes up to its end are asked for.
        size_t need = 0;  // then: how many in all
        std::uint64_t limit = kMaxPayload;
    };
    // A hostile length is refused from the header, before any of its payload arrives.
    const std::vector<Case> cases = {
        {"announces 2^63 bytes", ClientFrame(0x2, "", true, 1ull << 63), kErrorPayloadTooLarge},
        {"announces 2^64-1 bytes", ClientFrame(0x2, "", true, ~0ull), kErrorPayloadTooLarge},
        {"one byte over the limit", ClientFrame(0x1, "", true, kMaxPayload + 1),
         kErrorPayloadTooLarge},
        {"over a small limit", ClientFrame(0x1, "12345"), kErrorPayloadTooLarge, 0, 4},
        {"unmasked", ClientFrame(0x1, "x", false), kErrorUnmasked},
        {"reserved bit", std::string("\xc1\x80\x00\x00\x00\x00", 6), kErrorReservedBits},
        {"nothing at all", "", {}, 2},
        {"one byte of the header", std::string("\x81", 1), {}, 2},
        {"half of a 16-bit length", std::string("\x81\xfe\x01", 3), {}, 4},
        {"inside the payload", ClientFrame(0x1, "hello").substr(0, 8), {}, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameStep step = ParseFrame(c.bytes, c.limit);
        if (c.expected) {
            EXPECT_EQ(step.kind, FrameStep::Kind::Failed);
            EXPECT_EQ(step.err, c.expected);
        } else {
            EXPECT_EQ(step.kind, FrameStep::Kind::NeedMore);
            EXPECT_EQ(step.need, c.need);
        }
    }
}

TEST(ParseFrame, FrameAtTheLimitIsRead) {
    const std::string payload(1000, 'x');
    // The limit itself is allowed, and the bytes after the frame are not counted as used. The
    // input is a temporary that is gone by the next line, so the test relies on the frame holding
    // its own payload.
    FrameStep step = ParseFrame(ClientFrame(0x1, payload) + "next", payload.size());
    ASSERT_EQ(step.kind, FrameStep::Kind::Frame) << step.err.Text();
    EXPECT_EQ(step.frame.payload, payload);
    EXPECT_EQ(step.used, 2 + 2 + 4 + payload.size());
}

}  // namespace
}  // namespace vorlin::web::ws
