#include "vorlin/cfg/cfg.hpp"

#include <gtest/gtest.h>

namespace vorlin::cfg {
namespace {

TEST(DefaultBinDir, JoinsWorkspaceWithSrc) {
    EXPECT_EQ(DefaultBinDir(""), "src");
    EXPECT_EQ(DefaultBinDir("/home/dev/ws/"), "/home/dev/ws/src");
    EXPECT_EQ(DefaultBinDir("C:\\dev\\ws"), "C:\\dev\\ws/src");
    EXPECT_EQ(DefaultBinDir("./ws//"), "ws/src");
}

TEST(Describe, LiteralNotation) {
    cfg c;
    c.binDir = "src";
    EXPECT_EQ(Describe(c), R"(vorlin::cfg::cfg{CacheDir:"/tmp", BinDir:"src", Debug:false})");
    c.cacheDir = "C:\\a \"b\"";
    c.debug = true;
    EXPECT_EQ(Describe(c), R"(vorlin::cfg::cfg{CacheDir:"C:\\a \"b\"", BinDir:"src", Debug:true})");
}

}  // namespace
}  // namespace vorlin::cfg
