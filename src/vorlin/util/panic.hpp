#pragma once
// Start-up aborts. Aborting writes the failure's text and a line break to standard error and ends
// the process with exit status 2. Only the start-up path uses these.

#include <string>
#include <string_view>
#include <type_traits>

#include "vorlin/util/error.hpp"

namespace vorlin::util {

[[noreturn]] void Abort(std::string_view text);

// One value: aborts with an error that is set, or with a non-empty text; returns for anything
// else (no error, an empty text, a value of another kind).
inline void PanicIf(const Error& err) {
    if (err) Abort(err.Text());
}
inline void PanicIf(std::string_view text) {
    if (!text.empty()) Abort(text);
}
inline void PanicIf(const char* text) {
    PanicIf(std::string_view(text ? text : ""));
}
inline void PanicIf(const std::string& text) {
    PanicIf(std::string_view(text));
}
template <typename T>
requires(!std::is_convertible_v<T, std::string_view> &&
         !std::is_same_v<std::decay_t<T>, Error>) void PanicIf(const T&) {}

// Two values: aborts with the second when the condition holds.
template <typename T>
void PanicIf(bool condition, const T& value) {
    if (!condition) return;
    if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
        Abort(value ? value.Text() : std::string_view("<nil>"));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        Abort(std::string_view(value));
    } else {
        Abort("panic");
    }
}

[[noreturn]] void AbortWrongArity(std::size_t count);

// Any other number of values is a programming error and aborts.
template <typename... Args>
requires(sizeof...(Args) == 0 || sizeof...(Args) > 2) void PanicIf(const Args&...) {
    AbortWrongArity(sizeof...(Args));
}

}  // namespace vorlin::util
