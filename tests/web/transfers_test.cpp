// The page's transfers in the process: the handlers of GET /folders, POST /upload and POST
// /download on a real task manager whose tools are stand-ins.
#include "vorlin/web/api/transfers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "vorlin/task/task_manager.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/web/http/url.hpp"

namespace vorlin::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using namespace std::chrono_literals;

// 106 bytes: the six of the signature and 100 of filler. The upload test checks this number as the
// image's originalSize, and the limit test counts with it.
const std::string kGif = "GIF89a" + std::string(100, 'g');

// One request to a handler; its answer as the client would read it.
struct Answer {
    int status = 0;
    std::string contentType;
    std::string disposition;
    std::string body;
};

// Runs the handler directly on a request built in memory, so no socket or server takes part.
// Whatever the handler left in the context is then flattened into plain strings, which lets the
// tests compare whole answers by value.
template <typename Handler>
Answer Call(http::verb method, const std::string& target, std::string body, Handler handler) {
    Request request(method, target, 11);
    request.body() = std::move(body);
    // The parsed target is dereferenced unchecked, so a test must pass a target that ParseTarget
    // accepts; special characters in a query have to be encoded by the caller.
    Context ctx(request, *ParseTarget(target), "127.0.0.1:1");
    handler(ctx);
    Answer a;
    a.status = ctx.StatusCode();
    // The response is a variant. Only a file response fills the disposition, and a response of
    // neither kind leaves every text empty, so a check of the body would show it.
    if (auto* r = std::get_if<StringResponse>(&ctx.response())) {
        a.contentType = std::string((*r)[http::field::content_type]);
        a.body = r->body();
    } else if (auto* f = std::get_if<FileResponse>(&ctx.response())) {
        a.contentType = std::string((*f)[http::field::content_type]);
        a.disposition = std::string((*f)[http::field::content_disposition]);
        // The string gets the file's full size first, because the read fills the bytes it is
        // given. Reading through the response's own descriptor works even when the file no longer
        // has a name in its folder, as with the download zip.
        std::string bytes(static_cast<size_t>(f->body().size()), '\0');
        EXPECT_TRUE(platform::ReadFileAt(f->body().file().native_handle(), 0, bytes));
        a.body = std::move(bytes);
    }
    return a;
}

// Built with the JSON library rather than by hand, so that quotes and other special characters in
// a path are escaped as JSON requires and the bodies can be compared as exact text.
std::string ErrorJson(const std::string& text) {
    return json::serialize(json::object{{"error", text}});
}

TEST(TransferNames, SessionsNamesAndNumbers) {
    // Lengths 8, 12 and 32 pass; below, 7 and 65 fail, just outside the range of 8 to 64. Dots,
    // slashes and spaces are refused because the session name becomes a folder name in the cache.
    for (const char* good : {"abcdefgh", "A-b_C-d_0123", "0123456789abcdef0123456789abcdef"})
        EXPECT_TRUE(IsSessionName(good)) << good;
    for (const std::string& bad :
         {std::string("abcdefg"), std::string(65, 'a'), std::string("abcdefgh!"),
          std::string("abcd efgh"), std::string("abcdefgh/"), std::string("..abcdefgh"),
          std::string()})
        EXPECT_FALSE(IsSessionName(bad)) << bad;

    // 251 letters and ".png" make 255 bytes, the usual longest file name on Linux. A leading dot,
    // spaces, brackets and UTF-8 letters are all accepted.
    for (const std::string& good :
         {std::string("a.png"), std::string("a b (1).PNG"), std::string(".hidden.gif"),
          std::string(251, 'x') + ".png", std::string("\xc3\xa9t\xc3\xa9.jpg")})
        EXPECT_TRUE(IsUploadName(good)) << good;
    // The explicit length 7 keeps the zero byte inside the string; without it the text would end
    // after "a". The last name is refused for its temporary-file prefix, not for its dot, since
    // ".hidden.gif" passes above.
    for (const std::string& bad :
         {std::string("../x.png"), std::string("a/b.png"), std::string("a\\b.png"),
          std::string(".."), std::string("."), std::string("a\0b.png", 7), std::string(),
          std::string(296, 'x') + ".png", std::string(".vorlin-tmp-12-3-abc.png")})
        EXPECT_FALSE(IsUploadName(bad)) << bad;

    // Number 1 means the name as it is. Later numbers go before the last dot, so "a.b.png" keeps
    // "a.b" together, and a dot at the very start does not begin an extension: ".png" becomes
    // ".png (2)".
    EXPECT_EQ(NumberedName("a.png", 1), "a.png");
    EXPECT_EQ(NumberedName("a.png", 2), "a (2).png");
    EXPECT_EQ(NumberedName("a.b.png", 3), "a.b (3).png");
    EXPECT_EQ(NumberedName("noext", 2), "noext (2)");
    EXPECT_EQ(NumberedName(".png", 2), ".png (2)");
}

TEST(UploadSessions, EachSessionHasItsOwnLimit) {
    UploadSessions sessions(100);
    EXPECT_TRUE(sessions.Reserve("one", 60));
    // 60 + 41 is 101, one over the limit. The refused request must take nothing: the next 40 fills
    // the session to exactly 100, which is still allowed.
    EXPECT_FALSE(sessions.Reserve("one", 41));
    EXPECT_TRUE(sessions.Reserve("one", 40));
    EXPECT_FALSE(sessions.Reserve("one", 1));
    EXPECT_TRUE(sessions.Reserve("two", 100));
    // Giving back 60 leaves 40 in use, so 60 fits once more and a further byte does not. The full
    // session "two" has no part in this count.
    sessions.Release("one", 60);
    EXPECT_TRUE(sessions.Reserve("one", 60));
    EXPECT_FALSE(sessions.Reserve("one", 1));
}

// A folder tree: sub-folders sorted by name, hidden ones and links left out, image files counted
// by name directly in each.
TEST(Folders, ListsSubFoldersWithTheirImages) {
    TempDir root;
    // The listed folder sits one level below the temporary one, so that its parent is known and
    // the whole answer can be compared as text.
    const std::string base = root.Sub("base");
    WriteFile(base + "/b/one.png", kGif);
    WriteFile(base + "/b/two.JPG", kGif);
    WriteFile(base + "/b/three.gif", kGif);
    // Counted although its name is hidden: with one.png, two.JPG and three.gif it makes the 4
    // images expected for "b". Only hidden folders are left out.
    WriteFile(base + "/b/.four.jpeg", kGif);
    WriteFile(base + "/b/notes.txt", "text");
    WriteFile(base + "/b/deeper/five.png", kGif);  // not counted: not directly in b
    fs::create_directories(base + "/a");
    // Sorted before "a", since capitals come before small letters in byte order.
    fs::create_directories(base + "/A b");
    WriteFile(base + "/.hidden/six.png", kGif);
    WriteFile(base + "/file.png", kGif);
    fs::create_directory_symlink(base + "/b", base + "/link");
    // Neither a folder nor an image. Opening a pipe for reading blocks until a writer comes, so
    // the listing must get by without opening it.
    ASSERT_EQ(::mkfifo((base + "/pipe").c_str(), 0600), 0);

    Answer a = Call(http::verb::get, "/folders?path=" + base, "", Folders);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    // The exact text also fixes what is absent: the link, the hidden folder, the pipe and the
    // image lying directly in the base folder.
    EXPECT_EQ(a.body, "{\"folders\":[{\"images\":0,\"name\":\"A b\",\"path\":\"" + base +
                          "/A b\"},{\"images\":0,\"name\":\"a\",\"path\":\"" + base +
                          "/a\"},{\"images\":4,\"name\":\"b\",\"path\":\"" + base +
                          "/b\"}],\"parent\":\"" + root.path().string() + "\",\"path\":\"" + base +
                          "\"}");

    // The path is cleaned; its spelling in the query is a browser's.
    Answer cleaned = Call(http::verb::get, "/folders?path=" + base + "/b/..//", "", Folders);
    EXPECT_EQ(cleaned.body, a.body);
    // In a query "+" stands for a space, so this must list the folder "A b".
    Answer plus = Call(http::verb::get, "/folders?path=" + base + "/A+b", "", Folders);
    EXPECT_EQ(plus.status, 200);
    EXPECT_NE(plus.body.find("\"path\":\"" + base + "/A b\"}"), std::string::npos) << plus.body;

    Answer top = Call(http::verb::get, "/folders?path=/", "", Folders);
    EXPECT_EQ(top.status, 200);
    // What lies in "/" differs from machine to machine, so only the end of the answer is checked.
    // The root has no parent, which is given as null and not as an empty text.
    EXPECT_NE(top.body.find("\"parent\":null,\"path\":\"/\"}"), std::string::npos) << top.body;
}

TEST(Folders, RefusalsSayWhy) {
    TempDir root;
    WriteFile(root.Sub("file.png"), kGif);
    struct Case {
        std::string path;
        int status;
        std::string error;
    };
    // A path below a plain file is answered like a missing one, with 404, while the file itself
    // exists and gets 400 as not a folder.
    const Case cases[] = {
        {root.Sub("missing"), 404, root.Sub("missing") + ": does not exist"},
        {root.Sub("file.png"), 400, root.Sub("file.png") + ": not a folder"},
        {root.Sub("file.png/below"), 404, root.Sub("file.png/below") + ": does not exist"},
        {"relative/path", 400, "relative/path: not an absolute path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Answer a = Call(http::verb::get, "/folders?path=" + c.path, "", Folders);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, ErrorJson(c.error));
    }
}

TEST(Folders, WithoutAPathTheHomeFolder) {
    TempDir home;
    fs::create_directories(home.Sub("Pictures"));
    const char* old = std::getenv("HOME");
    // Copied into a string before HOME is changed, because the pointer from getenv may no longer
    // be valid after setenv. The optional keeps an unset variable apart from an empty one, so
    // either is put back as it was.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
    Answer none = Call(http::verb::get, "/folders", "", Folders);
    Answer empty = Call(http::verb::get, "/folders?path=", "", Folders);
    if (saved) {
        ::setenv("HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    EXPECT_EQ(none.status, 200);
    EXPECT_NE(none.body.find("\"path\":\"" + home.path().string() + "\"}"), std::string::npos)
        << none.body;
    EXPECT_NE(none.body.find("\"name\":\"Pictures\""), std::string::npos) << none.body;
    // An empty path counts as no path at all; it is not refused as a path that is not absolute.
    EXPECT_EQ(empty.body, none.body);
}

// What the server's user may not read: as root everything is readable, so the listing is asked
// for as an unprivileged user.
TEST(Folders, PermissionDenied) {
    // The outer folder is opened to everyone (0755) so that the unprivileged user can reach it;
    // the inner one (0700) admits only its owner. The refusal can then come only from the inner
    // folder.
    TempDir root;
    ::chmod(root.path().c_str(), 0755);
    const std::string closed = root.Sub("closed");
    WriteFile(closed + "/a.png", kGif);
    ::chmod(closed.c_str(), 0700);
    // Both answers come back as one text and are compared outside the unprivileged run.
    const std::string seen = testing::RunUnprivileged([&] {
        Answer inside = Call(http::verb::get, "/folders?path=" + closed, "", Folders);
        Answer above = Call(http::verb::get, "/folders?path=" + root.path().string(), "", Folders);
        return std::to_string(inside.status) + " " + inside.body + "\n" + above.body;
    });
    // Asked for directly, the closed folder is a 403. Seen from above it is still listed, with 0
    // images although it holds one, so a single unreadable folder does not spoil the listing of
    // its parent.
    EXPECT_EQ(seen, "403 " + ErrorJson(closed + ": permission denied") + "\n" +
                        "{\"folders\":[{\"images\":0,\"name\":\"closed\",\"path\":\"" + closed +
                        "\"}],\"parent\":\"" + root.path().parent_path().string() +
                        "\",\"path\":\"" + root.path().string() + "\"}");
}

// A task manager on a cache of its own with stand-in tools (gifsicle shrinks to its first 40
// bytes), and the page's upload state.
class TransferTest : public ::testing::Test {
  protected:
    TransferTest() {
        tools_.Set("gifsicle", testing::kShrink);
        manager_ = std::make_unique<task::TaskManager>(task::Settings{cache_, tools_.Dir()}, 2);
    }

    Answer Upload(const std::string& query, std::string body) {
        // The lambda supplies the manager, cache and sessions that the handler needs beyond its
        // context. The "web::" is required: inside the fixture the plain name would find this
        // member function instead of the handler.
        return Call(http::verb::post, "/upload?" + query, std::move(body),
                    [&](Context& ctx) { web::Upload(ctx, *manager_, cache_, sessions_); });
    }
    Answer Download(const std::string& body) {
        return Call(http::verb::post, "/download", body,
                    [&](Context& ctx) { web::Download(ctx, *manager_, cache_); });
    }
    std::string SessionFolder(const std::string& session) const {
        return cache_ + "/upload/" + session;
    }

    // The order of these members matters. The cache path is made from root_, so root_ comes first;
    // on the way out the manager is destroyed before the tools and folders it works with.
    TempDir root_;
    testing::FakeTools tools_;
    std::string cache_ = root_.Sub("cache");
    std::unique_ptr<task::TaskManager> manager_;
    // 1000 bytes for each session, small enough for a test to reach with two uploads.
    UploadSessions sessions_{1000};
};

TEST_F(TransferTest, UploadWrittenWholeIncludedAndNumberedOnAClash) {
    Answer first = Upload("session=abcdefgh&name=a%20b.gif", kGif);
    const std::string path = SessionFolder("abcdefgh") + "/a b.gif";
    EXPECT_EQ(first.status, 200);
    task::ImagePtr image = manager_->GetImage(path);
    ASSERT_TRUE(image) << first.body;
    EXPECT_EQ(first.body, "{\"files\":[{\"id\":\"" + image->id +
                              "\",\"originalSize\":106,\"path\":\"" + path + "\"}]}");
    EXPECT_EQ(ReadFile(path), kGif);
    // The session's folder is open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(SessionFolder("abcdefgh")).permissions() & fs::perms::all,
              fs::perms::owner_all);

    const std::string other = "GIF87a" + std::string(50, 'o');
    // "a+b.gif" decodes to "a b.gif", the same name as "a%20b.gif" above, so this upload clashes
    // and is stored as "a b (2).gif".
    Answer second = Upload("session=abcdefgh&name=a+b.gif", other);
    EXPECT_EQ(second.status, 200);
    const std::string numbered = SessionFolder("abcdefgh") + "/a b (2).gif";
    EXPECT_NE(second.body.find("\"path\":\"" + numbered + "\""), std::string::npos) << second.body;
    EXPECT_EQ(ReadFile(numbered), other);
    EXPECT_EQ(ReadFile(path), kGif);  // never replaced

    // Another session: a folder of its own.
    Answer elsewhere = Upload("session=ijklmnop&name=a%20b.gif", kGif);
    EXPECT_EQ(elsewhere.status, 200);
    EXPECT_TRUE(fs::exists(SessionFolder("ijklmnop") + "/a b.gif"));
    // A clash is looked for within one session only; the same name sent to another session must
    // not add a third file here.
    EXPECT_FALSE(fs::exists(SessionFolder("abcdefgh") + "/a b (3).gif"));
}

TEST_F(TransferTest, UploadRefusalsWriteNothing) {
    struct Case {
        std::string query;
        std::string body;
        int status;
        std::string error;
    };
    // Starts with the closing quote of the refused name; each row below puts the opening quote and
    // the decoded name in front.
    const std::string nameError = "\": not a file name (a name without a folder)";
    const std::string longName = std::string(296, 'x') + ".gif";
    // The rows go from session to name to type. The type is checked twice: a.txt fails by its
    // ending although its bytes begin like a GIF, and a.gif fails by its bytes although its ending
    // is right.
    const Case cases[] = {
        {"session=abc&name=a.gif", kGif, 400,
         "session \"abc\": 8 to 64 letters, digits, \"-\" or \"_\" are expected"},
        {"name=a.gif", kGif, 400,
         "session \"\": 8 to 64 letters, digits, \"-\" or \"_\" are expected"},
        {"session=abcdefgh&name=..%2Fx.gif", kGif, 400, "\"../x.gif" + nameError},
        {"session=abcdefgh&name=a%2Fb.gif", kGif, 400, "\"a/b.gif" + nameError},
        {"session=abcdefgh&name=..", kGif, 400, "\".." + nameError},
        {"session=abcdefgh&name=a%00.gif", kGif, 400, std::string("\"a\0.gif", 7) + nameError},
        {"session=abcdefgh&name=", kGif, 400, "\"" + nameError},
        {"session=abcdefgh", kGif, 400, "\"" + nameError},
        {"session=abcdefgh&name=" + longName, kGif, 400, "\"" + longName + nameError},
        {"session=abcdefgh&name=a.txt", kGif, 415,
         "a.txt: not a PNG, JPEG or GIF image (the name must end in .png, .jpg, .jpeg or .gif)"},
        {"session=abcdefgh&name=a.gif", "not an image at all", 415,
         "a.gif: not a PNG, JPEG or GIF image"},
        {"session=abcdefgh&name=a.png", "BM" + std::string(50, 'b'), 415,
         "a.png: not a PNG, JPEG or GIF image"},
        {"session=abcdefgh&name=a.png", "", 415, "a.png: not a PNG, JPEG or GIF image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        Answer a = Upload(c.query, c.body);
        EXPECT_EQ(a.status, c.status);
        // Parsed rather than compared as text, so the row with a zero byte in its name is checked
        // after unescaping, over its full length.
        const json::value body = json::parse(a.body);
        ASSERT_TRUE(body.is_object()) << a.body;
        EXPECT_EQ(body.as_object().size(), 1u) << a.body;
        EXPECT_EQ(body.at("error").as_string(), c.error);
    }
    // Not even the folder for uploads has been made, so a refusal comes before anything touches
    // the disk.
    EXPECT_FALSE(fs::exists(cache_ + "/upload"));
    EXPECT_TRUE(manager_->Images().empty());
}

TEST_F(TransferTest, UploadsOfASessionStopAtItsLimit) {
    const std::string big = "GIF89a" + std::string(594, 'b');  // 600 bytes
    EXPECT_EQ(Upload("session=abcdefgh&name=one.gif", big).status, 200);
    // 600 + 600 would pass the limit of 1000, so the whole upload is refused.
    Answer over = Upload("session=abcdefgh&name=two.gif", big);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, ErrorJson("upload limit of this session reached"));
    EXPECT_FALSE(fs::exists(SessionFolder("abcdefgh") + "/two.gif"));
    // This fits only if the refused upload was not counted: 600 + 106 is 706, whereas 1200 + 106
    // would be over the limit.
    EXPECT_EQ(Upload("session=abcdefgh&name=small.gif", kGif).status, 200);  // 706 of 1000
    EXPECT_EQ(Upload("session=ijklmnop&name=two.gif", big).status, 200);
}

// Waits until every image is compressed (a minute at most).
bool AllCompressed(const std::vector<task::ImagePtr>& images) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
        bool all = true;
        for (const task::ImagePtr& image : images) all = all && image->IsCompressed();
        if (all) return true;
    }
    return false;
}

// The zip's entries, read back with libzip: name -> bytes, in the archive's order.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& zipBytes) {
    std::vector<std::pair<std::string, std::string>> entries;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads from zipBytes in place, so the string
    // must stay alive until the archive is closed.
    zip_source_t* source = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
    if (!archive) {
        // Opening takes over the source only when it succeeds. After a failure it is still ours to
        // free; after a success zip_close frees it.
        if (source) zip_source_free(source);
        zip_error_fini(&error);
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        std::string bytes(static_cast<size_t>(st.size), '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        // A full-length read shows that the entry unpacks to the size the archive states for it.
        EXPECT_EQ(zip_fread(file, bytes.data(), bytes.size()),
                  static_cast<zip_int64_t>(bytes.size()));
        zip_fclose(file);
        // The name points into memory of the archive, so it is copied into the pair before
        // zip_close.
        entries.emplace_back(st.name, std::move(bytes));
    }
    zip_close(archive);
    zip_error_fini(&error);
    return entries;
}

TEST_F(TransferTest, DownloadZipsTheResultsNumberingClashes) {
    // Two pictures share the name x.gif but differ in their filler, so the entries of the zip show
    // which result came from which folder.
    WriteFile(root_.Sub("one/x.gif"), "GIF89a" + std::string(100, '1'));
    WriteFile(root_.Sub("two/x.gif"), "GIF89a" + std::string(100, '2'));
    WriteFile(root_.Sub("one/plain.gif"), kGif);
    // An output folder for each picture keeps the two results, both named x.gif, from meeting on
    // disk; the clash arises only in the zip.
    fs::create_directories(root_.Sub("out1"));
    fs::create_directories(root_.Sub("out2"));
    std::vector<task::ImagePtr> one = manager_->Include({root_.Sub("one")});
    std::vector<task::ImagePtr> two = manager_->Include({root_.Sub("two")});
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(two.size(), 1u);
    // Relies on Include returning the images of a folder in name order: plain.gif, then x.gif. The
    // plain one is never compressed.
    const task::ImagePtr plain = one[0], first = one[1], second = two[0];
    manager_->Compress({first->id}, std::make_shared<const task::Option>(
                                        task::Option{root_.Sub("out1"), "", false}));
    manager_->Compress({second->id}, std::make_shared<const task::Option>(
                                         task::Option{root_.Sub("out2"), "", false}));
    ASSERT_TRUE(AllCompressed({first, second}));

    // The list mixes an ID, an image without a result, a path in place of an ID, and an unknown
    // text. The two that have no result are passed over without failing the request.
    Answer zip = Download("{\"ids\":[\"" + first->id + "\",\"" + plain->id + "\",\"" +
                          second->path + "\",\"unknown\"]}");
    EXPECT_EQ(zip.status, 200);
    EXPECT_EQ(zip.contentType, "application/zip");
    EXPECT_EQ(zip.disposition, "attachment; filename=\"vorlin-results.zip\"");
    using Entry = std::pair<std::string, std::string>;
    // Entries follow the order of the request: the first x.gif keeps its name and the second gets
    // the number.
    EXPECT_EQ(Entries(zip.body),
              (std::vector<Entry>{{"x.gif", ReadFile(root_.Sub("out1/x.gif"))},
                                  {"x (2).gif", ReadFile(root_.Sub("out2/x.gif"))}}));
    EXPECT_EQ(ReadFile(root_.Sub("out1/x.gif")), "GIF89a" + std::string(34, '1'));
    // Made in the cache and gone once open for sending.
    ASSERT_TRUE(fs::is_directory(cache_ + "/download"));
    EXPECT_TRUE(fs::is_empty(cache_ + "/download"));

    // With nothing left to pack the answer is a 404, not an empty zip.
    Answer none = Download("{\"ids\":[\"" + plain->id + "\",\"unknown\"]}");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, ErrorJson("no compressed results among these images"));
    Answer bad = Download("{\"ids\":7}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, ErrorJson("\"ids\": expected a list of texts, got number"));
}

TEST(TransferLeftovers, UploadsAndUnsentZipsGoAtStart) {
    TempDir cache;
    task::BackupStore backups(cache.path().string());
    TempDir elsewhere;
    WriteFile(elsewhere.Sub("precious.gif"), kGif);
    // An upload compressed in place has its backup; a picture elsewhere has one too.
    const std::string upload = cache.Sub("upload/abcdefgh/a.gif");
    WriteFile(upload, kGif);
    ASSERT_FALSE(backups.SaveBackup(upload).err);
    // Adds a record for the backup, so that the checks below can tell whether the record goes
    // together with its backup.
    ASSERT_FALSE(backups.SaveRecord(backups.BackupFileOf(upload), {}));
    const auto keptBackup = backups.SaveBackup(elsewhere.Sub("precious.gif"));
    ASSERT_FALSE(keptBackup.err);
    WriteFile(cache.Sub("download/.vorlin-tmp-1-2-x.zip"), "PK");
    // A link in place of the upload folder goes as a link: nothing is removed through it.
    fs::remove_all(cache.Sub("download"));
    // The link leads to the folder with the picture that must stay; a removal that followed it
    // would delete precious.gif.
    fs::create_directory_symlink(elsewhere.path(), cache.Sub("download"));
    RemoveTransferLeftovers(cache.path().string(), backups);
    EXPECT_FALSE(fs::exists(cache.Sub("upload")));
    // The backup and the record of an upload go with the upload itself, since the picture they
    // belong to no longer exists.
    EXPECT_FALSE(fs::exists(backups.BackupFileOf(upload)));
    EXPECT_FALSE(fs::exists(cache.Sub("backup/.record/") +
                            fs::path(backups.BackupFileOf(upload)).filename().string()));
    // symlink_status looks at the link itself. A plain exists would follow it and report on the
    // folder it points to, which is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache.Sub("download"))));
    EXPECT_TRUE(fs::exists(elsewhere.Sub("precious.gif")));
    // The backup of a picture outside the upload folder stays, with its bytes unchanged, though it
    // lies in the same store.
    EXPECT_EQ(ReadFile(keptBackup.value), kGif);
}

}  // namespace
}  // namespace vorlin::web
