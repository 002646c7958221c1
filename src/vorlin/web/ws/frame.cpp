/*
 * Builds outgoing frames and parses incoming ones from a descriptor. Outgoing frames are final and
 * unmasked, while incoming ones must be masked. Next() has Fill() buffer the bytes it needs and
 * then cuts them off with Take(), whose views point into buffer_ and hold only until the next
 * Fill().
 */
#include "vorlin/web/ws/frame.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlin::web::ws {

// Lengths up to 125 sit in the second byte; longer ones follow it, high byte first. A payload of
// 300 bytes gives 126, 0x01, 0x2C. The longest header is 2 + 8 bytes, hence the 10 reserved.
std::string EncodeFrame(Opcode opcode, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 10);
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    out.append(payload);
    return out;
}

std::string EncodeClose(std::uint16_t code) {
    const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return EncodeFrame(Opcode::Close, std::string_view(body, 2));
}

// Makes at least n unread bytes available, often more, so the next frames may already be buffered.
// The stream's end is a plain ErrorEOF only between frames with nothing left over; after half a
// header it is ErrorUnexpectedEOF.
Error FrameReader::Fill(size_t n, bool atBoundary) {
    if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    while (buffer_.size() - pos_ < n) {
        // Drop consumed bytes before growing, so the buffer holds at most one frame and a chunk.
        if (pos_ > 0) {
            buffer_.erase(0, pos_);
            pos_ = 0;
        }
        const size_t want = std::max<size_t>(n - buffer_.size(), 64 * 1024);
        const size_t old = buffer_.size();
        buffer_.resize(old + want);
        ssize_t got;
        do {
            got = ::read(fd_, buffer_.data() + old, want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const int code = errno;
            buffer_.resize(old);
            return Error::New(std::string("read: ") + std::strerror(code));
        }
        buffer_.resize(old + static_cast<size_t>(got));
        if (got == 0) return atBoundary && buffer_.empty() ? ErrorEOF : ErrorUnexpectedEOF;
    }
    return {};
}

std::string_view FrameReader::Take(size_t n) {
    std::string_view out(buffer_.data() + pos_, n);
    pos_ += n;
    return out;
}

Result<Frame> FrameReader::Next() {
    if (Error err = Fill(2, true)) return {{}, err};
    std::string_view head = Take(2);
    const auto b0 = static_cast<std::uint8_t>(head[0]);
    const auto b1 = static_cast<std::uint8_t>(head[1]);
    Frame frame;
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7F;
    if (length >= 126) {
        const size_t extra = length == 126 ? 2 : 8;
        if (Error err = Fill(extra, false)) return {{}, err};
        std::string_view ext = Take(extra);
        length = 0;
        // High byte first: 0x01, 0x2C gives 1, then 1 * 256 + 44 = 300.
        for (char c : ext) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    if ((b0 & 0x70) != 0) return {{}, ErrorReservedBits};
    if (!masked) return {{}, ErrorUnmasked};
    // A length with the top bit set is invalid and also above any limit.
    if (length > maxPayload_) return {{}, ErrorPayloadTooLarge};

    // Key and data are fetched by one Fill(), as another between the two Take() calls could move
    // the buffer under `key`.
    if (Error err = Fill(4 + static_cast<size_t>(length), false)) return {{}, err};
    std::string_view key = Take(4);
    std::string_view data = Take(static_cast<size_t>(length));
    frame.payload.resize(data.size());
    // Byte i is XORed with key byte i mod 4, so byte 5 uses key byte 1.
    for (size_t i = 0; i < data.size(); ++i)
        frame.payload[i] = static_cast<char>(data[i] ^ key[i & 3]);
    return {std::move(frame), {}};
}

}  // namespace vorlin::web::ws
