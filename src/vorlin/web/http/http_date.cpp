/*
 * Writes times as HTTP date text and reads such text back. ParseHttpDate tries three readers in
 * turn; each walks the text with its own DateReader and fills the same Fields, and succeeds only
 * if it has used up the whole text. The fields are checked against the calendar afterwards, then
 * turned into seconds since 1970 in UTC.
 */
#include "vorlin/web/http/http_date.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <string>

namespace vorlin::web {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position is the month number less one, and ParseHttpDate adds the one back: "Nov" is index
// 10, month 11.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Setting bit 0x20 maps 'A' (0x41) onto 'a' (0x61) and leaves small letters alone. Since the names
// compared here hold only ASCII letters, no other byte can pass for one of them.
bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    }
    return true;
}

// Reads the three date layouts HTTP allows, left to right; any step that does not match fails.
class DateReader {
  public:
    explicit DateReader(std::string_view text) : rest_(text) {}

    bool Literal(std::string_view s) {
        // A rest shorter than `s` yields a shorter piece, which compares unequal. Nothing is
        // consumed on failure.
        if (rest_.substr(0, s.size()) != s) return false;
        rest_.remove_prefix(s.size());
        return true;
    }
    // One of `names` (letter case ignored); its index in `index`.
    template <size_t N>
    bool Name(const std::array<std::string_view, N>& names, int& index) {
        // No name in a table begins another one of the same table, so the order of the search does
        // not matter. With kDays, "Sunday, ..." gives up its "Sun" here and the reader then fails
        // at the ", " that must follow.
        for (size_t i = 0; i < N; ++i) {
            if (SameLetters(rest_.substr(0, names[i].size()), names[i])) {
                rest_.remove_prefix(names[i].size());
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    // Stops after `maxDigits` and leaves further digits for the next step to reject, so "1994"
    // read as a two-digit year fails at the blank expected after it. `value` is overwritten even
    // when the call fails.
    bool Number(size_t minDigits, size_t maxDigits, int& value) {
        size_t n = 0;
        value = 0;
        while (n < maxDigits && n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9')
            value = value * 10 + (rest_[n++] - '0');
        if (n < minDigits) return false;
        rest_.remove_prefix(n);
        return true;
    }
    bool Time(int& h, int& m, int& s) {
        // Second 60 is let through for leap seconds; ParseHttpDate adds it as it is, so 23:59:60
        // becomes 00:00:00 of the next day.
        return Number(2, 2, h) && Literal(":") && Number(2, 2, m) && Literal(":") &&
               Number(2, 2, s) && h < 24 && m < 60 && s <= 60;
    }
    bool AtEnd() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

// `month` counts from 0, being an index into kMonths; `year` is the full year once a reader has
// succeeded.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ReadImfFixdate(std::string_view text, Fields& f) {
    DateReader r(text);
    int weekday = 0;
    return r.Name(kDays, weekday) && r.Literal(", ") && r.Number(2, 2, f.day) && r.Literal(" ") &&
           r.Name(kMonths, f.month) && r.Literal(" ") && r.Number(4, 4, f.year) && r.Literal(" ") &&
           r.Time(f.hour, f.minute, f.second) && r.Literal(" GMT") && r.AtEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69 to 99 are 1969 to 1999, the others 20xx.
bool ReadRfc850(std::string_view text, Fields& f) {
    DateReader r(text);
    int weekday = 0;
    if (!(r.Name(kLongDays, weekday) && r.Literal(", ") && r.Number(2, 2, f.day) &&
          r.Literal("-") && r.Name(kMonths, f.month) && r.Literal("-") && r.Number(2, 2, f.year) &&
          r.Literal(" ") && r.Time(f.hour, f.minute, f.second) && r.Literal(" GMT") && r.AtEnd()))
        return false;
    f.year += f.year >= 69 ? 1900 : 2000;
    return true;
}

// "Sun Nov  6 08:49:37 1994" (the C library's asctime layout: a day below 10 after a blank)
bool ReadAsctime(std::string_view text, Fields& f) {
    DateReader r(text);
    int weekday = 0;
    if (!(r.Name(kDays, weekday) && r.Literal(" ") && r.Name(kMonths, f.month) && r.Literal(" ")))
        return false;
    // The result is ignored on purpose: "Nov  6" has a second blank to skip, "Nov 16" has none.
    r.Literal(" ");
    return r.Number(1, 2, f.day) && r.Literal(" ") && r.Time(f.hour, f.minute, f.second) &&
           r.Literal(" ") && r.Number(4, 4, f.year) && r.AtEnd();
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[64];
    // The C locale's day and month names are the ones HTTP wants.
    const size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(buffer, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
    Fields f;
    // A reader that fails may leave some fields filled. That does not matter, because the one that
    // succeeds writes all six.
    if (!ReadImfFixdate(text, f) && !ReadRfc850(text, f) && !ReadAsctime(text, f))
        return std::nullopt;
    namespace chrono = std::chrono;
    const chrono::year_month_day date{chrono::year(f.year),
                                      chrono::month(static_cast<unsigned>(f.month + 1)),
                                      chrono::day(static_cast<unsigned>(f.day))};
    // The readers check only the number of digits of a day, so day 00 and 31 Feb are turned away
    // here.
    if (!date.ok()) return std::nullopt;
    // Whole days since 1970-01-01, negative before it. 06 Nov 1994 is day 9075, or 784080000
    // seconds; 08:49:37 adds 31777, giving 784111777.
    const auto days = chrono::sys_days(date).time_since_epoch();
    return static_cast<std::time_t>(chrono::duration_cast<chrono::seconds>(days).count()) +
           f.hour * 3600 + f.minute * 60 + f.second;
}

}  // namespace vorlin::web
