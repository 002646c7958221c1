/*
 * Builds outgoing frames and takes incoming ones apart purely in memory, with no socket and no
 * state kept between calls. ParseFrame starts again from the front of its data each time, so the
 * caller must hold on to the bytes until a result says how many were used. EncodeClose goes
 * through EncodeFrame, which leaves the header layout in one place.
 */
#include "vorlin/web/http/ws/frame.hpp"

#include <boost/endian/conversion.hpp>

namespace vorlin::web::ws {

std::string EncodeFrame(Opcode opcode, std::string_view payload) {
    std::string out;
    // The longest header takes 10 bytes: two fixed ones and an 8-byte length.
    out.reserve(payload.size() + 10);
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        // 126 announces a 16-bit length in network order: 300 payload bytes give 126, 0x01, 0x2C.
        out.push_back(static_cast<char>(126));
        unsigned char length[2];
        boost::endian::store_big_u16(length, static_cast<std::uint16_t>(n));
        out.append(reinterpret_cast<const char*>(length), 2);
    } else {
        out.push_back(static_cast<char>(127));
        unsigned char length[8];
        boost::endian::store_big_u64(length, n);
        out.append(reinterpret_cast<const char*>(length), 8);
    }
    out.append(payload);
    return out;
}

std::string EncodeClose(std::uint16_t code) {
    unsigned char body[2];
    boost::endian::store_big_u16(body, code);
    return EncodeFrame(Opcode::Close, std::string_view(reinterpret_cast<const char*>(body), 2));
}

FrameStep ParseFrame(std::string_view data, std::uint64_t maxPayload) {
    FrameStep step;
    if (data.size() < 2) {
        step.need = 2;
        return step;
    }
    const auto b0 = static_cast<std::uint8_t>(data[0]);
    const auto b1 = static_cast<std::uint8_t>(data[1]);
    size_t head = 2;
    std::uint64_t length = b1 & 0x7F;
    if (length >= 126) {
        const size_t extra = length == 126 ? 2 : 8;
        head += extra;
        if (data.size() < head) {
            step.need = head;
            return step;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data() + 2);
        length =
            extra == 2 ? boost::endian::load_big_u16(bytes) : boost::endian::load_big_u64(bytes);
    }
    // Failure is assumed until the header checks pass; reserved bits are tested first, so a frame
    // that is also unmasked reports those.
    step.kind = FrameStep::Kind::Failed;
    if ((b0 & 0x70) != 0) {
        step.err = kErrorReservedBits;
        return step;
    }
    if ((b1 & 0x80) == 0) {
        step.err = kErrorUnmasked;
        return step;
    }
    // A length with the top bit set is invalid and also above any limit.
    if (length > maxPayload) {
        step.err = kErrorPayloadTooLarge;
        return step;
    }
    // The four mask bytes follow the length. A 5-byte payload makes 2 + 4 + 5 = 11, so with 8
    // bytes at hand `need` is 11.
    const size_t total = head + 4 + static_cast<size_t>(length);
    if (data.size() < total) {
        step.kind = FrameStep::Kind::NeedMore;
        step.need = total;
        return step;
    }
    step.kind = FrameStep::Kind::Frame;
    step.used = total;
    step.frame.fin = (b0 & 0x80) != 0;
    step.frame.opcode = b0 & 0x0F;
    const char* key = data.data() + head;
    const char* payload = key + 4;
    step.frame.payload.resize(static_cast<size_t>(length));
    // XOR with the same key undoes the masking; `i & 3` repeats its four bytes.
    for (size_t i = 0; i < step.frame.payload.size(); ++i)
        step.frame.payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    return step;
}

}  // namespace vorlin::web::ws
