#pragma once
// HTTP dates (RFC 9110): written as IMF-fixdate, read in all three forms a client may send.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vorlin::web {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string FormatHttpDate(std::time_t t);

// IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime's form
// ("Sun Nov  6 08:49:37 1994"); nothing for any other text.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace vorlin::web
