/*
 * Checks how files become HTTP answers: from a path, from an already open file and from memory. A
 * typical test writes a file with a fixed modification time into a temporary folder, passes it
 * with a request made by Get to FileAnswer, and lets Look serialise the result into a plain Seen
 * record to compare. Going through the real serialiser means that bodies streamed from disk are
 * read and checked as well. Content types come from a lookup passed in by the test, with a
 * fallback on the file's bytes.
 */
#include "vorlin/web/http/static_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "vorlin/web/api/content_types.hpp"
#include "vorlin/web/http/http_date.hpp"

namespace vorlin::web {
namespace {

using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;

// The same moment as the text below; change both together. HTTP dates count whole seconds, so the
// files are stamped without a fraction.
constexpr std::time_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

// A file with a known modification time.
std::string MakeFile(const TempDir& dir, const std::string& name, std::string_view bytes) {
    const std::string path = dir.Sub(name);
    WriteFile(path, bytes);
    // The first entry is the access time, the second the modification time. They are set after the
    // write, which would otherwise move the modification time to now.
    const timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
}

// A content-type lookup that knows one format by its name.
std::string PngByName(std::string_view path, std::string_view) {
    // An empty string means "not known" and leaves the choice of type to FileAnswer.
    return path.ends_with(".png") ? "image/png" : "";
}

Request Get(std::vector<std::pair<http::field, std::string>> headers = {}) {
    // 11 is Beast's way of writing HTTP/1.1. The target plays no part in choosing the file, since
    // the tests pass the path separately.
    Request req{http::verb::get, "/image/1/original", 11};
    // set() replaces a field already there, so of two entries for the same field the last one
    // counts.
    for (auto& [field, value] : headers) req.set(field, value);
    return req;
}

// A synchronous stream that keeps what is written, so a response is serialised as on the wire.
struct WireSink {
    // Not owned; the string must outlive the sink.
    std::string* out;
    template <class Buffers>
    size_t write_some(const Buffers& buffers) {
        // Takes all buffers at once and returns their total, so the serialiser never has to deal
        // with a partial write.
        size_t n = 0;
        for (auto b : boost::beast::buffers_range_ref(buffers)) {
            out->append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        return n;
    }
    // Beast's synchronous streams need this form as well as the throwing one. Appending to a
    // string reports no stream error, so ec is only cleared.
    template <class Buffers>
    size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
        ec = {};
        return write_some(buffers);
    }
};

// A status of 0 means that the response held no answer at all; an empty string means that the
// header was absent or empty.
struct Seen {
    int status = 0;
    std::string contentType, contentLength, contentRange, lastModified, nosniff, body;
};

// The answer as the client sees it: status, the headers of interest and the streamed body.
Seen Look(Response response) {
    Seen s;
    std::visit(
        [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            // The empty alternative has no status or headers to read, so it must be left out at
            // compile time for the visitor to build.
            if constexpr (!std::is_same_v<T, std::monostate>) {
                s.status = r.result_int();
                auto get = [&](auto field) { return std::string(r[field]); };
                s.contentType = get(http::field::content_type);
                s.contentLength = get(http::field::content_length);
                s.contentRange = get(http::field::content_range);
                s.lastModified = get(http::field::last_modified);
                s.nosniff = get("X-Content-Type-Options");
                std::string all;
                WireSink sink{&all};
                http::write(sink, r);  // serialises the body too, reading the file
                // The first blank line ends the headers, so a later one inside the body does no
                // harm. The 4 skips the two line breaks themselves.
                s.body = all.substr(all.find("\r\n\r\n") + 4);
            }
        },
        response);
    return s;
}

TEST(StaticFile, WholeFileStreamedWithHeaders) {
    TempDir dir;
    const std::string content = "\x89PNG\r\n\x1a\n rest of the image";
    Response r = FileAnswer(Get(), MakeFile(dir, "a.png", content), PngByName);
    // Look() gives the same record for every kind of answer, so the kind has to be checked here,
    // before the response is moved away.
    ASSERT_TRUE(std::holds_alternative<FileResponse>(r)) << "streamed from disk, not copied";
    Seen s = Look(std::move(r));
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.contentType, "image/png");
    EXPECT_EQ(s.contentLength, std::to_string(content.size()));
    EXPECT_EQ(s.lastModified, kModifiedText);
    EXPECT_EQ(s.body, content);
}

TEST(StaticFile, ContentTypeFromTheLookupElseTextOrBinary) {
    struct Asked {
        std::string path;
        size_t headSize = 0;
    };
    Asked asked;
    // Notes the arguments of its latest call in asked, which is captured by reference and has to
    // outlive the lookup.
    const ContentTypeLookup lookup = [&asked](std::string_view path, std::string_view head) {
        asked = {std::string(path), head.size()};
        return path.ends_with(".tst") ? std::string("image/x-test") : std::string();
    };
    struct Case {
        std::string name, bytes, type;
        bool withLookup = true;
    };
    // Strings holding zero bytes are built with an explicit length, because a plain literal would
    // end at the first zero. An empty file counts as text. In the last row no lookup is passed, so
    // the .tst name means nothing and the content decides.
    const std::vector<Case> cases = {
        {"a.tst", std::string("\x00\x01", 2), "image/x-test"},
        {"notes", "plain words\n", "text/plain; charset=utf-8"},
        {"empty", "", "text/plain; charset=utf-8"},
        {"blob", std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
        {"a.tst", "plain words\n", "text/plain; charset=utf-8", false},  // no lookup at all
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = MakeFile(dir, c.name, c.bytes);
        Seen s = Look(FileAnswer(Get(), path, c.withLookup ? lookup : ContentTypeLookup()));
        EXPECT_EQ(s.status, 200) << c.name;
        EXPECT_EQ(s.contentType, c.type) << c.name;
    }
    // The lookup sees the file's path and no more than its first 512 bytes.
    TempDir dir;
    // With 600 bytes the file is longer than the 512 the lookup may see, so a cut at the limit
    // shows in headSize.
    const std::string path = MakeFile(dir, "big.tst", std::string(600, 'x'));
    EXPECT_EQ(Look(FileAnswer(Get(), path, lookup)).contentType, "image/x-test");
    EXPECT_EQ(asked.path, path);
    EXPECT_EQ(asked.headSize, 512u);
}

// The image endpoints' lookup as their file answers carry it.
TEST(StaticFile, ImageContentTypeByExtensionElseByContent) {
    const std::string png = "\x89PNG\r\n\x1a\nxxxx";
    const std::string jpeg = "\xff\xd8\xff\xe0xxxx";
    // The length of 20 is five groups of four: RIFF, the size field, WEBP, the chunk name and the
    // filler. Without it the string would stop at the first zero byte of the size field.
    const std::string webp("RIFF\x10\0\0\0WEBPVP8 xxxx", 20);
    struct Case {
        std::string name, bytes, type;
    };
    // A known extension wins even over content of another format, in any letter case, and only the
    // last one counts: a.png.avif is AVIF. Otherwise the first bytes decide. A container's outer
    // mark is not enough: ftyp with the brand heic and RIFF with WAVE both fall back to binary.
    // The AVIF and HEIC literals are split after \x1c because the f that follows is a hex digit
    // and would be read as part of the escape.
    const std::vector<Case> cases = {
        {"a.png", jpeg, "image/png"},  // the name decides when it is known
        {"a.jpg", png, "image/jpeg"},
        {"a.JPEG", png, "image/jpeg"},
        {"a.gif", "", "image/gif"},
        {"a.webp", "", "image/webp"},
        {"a.png.avif", png, "image/avif"},
        {"a.gif.AVIF", "", "image/avif"},
        {"a.jpg.jxl", jpeg, "image/jxl"},
        {"out.tmp", png, "image/png"},
        {"noext", jpeg, "image/jpeg"},
        {"a.bin", "GIF89a....", "image/gif"},
        {"a.bin", "GIF87a....", "image/gif"},
        {"converted", webp, "image/webp"},
        {"avif-data",
         std::string("\0\0\0\x1c"
                     "ftypavif\0\0\0\0",
                     16),
         "image/avif"},
        {"jxl-codestream", "\xff\x0a\xfa\x1f", "image/jxl"},
        {"jxl-container", std::string("\0\0\0\x0cJXL \r\n\x87\n\0\0", 14), "image/jxl"},
        {"heic",
         std::string("\0\0\0\x1c"
                     "ftypheic\0\0\0\0",
                     16),
         "application/octet-stream"},
        {"a.bmp2", std::string("BM\x36\0\0\0", 6), "image/bmp"},
        {"bm-cut", "BM", "text/plain; charset=utf-8"},  // too short to tell a format
        {"notes", "plain words\n", "text/plain; charset=utf-8"},
        {"blob", std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
        {"riff", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "application/octet-stream"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Seen s = Look(FileAnswer(Get(), MakeFile(dir, c.name, c.bytes), ImageContentType));
        EXPECT_EQ(s.status, 200) << c.name;
        EXPECT_EQ(s.contentType, c.type) << c.name;
    }
}

TEST(StaticFile, ByteRanges) {
    TempDir dir;
    const std::string path = MakeFile(dir, "a.gif", "0123456789");
    struct Case {
        std::string range;
        int status;
        std::string contentRange, body;
    };
    // Both ends of a range are inclusive, so 0-3 is four bytes. A suffix counts from the end: -3
    // of 10 bytes starts at 10 - 3 = 7. Ends past the file are cut to the last byte, 9, and a
    // suffix longer than the file gives all of it. A start at 10 or a suffix of 0 selects nothing
    // and gives 416.
    const std::vector<Case> cases = {
        {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
        {"bytes=7-", 206, "bytes 7-9/10", "789"},
        {"bytes=-3", 206, "bytes 7-9/10", "789"},
        {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
        {"bytes=9-9", 206, "bytes 9-9/10", "9"},
        {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=-0", 416, "bytes */10", ""},
        {"bytes=0-1,4-5", 200, "", "0123456789"},  // several ranges: the whole file
        {"bytes=4-2", 200, "", "0123456789"},      // malformed ranges are ignored
        {"bytes=a-b", 200, "", "0123456789"},
        {"items=0-1", 200, "", "0123456789"},
    };
    for (const auto& c : cases) {
        Seen s = Look(FileAnswer(Get({{http::field::range, c.range}}), path, PngByName));
        EXPECT_EQ(s.status, c.status) << c.range;
        EXPECT_EQ(s.contentRange, c.contentRange) << c.range;
        EXPECT_EQ(s.body, c.body) << c.range;
        // Content-Length is that of the part sent, not of the file: 4 for bytes=0-3 and 0 for a
        // 416.
        EXPECT_EQ(s.contentLength, std::to_string(c.body.size())) << c.range;
    }
    // Nothing of an empty file can be asked for.
    Seen empty = Look(
        FileAnswer(Get({{http::field::range, "bytes=0-"}}), MakeFile(dir, "e.gif", ""), PngByName));
    // Even byte 0 lies past the end of an empty file, so the answer is 416 with a size of 0 and
    // not an empty 200.
    EXPECT_EQ(empty.status, 416);
    EXPECT_EQ(empty.contentRange, "bytes */0");
}

TEST(StaticFile, ConditionalRequests) {
    TempDir dir;
    const std::string path = MakeFile(dir, "a.gif", "0123456789");
    // One second before the file's time, the smallest step an HTTP date can show, so the file
    // counts as changed.
    const std::string earlier = FormatHttpDate(kModified - 1);
    const std::string later = FormatHttpDate(kModified + 60);
    struct Case {
        const char* name;
        std::vector<std::pair<http::field, std::string>> headers;
        int status;
    };
    // If-Modified-Since gives 304 when the file is no newer than the date, so equal times count as
    // unchanged; a date that cannot be read is ignored. If If-None-Match is present too, the date
    // is not looked at. If-Range honours the range only when its date is the file's own; otherwise
    // the whole file is sent with 200.
    const std::vector<Case> cases = {
        {"same time", {{http::field::if_modified_since, kModifiedText}}, 304},
        {"later", {{http::field::if_modified_since, later}}, 304},
        {"changed since", {{http::field::if_modified_since, earlier}}, 200},
        {"unreadable date", {{http::field::if_modified_since, "yesterday"}}, 200},
        {"entity tag wins",
         {{http::field::if_modified_since, kModifiedText}, {http::field::if_none_match, "\"x\""}},
         200},
        {"If-Range same date",
         {{http::field::range, "bytes=0-1"}, {http::field::if_range, kModifiedText}},
         206},
        {"If-Range other date",
         {{http::field::range, "bytes=0-1"}, {http::field::if_range, earlier}},
         200},
        {"If-Range entity tag",
         {{http::field::range, "bytes=0-1"}, {http::field::if_range, "\"abc\""}},
         200},
    };
    for (const auto& c : cases) {
        Seen s = Look(FileAnswer(Get(c.headers), path, PngByName));
        EXPECT_EQ(s.status, c.status) << c.name;
        // A 304 has no body but still carries Last-Modified.
        if (c.status == 304) {
            EXPECT_EQ(s.body, "") << c.name;
            EXPECT_EQ(s.lastModified, kModifiedText) << c.name;
        }
    }
}

TEST(StaticFile, Failures) {
    TempDir dir;
    MakeFile(dir, "file.png", "x");
    std::filesystem::create_directory(dir.Sub("folder.png"));
    // The two links point at each other, so resolving either one fails with a loop error. That is
    // neither a missing file nor a refused one, and so it ends as a 500.
    std::filesystem::create_symlink(dir.Sub("loop2"), dir.Sub("loop1"));
    std::filesystem::create_symlink(dir.Sub("loop1"), dir.Sub("loop2"));
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
    // blocking open would hang the test.
    ASSERT_EQ(::mkfifo(dir.Sub("pipe.png").c_str(), 0666), 0);
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // A path that goes through a regular file counts as missing, as do a folder and a pipe,
    // although their .png names are known to the lookup. The bodies end in a line break, unlike
    // the router's own 404 text.
    const std::vector<Case> cases = {
        {dir.Sub("missing.png"), 404, "404 page not found\n"},
        {dir.Sub("file.png/below"), 404, "404 page not found\n"},
        {dir.Sub("folder.png"), 404, "404 page not found\n"},
        {dir.Sub("pipe.png"), 404, "404 page not found\n"},  // answered at once, not blocked
        {dir.Sub("loop1"), 500, "500 Internal Server Error\n"},
    };
    for (const auto& c : cases) {
        Seen s = Look(FileAnswer(Get(), c.path, PngByName));
        EXPECT_EQ(s.status, c.status) << c.path;
        EXPECT_EQ(s.body, c.body) << c.path;
        // The error text must be labelled as plain text even where the path ends in .png; the
        // lookup has no say in failures.
        EXPECT_EQ(s.contentType, "text/plain; charset=utf-8") << c.path;
        EXPECT_EQ(s.nosniff, "nosniff") << c.path;
    }
}

TEST(StaticFile, UnreadableFileIs403) {
    TempDir dir;
    const std::string path = MakeFile(dir, "secret.png", "x");
    ::chmod(dir.path().c_str(), 0755);  // the folder stays open to others, the file does not
    ::chmod(path.c_str(), 0);
    // As root every file is readable; the answer is taken as an unprivileged user.
    const std::string seen = vorlin::testing::RunUnprivileged([&] {
        Seen s = Look(FileAnswer(Get(), path, PngByName));
        // Status and body come back as one string, so the expected text below has 403 twice: once
        // as the status and once as the start of the body.
        return std::to_string(s.status) + " " + s.body;
    });
    EXPECT_EQ(seen, "403 403 Forbidden\n");
}

TEST(StaticFile, ServeFileSetsTheContextAnswer) {
    TempDir dir;
    Request req = Get();
    Context ctx(req, Target{}, "127.0.0.1:1");
    ServeFile(ctx, MakeFile(dir, "a.jpeg", "jpeg bytes"), PngByName);
    // Read before the next line, which moves the response out of the context.
    EXPECT_EQ(ctx.StatusCode(), 200);
    EXPECT_EQ(Look(std::move(ctx.response())).body, "jpeg bytes");

    Context missing(req, Target{}, "127.0.0.1:1");
    ServeFile(missing, dir.Sub("gone.png"), PngByName);
    EXPECT_EQ(missing.StatusCode(), 404);
}

// A file held in memory: no-cache and its entity tag, so the client asks each time and gets 304
// while its copy is current; the extra fields on both answers.
TEST(MemoryFile, EntityTagDecidesBetween200And304) {
    // The quotes are part of the tag, which is why the row with the bare characters does not
    // match.
    const std::string etag = "\"0123abcd\"";
    const std::vector<std::pair<std::string, std::string>> extra = {{"X-Extra", "yes"}};
    struct Case {
        const char* name;
        std::string ifNoneMatch;
        int status;
    };
    const Case cases[] = {
        {"no condition", "", 200},
        {"same tag", etag, 304},
        {"weak same tag in a list", "\"old\", W/" + etag, 304},
        {"any", "*", 304},
        {"another tag", "\"0123abce\"", 200},
        {"the tag unquoted", "0123abcd", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request req = Get();
        // An empty entry means that the header is left out, not that it is sent empty.
        if (!c.ifNoneMatch.empty()) req.set(http::field::if_none_match, c.ifNoneMatch);
        StringResponse r = MemoryFileAnswer(req, "<p>hi</p>", "text/html", etag, extra);
        EXPECT_EQ(r.result_int(), c.status);
        EXPECT_EQ(r[http::field::etag], etag);
        EXPECT_EQ(r[http::field::cache_control], "no-cache");
        EXPECT_EQ(r["X-Extra"], "yes");
        EXPECT_EQ(r.body(), c.status == 200 ? "<p>hi</p>" : "");
        // Only the 200 has a body to describe, so the 304 goes without a content type, while the
        // tag, no-cache and the extra field are on both.
        EXPECT_EQ(r[http::field::content_type], c.status == 200 ? "text/html" : "");
    }
}

// An open file is answered whole after its name is gone (the zip of a download).
TEST(OpenFile, StreamedAfterItsNameIsGone) {
    TempDir dir;
    const std::string path = MakeFile(dir, "a.zip", "PK zip bytes");
    // Must come before the removal. On POSIX systems removing a name leaves the data in place
    // until the last open descriptor is closed, so the answer can still read it.
    util::OpenedRegularFile opened = util::OpenRegularFile(path);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    std::filesystem::remove(path);
    // The open file is moved into the answer, which needs it until the body has been written; the
    // content type is given outright, with no lookup.
    Response r = OpenFileAnswer(Get(), std::move(opened.file), "application/zip");
    ASSERT_TRUE(std::holds_alternative<FileResponse>(r));
    Seen s = Look(std::move(r));
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.contentType, "application/zip");
    EXPECT_EQ(s.contentLength, "12");
    EXPECT_EQ(s.body, "PK zip bytes");
}

TEST(HttpDate, ReadsAllThreeFormsWritesOne) {
    EXPECT_EQ(FormatHttpDate(kModified), kModifiedText);
    // The preferred form, the older one with a two-digit year, where 94 is read as 1994, and the C
    // asctime form, which pads the day with a space. All three name the same second.
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        EXPECT_EQ(ParseHttpDate(text), std::optional<std::time_t>(kModified)) << text;
    }
    // The whole text has to be a date: an empty string, a date without its time and a valid date
    // with more text after it all give no value.
    for (const char* text : {"", "06 Nov 1994", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
        EXPECT_FALSE(ParseHttpDate(text)) << text;
    }
}

}  // namespace
}  // namespace vorlin::web
