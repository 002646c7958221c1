#pragma once
// The chunk structure of a PNG file held in memory.
//
// A chunk is: 4-byte data length (big-endian), 4 type bytes, the data, 4-byte CRC-32 (big-endian)
// over the type bytes and the data. A PNGChunk views those parts without copying them: a chunk
// from ParsePNGChunk points into the parsed buffer, and SetType/SetData keep views of the bytes
// they are given, so those bytes must outlive the chunk. The length and CRC that the chunk
// computes itself live inside the chunk (copies of a chunk stay valid). Nothing ever writes into
// viewed bytes. Not synchronised: one thread changes a chunk at a time.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorlin/util/error.hpp"

namespace vorlin::img {

class PNGChunk {
  public:
    using Bytes_ = std::span<const std::uint8_t>;

    PNGChunk() = default;  // four empty views, not dirty

    // The four type bytes as text, unvalidated.
    std::string TypeName() const;
    // Views `typ` as the type: "type too long" above four bytes, "type too short" below (the
    // chunk is then unchanged); sets the dirty flag.
    Error SetType(Bytes_ typ);
    // Views `data` as the data, encodes its length anew and sets the dirty flag.
    void SetData(Bytes_ data);
    Bytes_ Data() const { return data_; }

    // True when the stored CRC equals the CRC-32 of type and data (the dirty flag plays no part);
    // false when the stored CRC is shorter than four bytes.
    bool IsValid() const;
    bool IsDirty() const { return dirty_; }
    // The stored CRC, refreshed first (and the dirty flag cleared) when the chunk is dirty.
    Bytes_ CRC();
    // Computes the CRC-32 of type and data and stores it; the dirty flag is left alone.
    void RefreshCRC();

    // The chunk as it stands in a file: length, type, data, CRC; the CRC freshly computed when
    // dirty. The chunk itself is not changed.
    std::vector<std::uint8_t> Bytes() const;
    // Data length plus 12: the chunk's full size in a file.
    std::uint32_t Length() const;
    // "<TYPE {n} [b1 b2 ...]>" with the data bytes in decimal.
    std::string String() const;

  private:
    friend Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> raw);

    Bytes_ dataLength() const { return ownLength_ ? Bytes_(lengthBuf_) : dataLength_; }
    Bytes_ crc() const { return ownCrc_ ? Bytes_(crcBuf_) : crc_; }
    std::uint32_t ComputeCRC() const;

    Bytes_ dataLength_;
    Bytes_ data_;
    Bytes_ crc_;
    Bytes_ typ_;
    bool dirty_ = false;
    // Values computed by the chunk; the views above are ignored while these are in use.
    bool ownLength_ = false;
    bool ownCrc_ = false;
    std::array<std::uint8_t, 4> lengthBuf_{};
    std::array<std::uint8_t, 4> crcBuf_{};
};

// Cuts the chunk off the front of `raw` (which may run on past it) without copying. Fails with
// "LEN ERROR" when `raw` is too short for the chunk its first four bytes announce. Neither the
// type letters nor the CRC are checked.
Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> raw);

// True when the PNG file `blob` holds an "sRGB", "gAMA" or "iCCP" chunk. Walks the chunks after
// the 8-byte signature while whole chunks follow, past IEND too and without checking CRCs; a
// chunk that does not fit ends the walk with false.
bool PNGExistColorProfile(std::span<const std::uint8_t> blob);

}  // namespace vorlin::img
