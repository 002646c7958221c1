// The owner file: the address local clients reach the server at, its form, and its life.
#include "vorlin/web/api/owner_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace vorlin::web {
namespace {

namespace fs = std::filesystem;

TEST(LocalUrl, TheAddressALocalClientConnectsTo) {
    struct Case {
        std::string host;
        std::string url;
    } cases[] = {
        {"", "http://127.0.0.1:8080"},         // the loopback interfaces
        {"0.0.0.0", "http://127.0.0.1:8080"},  // every IPv4 interface
        {"::", "http://[::1]:8080"},           // every IPv6 interface
        {"[::]", "http://[::1]:8080"},
        {"::1", "http://[::1]:8080"},
        {"192.168.1.5", "http://192.168.1.5:8080"},
        {"localhost", "http://localhost:8080"},
    };
    for (const Case& c : cases) EXPECT_EQ(LocalUrl(c.host, 8080), c.url) << c.host;
}

TEST(OwnerFile, PrivateJsonWithPidUrlAndTokenRemovedWithItsOwner) {
    EXPECT_EQ(OwnerRecord(42, "http://127.0.0.1:1", "a\"b"),
              "{\"pid\":42,\"token\":\"a\\\"b\",\"url\":\"http://127.0.0.1:1\"}\n");

    testing::TempDir cache;
    const std::string path = cache.Sub("server.json");
    {
        OwnerFile file;
        ASSERT_FALSE(file.Write(cache.path().string(), "http://127.0.0.1:9", ""));
        EXPECT_EQ(testing::ReadFile(path), OwnerRecord(::getpid(), "http://127.0.0.1:9", ""));
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(path));

    // One that cannot be written is an error, and nothing is removed later.
    OwnerFile unwritten;
    EXPECT_TRUE(unwritten.Write(cache.Sub("missing/folder"), "http://127.0.0.1:9", ""));
}

}  // namespace
}  // namespace vorlin::web
