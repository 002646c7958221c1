/*
 * Parses, edits and serialises PNG chunks as views over bytes that the caller keeps alive. Parsing
 * checks the announced length against what is left, then cuts the front of the buffer into four
 * views. The setters swap a view and mark the chunk dirty; CRC stores a new checksum and clears
 * the mark, while Bytes works one out on the side and leaves the chunk as it was. The colour
 * profile search repeats the parse from chunk to chunk by adding up their sizes.
 */
#include "vorlin/img/png_chunk.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zlib.h>

#include <algorithm>
#include <boost/endian/conversion.hpp>
#include <string_view>
#include <vector>

#include "vorlin/util/files.hpp"

namespace vorlin::img {
namespace {

std::uint32_t ReadBE32(std::span<const std::uint8_t> b) {
    return boost::endian::load_big_u32(b.data());
}

void WriteBE32(std::uint32_t v, std::array<std::uint8_t, 4>& out) {
    boost::endian::store_big_u32(out.data(), v);
}

const Error kErrorTypeTooLong = Error::New(ErrorKind::kCorrupt, "type too long");
const Error kErrorTypeTooShort = Error::New(ErrorKind::kCorrupt, "type too short");
const Error kErrorLength = Error::New(ErrorKind::kCorrupt, "LEN ERROR");

// Chunks that carry colour-space information.
const std::vector<std::string>& ColorProfileFields() {
    static const std::vector<std::string> fields = {"sRGB", "gAMA", "iCCP"};
    return fields;
}

}  // namespace

std::string PNGChunk::TypeName() const {
    return std::string(reinterpret_cast<const char*>(typ_.data()), typ_.size());
}

Error PNGChunk::SetType(Bytes_ typ) {
    if (typ.size() > 4) return kErrorTypeTooLong;
    if (typ.size() < 4) return kErrorTypeTooShort;
    typ_ = typ;
    dirty_ = true;
    return {};
}

void PNGChunk::SetData(Bytes_ data) {
    data_ = data;
    // The new length goes into the chunk's own buffer because the viewed bytes are read-only;
    // ownLength_ then makes dataLength() pick that buffer over the parsed view.
    WriteBE32(static_cast<std::uint32_t>(data.size()), lengthBuf_);
    ownLength_ = true;
    dirty_ = true;
}

std::uint32_t PNGChunk::ComputeCRC() const {
    uLong c = ::crc32_z(0L, Z_NULL, 0);
    // Type first, then data, each call continuing from the previous value; the length field is not
    // part of the checksum.
    c = ::crc32_z(c, typ_.data(), typ_.size());
    c = ::crc32_z(c, data_.data(), data_.size());
    return static_cast<std::uint32_t>(c);
}

bool PNGChunk::IsValid() const {
    Bytes_ stored = crc();
    // A default chunk has an empty CRC view, and ReadBE32 reads four bytes without checking.
    if (stored.size() < 4) return false;
    return ReadBE32(stored) == ComputeCRC();
}

PNGChunk::Bytes_ PNGChunk::CRC() {
    if (dirty_) {
        RefreshCRC();
        dirty_ = false;
    }
    // After a refresh this views the chunk's own buffer, so the result must not outlive the chunk.
    return crc();
}

void PNGChunk::RefreshCRC() {
    WriteBE32(ComputeCRC(), crcBuf_);
    ownCrc_ = true;
}

std::vector<std::uint8_t> PNGChunk::Bytes() const {
    Bytes_ len = dataLength();
    // Declared outside the branch because `sum` may view it until the bytes are copied out below.
    std::array<std::uint8_t, 4> fresh{};
    Bytes_ sum = crc();
    if (dirty_) {
        WriteBE32(ComputeCRC(), fresh);
        sum = fresh;
    }
    std::vector<std::uint8_t> out;
    out.reserve(len.size() + typ_.size() + data_.size() + sum.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), typ_.begin(), typ_.end());
    out.insert(out.end(), data_.begin(), data_.end());
    out.insert(out.end(), sum.begin(), sum.end());
    return out;
}

std::uint32_t PNGChunk::Length() const {
    return static_cast<std::uint32_t>(data_.size() + 12);
}

std::string PNGChunk::String() const {
    return fmt::format("<{} {{{}}} [{}]>", TypeName(), data_.size(), fmt::join(data_, " "));
}

Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> raw) {
    // Twelve bytes are length, type and CRC around empty data; the check also keeps the
    // subtraction below from going under zero.
    if (raw.size() < 12) return {{}, kErrorLength};
    // Compared as a difference so a length near 2^32 cannot wrap around.
    std::uint64_t n = ReadBE32(raw.first(4));
    // With 20 bytes left, a length of 8 just fits and 9 is refused.
    if (raw.size() - 12 < n) return {{}, kErrorLength};
    PNGChunk c;
    c.dataLength_ = raw.subspan(0, 4);
    c.typ_ = raw.subspan(4, 4);
    c.data_ = raw.subspan(8, n);
    // The CRC follows the data: for n = 8 it takes bytes 16 to 19.
    c.crc_ = raw.subspan(8 + n, 4);
    return {c, {}};
}

bool PNGExistColorProfile(std::span<const std::uint8_t> blob) {
    size_t pos = 8;
    // Keeps pos inside the blob for subspan; a rest too short for a chunk is then turned down by
    // the parser.
    while (pos + 2 <= blob.size()) {
        auto [chunk, err] = ParsePNGChunk(blob.subspan(pos));
        if (err) return false;
        // A first chunk with 13 data bytes moves pos from 8 to 33, the start of the next length
        // field.
        pos += size_t{12} + chunk.Data().size();
        if (util::StringInSlice(chunk.TypeName(), ColorProfileFields())) return true;
    }
    return false;
}

}  // namespace vorlin::img
