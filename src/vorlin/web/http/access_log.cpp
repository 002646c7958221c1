/*
 * Formats a finished request as a line of text and writes it to standard output. FormatAccessLine
 * and AccessLog::Write both go through AppendAccessLine, so the text returned and the text logged
 * have the same form. The Append helpers add to the end of the buffer they are given, which makes
 * the order of calls the layout of the line. The only state kept between calls is a per-thread
 * copy of the last local time.
 */
#include "vorlin/web/http/access_log.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "vorlin/util/log.hpp"
#include "vorlin/util/platform/environment.hpp"
#include "vorlin/util/text.hpp"

namespace vorlin::web {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Green for 2xx, white for 3xx, yellow for 4xx; whatever is left, 5xx as well as 1xx or 0, is red.
std::string_view StatusColour(int status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[97;43m";
    return "\x1b[97;41m";
}

// The match is exact, so "get" or an unlisted method gets the reset sequence and shows without
// colour.
std::string_view MethodColour(std::string_view method) {
    if (method == "GET") return "\x1b[97;44m";
    if (method == "POST") return "\x1b[97;46m";
    if (method == "PUT") return "\x1b[97;43m";
    if (method == "DELETE") return "\x1b[97;41m";
    if (method == "PATCH") return "\x1b[97;42m";
    if (method == "HEAD") return "\x1b[97;45m";
    if (method == "OPTIONS") return "\x1b[90;47m";
    return kReset;
}

// Unicode code points in UTF-8 text: every byte that does not continue a sequence.
size_t CodePoints(std::string_view text) {
    size_t n = 0;
    for (char c : text) {
        // Continuation bytes have 10 as their top two bits. "12.5µs" is 7 bytes but counts 6,
        // since the second byte of "µ" is skipped.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

using Buffer = fmt::memory_buffer;  // a line is formatted on the stack, without allocations

// The width counts code points; counting bytes would leave durations in "µs" one column short.
// Text longer than `width` is written whole and pushes the rest of the line to the right.
void AppendRightAligned(Buffer& out, std::string_view text, size_t width) {
    const size_t length = CodePoints(text);
    for (size_t i = length; i < width; ++i) out.push_back(' ');
    out.append(text);
}

// v / 10^precision as "int[.frac]" with the fraction's trailing zeros dropped.
void AppendDecimal(Buffer& out, std::uint64_t v, int precision) {
    // For v = 12500 and precision 3, the scale is 1000: 12 is written, the fraction 500 shrinks to
    // 5 with precision 1, and the result is "12.5".
    std::uint64_t scale = 1;
    for (int i = 0; i < precision; ++i) scale *= 10;
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), v / scale);
    std::uint64_t fraction = v % scale;
    if (fraction == 0) return;
    // Ends because the fraction is not zero here. The precision falls with each digit dropped, so
    // the two keep describing the same value.
    while (fraction % 10 == 0) {
        fraction /= 10;
        --precision;
    }
    // The padding restores leading zeros: 1050 with precision 3 leaves fraction 5 and precision 2,
    // written ".05"; without it the result would read 1.5.
    fmt::format_to(std::back_inserter(out), FMT_COMPILE(".{:0{}}"), fraction, precision);
}

void AppendDuration(Buffer& out, std::chrono::nanoseconds duration) {
    const std::int64_t ns = duration.count();
    const bool negative = ns < 0;
    // Negated as unsigned, because the lowest int64 value has no positive counterpart and negating
    // it as signed would overflow.
    const std::uint64_t u = negative
                                ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(ns)
                                : static_cast<std::uint64_t>(ns);
    if (u == 0) {
        out.append(std::string_view("0s"));
        return;
    }
    if (negative) out.push_back('-');
    // The value stays in nanoseconds throughout; the precision moves the point, 3 places for µs, 6
    // for ms and 9 for s.
    if (u < 1'000) {
        AppendDecimal(out, u, 0);
        out.append(std::string_view("ns"));
    } else if (u < 1'000'000) {
        AppendDecimal(out, u, 3);
        out.append(std::string_view("µs"));
    } else if (u < 1'000'000'000) {
        AppendDecimal(out, u, 6);
        out.append(std::string_view("ms"));
    } else {
        const std::uint64_t seconds = u / 1'000'000'000;
        const std::uint64_t minutes = seconds / 60;
        const std::uint64_t hours = minutes / 60;
        if (hours > 0) fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}h"), hours);
        // `minutes` is the total, so it is above zero whenever there are hours, and one hour
        // exactly reads "1h0m0s".
        if (minutes > 0) fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}m"), minutes % 60);
        // The seconds within the minute are joined to the nanoseconds again so that one call
        // writes both: 90.5 s leaves 30500000000, written "30.5" after "1m".
        AppendDecimal(out, seconds % 60 * 1'000'000'000 + u % 1'000'000'000, 9);
        out.push_back('s');
    }
}

// localtime_r takes a process-wide lock on every call; busy connections ask for the same second
// over and over.
std::tm LocalTime(std::time_t seconds) {
    // One cache per thread, so reading and refilling it need no lock.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::tm cached{};
    if (seconds != cachedSecond) {
        localtime_r(&seconds, &cached);
        cachedSecond = seconds;
    }
    return cached;
}

void AppendAccessLine(Buffer& out, const AccessEntry& entry, bool colour) {
    const std::tm local = LocalTime(std::chrono::system_clock::to_time_t(entry.end));
    // tm counts years from 1900 and months from 0, hence the additions.
    fmt::format_to(std::back_inserter(out),
                   FMT_COMPILE("[web] {:04d}/{:02d}/{:02d} - {:02d}:{:02d}:{:02d} |"),
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec);
    if (colour) out.append(StatusColour(entry.status));
    fmt::format_to(std::back_inserter(out), FMT_COMPILE(" {:3d} "), entry.status);
    out.append(kReset);
    out.append(std::string_view("| "));
    // Formatted apart first, because the padding in front depends on the finished length.
    Buffer duration;
    AppendDuration(duration, entry.duration);
    AppendRightAligned(out, std::string_view(duration.data(), duration.size()), 13);
    out.append(std::string_view(" | "));
    // 15 columns fit the longest dotted IPv4 address; a longer IPv6 address shifts what follows.
    AppendRightAligned(out, entry.clientAddress, 15);
    out.append(std::string_view(" |"));
    if (colour) out.append(MethodColour(entry.method));
    out.append(std::string_view("  "));
    out.append(entry.method);
    out.push_back(' ');
    out.append(kReset);
    out.append(std::string_view("    "));
    out.append(entry.path);
    out.push_back('\n');
    for (size_t i = 0; i < entry.errors.size(); ++i) {
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("Error #{:02d}: {}\n"), i + 1,
                       entry.errors[i]);
    }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
    Buffer out;
    AppendDuration(out, duration);
    return fmt::to_string(out);
}

std::string ClientAddress(std::string_view xForwardedFor, std::string_view xRealIp,
                          std::string_view peerAddress) {
    // Without a comma, find gives npos and the whole header is the first entry. If the first entry
    // is blank, as in ", b", the later ones are not tried and X-Real-Ip is next.
    std::string_view forwarded = util::TrimSpace(xForwardedFor.substr(0, xForwardedFor.find(',')));
    if (!forwarded.empty()) return std::string(forwarded);
    std::string_view realIp = util::TrimSpace(xRealIp);
    if (!realIp.empty()) return std::string(realIp);
    // host:port, the host of an IPv6 address in brackets.
    const size_t colon = peerAddress.rfind(':');
    // The last colon divides host from port; with no colon there is no port to cut off, and the
    // result is empty.
    if (colon == std::string_view::npos) return {};
    std::string_view host = peerAddress.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        // This also turns away a lone "[", so at least two characters remain for the brackets
        // removed below.
        if (host.back() != ']') return {};
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return {};  // an IPv6 host needs its brackets to be told from the port
    }
    return std::string(host);
}

std::string FormatAccessLine(const AccessEntry& entry, bool colour) {
    Buffer out;
    AppendAccessLine(out, entry, colour);
    return fmt::to_string(out);
}

bool StdoutWantsColour() {
    return ::isatty(STDOUT_FILENO) == 1 && platform::Getenv("TERM") != "dumb";
}

// The line and its error lines are gathered in a local buffer and go out in one call. `colour_` is
// only read, so concurrent calls share nothing here that changes.
void AccessLog::Write(const AccessEntry& entry) const {
    Buffer out;
    AppendAccessLine(out, entry, colour_);
    log::WriteStdout(std::string_view(out.data(), out.size()));
}

}  // namespace vorlin::web
