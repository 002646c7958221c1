/*
 * Pins the exact text EncodeJson writes for boost::json values. Encode unwraps a successful
 * Result, so the table tests compare plain strings; the last test calls EncodeJson itself, because
 * there the error is the expected outcome. The tests share no state and can run in any order.
 */
#include "vorlin/web/http/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

namespace vorlin::web {
namespace {

namespace json = boost::json;

// EXPECT and not ASSERT, since a gtest ASSERT needs a function returning void; after an error the
// comparison in the caller still runs.
std::string Encode(const json::value& v) {
    Result<std::string> r = EncodeJson(v);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Inputs with a zero byte need the explicit length: "a\0b" as a plain literal would end after
    // the a. One literal is split after \xa8 because b is a hex digit and would join the escape.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"\"\\\n\r\t", R"("\"\\\n\r\t")"},
        {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"<a href>&amp;", R"("\u003ca href\u003e\u0026amp;")"},
        {"/ \x7f", "\"/ \x7f\""},
        // Valid UTF-8 is written as it is, apart from the two JavaScript line ends.
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         R"("a\u2028b\u2029")"},
        // Every byte that is not part of valid UTF-8 becomes one replacement character.
        {"\xff", R"("\ufffd")"},
        {"x\xe2\x82", R"("x\ufffd\ufffd")"},
        {"\xc0\x80", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\x80"
         "ok",
         R"("\ufffdok")"},
        {"C:\\img\\a.png", R"("C:\\img\\a.png")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(json::value(c.in)), c.out) << "input: " << c.in;
    }
}

TEST(JsonWriter, KeysInAscendingByteOrderAtEveryLevel) {
    // Neither object is built in sorted order. By bytes the empty key comes first, B (0x42) before
    // c (0x63), and the key starting with 0xc3 after the ASCII ones.
    json::object inner{{"z", 1}, {"a", 2}};
    json::object outer{{"path", "p"},
                       {"id", "1"},
                       {"originalSize", 10},
                       {"compressedSize", 5},
                       {"B", json::array{inner}},
                       {"\xc3\xa9", true},
                       {"", nullptr}};
    EXPECT_EQ(Encode(outer),
              R"({"":null,"B":[{"a":2,"z":1}],"compressedSize":5,"id":"1","originalSize":10,)"
              "\"path\":\"p\",\"\xc3\xa9\":true}");
    // Keys are escaped like any other string.
    EXPECT_EQ(Encode(json::object{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriter, CompactValues) {
    struct Case {
        json::value in;
        std::string out;
    };
    // Near 1.2e17 doubles lie 16 apart, so 123456789012345678.0 is stored as 123456789012345680.
    // The lowest int64 is spelled as a subtraction because 9223372036854775808 does not fit a
    // signed 64-bit literal.
    const Case cases[] = {
        {json::object{{"ack", true}}, R"({"ack":true})"},
        {json::object{{"files", json::array{}}}, R"({"files":[]})"},
        {json::object{}, "{}"},
        {json::array{1, "two", nullptr, false}, R"([1,"two",null,false])"},
        {json::value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
        {json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json::value(1.5), "1.5"},
        {json::value(100.0), "100"},
        {json::value(-0.0), "-0"},
        {json::value(0.000001), "0.000001"},
        {json::value(1e-7), "1e-7"},
        {json::value(1e21), "1e+21"},
        {json::value(123456789012345678.0), "123456789012345680"},
    };
    for (const Case& c : cases) EXPECT_EQ(Encode(c.in), c.out);
}

TEST(JsonWriter, NumbersJsonCannotCarryFail) {
    // In the third case "ok" sorts before "size", so the failure comes after a key that can be
    // written; the value must be empty all the same.
    const json::value cases[] = {
        json::value(std::numeric_limits<double>::quiet_NaN()),
        json::value(std::numeric_limits<double>::infinity()),
        json::object{{"ok", 1}, {"size", -std::numeric_limits<double>::infinity()}},
    };
    for (const json::value& v : cases) {
        Result<std::string> r = EncodeJson(v);
        EXPECT_TRUE(r.err);
        EXPECT_NE(r.err.Text().find("unsupported value"), std::string::npos) << r.err.Text();
        EXPECT_EQ(r.value, "");
    }
}

}  // namespace
}  // namespace vorlin::web
