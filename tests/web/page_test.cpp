// The page's files as the program holds them, their routes and their security fields.
#include "vorlin/web/api/page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.hpp"
#include "vorlin/web/http/context.hpp"
#include "vorlin/web/http/url.hpp"
#include "vorlin/web/ui/embedded.hpp"

namespace vorlin::web {
namespace {

namespace fs = std::filesystem;

// The folder is read from the source tree while the tests run, so that tree must still be there at
// run time.
const fs::path kAssets = fs::path(VORLIN_SOURCE_DIR) / "src/vorlin/web/ui/assets";

// Every file of the assets folder is in the program, byte for byte, under its name; the ones whose
// names start with "." are not.
TEST(EmbeddedFiles, TheAssetsFolderByteForByte) {
    // Names are collected with forward slashes and relative to the folder, the same form the
    // embedded names have.
    std::set<std::string> onDisk;
    for (const auto& entry : fs::recursive_directory_iterator(kAssets)) {
        const std::string name = fs::relative(entry.path(), kAssets).generic_string();
        // The first check skips a dot file at the top, such as ".x". The search for "/." skips one
        // further down, such as "icons/.x", and all that lies in a dot folder. The iterator also
        // yields folders, which are not files to embed.
        if (entry.is_regular_file() && name.front() != '.' && name.find("/.") == std::string::npos)
            onDisk.insert(name);
    }
    std::set<std::string> embedded;
    // These views are read again after the loop, so the tags they point at must outlive it.
    std::set<std::string_view> tags;
    std::string_view previous;
    for (const ui::EmbeddedFile& file : ui::EmbeddedFiles()) {
        SCOPED_TRACE(file.name);
        // Strictly less also rules out two files of one name, and the empty start value rules out
        // an empty first name.
        EXPECT_LT(previous, file.name);  // sorted
        previous = file.name;
        embedded.insert(std::string(file.name));
        EXPECT_EQ(file.bytes, testing::ReadFile(kAssets / file.name));
        EXPECT_FALSE(file.contentType.empty());
        // Two quotes with 32 characters between them. The size is asserted first because front()
        // and back() need a non-empty text.
        ASSERT_EQ(file.etag.size(), 34u);
        EXPECT_EQ(file.etag.front(), '"');
        EXPECT_EQ(file.etag.back(), '"');
        tags.insert(file.etag);
    }
    // Comparing whole sets fails both for a file on disk that was not embedded and for an embedded
    // one that has left the disk.
    EXPECT_EQ(embedded, onDisk);
    EXPECT_TRUE(embedded.count("index.html"));
    // Different bytes, different tags (equal files may share one).
    std::set<std::string_view> contents;
    for (const ui::EmbeddedFile& file : ui::EmbeddedFiles()) contents.insert(file.bytes);
    // Compares counts: three files of which two are equal give two contents, so two tags are
    // expected.
    EXPECT_EQ(tags.size(), contents.size());
}

TEST(PageFiles, ContentTypeByExtension) {
    const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
    };
    for (const ui::EmbeddedFile& file : ui::EmbeddedFiles()) {
        // A file whose extension has no row here is not checked against a type, so a new kind of
        // asset needs a row of its own.
        for (const auto& [extension, type] : types) {
            if (file.name.ends_with(extension)) {
                EXPECT_EQ(file.contentType, type) << file.name;
            }
        }
    }
}

TEST(PageFiles, RoutesForGetAndHeadPublicPathsAndTheRedirect) {
    Router router;
    AddPageRoutes(router);
    // Compared below as a list, so order counts: the two folder paths first, then the files in the
    // order of EmbeddedFiles().
    std::vector<std::string> expectedPublic = {"/app", "/app/"};
    for (const ui::EmbeddedFile& file : ui::EmbeddedFiles()) {
        const std::string path = "/app/" + std::string(file.name);
        expectedPublic.push_back(path);
        // HEAD needs a route of its own, since the router does not answer it from a GET route.
        for (const char* method : {"GET", "HEAD"}) {
            EXPECT_EQ(router.Match(method, path).kind, RouteMatch::Kind::Found)
                << method << " " << path;
        }
        EXPECT_EQ(router.Match("POST", path).kind, RouteMatch::Kind::NotFound) << path;
    }
    EXPECT_EQ(PagePublicPaths(), expectedPublic);
    EXPECT_EQ(router.Match("GET", "/app/").kind, RouteMatch::Kind::Found);
    EXPECT_EQ(router.Match("GET", "/app/no-such-file.js").kind, RouteMatch::Kind::NotFound);
    EXPECT_EQ(router.Match("GET", "/app/index.html/x").kind, RouteMatch::Kind::NotFound);
    // The slash matters to a browser: a relative link x.js resolves to /x.js from /app, but to
    // /app/x.js from /app/, where the files are routed.
    const RouteMatch bare = router.Match("GET", "/app");
    EXPECT_EQ(bare.kind, RouteMatch::Kind::Redirect);
    EXPECT_EQ(bare.redirectPath, "/app/");
    EXPECT_EQ(bare.redirectStatus, 301);

    // /app/ answers index.html with the security fields.
    Request request(http::verb::get, "/app/", 11);
    // The policy depends on this field. The address given to the context below differs from it, so
    // a policy built from that address would fail the comparison at the end.
    request.set(http::field::host, "127.0.0.1:4000");
    Context ctx(request, *ParseTarget("/app/"), "127.0.0.1:1");
    (*router.Match("GET", "/app/").handler)(ctx);
    const auto* answer = std::get_if<StringResponse>(&ctx.response());
    // get_if gives null when the context holds another kind of response, so stop before it is
    // dereferenced.
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->result_int(), 200u);
    EXPECT_EQ(answer->body(), testing::ReadFile(kAssets / "index.html"));
    EXPECT_EQ((*answer)[http::field::content_type], "text/html; charset=utf-8");
    for (const auto& [name, value] : PageSecurityFields("127.0.0.1:4000"))
        EXPECT_EQ((*answer)[name], value) << name;
}

TEST(PageFiles, SecurityFieldsAllowThisServersEventChannelOnly) {
    const std::string rest =
        "; style-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; "
        "frame-ancestors 'none'";
    // connect-src comes last here and the rest begins with ";", so a WebSocket source can be put
    // between the two and still belong to connect-src.
    const std::string start = "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'";
    struct Case {
        std::string host;
        std::string policy;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", start + " ws://127.0.0.1:8080" + rest},
        {"localhost", start + " ws://localhost" + rest},
        {"[::1]:9", start + " ws://[::1]:9" + rest},
        // Nothing that could end the directive or add another goes in.
        {"evil; script-src *", start + rest},
        {"a b", start + rest},
        {"", start + rest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const auto fields = PageSecurityFields(c.host);
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[0], std::make_pair(std::string("Content-Security-Policy"), c.policy));
        EXPECT_EQ(fields[1],
                  std::make_pair(std::string("X-Content-Type-Options"), std::string("nosniff")));
        EXPECT_EQ(fields[2],
                  std::make_pair(std::string("Referrer-Policy"), std::string("no-referrer")));
    }
}

}  // namespace
}  // namespace vorlin::web
