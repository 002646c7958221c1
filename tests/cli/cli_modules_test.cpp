// The front-end's modules on their own: the command line, server URLs, paths, the event and
// listing texts, the progress state and line, the child server's environment and location, the
// cache's owner file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/api.hpp"
#include "cli/cache_server.hpp"
#include "cli/child_server.hpp"
#include "cli/command_line.hpp"
#include "cli/endpoint.hpp"
#include "cli/output.hpp"
#include "cli/page.hpp"
#include "cli/paths.hpp"
#include "cli/progress.hpp"
#include "cli/server_log.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/util/platform/cache_lock.hpp"
#include "vorlin/util/platform/user_cache.hpp"

namespace vorlin::cli {
namespace {

using namespace std::chrono_literals;

// The program's name goes in front because ParseCommandLine takes a whole argument vector, so
// {"list"} is parsed as {"vorlin", "list"}. The list is taken by value, so the insertion leaves
// the caller's own copy alone.
ParsedCommandLine Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vorlin");
    return ParseCommandLine(args);
}

// VORLIN_URL is cleared first because it supplies serverUrl when --server is absent. With a value
// left over from the developer's shell, the rows that expect an empty server would fail.
TEST(CommandLine, CommandsAndTheirOptions) {
    ::unsetenv("VORLIN_URL");
    // An empty string means that the option was not given and the parser must leave its field
    // empty. The rows are filled by position, so a new field has to be added to each of them in
    // the same place.
    struct Case {
        std::vector<std::string> args;
        Command command;
        std::vector<std::string> paths;
        std::string outDir, format, outputFile, server, binDir;
        bool json;
    };
    // The format column shows the parser's translation: "webp" becomes "webp_lossy" and
    // "webp-lossless" becomes "webp_lossless", while "webp_lossy", "avif" and "jxl" pass through
    // as typed. Options are also tried before and after the paths, and with both "--format x" and
    // "--format=x".
    const std::vector<Case> cases = {
        {{"compress", "a", "b/c.png"},
         Command::Compress,
         {"a", "b/c.png"},
         "",
         "",
         "",
         "",
         "",
         false},
        {{"compress", "a", "--out", "o", "--format", "webp"},
         Command::Compress,
         {"a"},
         "o",
         "webp_lossy",
         "",
         "",
         "",
         false},
        {{"--json", "compress", "-o", "o", "a", "--format=webp-lossless"},
         Command::Compress,
         {"a"},
         "o",
         "webp_lossless",
         "",
         "",
         "",
         true},
        // The server's own spelling and the formats a newer server offers.
        {{"compress", "a", "--format", "webp_lossy"},
         Command::Compress,
         {"a"},
         "",
         "webp_lossy",
         "",
         "",
         "",
         false},
        {{"compress", "a", "--format", "avif"},
         Command::Compress,
         {"a"},
         "",
         "avif",
         "",
         "",
         "",
         false},
        {{"compress", "a", "--format", "jxl"},
         Command::Compress,
         {"a"},
         "",
         "jxl",
         "",
         "",
         "",
         false},
        // Shared options before or after the command.
        {{"restore", "p", "--server", "http://127.0.0.1:9", "--json"},
         Command::Restore,
         {"p"},
         "",
         "",
         "",
         "http://127.0.0.1:9",
         "",
         true},
        {{"--bin-dir", "/t", "list"}, Command::List, {}, "", "", "", "", "/t", false},
        {{"thumbnail", "x.png", "-o", "t.png"},
         Command::Thumbnail,
         {"x.png"},
         "",
         "",
         "t.png",
         "",
         "",
         false},
    };
    for (const Case& c : cases) {
        // The arguments are attached to any failure below, since the checks are shared by all rows
        // and their line number alone would not tell which row failed.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ParsedCommandLine p = Parse(c.args);
        // This has to stop the test on failure, because the following lines dereference the
        // optional. The parser's own error text is printed as the reason.
        ASSERT_TRUE(p.invocation) << p.stderrText;
        EXPECT_EQ(p.invocation->command, c.command);
        EXPECT_EQ(p.invocation->paths, c.paths);
        EXPECT_EQ(p.invocation->outDir, c.outDir);
        EXPECT_EQ(p.invocation->format, c.format);
        EXPECT_EQ(p.invocation->outputFile, c.outputFile);
        EXPECT_EQ(p.invocation->serverUrl, c.server);
        EXPECT_EQ(p.invocation->binDir, c.binDir);
        EXPECT_EQ(p.invocation->json, c.json);
    }
}

TEST(CommandLine, UsageErrorsHelpAndTheEnvironment) {
    ::unsetenv("VORLIN_URL");
    // Both texts are fragments to look for, not whole outputs, so the wording around them may
    // change without breaking a row.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stderrHas, stdoutHas;
    };
    // Status 2 marks a usage error and goes with text for stderr. Help and version are no errors:
    // they end with status 0 and text for stdout, yet like the errors they bring no invocation to
    // run.
    const std::vector<Case> cases = {
        {{}, 2, "vorlin: A subcommand is required", ""},
        {{"compress"}, 2, "PATH is required", ""},
        {{"compress", "a", "--format", "gif"}, 2, "unknown format \"gif\"; choose webp", ""},
        {{"compress", "a", "--nothing"}, 2, "--nothing", ""},
        {{"thumbnail", "a.png"}, 2, "-o", ""},
        {{"thumbnail", "a.png", "b.png", "-o", "t"}, 2, "PATH: At Most 1", ""},
        {{"--help"}, 0, "", "compress"},
        {{"--version"}, 0, "", "vorlin " VORLIN_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ParsedCommandLine p = Parse(c.args);
        EXPECT_FALSE(p.invocation);
        EXPECT_EQ(p.exitStatus, c.status);
        // Searching for an empty string succeeds at position 0, so a row with an empty fragment
        // makes no claim about that stream.
        EXPECT_NE(p.stderrText.find(c.stderrHas), std::string::npos) << p.stderrText;
        EXPECT_NE(p.stdoutText.find(c.stdoutHas), std::string::npos) << p.stdoutText;
    }

    ::setenv("VORLIN_URL", "http://localhost:7000", 1);
    // Both lines are parsed while the variable is set. The first must take its server from it, and
    // the second must prefer the explicit --server.
    ParsedCommandLine fromEnv = Parse({"list"});
    ParsedCommandLine given = Parse({"--server", "http://[::1]:1", "list"});
    ::unsetenv("VORLIN_URL");
    // The variable is already removed at this point. A failing ASSERT returns from the test at
    // once, and a later unsetenv would be skipped, leaving the address to the tests that follow in
    // this process.
    ASSERT_TRUE(fromEnv.invocation && given.invocation);
    EXPECT_EQ(fromEnv.invocation->serverUrl, "http://localhost:7000");
    EXPECT_EQ(given.invocation->serverUrl, "http://[::1]:1");
}

TEST(CommandLine, UiAndItsOptions) {
    ::unsetenv("VORLIN_URL");
    // Unlike compress, which is refused without a PATH, ui is valid with no arguments at all; its
    // switches are then off and its path list empty.
    ParsedCommandLine bare = Parse({"ui"});
    ASSERT_TRUE(bare.invocation) << bare.stderrText;
    EXPECT_EQ(bare.invocation->command, Command::Ui);
    EXPECT_TRUE(bare.invocation->paths.empty());
    EXPECT_FALSE(bare.invocation->noOpen);
    EXPECT_FALSE(bare.invocation->keepDates);

    // The options shared with compress must behave the same here, including the translation of
    // "webp" to "webp_lossy" and the choice of a server.
    ParsedCommandLine full = Parse({"ui", "a", "b/c.png", "--out", "o", "--format", "webp",
                                    "--keep-dates", "--no-open", "--server", "http://127.0.0.1:9"});
    ASSERT_TRUE(full.invocation) << full.stderrText;
    const Invocation& inv = *full.invocation;
    EXPECT_EQ(inv.command, Command::Ui);
    EXPECT_EQ(inv.paths, (std::vector<std::string>{"a", "b/c.png"}));
    EXPECT_EQ(inv.outDir, "o");
    EXPECT_EQ(inv.format, "webp_lossy");
    EXPECT_TRUE(inv.keepDates);
    EXPECT_TRUE(inv.noOpen);
    EXPECT_EQ(inv.serverUrl, "http://127.0.0.1:9");

    // A bad format is refused during parsing with the usage status, so a ui command never gets as
    // far as an invocation holding it.
    ParsedCommandLine badFormat = Parse({"ui", "--format", "bmp"});
    EXPECT_FALSE(badFormat.invocation);
    EXPECT_EQ(badFormat.exitStatus, 2);
    EXPECT_NE(badFormat.stderrText.find("unknown format \"bmp\""), std::string::npos);

    ParsedCommandLine help = Parse({"ui", "--help"});
    EXPECT_FALSE(help.invocation);
    EXPECT_EQ(help.exitStatus, 0);
    // The help of ui has to mention more than its options: the environment variables, the opener,
    // the key that ends it and the token in the address are looked for too. A rename of any of
    // them must be carried into the help text.
    for (const char* documented :
         {"PATH", "--out", "--format", "--keep-dates", "--no-open", "--server", "vorlin_ui=1",
          "$BROWSER", "xdg-open", "Ctrl-C", "VORLIN_TOKEN", "#token="})
        EXPECT_NE(help.stdoutText.find(documented), std::string::npos) << documented << " in\n"
                                                                       << help.stdoutText;
    ParsedCommandLine all = Parse({"--help"});
    EXPECT_NE(all.stdoutText.find("ui"), std::string::npos) << all.stdoutText;
}

// The page's address: the token and the defaults in the fragment, each one word whatever it
// holds.
TEST(PageAddress, TokenAndDefaultsPercentEncoded) {
    // With default options the fragment holds the token alone; empty or false settings are left
    // out rather than written as empty values.
    EXPECT_EQ(PageAddress("http://127.0.0.1:8080", "abc123", {}),
              "http://127.0.0.1:8080/app/#token=abc123");
    // The server's address may end in a slash without doubling it before "app/". The slashes
    // inside the folder are encoded as %2F, and keepDates appears as 1 only when it is set.
    EXPECT_EQ(PageAddress("http://[::1]:9/", "t", {"/home/me/small", "webp_lossy", true}),
              "http://[::1]:9/app/#token=t&out=%2Fhome%2Fme%2Fsmall&format=webp_lossy&keepDates=1");
    // The characters &, = and # would otherwise end or split the value within the fragment.
    // Encoding works on bytes, so the two UTF-8 bytes of the accented letter become %C3%A9.
    EXPECT_EQ(PageAddress("http://127.0.0.1:1", "t", {"/a b&c=d#e%f'$(x)\xc3\xa9", "", false}),
              "http://127.0.0.1:1/app/#token=t&out=%2Fa%20b%26c%3Dd%23e%25f%27%24%28x%29%C3%A9");
    EXPECT_EQ(PageAddress("http://127.0.0.1:1", "t", {"", "avif", false}),
              "http://127.0.0.1:1/app/#token=t&format=avif");
    // Letters, digits and the four marks - . _ ~ stay as they are. A space becomes %20 and not a
    // plus sign, and a real plus becomes %2B, so the two cannot be confused.
    EXPECT_EQ(PercentEncode("AZaz09-._~ +/"), "AZaz09-._~%20%2B%2F");
}

TEST(ServerUrl, AcceptedFormsAndRefusals) {
    // The defaults let a refused row give just its text and false; host, port and hostHeader are
    // not looked at for such a row.
    struct Case {
        std::string text;
        bool ok = false;
        std::string host = {}, port = {}, hostHeader = {};
    };
    // The accepted rows show what is normalised: a missing scheme is taken as http, a missing port
    // as 80, and a single closing slash is dropped. Another scheme, a path, a user name and ports
    // outside 1 to 65535, here 0 and 99999, are refused.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080", true, "127.0.0.1", "8080", "127.0.0.1:8080"},
        {"http://localhost:9000/", true, "localhost", "9000", "localhost:9000"},
        {"localhost:9000", true, "localhost", "9000", "localhost:9000"},
        {"http://[::1]:8080", true, "::1", "8080", "[::1]:8080"},
        {"http://127.0.0.1", true, "127.0.0.1", "80", "127.0.0.1:80"},
        {"https://127.0.0.1:8080", false},
        {"http://127.0.0.1:8080/images", false},
        {"http://user@127.0.0.1:8080", false},
        {"http://127.0.0.1:99999", false},
        {"http://127.0.0.1:0", false},
        {"http://", false},
        {"ht tp://x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<ServerEndpoint> ep = ParseServerUrl(c.text);
        // This compares in both directions, so a wrongly accepted address fails as well as a
        // wrongly refused one. It must stop the test, as the branches below rely on the outcome.
        ASSERT_EQ(!ep.err, c.ok);
        if (!c.ok) {
            // Whatever the reason for the refusal, the message has to show the user the expected
            // form.
            EXPECT_NE(ep.err.Text().find("http://HOST:PORT"), std::string::npos);
            continue;
        }
        // An IPv6 host loses its brackets here, while hostHeader keeps them: "[::1]:8080" gives
        // the host "::1" and the header "[::1]:8080".
        EXPECT_EQ(ep.value.host, c.host);
        EXPECT_EQ(ep.value.port, c.port);
        EXPECT_EQ(ep.value.hostHeader, c.hostHeader);
        EXPECT_EQ(ep.value.url, "http://" + c.hostHeader);
    }
}

TEST(Paths, ResolvingAndSelecting) {
    // The folders pics and pics2 share a beginning on purpose, and link points to pics, so that
    // the cases below can tell whole names from mere prefixes and a link from its target.
    testing::TempDir dir;
    testing::WriteFile(dir.Sub("pics/a.png"), "x");
    testing::WriteFile(dir.Sub("pics2/b.png"), "x");
    std::filesystem::create_directory_symlink(dir.Sub("pics"), dir.Sub("link"));
    const std::string root = dir.path().string();

    // Relative paths are resolved against the second argument and not the process's working
    // directory, so the test need not change directory.
    Result<std::vector<UserPath>> r =
        ResolvePaths({"pics/", "./pics/../pics2/b.png", "link", root + "//pics"}, root);
    ASSERT_FALSE(r.err) << r.err.Text();
    // The closing slash is removed. Later comparisons of paths need one spelling for each folder,
    // which is also why the "./pics/.." steps of the next entry are folded away.
    EXPECT_EQ(r.value.at(0).absolute, root + "/pics");
    EXPECT_TRUE(r.value.at(0).folder);
    EXPECT_EQ(r.value.at(1).absolute, root + "/pics2/b.png");
    EXPECT_FALSE(r.value.at(1).folder);
    // The scan does not follow a link it is handed: a linked folder goes as its target.
    EXPECT_EQ(r.value.at(2).absolute, std::filesystem::canonical(dir.Sub("pics")).string());
    // The doubled slash is folded as well. This is the same folder as entry 0, yet it keeps its
    // own place: results match the arguments one to one and duplicates are not merged.
    EXPECT_EQ(r.value.at(3).absolute, root + "/pics");

    // One missing path fails the whole call, even though "pics" beside it exists. The message
    // repeats the path as the user typed it and names the folder it was resolved against.
    Result<std::vector<UserPath>> missing = ResolvePaths({"pics", "nothing/here"}, root);
    ASSERT_TRUE(missing.err);
    EXPECT_EQ(missing.err.Text(),
              "nothing/here does not exist (relative to " + root + "). Check the path.");

    struct Under {
        std::string path, root;
        bool under;
    };
    // The comparison ends at a separator, so "/ab/c.png" is not under "/a" although the text
    // begins with it. A path counts as being under itself, and the root "/", which already ends in
    // a separator, must still work.
    for (const Under& u : std::vector<Under>{{"/a/b.png", "/a", true},
                                             {"/a/b.png", "/a/b.png", true},
                                             {"/ab/c.png", "/a", false},
                                             {"/a", "/a/b", false},
                                             {"/x/y.png", "/", true}}) {
        EXPECT_EQ(IsUnder(u.path, u.root), u.under) << u.path << " under " << u.root;
    }

    // The second image lies in /p2, which only begins like the chosen folder /p, so it must be
    // left out. The third is chosen by naming the file itself, which leaves the IDs 1 and 3.
    const std::vector<ImageInfo> images = {
        {"1", "/p/a.png", 1, {}}, {"2", "/p2/b.png", 1, {}}, {"3", "/q/c.gif", 1, 1}};
    const std::vector<UserPath> roots = {{"p", "/p", true}, {"c", "/q/c.gif", false}};
    std::vector<std::string> ids;
    for (const ImageInfo& i : SelectUnder(images, roots)) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "3"}));

    EXPECT_EQ(DisplayPath("/w/d/a.png", "/w"), "d/a.png");
    EXPECT_EQ(DisplayPath("/other/a.png", "/w"), "/other/a.png");
    // The working folder itself keeps its absolute path, since cutting off the prefix would leave
    // nothing to show.
    EXPECT_EQ(DisplayPath("/w", "/w"), "/w");
}

TEST(ServerTexts, ListingsEventsAndBodies) {
    auto list = ParseImageList(
        R"({"files":[{"compressedSize":653,"id":"1","originalSize":699,"path":"/d/a.gif"},)"
        R"({"id":"2","originalSize":1423,"path":"/d/\u003cb\u003e.png"}]})");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(0).compressedSize, 653);
    EXPECT_EQ(list->at(1).path, "/d/<b>.png");
    // An image without a compressedSize has an empty optional and not 0, which keeps "not
    // compressed yet" apart from a size.
    EXPECT_FALSE(list->at(1).compressedSize);
    // One unusable entry makes the whole listing fail instead of being skipped, so no image goes
    // missing silently. Required fields must have the right JSON type: a numeric id or a quoted
    // size is refused, as are text after the end and a cut-off document.
    for (const char* bad :
         {"", "[]", R"({"files":null})", R"({"files":[{"id":"1"}]})",
          R"({"files":[{"id":1,"originalSize":1,"path":"p"}]})",
          R"({"files":[{"id":"1","originalSize":"1","path":"p"}]})",
          R"({"files":[{"id":"1","originalSize":1,"path":["p"]}]})",
          R"({"files":[{"id":"1","originalSize":-1.5,"path":"p"}]})", R"({"files":["1"]})",
          R"({"files":[[]]})", R"({"other":[]})", "7", R"({"files":[]} x)", R"({"files":[)"}) {
        EXPECT_FALSE(ParseImageList(bad)) << bad;
    }
    // What the listing does not need is passed over, however deep; a size that is no integer
    // is no size.
    auto extra = ParseImageList(
        R"({"at":{"files":[1]},"files":[{"compressedSize":"x","detail":{"id":[{}]},"id":"7",)"
        R"("originalSize":18446744073709551615,"path":"/p"}]})");
    EXPECT_FALSE(extra);  // an original size past the largest integer
    // The same text with a size that fits is accepted. The "files" array inside "at" and the "id"
    // array inside "detail" must not be taken for the real ones, and blank space after the
    // document does no harm, unlike the stray "x" above.
    extra = ParseImageList(
        R"({"at":{"files":[1]},"files":[{"compressedSize":"x","detail":{"id":[{}]},"id":"7",)"
        R"("originalSize":5,"path":"/p","status":"new"}],"listing":"under"} )"
        "\n");
    ASSERT_TRUE(extra);
    ASSERT_EQ(extra->size(), 1u);
    EXPECT_EQ(extra->at(0).id, "7");
    EXPECT_EQ(extra->at(0).path, "/p");
    EXPECT_EQ(extra->at(0).originalSize, 5);
    EXPECT_FALSE(extra->at(0).compressedSize);
    // An empty listing is a valid answer holding no images, distinct from the empty optional that
    // reports unreadable text.
    EXPECT_EQ(ParseImageList(R"({"files":[]})")->size(), 0u);

    // Only the text is needed for a refused row. The distance defaults to an empty optional, so
    // rows without one also check that the parser does not invent a value.
    struct Case {
        std::string text;
        bool ok = false;
        EventKind kind = EventKind::Start;
        std::string id = {};
        std::int64_t size = 0;
        std::string error = {};
        std::optional<double> distance = {};
    };
    // A success must carry its compressed_size, or the event is refused, whereas distance may be
    // missing. A distance written as the integer 2 must be read as the double 2.0.
    const std::vector<Case> cases = {
        {R"({"kind":"COMPRESS_START","payload":{"id":"7"}})", true, EventKind::Start, "7", 0, ""},
        {R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":512,"id":"7"}})", true,
         EventKind::Success, "7", 512, ""},
        {R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":512,"distance":0.83,"id":"7"}})",
         true, EventKind::Success, "7", 512, "", 0.83},
        {R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":5,"distance":2,"id":"7"}})",
         true, EventKind::Success, "7", 5, "", 2.0},
        {R"({"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_LARGER","id":"3"}})", true,
         EventKind::Failed, "3", 0, "COMPRESS_LARGER"},
        {".", false},
        {R"({"kind":"COMPRESS_SUCCESS","payload":{"id":"7"}})", false},
        {R"({"kind":"OTHER","payload":{"id":"7"}})", false},
        {R"({"kind":"COMPRESS_START","payload":"7"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<ServerEvent> events = ParseEvents(c.text);
        // Text that cannot be used gives an empty vector rather than an error. The exact count is
        // asserted first because the first element is used below.
        ASSERT_EQ(events.size(), c.ok ? 1u : 0u);
        if (!c.ok) continue;
        const ServerEvent* e = &events[0];
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->id, c.id);
        EXPECT_EQ(e->compressedSize, c.size);
        EXPECT_EQ(e->error, c.error);
        EXPECT_EQ(e->distance, c.distance);
    }

    // A run of known results is a known result for each image, in order; a single event is
    // itself; anything amiss brings nothing.
    const auto show = [](const std::vector<ServerEvent>& events) {
        std::string out;
        for (const ServerEvent& e : events) {
            // Each event becomes kind:id:size, followed by :distance only if there is one, so a
            // whole run can be compared as one string that also shows its order.
            out += std::to_string(static_cast<int>(e.kind)) + ":" + e.id + ":" +
                   std::to_string(e.compressedSize) +
                   (e.distance ? ":" + std::to_string(*e.distance) : "") + " ";
        }
        return out;
    };
    // In the expected texts 4 is the numeric value of Known and 1 that of Success, so reordering
    // the EventKind enumerators changes them. std::to_string writes six decimals, hence 0.500000.
    // In the fourth row the entry for 10 lacks its size, and the valid entry for 9 is dropped
    // along with it.
    const std::pair<std::string, std::string> runs[] = {
        {R"({"kind":"COMPRESS_KNOWN","payload":{"results":[{"compressed_size":42,"id":"9"},)"
         R"({"compressed_size":7,"distance":0.5,"id":"10"}]}})",
         "4:9:42 4:10:7:0.500000 "},
        {R"({"kind":"COMPRESS_KNOWN","payload":{"results":[]}})", ""},
        {R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":512,"id":"7"}})", "1:7:512 "},
        {R"({"kind":"COMPRESS_KNOWN","payload":{"results":[{"compressed_size":42,"id":"9"},)"
         R"({"id":"10"}]}})",
         ""},
        {R"({"kind":"COMPRESS_KNOWN","payload":{"results":{"id":"9"}}})", ""},
        {R"({"kind":"COMPRESS_KNOWN","payload":[]})", ""},
        {".", ""},
    };
    for (const auto& [text, want] : runs) EXPECT_EQ(show(ParseEvents(text)), want) << text;

    // A quotation mark in a path has to be escaped, or the body would no longer be valid JSON.
    EXPECT_EQ(PathsBody({"/a \"b\""}), R"({"paths":["/a \"b\""]})");
    EXPECT_EQ(IdsBody({"1", "2"}), R"({"ids":["1","2"]})");
    // The option object is present even when nothing is set. Each setting is written only if it
    // differs from its empty or false default, as the following bodies show one by one.
    EXPECT_EQ(CompressBody({"1"}, {}), R"({"ids":["1"],"option":{}})");
    EXPECT_EQ(CompressBody({"1"}, {"/o", "webp_lossy"}),
              R"({"ids":["1"],"option":{"outputDir":"/o","format":"webp_lossy"}})");
    EXPECT_EQ(CompressBody({"1"}, {"", "", true}), R"({"ids":["1"],"option":{"keepDates":true}})");
    EXPECT_EQ(CompressBody({"1"}, {"", "", false, true}),
              R"({"ids":["1"],"option":{"measure":true}})");
    // The distance is set by name, and in the body it sits one level deeper than the other
    // settings, inside "quality".
    CompressOptions target;
    target.distance = 1.5;
    // Boost.JSON's spelling of a double; the server reads any JSON number.
    EXPECT_EQ(CompressBody({"1"}, target),
              R"({"ids":["1"],"option":{"quality":{"distance":1.5E0}}})");
}

// Builds an event as the parser would deliver it. The remaining fields start empty; a test that
// needs a distance or a cause sets it afterwards.
ServerEvent Event(EventKind kind, std::string id, std::int64_t size = 0, std::string error = {}) {
    return {kind, std::move(id), size, std::move(error), {}, {}};
}

// A known result ends its image as its start, unchanged and success would, in one event; the
// image it names is handed back as working, so that its start can be reported too.
TEST(CompressionRun, AKnownResultStartsAndEndsItsImageAtOnce) {
    // Times are passed in by the caller, so a fixed starting point gives exact durations without
    // any waiting.
    const Clock::time_point t0{};
    // Both runs hold the same images. One is fed the separate events and the other the single
    // known event, so their results can be compared directly.
    CompressionRun three({{"1", "/d/a.png", 1000, {}}, {"2", "/d/b.gif", 3000, {}}}, {}, t0);
    CompressionRun one({{"1", "/d/a.png", 1000, {}}, {"2", "/d/b.gif", 3000, {}}}, {}, t0);
    // Neither event ends the image, so neither returns a result. The run has to remember
    // Unchanged, because the success that follows must then be reported as Unchanged and not as
    // Compressed.
    for (EventKind kind : {EventKind::Start, EventKind::Unchanged})
        EXPECT_FALSE(three.Apply(Event(kind, "1")));
    ServerEvent success = Event(EventKind::Success, "1", 400);
    success.distance = 0.5;
    const std::optional<ImageResult> byThree = three.Apply(success);
    // Only the kind differs from the success event, so ID, size and distance cannot be the cause
    // of a difference between the two runs.
    ServerEvent known = success;
    known.kind = EventKind::Known;
    const ImageInfo* working = nullptr;
    // This image never had a start event. The second argument receives it, so the caller can
    // announce the start before it reports the result returned here.
    const std::optional<ImageResult> byOne = one.Apply(known, &working);
    ASSERT_TRUE(byThree && byOne);
    ASSERT_TRUE(working);
    EXPECT_EQ(working->path, "/d/a.png");
    for (const ImageResult* r : {&*byThree, &*byOne}) {
        EXPECT_EQ(r->outcome, Outcome::Unchanged);
        EXPECT_EQ(r->compressedSize, 400);
        EXPECT_EQ(r->distance, 0.5);
    }
    EXPECT_EQ(one.bytesSaved(), three.bytesSaved());
    // Once, and only for this run's images.
    EXPECT_FALSE(one.Apply(known, &working));
    // The pointer was set by the earlier call, so finding it null shows that Apply clears it when
    // an event is ignored. Otherwise a caller would announce the start of the previous image
    // again.
    EXPECT_FALSE(working);
    EXPECT_FALSE(one.Apply(Event(EventKind::Known, "42", 1), &working));
    EXPECT_FALSE(working);
    // The repeated event and the one for an unknown ID must not be counted, and the second image
    // must still be waiting.
    EXPECT_EQ(one.done(), 1u);
    EXPECT_TRUE(one.IsPending("2"));
}

TEST(CompressionRun, EventsInAnyOrderEachImageOnce) {
    const Clock::time_point t0{};
    // The second list holds an image that was settled before the run began. It is not part of the
    // three in total(), but it does appear in results() and so in the final totals.
    CompressionRun run(
        {{"1", "/d/a.png", 1000, {}}, {"2", "/d/b.gif", 3000, {}}, {"3", "/d/c.jpg", 4000, {}}},
        {{{"9", "/d/z.png", 500, 400}, Outcome::Skipped, 400, {}, {}, {}}}, t0);
    EXPECT_EQ(run.total(), 3u);
    // With no bytes finished there is no speed to calculate from, so the estimate is empty instead
    // of zero or endless.
    EXPECT_FALSE(run.Remaining(t0 + 1s));

    EXPECT_FALSE(run.Apply(Event(EventKind::Start, "2")));
    EXPECT_FALSE(run.Apply(Event(EventKind::Start, "1")));
    EXPECT_FALSE(run.Apply(Event(EventKind::Start, "42")));  // not ours
    // The unknown ID 42 is not listed. The order is that of the start events, not of the image
    // list, which puts 2 before 1.
    ASSERT_EQ(run.Working().size(), 2u);
    EXPECT_EQ(run.Working()[0]->id, "2");  // oldest start first

    // The server reports a result that is no smaller as a failure. The run turns this particular
    // error into Kept, since the original stays in place and nothing went wrong.
    auto kept = run.Apply(Event(EventKind::Failed, "2", 0, "COMPRESS_LARGER"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->outcome, Outcome::Kept);
    // An image's end can come before its start; the late start changes nothing.
    auto ok = run.Apply(Event(EventKind::Success, "3", 1000));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->outcome, Outcome::Compressed);
    EXPECT_FALSE(run.Apply(Event(EventKind::Start, "3")));
    EXPECT_FALSE(run.Apply(Event(EventKind::Success, "3", 1)));  // repeated
    EXPECT_EQ(run.done(), 2u);
    // Image 3 went from 4000 to 1000 bytes. The kept image 2 counts as done but saves nothing, and
    // the repeated success with size 1 must not have replaced the first result.
    EXPECT_EQ(run.bytesSaved(), 3000);
    ASSERT_EQ(run.Working().size(), 1u);
    EXPECT_EQ(run.Working()[0]->id, "1");
    // 7000 of 8000 bytes done in 7 s: about 1 s left.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*run.Remaining(t0 + 7s)),
              1000ms);

    ServerEvent failure = Event(EventKind::Failed, "1", 0, "COMPRESS_FAILED");
    failure.cause = "exit status 1: Cannot read input file";
    // Find looks an image up by ID without changing its state, and gives null for an ID that is
    // not in the run.
    ASSERT_TRUE(run.Find("1"));
    EXPECT_EQ(run.Find("1")->path, "/d/a.png");
    EXPECT_FALSE(run.Find("42"));
    auto failed = run.Apply(failure);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->outcome, Outcome::Failed);
    EXPECT_EQ(failed->cause, failure.cause);
    EXPECT_TRUE(run.finished());
    EXPECT_FALSE(run.IsPending("1"));

    const Totals t = Tally(run.results());
    EXPECT_EQ(t.count(Outcome::Skipped), 1u);
    EXPECT_EQ(t.count(Outcome::Kept), 1u);
    EXPECT_EQ(t.count(Outcome::Compressed), 1u);
    EXPECT_EQ(t.count(Outcome::Failed), 1u);
    // The totals include the skipped image: 500 + 1000 + 3000 + 4000 = 8500 before. Afterwards,
    // kept and failed images count with their original size, 3000 and 1000, since their files are
    // unchanged.
    EXPECT_EQ(t.before, 8500);
    EXPECT_EQ(t.after, 400 + 3000 + 1000 + 1000);
    // The saving is 8500 - 5400 = 3100 bytes, and 3100 / 8500 gives 36.5%. The four images are the
    // run's three and the skipped one.
    EXPECT_EQ(TotalLine(run, t0 + 2500ms),
              "Total: 4 images, 1 compressed, 1 kept, 1 failed, 1 compressed already; 8,500 -> "
              "5,400 bytes, 3,100 saved (36.5%) in 2.5 s.");
}

TEST(CompressionRun, MovedToAnotherServerWhatIsLeftTakesItsNewIds) {
    const Clock::time_point t0{};
    // IDs belong to one server, so a move has to match images by path. The five images cover the
    // possible fates: done before, finished by the listing, still waiting, and absent from it.
    CompressionRun run({{"1", "/d/a.png", 1000, {}},
                        {"2", "/d/b.gif", 2000, {}},
                        {"3", "/d/c.jpg", 3000, {}},
                        {"4", "/d/gone.png", 500, {}},
                        {"5", "/d/d.png", 100, {}}},
                       {}, t0);
    ASSERT_TRUE(run.Apply(Event(EventKind::Success, "1", 400)));  // done before the move
    EXPECT_FALSE(run.Apply(Event(EventKind::Start, "2")));
    // The new server's IDs: b.gif took the cache's result over, c.jpg and d.png wait again, and
    // "1" is now another image's ID; gone.png is not there.
    CompressionRun::Moved moved = run.MoveTo({{"1", "/d/c.jpg", 3000, {}},
                                              {"2", "/d/a.png", 1000, 400},
                                              {"3", "/d/b.gif", 2000, 1500},
                                              {"7", "/d/d.png", 100, {}}});
    // b.gif is finished because the new listing already gives it a compressed size, and gone.png
    // because no listed path matches it. a.png is listed too, but it was done before the move and
    // must not be reported twice.
    ASSERT_EQ(moved.finished.size(), 2u);
    EXPECT_EQ(moved.finished[0].image.path, "/d/b.gif");
    EXPECT_EQ(moved.finished[0].outcome, Outcome::Compressed);
    EXPECT_EQ(moved.finished[0].compressedSize, 1500);
    EXPECT_EQ(moved.finished[1].image.path, "/d/gone.png");
    EXPECT_EQ(moved.finished[1].outcome, Outcome::Failed);
    EXPECT_EQ(moved.finished[1].error, "NOT_LISTED");
    // These are the new server's IDs of c.jpg and d.png, the images that still have to be
    // requested there.
    EXPECT_EQ(moved.ids, (std::vector<std::string>{"1", "7"}));
    // a.png from before the move, and b.gif and gone.png through it. An image that cannot be found
    // has to count as done, or the run would never finish.
    EXPECT_EQ(run.done(), 3u);
    EXPECT_TRUE(run.Working().empty());  // what was working waits again

    // Events now name the new server's images.
    EXPECT_FALSE(run.IsPending("5"));
    EXPECT_FALSE(run.Apply(Event(EventKind::Success, "5", 10)));
    // On the old server this ID meant a.png, which is done. Had the old mapping survived, this
    // event would be dropped as a repetition and c.jpg would wait forever.
    auto c = run.Apply(Event(EventKind::Success, "1", 1000));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->image.path, "/d/c.jpg");
    EXPECT_EQ(c->image.id, "1");
    auto d = run.Apply(Event(EventKind::Failed, "7", 0, "COMPRESS_LARGER"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->image.path, "/d/d.png");
    EXPECT_TRUE(run.finished());
    // a.png saved 1000 - 400, b.gif 2000 - 1500 and c.jpg 3000 - 1000. The missing and the kept
    // image add nothing.
    EXPECT_EQ(run.bytesSaved(), 600 + 500 + 2000);
    const Totals t = Tally(run.results());
    EXPECT_EQ(t.count(Outcome::Compressed), 3u);
    EXPECT_EQ(t.count(Outcome::Failed), 1u);
    EXPECT_EQ(t.count(Outcome::Kept), 1u);
}

// The event says only COMPRESS_FAILED; the log of a server vorlin started says why.
TEST(FailureCauses, FromTheServersLogAsItGrows) {
    vorlin::testing::TempDir dir;
    const std::string log = dir.Sub("server.log");
    // The stream is closed at the end of each call, which flushes the text, so the reader sees it
    // at once just as it would see a log that another process is writing.
    auto append = [&](const std::string& text) {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << text;
    };
    // Log lines begin with coloured level text, so the reader has to find the task message behind
    // the escape sequences.
    const std::string info = "\x1b[34m  INFO\x1b[0m[0003] ";
    FailureCauses causes(log);
    // The reader may be created and asked before the log exists. That gives an empty cause and
    // must not prevent it from reading the file later.
    EXPECT_EQ(causes.For("/p/a.png"), "") << "no log yet";
    // Only the lines with "!!!" tell of a failure; the one with "..." is a start. The paths are
    // awkward on purpose: one continues another with a second .png, and one contains a blank.
    // Blanks at the end of a cause are cut, and a following line without the prefix is not added
    // to it.
    append(info + "[task] compress ... /p/a.png\n" + info +
           "[task] compress !!! /p/a.png exit status 1: Cannot read input file\n" + info +
           "[task] compress !!! /p/a.png.png format not supported\n" + info +
           "[task] compress !!! /p/with blank.gif animated gif: not converted to avif   \n" + info +
           "[task] compress !!! /p/two.png Premature end of JPEG file\nsecond line\n");
    EXPECT_EQ(causes.For("/p/a.png"), "exit status 1: Cannot read input file");
    EXPECT_EQ(causes.For("/p/a.png.png"), "format not supported");
    EXPECT_EQ(causes.For("/p/with blank.gif"), "animated gif: not converted to avif");
    EXPECT_EQ(causes.For("/p/two.png"), "Premature end of JPEG file");
    // A path has to match as a whole: "/p/a" begins several logged paths but never failed itself.
    EXPECT_EQ(causes.For("/p/a"), "");
    EXPECT_EQ(causes.For("/p/b.png"), "");
    // A line still being written is taken once it ends; a later failure of a path wins.
    append(info + "[task] compress !!! /p/b.png unreadable im");
    // The unfinished line must give nothing yet, not the truncated cause "unreadable im".
    EXPECT_EQ(causes.For("/p/b.png"), "");
    // This completes the earlier line, so the reader has to join "unreadable im" and "age: png:
    // CRC error" across two reads. It also adds a second failure of a.png, which replaces the
    // first cause.
    append("age: png: CRC error\n" + info + "[task] compress !!! /p/a.png signal: killed\n");
    EXPECT_EQ(causes.For("/p/b.png"), "unreadable image: png: CRC error");
    EXPECT_EQ(causes.For("/p/a.png"), "signal: killed");

    // A known cause follows the general sentence after a colon. Without one, COMPRESS_FAILED lists
    // the likely reasons and points to the server's log instead.
    EXPECT_EQ(ExplainFailure("COMPRESS_FAILED", "signal: killed"),
              "the optimiser could not compress it: signal: killed");
    EXPECT_EQ(ExplainFailure("COMPRESS_FAILED"),
              "the optimiser could not compress it (not a readable image, or a tool failed; the "
              "server's log says which)");
    EXPECT_EQ(ExplainFailure("COMPRESS_FILE_FAILED", "stat: gone"),
              "the result could not be read back: stat: gone");
    EXPECT_EQ(ExplainFailure("COMPRESS_LARGER"), "no smaller result, original kept");
}

TEST(ProgressLine, ShowsCountsSavingsTimesAndWorkAndFitsTheWidth) {
    const Clock::time_point t0{};
    // All five images have the same size, so each one finished is 20% of the bytes as well as of
    // the count, and the estimates below are easy to follow.
    CompressionRun run({{"1", "/d/a.png", 2048, {}},
                        {"2", "/d/b.gif", 2048, {}},
                        {"3", "/d/c.jpg", 2048, {}},
                        {"4", "/d/d.jpg", 2048, {}},
                        {"5", "/d/ünïcode.png", 2048, {}}},
                       {}, t0);
    // Before any image is finished the estimate is left out entirely, and with nothing started no
    // file names follow.
    EXPECT_EQ(ProgressLine(run, t0, 200), "[0/5]   0%  saved 0 B  0:00");
    for (const char* id : {"1", "2", "3", "4", "5"}) run.Apply(Event(EventKind::Start, id));
    run.Apply(Event(EventKind::Success, "1", 1024));
    // 2048 of 10240 bytes took 3 s, so the other 8192 need about 12 s. Four images are being
    // worked on; three are named and the last is counted as +1.
    EXPECT_EQ(ProgressLine(run, t0 + 3s, 200),
              "[1/5]  20%  saved 1.0 KiB  0:03, about 0:12 left  b.gif c.jpg d.jpg +1");
    run.Apply(Event(EventKind::Success, "2", 1024));
    run.Apply(Event(EventKind::Success, "3", 1024));
    run.Apply(Event(EventKind::Success, "4", 1024));
    // Four fifths took 65 s, so the last fifth needs 65 / 4, about 16 s. The text before the name
    // fills 50 columns, which leaves two of them at the width of 52 used next, even though the
    // first letter alone takes two bytes.
    const std::string line = ProgressLine(run, t0 + 65s, 200);
    EXPECT_EQ(line, "[4/5]  80%  saved 4.0 KiB  1:05, about 0:16 left  ünïcode.png");
    // Cut to the width in columns, never inside a character.
    EXPECT_EQ(ProgressLine(run, t0 + 65s, 52),
              "[4/5]  80%  saved 4.0 KiB  1:05, about 0:16 left  ün");
    run.Apply(Event(EventKind::Success, "5", 1024));
    // 3725 s is one hour, two minutes and five seconds; hours appear only once they are needed. A
    // finished run shows neither an estimate nor names.
    EXPECT_EQ(ProgressLine(run, t0 + 3725s, 200), "[5/5] 100%  saved 5.0 KiB  1:02:05");
}

TEST(ProgressLine, RedrawsAtMostTenTimesASecondAndAtLeastOnce) {
    const Clock::time_point t0{};
    // Changed and Tick only answer whether to draw now. The caller has to report each drawing
    // through Drawn, because the intervals are measured from there.
    RedrawLimiter limiter;
    EXPECT_TRUE(limiter.Changed(t0));  // the first is drawn at once
    limiter.Drawn(t0);
    // Only 30 ms have passed since the last drawing, so the change is held back but remembered.
    // Without that, the last change before a quiet spell would not show until the clock's own
    // redraw.
    EXPECT_FALSE(limiter.Changed(t0 + 30ms));
    EXPECT_FALSE(limiter.Tick(t0 + 60ms));
    EXPECT_TRUE(limiter.Tick(t0 + 100ms));  // the pending change
    limiter.Drawn(t0 + 100ms);
    EXPECT_FALSE(limiter.Tick(t0 + 500ms));  // nothing changed
    // Exactly one second after the drawing at 100 ms the line is due again without any change, so
    // that the elapsed time shown keeps moving.
    EXPECT_TRUE(limiter.Tick(t0 + 1100ms));  // the clock moves
    limiter.Drawn(t0 + 1100ms);
    // 100 ms after the last drawing a change may be drawn directly, so the shortest interval
    // itself is already long enough.
    EXPECT_TRUE(limiter.Changed(t0 + 1200ms));
}

TEST(Texts, SizesAndTimes) {
    EXPECT_EQ(HumanBytes(0), "0 B");
    // Below 1024 the count is exact and has no decimals; the first unit with a decimal starts at
    // 1024.
    EXPECT_EQ(HumanBytes(1023), "1023 B");
    EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
    // Negative sizes occur when a result grows. The unit is chosen by magnitude, so -2048 is not
    // left in plain bytes.
    EXPECT_EQ(HumanBytes(-2048), "-2.0 KiB");
    // The LL suffix matters: 5 shifted left by 30 does not fit a 32-bit int.
    EXPECT_EQ(HumanBytes(5LL << 30), "5.0 GiB");
    EXPECT_EQ(Thousands(0), "0");
    EXPECT_EQ(Thousands(141692), "141,692");
    // The sign is not counted as a digit when grouping, so no comma may follow it directly.
    EXPECT_EQ(Thousands(-1234567), "-1,234,567");
    EXPECT_EQ(ClockText(59s), "0:59");
    EXPECT_EQ(ClockText(3600s), "1:00:00");
    EXPECT_EQ(SavedPercent(1000, 250), "75.0%");
    // An empty total must give 0.0% and not the result of a division by zero.
    EXPECT_EQ(SavedPercent(0, 0), "0.0%");
    EXPECT_EQ(DistanceText(0.83), "0.83");
    EXPECT_EQ(DistanceText(2), "2.00");
    EXPECT_EQ(DistanceText(0.005), "0.01");

    // The first column is aligned to the right at the width of its widest cell, the seven
    // characters of "1.5 KiB", so "Size" and "12 B" each get three leading spaces. The last column
    // is not padded, which leaves no blanks at the line ends.
    Table table({"Size", "Image"});
    table.Add({"1.5 KiB", "ä.png"});
    table.Add({"12 B", "b.gif  kept"});
    EXPECT_EQ(table.Render(), "   Size  Image\n1.5 KiB  ä.png\n   12 B  b.gif  kept\n");
}

TEST(ChildServer, EnvironmentTokenAndLocation) {
    // The list ends with a null pointer, as the process environment does. Names are matched whole:
    // vorlin_host is dropped, while vorlin_hostname, which begins the same, is passed on. The
    // token is dropped in both spellings.
    const char* env[] = {"HOME=/h",
                         "vorlin_host=0.0.0.0",
                         "vorlin_debug=1",
                         "vorlin_allowed_origins=http://evil",
                         "vorlin_hostname=x",
                         "vorlin_token=secret",
                         "VORLIN_TOKEN=other",
                         nullptr};
    // Our own token replaces whatever token was meant for another server.
    EXPECT_EQ(ChildEnvironment(env, "ours"),
              (std::vector<std::string>{"HOME=/h", "vorlin_debug=1", "vorlin_hostname=x",
                                        "vorlin_token=ours"}));
    // The page is the command's choice, never inherited.
    const char* withPage[] = {"HOME=/h", "vorlin_ui=1", nullptr};
    EXPECT_EQ(ChildEnvironment(withPage, "ours"),
              (std::vector<std::string>{"HOME=/h", "vorlin_token=ours"}));
    // Extra settings are added after the filtering. This is the only way for vorlin_ui to reach
    // the child, even though the inherited environment holds the same entry.
    EXPECT_EQ(ChildEnvironment(withPage, "ours", {"vorlin_ui=1"}),
              (std::vector<std::string>{"HOME=/h", "vorlin_token=ours", "vorlin_ui=1"}));

    Result<std::string> a = NewAccessToken();
    Result<std::string> b = NewAccessToken();
    ASSERT_FALSE(a.err || b.err);
    // 64 hexadecimal digits carry 256 bits. Two tokens are drawn because a fixed value would meet
    // the length and alphabet checks as well.
    EXPECT_EQ(a.value.size(), 64u);
    EXPECT_EQ(a.value.find_first_not_of("0123456789abcdef"), std::string::npos) << a.value;
    EXPECT_NE(a.value, b.value);

    testing::TempDir dir;
    // The installation is built up piece by piece, and each step must name the piece that is
    // missing next: first the server beside the program, then the tool folder next to bin.
    Result<ChildServerSettings> none = LocateChildServer(dir.Sub("bin/vorlin"), "");
    ASSERT_TRUE(none.err);
    EXPECT_NE(none.err.Text().find("cannot find vorlin-server beside vorlin"), std::string::npos);
    testing::WriteFile(dir.Sub("bin/vorlin-server"), "#!/bin/sh\n");
    std::filesystem::permissions(dir.Sub("bin/vorlin-server"), std::filesystem::perms::owner_all);
    Result<ChildServerSettings> noTools = LocateChildServer(dir.Sub("bin/vorlin"), "");
    ASSERT_TRUE(noTools.err);
    EXPECT_NE(noTools.err.Text().find("cannot find the tool folder " + dir.Sub("tools")),
              std::string::npos);
    // An empty folder is enough here: locating the server does not check which tools are inside.
    std::filesystem::create_directory(dir.Sub("tools"));
    Result<ChildServerSettings> found = LocateChildServer(dir.Sub("bin/vorlin"), "");
    ASSERT_FALSE(found.err) << found.err.Text();
    EXPECT_EQ(found.value.serverBinary, dir.Sub("bin/vorlin-server"));
    EXPECT_EQ(found.value.toolDir, dir.Sub("tools"));
    EXPECT_EQ(found.value.cacheDir, platform::DefaultCacheDir());  // the server's own rule
    // A folder given by the user that does not exist is an error, although the usual tools folder
    // is there by now. Falling back to it silently would hide a mistyped option, so the message
    // names the option.
    Result<ChildServerSettings> badOption = LocateChildServer(dir.Sub("bin/vorlin"), dir.Sub("x"));
    ASSERT_TRUE(badOption.err);
    EXPECT_NE(badOption.err.Text().find("--bin-dir"), std::string::npos);
}

TEST(OwnerFile, ReadOnlyWhenPrivateToThisUser) {
    const std::string good = R"({"pid":42,"token":"t0k","url":"http://127.0.0.1:5000"})";
    std::optional<OwnerRecord> parsed = ParseOwnerRecord(good);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pid, 42);
    EXPECT_EQ(parsed->url, "http://127.0.0.1:5000");
    EXPECT_EQ(parsed->token, "t0k");
    // The record is taken whole or not at all: a pid of 0, a pid in quotes, a missing token or a
    // url that is no string each refuse it.
    for (const char* bad :
         {"", "[]", R"({"pid":0,"token":"","url":"u"})", R"({"pid":"42","token":"","url":"u"})",
          R"({"pid":42,"url":"u"})", R"({"pid":42,"token":"","url":7})"}) {
        EXPECT_FALSE(ParseOwnerRecord(bad)) << bad;
    }

    namespace fs = std::filesystem;
    // The second folder lets the link at the end point to a file outside the cache.
    testing::TempDir cache, elsewhere;
    const std::string file = cache.Sub(platform::kOwnerFileName);
    EXPECT_FALSE(ReadOwnerFile(cache.path().string()));  // none yet
    testing::WriteFile(file, good);
    // Reading depends on the permission bits alone, as the content is the same valid record in
    // each row. Write access for the owner is not needed, but a single read bit for the group or
    // for others is enough to refuse the file.
    struct Case {
        fs::perms mode;
        bool read;
    } cases[] = {
        {fs::perms::owner_read | fs::perms::owner_write, true},
        {fs::perms::owner_read, true},
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, false},
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, false},
    };
    for (const Case& c : cases) {
        fs::permissions(file, c.mode);
        std::optional<OwnerRecord> r = ReadOwnerFile(cache.path().string());
        // The mode is printed as a plain decimal number, since fs::perms is a scoped enumeration
        // with no stream output of its own.
        EXPECT_EQ(r.has_value(), c.read) << static_cast<int>(c.mode);
        if (r) {
            EXPECT_EQ(r->pid, 42);
        }
    }
    // Through a link it is not read, however private its target.
    fs::remove(file);
    testing::WriteFile(elsewhere.Sub("planted"), good);
    // The target gets the same content and mode as the first accepted case, so the link is the
    // only thing left that can make the read fail.
    fs::permissions(elsewhere.Sub("planted"), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(elsewhere.Sub("planted"), file);
    EXPECT_FALSE(ReadOwnerFile(cache.path().string()));
}

}  // namespace
}  // namespace vorlin::cli
