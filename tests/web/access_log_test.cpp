/*
 * Checks the text of the web access log, from its single fields to whole lines. Durations and
 * client addresses are tested on their own first. The line tests then start from one shared sample
 * entry, change the fields they care about and compare the formatted text, colour codes included.
 * The sample time is built as local time, so the expected date and hour do not depend on the time
 * zone of the machine.
 */
#include "vorlin/web/http/access_log.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace vorlin::web {
namespace {

using std::chrono::nanoseconds;

TEST(AccessLogDuration, LargestFittingUnitWithoutTrailingZeros) {
    struct Case {
        long long ns;
        std::string text;
    };
    // Nothing is rounded up to the next unit: 999999 ns stays "999.999µs". From one minute on the
    // smaller units are written even when they are zero, so 60 s gives "1m0s" and one hour
    // "1h0m0s".
    const Case cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {850, "850ns"},
        {1'000, "1µs"},
        {12'500, "12.5µs"},
        {999'999, "999.999µs"},
        {1'000'000, "1ms"},
        {1'234'567, "1.234567ms"},
        {999'999'999, "999.999999ms"},
        {1'000'000'000, "1s"},
        {2'500'000'000, "2.5s"},
        {59'999'999'999, "59.999999999s"},
        {60'000'000'000, "1m0s"},
        {90'500'000'000, "1m30.5s"},
        {3'600'000'000'000, "1h0m0s"},
        {3'723'000'000'000, "1h2m3s"},
        {-1'500, "-1.5µs"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(AccessLogClientAddress, ForwardedThenRealIpThenPeerHost) {
    struct Case {
        std::string forwarded, realIp, peer, want;
    };
    const Case cases[] = {
        {"203.0.113.5, 10.0.0.1", "9.9.9.9", "127.0.0.1:5000", "203.0.113.5"},
        {"  198.51.100.7  ", "", "127.0.0.1:5000", "198.51.100.7"},
        {" , 198.51.100.7", " 9.9.9.9 ", "127.0.0.1:5000", "9.9.9.9"},
        {"", "", "127.0.0.1:5000", "127.0.0.1"},
        {"", "", "[::1]:5000", "::1"},
        {"", "", "no-port", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientAddress(c.forwarded, c.realIp, c.peer), c.want)
            << c.forwarded << "|" << c.realIp << "|" << c.peer;
    }
}

class AccessLogLine : public ::testing::Test {
  protected:
    static std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi,
                                                           int s) {
        std::tm tm{};
        // The tm structure counts years from 1900 and months from 0, so January 2026 is stored as
        // 126 and 0.
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // A negative value lets mktime find out whether daylight saving time applies; a fixed one
        // could shift the hour.
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }
    AccessEntry Entry() const {
        AccessEntry e;
        e.end = LocalTime(2026, 1, 31, 13, 4, 5);
        e.status = 200;
        e.duration = nanoseconds(1'234'567);
        e.clientAddress = "127.0.0.1";
        e.method = "GET";
        e.path = "/info";
        return e;
    }
};

TEST_F(AccessLogLine, WithoutColourKeepsBothResets) {
    // Without colour only the opening sequences go; the resets after the status and the method
    // stay in the line.
    EXPECT_EQ(FormatAccessLine(Entry(), false),
              "[web] 2026/01/31 - 13:04:05 | 200 \x1b[0m|    1.234567ms |       127.0.0.1 |"
              "  GET \x1b[0m    /info\n");
}

TEST_F(AccessLogLine, WithColour) {
    EXPECT_EQ(FormatAccessLine(Entry(), true),
              "[web] 2026/01/31 - 13:04:05 |\x1b[97;42m 200 \x1b[0m|    1.234567ms |"
              "       127.0.0.1 |\x1b[97;44m  GET \x1b[0m    /info\n");
}

TEST_F(AccessLogLine, WidthsCountCodePointsAndLongFieldsStayWhole) {
    AccessEntry e = Entry();
    e.duration = nanoseconds(12'500);  // "12.5µs": 6 characters, 7 bytes
    e.clientAddress = "2001:db8:85a3::8a2e:370:7334";
    e.status = 7;
    const std::string line = FormatAccessLine(e, false);
    // The duration is padded to 13 characters after a separating blank. Its 6 characters get 7
    // more blanks, which makes 8; counting bytes would give one fewer. The address is longer than
    // its column of 15 and is not cut.
    EXPECT_NE(line.find("|   7 \x1b[0m|        12.5µs | 2001:db8:85a3::8a2e:370:7334 |"),
              std::string::npos)
        << line;
}

TEST_F(AccessLogLine, ErrorLinesFollowInOrder) {
    AccessEntry e = Entry();
    e.status = 403;
    e.errors = {"host not allowed", "second"};
    const std::string text = FormatAccessLine(e, false);
    const std::string tail = "/info\nError #01: host not allowed\nError #02: second\n";
    // Stops here if the text is too short, since the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(AccessLogLine, StatusAndMethodColours) {
    struct Case {
        int status;
        std::string method;
        std::string statusColour, methodColour;
    };
    // Status colours go by the hundreds, and 101 shares the colour of 500. A method without a
    // colour of its own, such as PROPFIND, gets a plain reset.
    const Case cases[] = {
        {200, "GET", "\x1b[97;42m", "\x1b[97;44m"},
        {299, "POST", "\x1b[97;42m", "\x1b[97;46m"},
        {301, "PUT", "\x1b[90;47m", "\x1b[97;43m"},
        {404, "DELETE", "\x1b[97;43m", "\x1b[97;41m"},
        {500, "PATCH", "\x1b[97;41m", "\x1b[97;42m"},
        {101, "HEAD", "\x1b[97;41m", "\x1b[97;45m"},
        {403, "OPTIONS", "\x1b[97;43m", "\x1b[90;47m"},
        {200, "PROPFIND", "\x1b[97;42m", "\x1b[0m"},
    };
    for (const Case& c : cases) {
        AccessEntry e = Entry();
        e.status = c.status;
        e.method = c.method;
        const std::string line = FormatAccessLine(e, true);
        EXPECT_NE(line.find("|" + c.statusColour + " " + std::to_string(c.status) + " \x1b[0m|"),
                  std::string::npos)
            << line;
        // The search includes the bar before the colour and the path after it, so a colour from
        // the status column cannot match by accident.
        EXPECT_NE(line.find(" |" + c.methodColour + "  " + c.method + " \x1b[0m    /info\n"),
                  std::string::npos)
            << line;
    }
}

}  // namespace
}  // namespace vorlin::web
