#pragma once
// Errors as values. An Error is either empty (success) or refers to one error object that carries
// a text. Copies of an Error refer to the same object, so fixed errors made once at start can be
// told apart by identity (operator==), while callers that decide by wording read Text().

#include <memory>
#include <string>
#include <utility>

namespace vorlin {

class [[nodiscard]] Error {
  public:
    Error() = default;  // no error

    // A new error object, distinct from every other one even when the text is equal.
    static Error New(std::string text) {
        Error e;
        e.text_ = std::make_shared<const std::string>(std::move(text));
        return e;
    }

    explicit operator bool() const { return text_ != nullptr; }

    // The error's text; empty when there is no error.
    const std::string& Text() const {
        static const std::string kNone;
        return text_ ? *text_ : kNone;
    }

    // Identity: two errors are equal when they are the same error object (or both none).
    friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

  private:
    std::shared_ptr<const std::string> text_;
};

// A value together with the error of the operation that produced it.
template <typename T>
struct Result {
    T value{};
    Error err;
};

}  // namespace vorlin
