/*
 * Checks the default tool folder, the text form of a cfg and the environment switch for the page.
 * The last of these changes the process environment and puts the earlier value back at its end.
 */
#include "vorlin/cfg/cfg.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace vorlin::cfg {
namespace {

// Only "/" counts as a separator, so a Windows path keeps its backslashes and gets "/src". The
// result is also cleaned: "./ws//" becomes "ws/src".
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

// The page is switched on by "1" exactly.
TEST(FromEnvironment, PageSwitch) {
    // Copied into a string at once, because the pointer from getenv may not survive the setenv and
    // unsetenv calls below.
    const char* old = std::getenv(kUiVariable);
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true},    {std::nullopt, false}, {"0", false},
        {"yes", false}, {"", false},           {"11", false}};
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        if (value) {
            ::setenv(kUiVariable, value->c_str(), 1);
        } else {
            ::unsetenv(kUiVariable);
        }
        const cfg c = FromEnvironment();
        EXPECT_EQ(c.ui, on);
    }
    if (saved) {
        ::setenv(kUiVariable, saved->c_str(), 1);
    } else {
        ::unsetenv(kUiVariable);
    }
}

}  // namespace
}  // namespace vorlin::cfg
