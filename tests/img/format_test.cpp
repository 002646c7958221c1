#include "vorlin/img/format.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vorlin::img {
namespace {

using vorlin::testing::LogCapture;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;

TEST(DetectBytesFormat, FirstFourBytesDecide) {
    struct Case {
        std::string bytes;
        const char* want;
    };
    const Case cases[] = {
        {std::string("\x89PNG", 4), "png"},
        {std::string("\x89PNG\r\n\x1a\n", 8), "png"},
        {std::string("\x89PNX", 4), ""},  // all four PNG bytes must match
        {std::string("\xff\xd8\x00\x00", 4), "jpg"},
        {std::string("\xff\xd8\xff\xe0rest", 8), "jpg"},
        {"GIF87a", "gif"},
        {"GIF89a", "gif"},
        {"GIF8", "gif"},
        {"GIF9", ""},
        {"BM\x01\x02", "bmp"},
        {"bm\x01\x02", ""},
        {"RIFF", ""},
        {std::string("\0\0\0\0", 4), ""},
        {std::string("\xff\xd8\xff", 3), ""},  // two bytes would be JPEG, but four are needed
        {"BM", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(DetectBytesFormat(c.bytes), c.want);
    }
}

TEST(DetectFileFormat, ContentNotNameDecides) {
    TempDir dir;
    struct Case {
        const char* file;
        std::string content;
        const char* want;
    };
    const Case cases[] = {
        {"photo.png", std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10), "jpg"},
        {"three.jpg", std::string("\xff\xd8\xff", 3), ""},
        {"empty.png", "", ""},
        {"old.gif", "GIF87a\x01\x00", "gif"},
        {"new", "GIF89a", "gif"},
        {"cut.png", std::string("\x89PNG", 4), "png"},
        {"bitmap.gif", "BM6\x01\x02", "bmp"},
        {"text.jpg", "hello world", ""},
        {"with blank \xc3\xbc.png", std::string("\x89PNG\r\n\x1a\n", 8), "png"},
    };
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
    ASSERT_EQ(::mkfifo(dir.Sub("pipe.png").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.Sub("zero.png"));
    const std::pair<std::string, std::string> cases[] = {
        {dir.Sub("nope.png"), "No such file or directory"},
        {dir.path().string(), "not a regular file"},
        {dir.Sub("pipe.png"), "not a regular file"},
        {dir.Sub("zero.png"), "not a regular file"},
    };
    for (const auto& [path, why] : cases) {
        LogCapture log;
        EXPECT_EQ(DetectFileFormat(path), "") << path;
        EXPECT_EQ(log.CountLines("!!!DetectFileFormat "), 1) << log.Text();
        EXPECT_EQ(log.CountLines("WARN"), 1) << log.Text();
        EXPECT_EQ(log.CountLines("open " + path + ": " + why), 1) << log.Text();
    }
}

}  // namespace
}  // namespace vorlin::img
