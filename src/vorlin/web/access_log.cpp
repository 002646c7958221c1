/*
 * Turns one finished request into text for the log and writes it to standard output.
 * FormatAccessLine lines up local time, status, duration, client address, method and path, then
 * adds the errors; AccessLog::Write passes the result on in a single call. ClientAddress and
 * StdoutWantsColour hold the rules for choosing the address and the colour. The only state kept
 * here is a per-thread cache of the last local time.
 */
#include "vorlin/web/access_log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "vorlin/util/log.hpp"
#include "vorlin/util/text.hpp"

namespace vorlin::web {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// White on green for 2xx, dark on white for 3xx, white on yellow for 4xx; everything else, 1xx
// included, is white on red.
std::string_view StatusColour(int status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[97;43m";
    return "\x1b[97;41m";
}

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
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Pads by code points, not bytes, as "µ" takes two bytes but one column: "1.5µs" at width 13 gets
// 8 blanks. Longer text is written whole and pushes the rest of the line to the right.
void AppendRightAligned(std::string& out, std::string_view text, size_t width) {
    const size_t length = CodePoints(text);
    if (length < width) out.append(width - length, ' ');
    out += text;
}

// v / 10^precision as "int[.frac]" with the fraction's trailing zeros dropped.
std::string Decimal(std::uint64_t v, int precision) {
    std::uint64_t scale = 1;
    for (int i = 0; i < precision; ++i) scale *= 10;
    std::string text = std::to_string(v / scale);
    if (precision == 0) return text;
    // Padded with zeros to the full precision, or 1050 at precision 3 would read 1.5 instead of
    // 1.05.
    std::string fraction = fmt::format("{:0{}}", v % scale, precision);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text;
}

// localtime_r takes a process-wide lock on every call; busy connections ask for the same second
// over and over.
std::tm LocalTime(std::time_t seconds) {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::tm cached{};
    if (seconds != cachedSecond) {
        localtime_r(&seconds, &cached);
        cachedSecond = seconds;
    }
    return cached;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
    const std::int64_t ns = duration.count();
    const bool negative = ns < 0;
    // Negated as unsigned: the smallest int64 has no positive counterpart, and negating it as
    // signed would overflow.
    const std::uint64_t u = negative
                                ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(ns)
                                : static_cast<std::uint64_t>(ns);
    if (u == 0) return "0s";
    std::string text;
    // Below one second the unit is the largest that leaves a whole part of at least 1: 1500 gives
    // "1.5µs", 999 stays "999ns".
    if (u < 1'000) {
        text = Decimal(u, 0) + "ns";
    } else if (u < 1'000'000) {
        text = Decimal(u, 3) + "µs";
    } else if (u < 1'000'000'000) {
        text = Decimal(u, 6) + "ms";
    } else {
        const std::uint64_t seconds = u / 1'000'000'000;
        const std::uint64_t minutes = seconds / 60;
        const std::uint64_t hours = minutes / 60;
        // The seconds beyond the last full minute, joined with the nanoseconds before formatting:
        // 90.5 s leaves 30'500'000'000, so "30.5s" and then "1m30.5s".
        text = Decimal(seconds % 60 * 1'000'000'000 + u % 1'000'000'000, 9) + "s";
        // Tests all minutes, not the remainder, so a full hour keeps its zero: "1h0m0s".
        if (minutes > 0) text = std::to_string(minutes % 60) + "m" + text;
        if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
    return negative ? "-" + text : text;
}

std::string ClientAddress(std::string_view xForwardedFor, std::string_view xRealIp,
                          std::string_view peerAddress) {
    // The first entry of the list wins: "a, b" gives "a". Without a comma, find returns npos and
    // the whole header is taken.
    std::string_view forwarded = util::TrimSpace(xForwardedFor.substr(0, xForwardedFor.find(',')));
    if (!forwarded.empty()) return std::string(forwarded);
    std::string_view realIp = util::TrimSpace(xRealIp);
    if (!realIp.empty()) return std::string(realIp);
    // host:port, the host of an IPv6 address in brackets.
    const size_t colon = peerAddress.rfind(':');
    if (colon == std::string_view::npos) return {};
    std::string_view host = peerAddress.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return {};
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return {};  // an IPv6 host needs its brackets to be told from the port
    }
    return std::string(host);
}

std::string FormatAccessLine(const AccessEntry& entry, bool colour) {
    const std::tm local = LocalTime(std::chrono::system_clock::to_time_t(entry.end));

    std::string out =
        fmt::format("[web] {:04d}/{:02d}/{:02d} - {:02d}:{:02d}:{:02d} |", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (colour) out += StatusColour(entry.status);
    out += fmt::format(" {:3d} ", entry.status);
    out += kReset;
    out += "| ";
    AppendRightAligned(out, FormatDuration(entry.duration), 13);
    out += " | ";
    AppendRightAligned(out, entry.clientAddress, 15);
    out += " |";
    if (colour) out += MethodColour(entry.method);
    out += "  ";
    out += entry.method;
    out += ' ';
    out += kReset;
    out += "    ";
    out += entry.path;
    out += '\n';
    // The errors follow the request's own line, numbered from 1, as in "Error #01: ".
    for (size_t i = 0; i < entry.errors.size(); ++i) {
        out += fmt::format("Error #{:02d}: {}\n", i + 1, entry.errors[i]);
    }
    return out;
}

bool StdoutWantsColour() {
    const char* term = std::getenv("TERM");
    // An unset TERM does not rule colour out; only "dumb" does, or output that is not a terminal.
    return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

void AccessLog::Write(const AccessEntry& entry) const {
    log::WriteStdout(FormatAccessLine(entry, colour_));
}

}  // namespace vorlin::web
