/*
 * Checks how one PNG chunk is parsed, edited and serialised, and how a whole PNG blob is searched
 * for a colour profile chunk. Inputs are assembled byte by byte with the CRC passed in, so results
 * are held against fixed numbers and a wrong CRC is as easy to supply as a right one. A parsed
 * chunk refers to the bytes it came from, so the tests keep those bytes in named variables that
 * outlive it. The editing tests follow one state: a setter marks the chunk dirty, and reading the
 * CRC brings it up to date again.
 */
#include "vorlin/img/png_chunk.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlin::img {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns an owning copy. A bare literal would end at its first NUL here, so input with zero bytes
// has to come as a std::string of explicit length.
Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// One chunk as it stands in a file; the CRC bytes are given, not computed.
Bytes RawChunk(std::string_view type, std::string_view data, std::uint32_t crc) {
    Bytes out;
    const auto n = static_cast<std::uint32_t>(data.size());
    // Big-endian, and counting the data only: 13 bytes of data give 00 00 00 0D, though the chunk
    // takes 25.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
    return out;
}

// Known CRCs: IEND's is the same in every PNG file; the one of IHDR for a 1x1 8-bit greyscale
// image was computed with another CRC-32 implementation.
constexpr std::uint32_t kIendCrc = 0xAE426082;
// The explicit 13 is needed because the first byte is already a NUL.
const std::string kIhdr1x1("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13);
constexpr std::uint32_t kIhdr1x1Crc = 0x3A7E9B55;

TEST(ParsePNGChunk, ViewsIntoTheInput) {
    Bytes raw = RawChunk("IHDR", kIhdr1x1, kIhdr1x1Crc);
    // Appended before parsing, as a later push_back could reallocate and leave the chunk's views
    // dangling.
    raw.push_back(0xEE);  // bytes after the chunk are ignored
    auto [c, err] = ParsePNGChunk(raw);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(c.TypeName(), "IHDR");
    EXPECT_EQ(c.Data().size(), 13u);
    EXPECT_EQ(c.Data().data(), raw.data() + 8) << "data must be a view, not a copy";
    EXPECT_EQ(c.Length(), 25u);
    EXPECT_TRUE(c.IsValid());
    EXPECT_FALSE(c.IsDirty());
    // The CRC follows 4 length, 4 type and 13 data bytes, hence offset 21. A clean chunk hands out
    // the stored bytes themselves.
    EXPECT_EQ(c.CRC().data(), raw.data() + 21);
    EXPECT_EQ(c.Bytes(), Bytes(raw.begin(), raw.end() - 1));
}

TEST(ParsePNGChunk, LengthChecks) {
    struct Case {
        const char* name;
        Bytes raw;
        bool ok;
        std::uint32_t length;
    };
    Bytes huge = RawChunk("IDAT", "", 0);
    huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;  // would wrap to 11 if added in 32 bits
    // Three data bytes need 15 in all; 14 remain.
    Bytes oneShort = RawChunk("tEXt", "abc", 0);
    oneShort.pop_back();
    const Case cases[] = {
        {"empty", {}, false, 0},
        {"eleven_bytes", Bytes(11, 0), false, 0},
        {"iend_exactly_twelve", RawChunk("IEND", "", kIendCrc), true, 12},
        {"length_ffffffff", huge, false, 0},
        {"cut_inside_crc", oneShort, false, 0},
        {"bad_crc_and_type_still_parse", RawChunk("\x01\x02\x03\x04", "abc", 1), true, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = ParsePNGChunk(c.raw);
        // A failed parse still yields a usable value, whose Length is the 12 bytes of framing, so
        // only err tells failure from success.
        if (!c.ok) {
            EXPECT_EQ(res.err.Text(), "LEN ERROR");
            EXPECT_EQ(res.value.Length(), 12u) << "an empty chunk";
            EXPECT_EQ(res.value.TypeName(), "");
            continue;
        }
        EXPECT_FALSE(res.err) << res.err.Text();
        EXPECT_EQ(res.value.Length(), c.length);
    }
    const Bytes goodIend = RawChunk("IEND", "", kIendCrc), badIend = RawChunk("IEND", "", 7);
    auto iend = ParsePNGChunk(goodIend).value;
    EXPECT_TRUE(iend.Data().empty());
    EXPECT_TRUE(iend.IsValid());
    EXPECT_FALSE(ParsePNGChunk(badIend).value.IsValid());
}

TEST(PNGChunk, SetTypeChecksTheSize) {
    const Bytes raw = RawChunk("IEND", "", kIendCrc);
    auto c = ParsePNGChunk(raw).value;
    const Bytes five = B("sRGBx"), three = B("sRG"), four = B("sRGB");
    EXPECT_EQ(c.SetType(five).Text(), "type too long");
    EXPECT_EQ(c.SetType(three).Text(), "type too short");
    // A rejected type leaves the name, the dirty flag and the stored CRC as they were.
    EXPECT_EQ(c.TypeName(), "IEND");
    EXPECT_FALSE(c.IsDirty());
    EXPECT_TRUE(c.IsValid());

    EXPECT_FALSE(c.SetType(four));
    EXPECT_EQ(c.TypeName(), "sRGB");
    EXPECT_TRUE(c.IsDirty());
    EXPECT_FALSE(c.IsValid()) << "the stored CRC belongs to IEND";
    EXPECT_EQ(raw, RawChunk("IEND", "", kIendCrc)) << "the parsed bytes are never written";
}

TEST(PNGChunk, SetDataThenRefresh) {
    const Bytes raw = RawChunk("IHDR", std::string(13, '\0'), 0);
    const Bytes data = B(kIhdr1x1);
    auto c = ParsePNGChunk(raw).value;
    c.SetData(data);
    EXPECT_TRUE(c.IsDirty());
    EXPECT_FALSE(c.IsValid()) << "CRC not refreshed yet";
    EXPECT_EQ(c.Data().data(), data.data()) << "the setter keeps a view";
    // Bytes already carries the right CRC, and leaves the chunk as it was.
    EXPECT_EQ(c.Bytes(), RawChunk("IHDR", kIhdr1x1, kIhdr1x1Crc));
    EXPECT_TRUE(c.IsDirty());
    EXPECT_FALSE(c.IsValid());

    // On a dirty chunk CRC() stores the new sum and clears the flag, which Bytes() does not. It
    // therefore has to come after the checks above.
    auto crc = c.CRC();
    EXPECT_EQ(Bytes(crc.begin(), crc.end()), (Bytes{0x3A, 0x7E, 0x9B, 0x55}));
    EXPECT_FALSE(c.IsDirty());
    EXPECT_TRUE(c.IsValid());
    EXPECT_EQ(raw, RawChunk("IHDR", std::string(13, '\0'), 0));

    // RefreshCRC alone leaves the dirty flag as it is.
    const Bytes more = B("abc");
    c.SetData(more);
    c.RefreshCRC();
    EXPECT_TRUE(c.IsValid());
    EXPECT_TRUE(c.IsDirty());
    EXPECT_EQ(c.Length(), 15u);
}

TEST(PNGChunk, BuiltFromNothingAndCopied) {
    // Declared outside the inner scope because the copy still refers to the data after c is gone.
    const Bytes type = B("tEXt"), data = B("ab\xff");
    PNGChunk copy;
    {
        PNGChunk c;
        EXPECT_TRUE(c.Bytes().empty());
        EXPECT_FALSE(c.IsValid());
        EXPECT_EQ(c.String(), "< {0} []>");
        ASSERT_FALSE(c.SetType(type));
        c.SetData(data);
        // Called for its effect on c: the result is dropped, but the copy made next is then valid.
        c.CRC();
        copy = c;  // the computed length and CRC belong to the copy as well
    }
    const Bytes serialised = copy.Bytes();
    auto again = ParsePNGChunk(serialised);
    ASSERT_FALSE(again.err);
    EXPECT_TRUE(again.value.IsValid());
    EXPECT_TRUE(copy.IsValid());
    // Data bytes print as unsigned decimals, so 0xff shows as 255 and not as -1.
    EXPECT_EQ(copy.String(), "<tEXt {3} [97 98 255]>");
    const Bytes iend = RawChunk("IEND", "", kIendCrc);
    EXPECT_EQ(ParsePNGChunk(iend).value.String(), "<IEND {0} []>");
}

// A PNG file: the signature, then the chunks.
Bytes Png(std::initializer_list<Bytes> chunks) {
    Bytes out = B(std::string("\x89PNG\r\n\x1a\n", 8));
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

TEST(PNGExistColorProfile, WalksEveryWholeChunk) {
    const Bytes ihdr = RawChunk("IHDR", kIhdr1x1, kIhdr1x1Crc);
    const Bytes idat = RawChunk("IDAT", "xyz", 0);
    const Bytes iend = RawChunk("IEND", "", kIendCrc);
    const Bytes gama = RawChunk("gAMA", std::string("\0\0\xb1\x8f", 4), 0);
    Bytes cutIdat = idat;
    // Keeps the length, the type and one of the three data bytes.
    cutIdat.resize(9);
    struct Case {
        const char* name;
        Bytes blob;
        bool want;
    };
    // gAMA, sRGB and iCCP count as a profile, while cHRM alone does not. Names are matched with
    // their case, the walk goes on past IEND, and a truncated chunk ends it with whatever was
    // found before.
    const Case cases[] = {
        {"bare_signature", Png({}), false},
        {"nine_bytes", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0}, false},
        {"gama_only", Png({ihdr, gama, idat, iend}), true},
        {"srgb", Png({ihdr, RawChunk("sRGB", std::string(1, '\0'), 0), idat, iend}), true},
        {"iccp", Png({ihdr, RawChunk("iCCP", std::string("p\0\0x", 4), 0), iend}), true},
        {"chrm_only", Png({ihdr, RawChunk("cHRM", std::string(32, '\1'), 0), idat, iend}), false},
        {"after_iend", Png({ihdr, idat, iend, gama}), true},
        {"lower_case_srgb", Png({ihdr, RawChunk("srgb", "x", 0), iend}), false},
        {"bad_crcs_do_not_stop_the_walk", Png({RawChunk("IHDR", kIhdr1x1, 1), gama}), true},
        {"cut_inside_a_chunk", Png({ihdr, cutIdat}), false},
        {"cut_after_a_profile", Png({ihdr, gama, cutIdat}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PNGExistColorProfile(c.blob), c.want);
    }
}

}  // namespace
}  // namespace vorlin::img
