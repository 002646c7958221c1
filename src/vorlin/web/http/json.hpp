#pragma once
// The compact JSON form of every answer and event the server sends.
//
// No blanks between tokens and no line break at the end; object keys in ascending byte order (the
// order a value was built in does not matter); inside strings <, > and & are written as \u003c,
// \u003e and \u0026 so an answer can never be read as markup, U+2028 and U+2029 as \u2028 and
// \u2029, and every byte that is not part of valid UTF-8 as \ufffd. Integers are written as
// integers, other numbers in their shortest form that reads back to the same value.

#include <boost/json/value.hpp>
#include <string>

#include "vorlin/util/error.hpp"

namespace vorlin::web {

// The encoded value. Fails (err set, value empty) for a number that JSON cannot carry: NaN or an
// infinity.
Result<std::string> EncodeJson(const boost::json::value& value);

// Appends `text` as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace vorlin::web
