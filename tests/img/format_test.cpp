/*
 * Checks how image formats are told apart: by leading bytes in memory, by extension, and by
 * opening a file. Tables of byte strings go through SniffImageFormat, and a second test builds its
 * inputs from the signature table itself, so a row added there is tested without a change here.
 * DetectFileFormat then runs on real files in a temporary directory with a log capture open,
 * because a refused open shows both as ImageFormat::None and as a warning.
 */
#include "vorlin/img/format.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/protocol/output_format.hpp"

namespace vorlin::img {
namespace {

using vorlin::testing::LogCapture;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;

using protocol::ImageFormat;
using protocol::SniffImageFormat;

// The one sniffer: every format's signature, the bytes each needs, and what is not quite one.
TEST(SniffImageFormat, SignaturesDecide) {
    struct Case {
        std::string bytes;
        ImageFormat want;
    };
    // Strings whose zero bytes matter carry an explicit length, as a plain literal would end at
    // the first one. The literals before ftyp are split in two because a hex escape takes in every
    // hex digit after it: written together, \x1c and the f would become \x1cf.
    const Case cases[] = {
        // The formats a compression takes: four bytes decide, later ones are not looked at.
        {std::string("\x89PNG", 4), ImageFormat::Png},
        {std::string("\x89PNG\r\n\x1a\n", 8), ImageFormat::Png},
        {std::string("\x89PNG\r\n\x1a\x00", 8), ImageFormat::Png},  // the rest plays no part
        {std::string("\x89PNX", 4), ImageFormat::None},             // all four PNG bytes must match
        {std::string("\x89png", 4), ImageFormat::None},             // letter case counts
        {std::string("\xff\xd8\x00\x00", 4), ImageFormat::Jpeg},
        {std::string("\xff\xd8\xff\xe0rest", 8), ImageFormat::Jpeg},
        {std::string("\xff\xd9\xff\xe0", 4), ImageFormat::None},
        {"GIF87a", ImageFormat::Gif},
        {"GIF89a", ImageFormat::Gif},
        {"GIF8", ImageFormat::Gif},
        {"GIF9", ImageFormat::None},
        {"BM\x01\x02", ImageFormat::Bmp},
        {"bm\x01\x02", ImageFormat::None},
        // Conversion outputs: their signatures reach further in.
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ImageFormat::Webp},
        {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), ImageFormat::Webp},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), ImageFormat::None},  // another RIFF
        {std::string("RIFF\x10\0\0\0WEBPV", 13), ImageFormat::None},     // cut short
        {"RIFF", ImageFormat::None},
        {std::string("\0\0\0\x1c"
                     "ftypavif\0\0\0\0",
                     16),
         ImageFormat::Avif},
        {std::string("\0\0\0\x1c"
                     "ftypheic\0\0\0\0",
                     16),
         ImageFormat::None},
        {std::string("\0\0\0\x1c"
                     "ftypavi",
                     11),
         ImageFormat::None},
        {"\xff\x0a\xfa\x1f", ImageFormat::Jxl},
        {std::string("\0\0\0\x0cJXL \r\n\x87\n\0\0", 14), ImageFormat::Jxl},
        {std::string("\0\0\0\x0cJXL \r\n\x87", 11), ImageFormat::None},
        // Fewer than four bytes tell nothing, even the start of a signature.
        {std::string("\xff\xd8\xff", 3), ImageFormat::None},
        {std::string("\xff\x0a", 2), ImageFormat::None},
        {"BM", ImageFormat::None},
        {"", ImageFormat::None},
        // Hostile or meaningless content.
        {std::string("\0\0\0\0", 4), ImageFormat::None},
        {std::string(4096, '\xff'), ImageFormat::None},
        {"plain text, longer than any signature", ImageFormat::None},
    };
    for (const auto& c : cases) {
        // Printed with escapes, so a failing case can be told even when its bytes are unprintable.
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(SniffImageFormat(c.bytes), c.want);
        // Text and byte span are two ways in, and both must give the same answer for the same
        // bytes.
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(SniffImageFormat(std::span(data, c.bytes.size())), c.want) << "as bytes";
    }
}

// Every signature in the table is told by the sniffer, and none is taken for another format.
TEST(SniffImageFormat, EachSignatureNamesItsFormat) {
    for (const protocol::Signature& signature : protocol::kSignatures) {
        // The gaps between a signature's parts hold \x01, so the parts alone must decide. Each
        // replace swaps equal lengths, which keeps later offsets in place.
        std::string head(protocol::kSniffBytes, '\x01');
        for (const protocol::SignaturePart& part : signature.parts)
            head.replace(part.offset, part.bytes.size(), part.bytes);
        SCOPED_TRACE(::testing::PrintToString(head));
        EXPECT_EQ(SniffImageFormat(head), signature.format);
        // A row naming None would pass the check above whenever the sniffer knew nothing of it, so
        // it is ruled out here.
        EXPECT_NE(signature.format, ImageFormat::None);
    }
}

// The name, content type and extension each format goes with.
TEST(ImageFormats, NamesContentTypesAndExtensions) {
    struct Case {
        ImageFormat format;
        const char* name;
        const char* contentType;
        bool compressible;
    };
    const Case cases[] = {
        {ImageFormat::None, "", "", false},
        {ImageFormat::Png, "png", "image/png", true},
        {ImageFormat::Jpeg, "jpg", "image/jpeg", true},
        {ImageFormat::Gif, "gif", "image/gif", true},
        {ImageFormat::Bmp, "bmp", "image/bmp", false},
        {ImageFormat::Webp, "webp", "image/webp", false},
        {ImageFormat::Avif, "avif", "image/avif", false},
        {ImageFormat::Jxl, "jxl", "image/jxl", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(protocol::ImageFormatName(c.format), c.name);
        EXPECT_EQ(protocol::ContentType(c.format), c.contentType);
        EXPECT_EQ(protocol::IsCompressible(c.format), c.compressible);
    }
    // Letter case does not count, and the dot belongs to the extension. .bmp gives None although
    // the sniffer knows the format.
    const std::pair<const char*, ImageFormat> extensions[] = {
        {".png", ImageFormat::Png}, {".JPG", ImageFormat::Jpeg},  {".jpeg", ImageFormat::Jpeg},
        {".Gif", ImageFormat::Gif}, {".webp", ImageFormat::Webp}, {".AVIF", ImageFormat::Avif},
        {".jxl", ImageFormat::Jxl}, {".bmp", ImageFormat::None},  {".png.tmp", ImageFormat::None},
        {"", ImageFormat::None},    {".", ImageFormat::None},
    };
    for (const auto& [ext, format] : extensions) {
        EXPECT_EQ(protocol::ImageFormatOfExtension(ext), format) << ext;
        // An extension counts as an image's only if its format can be compressed: .webp and .AVIF
        // name a format, yet IsImageExtension must refuse them just as it does unknown ones.
        EXPECT_EQ(protocol::IsImageExtension(ext), protocol::IsCompressible(format)) << ext;
    }
}

// A thumbnail's size, read from the PNG's header chunk.
TEST(ReadPngSize, FromTheHeaderChunk) {
    // Signature, chunk length and chunk type take 16 bytes; width and height follow as big-endian
    // 32-bit numbers, 0x0190 being 400 and 0x2a being 42. The text ends there, so the size must be
    // readable from 24 bytes.
    const std::string ihdr = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) +
                             std::string("\0\0\x01\x90\0\0\0\x2a", 8);
    const auto size = protocol::ReadPngSize(ihdr);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 400u);
    EXPECT_EQ(size->height, 42u);
    // The height fills bytes 20 to 23, so a text of 23 bytes lacks its last one.
    EXPECT_FALSE(protocol::ReadPngSize(ihdr.substr(0, 23))) << "cut inside the height";
    std::string otherChunk = ihdr;
    // The chunk type starts at byte 12, after 8 bytes of signature and 4 of length.
    otherChunk.replace(12, 4, "IDAT");
    EXPECT_FALSE(protocol::ReadPngSize(otherChunk));
    std::string jpeg = ihdr;
    // The IHDR stays in place, so finding it must not be enough without the PNG signature.
    jpeg.replace(0, 4, "\xff\xd8\xff\xe0");
    EXPECT_FALSE(protocol::ReadPngSize(jpeg));
}

TEST(DetectFileFormat, ContentNotNameDecides) {
    TempDir dir;
    struct Case {
        const char* file;
        std::string content;
        ImageFormat want;
    };
    // photo.png holds a JPEG and bitmap.gif a BMP, so going by the extension would fail. The
    // content of old.gif ends at its zero byte, which leaves seven bytes, still more than the four
    // needed.
    const Case cases[] = {
        {"photo.png", std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10), ImageFormat::Jpeg},
        {"three.jpg", std::string("\xff\xd8\xff", 3), ImageFormat::None},
        {"empty.png", "", ImageFormat::None},
        {"old.gif", "GIF87a\x01\x00", ImageFormat::Gif},
        {"new", "GIF89a", ImageFormat::Gif},
        {"cut.png", std::string("\x89PNG", 4), ImageFormat::Png},
        {"bitmap.gif", "BM6\x01\x02", ImageFormat::Bmp},
        {"text.jpg", "hello world", ImageFormat::None},
        {"with blank \xc3\xbc.png", std::string("\x89PNG\r\n\x1a\n", 8), ImageFormat::Png},
    };
    // One capture spans all cases: short and unknown files must give None in silence, unlike the
    // refused opens of the next test.
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        WriteFile(dir.Sub(c.file), c.content);
        EXPECT_EQ(DetectFileFormat(dir.Sub(c.file)), c.want);
    }
    EXPECT_EQ(log.Text(), "") << "only an open failure is logged";
}

// A missing file, and what is not a regular file (refused at the open, a named pipe without a
// writer never waited on): empty, with one warning each.
TEST(DetectFileFormat, RefusedOpensWarnOnce) {
    TempDir dir;
    // Asserted, since without the pipe its case below would report a missing file instead.
    ASSERT_EQ(::mkfifo(dir.Sub("pipe.png").c_str(), 0600), 0);
    // The device yields zero bytes without end. Read as content they would give None as well, so
    // it is the warning that shows the refusal.
    std::filesystem::create_symlink("/dev/zero", dir.Sub("zero.png"));
    const std::pair<std::string, std::string> cases[] = {
        {dir.Sub("nope.png"), "No such file or directory"},
        {dir.path().string(), "not a regular file"},
        {dir.Sub("pipe.png"), "not a regular file"},
        {dir.Sub("zero.png"), "not a regular file"},
    };
    for (const auto& [path, why] : cases) {
        // A fresh capture for each path keeps the counts below to one call.
        LogCapture log;
        EXPECT_EQ(DetectFileFormat(path), ImageFormat::None) << path;
        // The function's tag, the level and the full message are counted apart, so a second
        // warning with other wording would fail too.
        EXPECT_EQ(log.CountLines("!!!DetectFileFormat "), 1) << log.Text();
        EXPECT_EQ(log.CountLines("WARN"), 1) << log.Text();
        EXPECT_EQ(log.CountLines("open " + path + ": " + why), 1) << log.Text();
    }
}

}  // namespace
}  // namespace vorlin::img
