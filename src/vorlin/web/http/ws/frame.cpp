#include "vorlin/web/http/ws/frame.hpp"

#include <unistd.h>

#include <boost/endian/conversion.hpp>
#include <cerrno>
#include <cstring>

namespace vorlin::web::ws {

std::string EncodeFrame(Opcode opcode, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 10);
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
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
    step.kind = FrameStep::Kind::Failed;
    if ((b0 & 0x70) != 0) {
        step.err = ErrorReservedBits;
        return step;
    }
    if ((b1 & 0x80) == 0) {
        step.err = ErrorUnmasked;
        return step;
    }
    // A length with the top bit set is invalid and also above any limit.
    if (length > maxPayload) {
        step.err = ErrorPayloadTooLarge;
        return step;
    }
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
    for (size_t i = 0; i < step.frame.payload.size(); ++i)
        step.frame.payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    return step;
}

Result<Frame> FrameReader::Next() {
    bool atBoundary = true;
    for (;;) {
        FrameStep step = ParseFrame(std::string_view(buffer_).substr(pos_), maxPayload_);
        switch (step.kind) {
            case FrameStep::Kind::Frame:
                pos_ += step.used;
                return {std::move(step.frame), {}};
            case FrameStep::Kind::Failed:
                return {{}, step.err};
            case FrameStep::Kind::NeedMore:
                if (Error err = Fill(step.need, atBoundary)) return {{}, err};
                atBoundary = false;
                break;
        }
    }
}

}  // namespace vorlin::web::ws
