/*
 * Checks how JSON request bodies become records of ids, paths and options, calling the decoders
 * directly with no server running. Accepted and refused bodies stand in two tables, and every row
 * is decoded afresh, so rows share no state and their order does not matter. Checks in the loops
 * quote the body when they fail, since the source line alone would not tell which row broke. The
 * last test covers the decoders that read a single list and shows that neither takes the other's
 * key.
 */
#include "vorlin/web/api/request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlin::web {
namespace {

using Texts = std::vector<std::string>;

TEST(DecodeIDsAndOption, AcceptedBodies) {
    // Rows are filled by position, and the members with defaults come last so that a row can stop
    // early: {"null", {}, "", ""} expects both flags false and no distance. Add new members at the
    // end, or the existing rows shift.
    struct Case {
        std::string body;
        Texts ids;
        std::string outputDir, format;
        bool keepDates = false;
        bool measure = false;
        // Empty means that no distance was given: a null distance, an empty quality object and a
        // null quality all end here.
        std::optional<double> targetDistance = std::nullopt;
    };
    // Exact spelling wins even when it comes later, but among folded spellings the first one
    // counts. In the last row the second object holds a number in its ids, which would be refused
    // if decoding went on past the first value.
    const std::vector<Case> cases = {
        {"null", {}, "", ""},
        {"{}", {}, "", ""},
        {R"({"ids":["1","2"]})", {"1", "2"}, "", ""},
        {R"({"ids":null,"option":null})", {}, "", ""},
        {R"({"IDS":["a"]})", {"a"}, "", ""},                         // any letter case
        {R"({"Ids":["case"],"ids":["exact"]})", {"exact"}, "", ""},  // exact spelling wins
        {R"({"ids":["1",null]})", {"1", ""}, "", ""},                // null element: empty
        {R"({"ids":["1"],"other":[1,{"x":true}]})", {"1"}, "", ""},  // unknown keys ignored
        {R"({"ids":[],"option":{"outputDir":"/out","format":"webp_lossy"}})",
         {},
         "/out",
         "webp_lossy"},
        {R"({"option":{"OUTPUTDIR":"o","Format":null}})", {}, "o", ""},
        {R"({"option":{"format":"avif","keepDates":true}})", {}, "", "avif", true},
        {R"({"option":{"KEEPDATES":true,"keepdates":false}})", {}, "", "", true},  // first fold
        {R"({"option":{"keepDates":null}})", {}, "", "", false},
        {R"({"option":{"measure":true,"keepDates":true}})", {}, "", "", true, true},
        {R"({"option":{"Measure":true}})", {}, "", "", false, true},
        {R"({"option":{"measure":null}})", {}, "", "", false, false},
        {R"({"option":{"quality":{"distance":1.5}}})", {}, "", "", false, false, 1.5},
        {R"({"option":{"Quality":{"DISTANCE":25}}})", {}, "", "", false, false, 25.0},
        {R"({"option":{"quality":{"distance":null}}})", {}, "", ""},
        {R"({"option":{"quality":{}}})", {}, "", ""},
        {R"({"option":{"quality":null}})", {}, "", ""},
        {R"({"ids":["1"]} trailing bytes are never read {)", {"1"}, "", ""},
        {R"( {"ids":["\u00e9<&>"]}{"ids":[1]})", {"\xc3\xa9<&>"}, "", ""},
    };
    for (const auto& c : cases) {
        auto [r, err] = DecodeIDsAndOption(c.body);
        // ASSERT leaves the test at the first refused body, as the record is then not worth
        // comparing; the EXPECT lines below go on to the next row.
        ASSERT_FALSE(err) << c.body << ": " << err.Text();
        EXPECT_EQ(r.ids, c.ids) << c.body;
        EXPECT_EQ(r.option.outputDir, c.outputDir) << c.body;
        EXPECT_EQ(r.option.format, c.format) << c.body;
        EXPECT_EQ(r.option.keepDates, c.keepDates) << c.body;
        EXPECT_EQ(r.option.measure, c.measure) << c.body;
        EXPECT_EQ(r.option.targetDistance, c.targetDistance) << c.body;
    }
}

TEST(DecodeIDsAndOption, Failures) {
    struct Case {
        std::string body;
        std::string text;  // a part of the description
    };
    // The quoted path leads from the outer object to the bad value, with list positions counted
    // from 0: in ["1",true] the boolean is ids[1]. A distance of 0 is refused here while 25 is
    // accepted above, so the range is open below and closed above.
    const std::vector<Case> cases = {
        {"", "empty body"},
        {"  \n", "empty body"},
        {"{", "malformed JSON"},
        {R"({"ids":[1]})", "\"ids[0]\": expected a text, got number"},
        {R"({"ids":["1",true]})", "\"ids[1]\": expected a text, got boolean"},
        {R"({"ids":"1"})", "\"ids\": expected a list of texts, got text"},
        {R"({"option":"webp"})", "\"option\": expected an object, got text"},
        {R"({"option":{"format":1}})", "\"option.format\": expected a text, got number"},
        {R"({"option":{"keepDates":"yes"}})", "\"option.keepDates\": expected a boolean, got text"},
        {R"({"option":{"keepDates":1}})", "\"option.keepDates\": expected a boolean, got number"},
        {R"({"option":{"measure":"yes"}})", "\"option.measure\": expected a boolean, got text"},
        {R"({"option":{"quality":1}})", "\"option.quality\": expected an object, got number"},
        {R"({"option":{"quality":{"distance":"1"}}})",
         "\"option.quality.distance\": expected a number, got text"},
        {R"({"option":{"quality":{"distance":0}}})",
         "\"option.quality.distance\": expected a distance above 0 and at most 25, got 0"},
        {R"({"option":{"quality":{"distance":-1}}})", "above 0 and at most 25, got -1"},
        {R"({"option":{"quality":{"distance":25.5}}})", "above 0 and at most 25, got 25.5"},
        {R"([])", "\"body\": expected an object, got list"},
        {R"("ids")", "\"body\": expected an object, got text"},
        {"nul", "malformed JSON"},
        {"{'ids':[]}", "malformed JSON"},
    };
    for (const auto& c : cases) {
        auto [r, err] = DecodeIDsAndOption(c.body);
        ASSERT_TRUE(err) << c.body;
        EXPECT_NE(err.Text().find(c.text), std::string::npos) << c.body << " -> " << err.Text();
        // Nothing decoded before the failure may stay in the record: for ["1",true] the first id
        // was fine, yet the list must be empty.
        EXPECT_TRUE(r.ids.empty()) << c.body;
    }
}

TEST(DecodeListRecords, ReadTheirOwnKey) {
    // Both bodies carry both keys, so a decoder reading the wrong one would return the wrong
    // texts. In the raw string the two backslashes are a JSON escape for one, the same text as the
    // C++ literal compared below.
    auto [paths, err1] = DecodePathList(R"({"Paths":["/a","C:\\b"],"ids":["x"]})");
    ASSERT_FALSE(err1) << err1.Text();
    EXPECT_EQ(paths.paths, (Texts{"/a", "C:\\b"}));

    auto [ids, err2] = DecodeIDList(R"({"paths":["/a"],"ids":["x"]})");
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_EQ(ids.ids, Texts{"x"});

    EXPECT_TRUE(DecodePathList(R"({"paths":[["nested"]]})").err);
    EXPECT_TRUE(DecodeIDList("").err);
    // An option that is a text makes DecodeIDsAndOption fail, but this decoder does not look at
    // it.
    EXPECT_FALSE(DecodeIDList(R"({"ids":[],"option":"not read here"})").err);
}

}  // namespace
}  // namespace vorlin::web
