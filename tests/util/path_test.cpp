/*
 * Checks the path helpers as pure string functions: inputs go in as literals, results are compared
 * as text, and no file is touched. CleanSlash, JoinSlash and DirSlash split at the forward slash
 * alone, while the posix and windows namespaces are each held to their own separator rules on
 * whichever system runs the test. Most tests walk a table of rows and print the input of a failing
 * row. The tests share no state and can run in any order.
 */
#include "vorlin/util/path.hpp"

#include <gtest/gtest.h>

namespace vorlin::util::path {
namespace {

// Both views point at string literals, which live as long as the program, so rows can be copied
// freely.
struct Case {
    std::string_view in;
    std::string_view want;
};

TEST(CleanSlash, FollowsLexicalRules) {
    // In "a/b/../../.." the first two ".." cancel b and a, and the third has nothing left to
    // cancel, so it stays. After a leading slash such a ".." is dropped instead, as "/../a" shows.
    const Case cases[] = {
        {"", "."},
        {"a//b", "a/b"},
        {"./a/./b/", "a/b"},
        {"a/../b", "b"},
        {"/../a", "/a"},
        {"../../a", "../../a"},
        {"a/b/../../..", ".."},
        {"/", "/"},
        {"C:\\pics/x", "C:\\pics/x"},  // a backslash is an ordinary character
    };
    for (const auto& c : cases) EXPECT_EQ(CleanSlash(c.in), c.want) << c.in;
}

TEST(JoinSlash, DropsEmptyPartsAndCleans) {
    EXPECT_EQ(JoinSlash({"", "src"}), "src");
    EXPECT_EQ(JoinSlash({"/work/", "src"}), "/work/src");
    EXPECT_EQ(JoinSlash({"C:\\out", "a.png"}), "C:\\out/a.png");
    EXPECT_EQ(JoinSlash({"C:\\ws", "src"}), "C:\\ws/src");
    // With every part empty the result is empty too, not the "." that CleanSlash gives for "".
    EXPECT_EQ(JoinSlash({"", ""}), "");
    EXPECT_EQ(JoinSlash({"/tmp", "backup", "QUJD"}), "/tmp/backup/QUJD");
}

TEST(DirSlash, CutsAtLastSlash) {
    // The cut leaves a folder that is cleaned as well: "x//y//z" loses z and its slashes, and
    // "x//y" becomes "x/y".
    const Case cases[] = {{"C:/pics/a.png", "C:/pics"},
                          {"C:\\pics\\a.png", "."},
                          {"a.png", "."},
                          {"/a.png", "/"},
                          {"x//y//z", "x/y"}};
    for (const auto& c : cases) EXPECT_EQ(DirSlash(c.in), c.want) << c.in;
}

TEST(PosixFlavour, BaseAndJoin) {
    const Case bases[] = {
        {"", "."}, {"/", "/"}, {"a/b/", "b"}, {"C:\\pics\\a.png", "C:\\pics\\a.png"}, {"x", "x"}};
    for (const auto& c : bases) EXPECT_EQ(posix::Base(c.in), c.want) << c.in;
    EXPECT_EQ(posix::Join({"A", "z.gif", "w.jpeg"}), "A/z.gif/w.jpeg");
    EXPECT_EQ(posix::Join({"bin/", "./tool"}), "bin/tool");
}

TEST(WindowsFlavour, BaseJoinAndClean) {
    // A bare drive has no last element and yields a backslash, whereas an empty path yields ".".
    const Case bases[] = {{"C:\\pics\\a.png", "a.png"},
                          {"C:/pics/a.png", "a.png"},
                          {"C:\\pics\\", "pics"},
                          {"C:", "\\"},
                          {"", "."},
                          {"\\\\host\\share\\x.gif", "x.gif"}};
    for (const auto& c : bases) EXPECT_EQ(windows::Base(c.in), c.want) << c.in;

    EXPECT_EQ(windows::Join({"A", "z.gif", "w.jpeg"}), "A\\z.gif\\w.jpeg");
    EXPECT_EQ(windows::Join({"C:/pics//", "x.png"}), "C:\\pics\\x.png");
    // No separator is put after a bare drive, because "C:\\x" would name a file at the drive's
    // root instead of one relative to its current folder.
    EXPECT_EQ(windows::Join({"C:", "x"}), "C:x");

    const Case cleans[] = {{"C:\\a\\..\\b", "C:\\b"},
                           {"C:", "C:."},
                           {"\\\\host\\share", "\\\\host\\share"},
                           {"a/./b", "a\\b"}};
    for (const auto& c : cleans) EXPECT_EQ(windows::Clean(c.in), c.want) << c.in;
}

// What a tool started in another folder still reads as the same file.
TEST(Flavours, AbsoluteStartsAtARoot) {
    // For the windows flavour a drive letter is enough, even with no separator after the colon.
    const struct {
        std::string_view path;
        bool posix, windows;
    } cases[] = {
        {"", false, false},          {"a.png", false, false},  {"./a", false, false},
        {"/tmp/a", true, true},      {"\\x", false, true},     {"C:", false, true},
        {"C:\\pics", false, true},   {"c:a.png", false, true}, {"\\\\host\\share\\a", false, true},
        {"-dash.gif", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(posix::IsAbsolute(c.path), c.posix) << c.path;
        EXPECT_EQ(windows::IsAbsolute(c.path), c.windows) << c.path;
    }
}

// Under a folder means below one of its separators, never a sibling that shares its first letters;
// a root that ends in a separator has its children right after it.
TEST(Flavours, UnderAFolderByItsSeparators) {
    struct Under {
        std::string_view path, root;
        bool posix, windows;
    };
    // A path counts as under itself, and an empty root contains nothing.
    const Under cases[] = {
        {"/a/b.png", "/a", true, true},
        {"/a/b.png", "/a/b.png", true, true},
        {"/ab/c.png", "/a", false, false},
        {"/a", "/a/b", false, false},
        {"/x/y.png", "/", true, true},
        {"/a\\b.png", "/a", false, true},
        {"C:\\pics\\a.png", "C:\\", false, true},
        {"C:\\pics\\a.png", "C:\\pics", false, true},
        {"C:\\picsx\\a.png", "C:\\pics", false, false},
        {"/a/b.png", "", false, false},
    };
    for (const Under& c : cases) {
        EXPECT_EQ(posix::IsUnder(c.path, c.root), c.posix) << c.path << " under " << c.root;
        EXPECT_EQ(windows::IsUnder(c.path, c.root), c.windows) << c.path << " under " << c.root;
    }
}

TEST(Extension, LastElementOnly) {
    // The backslash ends an element here too: "a.b\\c" has no extension, since its dot belongs to
    // the element before.
    const Case cases[] = {{"a/x.PNG", ".PNG"},
                          {"a.b\\c", ""},
                          {".png", ".png"},
                          {"dir.d/file", ""},
                          {"a.tar.gz", ".gz"}};
    for (const auto& c : cases) EXPECT_EQ(Extension(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorlin::util::path
