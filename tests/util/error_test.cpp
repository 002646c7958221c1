#include "vorlin/util/error.hpp"

#include <gtest/gtest.h>

namespace vorlin {
namespace {

TEST(Error, IdentityNotText) {
    Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Text(), "");

    Error a = Error::New("no backup");
    Error b = Error::New("no backup");
    Error copy = a;
    EXPECT_TRUE(a);
    EXPECT_EQ(a.Text(), b.Text());
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a == copy);
    EXPECT_FALSE(a == none);
}

}  // namespace
}  // namespace vorlin
