#pragma once
// The access log: one line on standard output per answered request, written after the answer.
//
//   [web] 2026/01/31 - 13:04:05 | 200 |      1.2345ms |       127.0.0.1 |  GET     /info
//   Error #01: <text>                                    (one line per error the handler attached)
//
// The status and method colours appear only when standard output is a terminal and TERM is not
// "dumb"; the two reset sequences are always written.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vorlin::web {

struct AccessEntry {
    std::chrono::system_clock::time_point end;  // completion time, shown in local time
    int status = 0;
    std::chrono::nanoseconds duration{0};
    std::string clientAddress;
    std::string method;
    std::string path;  // without the query
    std::vector<std::string> errors;
};

// The whole text of one entry: the line and its error lines.
std::string FormatAccessLine(const AccessEntry& entry, bool colour);

// A duration in its largest fitting unit without trailing zeros: "0s", "850ns", "12.5µs",
// "1.234567ms", "2.5s", "1m30.5s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds duration);

// The client address of a request: the first comma-separated entry of X-Forwarded-For, trimmed;
// else X-Real-Ip, trimmed; else the host part of the peer address "host:port" (IPv6 without
// brackets); else empty.
std::string ClientAddress(std::string_view xForwardedFor, std::string_view xRealIp,
                          std::string_view peerAddress);

// Whether status and method colours belong on standard output: a terminal, and TERM not "dumb".
bool StdoutWantsColour();

// Writes entries to standard output, each as one write. The colour choice is made once, when the
// log is made.
class AccessLog {
  public:
    explicit AccessLog(bool colour) : colour_(colour) {}
    void Write(const AccessEntry& entry) const;

  private:
    bool colour_;
};

}  // namespace vorlin::web
