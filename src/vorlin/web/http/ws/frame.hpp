#pragma once
// WebSocket frames as the server writes and reads them.
//
// Written frames are never masked and never fragmented. Read frames are parsed from the bytes
// received so far (client.hpp reads them from its socket); a frame's announced length is checked
// against the limit before any payload memory is taken.

#include <cstdint>
#include <string>
#include <string_view>

#include "vorlin/util/error.hpp"

namespace vorlin::web::ws {

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

inline constexpr std::uint64_t kMaxPayload = 32 << 20;  // 33554432 bytes
inline constexpr size_t kMaxControlPayload = 125;

// Close status for a client that broke the framing rules.
inline constexpr std::uint16_t kCloseProtocolError = 1002;

// One whole unmasked frame with FIN set.
std::string EncodeFrame(Opcode opcode, std::string_view payload);
// A close frame carrying `code` (and no reason text).
std::string EncodeClose(std::uint16_t code);

struct Frame {
    bool fin = true;
    std::uint8_t opcode = 0;  // any of the 16 values; unknown ones are the caller's to reject
    std::string payload;      // unmasked
};

// Errors of reading frames (here and in client.hpp), compared by identity.
inline const Error kErrorEOF = Error::New(ErrorKind::kIo, "EOF");  // the peer closed between frames
inline const Error kErrorUnexpectedEOF = Error::New(ErrorKind::kCorrupt, "unexpected EOF");
inline const Error kErrorPayloadTooLarge =
    Error::New(ErrorKind::kLimit, "websocket: frame payload size exceeds limit");
inline const Error kErrorUnmasked =
    Error::New(ErrorKind::kInvalid, "websocket: client frame is not masked");
inline const Error kErrorReservedBits =
    Error::New(ErrorKind::kInvalid, "websocket: reserved bits set");

// One step of reading frames from bytes already received: a whole frame, the number of bytes
// still needed before one can be decided, or a failure known from the frame's header alone (so a
// hostile length is refused before its payload is waited for).
struct FrameStep {
    enum class Kind { Frame, NeedMore, Failed } kind = Kind::NeedMore;
    size_t used = 0;  // Frame: bytes the frame took from the front of the data
    size_t need = 0;  // NeedMore: total bytes of data needed to go on
    Frame frame;
    Error err;  // Failed
};
FrameStep ParseFrame(std::string_view data, std::uint64_t maxPayload = kMaxPayload);

}  // namespace vorlin::web::ws
