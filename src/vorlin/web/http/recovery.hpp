#pragma once
// Failure recovery: a handler that throws does not end the process. Its request is answered 500
// with an empty body (an answer the handler set before it failed stands), and a report goes to
// the failure output (standard error):
//
//   \n\n ESC[31m 2026/01/31 13:04:05 [Recovery] panic recovered:\n
//   <request line and headers>\n<description>\n<trace> ESC[0m

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "vorlin/web/http/context.hpp"
#include "vorlin/web/http/router.hpp"

namespace vorlin::web {

using ReportSink = std::function<void(std::string_view)>;

// Runs `handler`; returns true when it failed (and was recovered).
bool RunRecovered(Context& ctx, const Handler& handler, const ReportSink& report);

// The report's text. `trace` is what is known of where the failure came from.
std::string FormatFailureReport(std::chrono::system_clock::time_point when, const Request& request,
                                std::string_view description, std::string_view trace);

}  // namespace vorlin::web
