/*
 * Pins down how errors compare, copy and keep their kind, and how system error numbers become
 * kinds. A copy equals its source, while a second error made from the same kind and text does not,
 * so equality cannot be used to test for a sort of failure; Is and Kind serve for that.
 */
#include "vorlin/util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorlin {
namespace {

TEST(Error, IdentityNotText) {
    Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Text(), "");

    Error a = Error::New(ErrorKind::kNotFound, "no backup");
    Error b = Error::New(ErrorKind::kNotFound, "no backup");
    Error copy = a;
    EXPECT_TRUE(a);
    EXPECT_EQ(a.Text(), b.Text());
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a == copy);
    EXPECT_FALSE(a == none);
}

TEST(Error, KindTravelsWithTheError) {
    EXPECT_EQ(Error().Kind(), ErrorKind::kOk);
    const Error full = Error::New(ErrorKind::kNoSpace, "write a: No space left on device");
    const Error copy = full;
    EXPECT_TRUE(copy.Is(ErrorKind::kNoSpace));
    // WithText keeps the kind but gives a new identity, so a caller can add context without hiding
    // the cause, yet the result no longer equals the error it came from.
    const Error retold = full.WithText("backup of a: " + full.Text());
    EXPECT_TRUE(retold.Is(ErrorKind::kNoSpace));
    EXPECT_FALSE(retold == full);
    EXPECT_EQ(retold.Text(), "backup of a: write a: No space left on device");
}

TEST(Error, SystemErrorNumbersMapToKinds) {
    const struct {
        int errnum;
        ErrorKind want;
    } cases[] = {
        {0, ErrorKind::kOk},
        {ENOENT, ErrorKind::kNotFound},
        {ENOTDIR, ErrorKind::kNotFound},
        {EEXIST, ErrorKind::kExists},
        {EACCES, ErrorKind::kDenied},
        {EPERM, ErrorKind::kDenied},
        {ENOSPC, ErrorKind::kNoSpace},
        {ELOOP, ErrorKind::kInvalid},
        {EMFILE, ErrorKind::kLimit},
        {EIO, ErrorKind::kIo},
        {EPIPE, ErrorKind::kIo},
    };
    for (const auto& c : cases) {
        // Compared by name so that a failure prints readable kinds.
        EXPECT_EQ(KindName(KindOfErrno(c.errnum)), KindName(c.want)) << "errno " << c.errnum;
    }
}

}  // namespace
}  // namespace vorlin
