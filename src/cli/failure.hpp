#pragma once
// Errors of the command-line front-end as values: a sentence for the user and the exit status it
// leads to. Every failure that ends a command is one of these; nothing is thrown across modules.

#include <optional>
#include <string>
#include <utility>

namespace vorlin::cli {

// Exit statuses of `vorlin`.
inline constexpr int kExitOk = 0;           // every image compressed, kept or already done
inline constexpr int kExitImageFailed = 1;  // at least one image failed
inline constexpr int kExitUsage = 2;        // bad command line, bad path, server not reachable

struct Failure {
    int status = kExitUsage;
    std::string message;  // a whole sentence, without the program's name
};

inline Failure UsageFailure(std::string message) {
    return {kExitUsage, std::move(message)};
}

// A value or the failure that prevented it.
template <typename T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure failure) : failure_(std::move(failure)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const Failure& failure() const { return failure_; }

  private:
    std::optional<T> value_;
    Failure failure_;
};

// The result of a step that yields nothing but may fail.
using Status = std::optional<Failure>;

}  // namespace vorlin::cli
