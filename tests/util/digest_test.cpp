/*
 * Checks SHA-1, SHA-256 and Base64 against fixed tables. Each table input is hashed in one call
 * and again through a Digest object fed piece by piece, and both ways must give the same hex text.
 * One further check joins the two halves by encoding a raw SHA-1 digest as Base64.
 */
#include "vorlin/util/platform/digest.hpp"

#include <gtest/gtest.h>

#include "vorlin/util/text.hpp"

namespace vorlin::util {
namespace {

using platform::Digest;
using platform::DigestKind;
using platform::DigestOf;
using platform::Hex;

// Vectors of FIPS 180 and RFC 4648; the accept key of RFC 6455's handshake example.
TEST(Digest, KnownVectors) {
    struct Case {
        DigestKind kind;
        std::string input;
        std::string hex;
    };
    const std::string million(1000000, 'a');
    const Case cases[] = {
        {DigestKind::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {DigestKind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestKind::Sha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {DigestKind::Sha256, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DigestKind::Sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestKind::Sha256, million,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(DigestOf(c.kind, c.input)), c.hex) << c.input.size() << " bytes";
        // Fed in uneven pieces, the same digest.
        Digest d(c.kind);
        // Steps grow as 1, 4, 13, 40, so the cuts fall at 1, 5, 18 and 58, off the 64-byte blocks
        // of both hashes. substr shortens the last piece: "abc" is fed as "a" and "bc". Empty
        // input goes straight to Finish without an Update.
        for (size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
            d.Update(std::string_view(c.input).substr(at, step));
        EXPECT_EQ(Hex(d.Finish()), c.hex) << c.input.size() << " bytes in pieces";
    }
    EXPECT_EQ(Base64(DigestOf(DigestKind::Sha1,
                              "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-"
                              "C5AB0DC85B11"),
                     false),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Base64, StandardAndUrlSafeAlphabets) {
    struct Case {
        std::string input;
        std::string standard;
        std::string urlSafe;
    };
    // One byte left over gives "==", two give "=", and the URL-safe form keeps this padding. The
    // last input splits into the values 62, 63, 62, 63, the only two whose characters differ
    // between the alphabets.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg=="},
        {"fooba", "Zm9vYmE=", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64(c.input, false), c.standard) << c.input;
        EXPECT_EQ(Base64(c.input, true), c.urlSafe) << c.input;
    }
}

}  // namespace
}  // namespace vorlin::util
