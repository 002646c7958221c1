/*
 * Pins the command line parser down to the exact text it reports: accepted spellings, error
 * messages and help. These tests go through ParseCommandLine() with "./srv" as the program name
 * and compare its output with kUsage, while ParseInt32() is tested on its own for number bases and
 * limits.
 */
#include "vorlin/cfg/command_line.hpp"

#include <gtest/gtest.h>

namespace vorlin::cfg {
namespace {

const std::string kUsage =
    "Usage of ./srv:\n"
    "  -binDir string\n"
    "    \tdir for image processing executables\n"
    "  -cacheDir string\n"
    "    \tdir for image backup and thumbnails\n"
    "  -port int\n"
    "    \tserver port (default 8080)\n";

TEST(CommandLine, UsageTextByteForByte) {
    EXPECT_EQ(UsageText("./srv"), kUsage);
}

// One or two dashes are equal, and a value follows "=" or is the next argument, even one like
// "-5". Only the first "=" splits, so "-cacheDir=a=b" gives "a=b". Numbers may be hex or octal:
// 0x1F90 is 4096 + 3840 + 144 = 8080, and 010 is 8.
TEST(CommandLine, AcceptedSpellings) {
    struct Case {
        std::vector<std::string> args;
        int port;
        std::string binDir, cacheDir;
    };
    const Case cases[] = {
        {{}, 8080, "", ""},
        {{"-port", "9000"}, 9000, "", ""},
        {{"--port=0x1F90"}, 8080, "", ""},
        {{"-port=010"}, 8, "", ""},
        {{"-port", "-5"}, -5, "", ""},
        {{"-binDir", "/opt/t", "--cacheDir", "/c"}, 8080, "/opt/t", "/c"},
        {{"-binDir="}, 8080, "", ""},
        {{"-cacheDir=a=b"}, 8080, "", "a=b"},
        // Parsing stops at the first non-option and after "--".
        {{"-port", "1", "x", "-nope"}, 1, "", ""},
        {{"--", "-nope"}, 8080, "", ""},
        {{"-", "-nope"}, 8080, "", ""},
    };
    for (const auto& c : cases) {
        ParsedCommandLine p = ParseCommandLine("./srv", c.args);
        ASSERT_TRUE(p.ok) << p.stderrText;
        EXPECT_EQ(p.values.port, c.port);
        EXPECT_EQ(p.values.binDir, c.binDir);
        EXPECT_EQ(p.values.cacheDir, c.cacheDir);
    }
}

// Messages name the flag with one dash however it was typed and without its value: "--x=1" is
// reported as -x. Syntax errors repeat the whole argument instead. A bad value is quoted with its
// quotes and line breaks escaped.
TEST(CommandLine, ErrorsPrintMessageThenUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--x=1"}, "flag provided but not defined: -x"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
        {{"-port", "a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -port: parse error"},
        {{"---port"}, "bad flag syntax: ---port"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
    };
    for (const auto& c : cases) {
        ParsedCommandLine p = ParseCommandLine("./srv", c.args);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.stderrText, c.message + "\n" + kUsage);
    }
}

// Help counts as not ok, like an error, but has no message line above the usage.
TEST(CommandLine, HelpPrintsUsageAlone) {
    for (std::string h : {"-h", "-help", "--help", "--h"}) {
        ParsedCommandLine p = ParseCommandLine("./srv", {h});
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.stderrText, kUsage) << h;
    }
}

// A leading 0 means octal: 017620 is 4096 + 3584 + 384 + 16 = 8080, and "08" fails because 8 is no
// octal digit. Blanks and trailing letters are refused.
TEST(ParseInt32, BasesAndLimits) {
    struct Case {
        std::string text;
        bool ok;
        int value;
        std::string reason;
    };
    const Case cases[] = {
        {"8080", true, 8080, ""},
        {"0x1F90", true, 8080, ""},
        {"0X1f90", true, 8080, ""},
        {"017620", true, 8080, ""},
        {"0", true, 0, ""},
        {"2147483647", true, 2147483647, ""},
        {"-2147483648", true, -2147483647 - 1, ""},
        {"2147483648", false, 0, "value out of range"},
        {"", false, 0, "parse error"},
        {"0x", false, 0, "parse error"},
        {"08", false, 0, "parse error"},
        {" 80", false, 0, "parse error"},
        {"80a", false, 0, "parse error"},
    };
    for (const auto& c : cases) {
        const auto [v, err] = ParseInt32(c.text);
        EXPECT_EQ(!err, c.ok) << c.text;
        // The value is compared only on success and the reason only on failure.
        if (c.ok)
            EXPECT_EQ(v, c.value) << c.text;
        else
            EXPECT_EQ(err.Text(), c.reason) << c.text;
    }
}

}  // namespace
}  // namespace vorlin::cfg
