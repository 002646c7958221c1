/*
 * Pins the text and the length of encoded cache names.
 */
#include "vorlin/task/cache_name.hpp"

#include <gtest/gtest.h>

namespace vorlin::task {
namespace {

TEST(EncodeCacheName, UrlSafeBase64WithPadding) {
    // The last case passes its length, since a view of the bare literal would stop at the first
    // NUL.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8="},  // the two URL-safe letters
        {"\xff\xfe\xfd", "__79"},
        {"C:\\pics\\a.png", "QzpccGljc1xhLnBuZw=="},
        {std::string_view("\0\0", 2), "AAA="},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(EncodeCacheName(in), want) << in;
}

TEST(EncodeCacheName, FourCharactersPerStartedGroupOfThree) {
    // 189 bytes are 63 groups, giving 252 characters; one more byte starts a 64th, giving 256.
    EXPECT_EQ(EncodeCacheName(std::string(189, 'a')).size(), 252u);
    EXPECT_EQ(EncodeCacheName(std::string(190, 'a')).size(), 256u);
}

}  // namespace
}  // namespace vorlin::task
