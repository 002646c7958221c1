#pragma once
// Errors as values, the one error style of the code base. An Error is either empty (ok) or refers
// to one error object that carries a kind and a text:
//  - the kind is what callers decide on (a missing file, a name already taken, a full disk);
//  - the text is what people read, exactly as logs and clients expect it;
//  - copies refer to the same object, so fixed errors made once at start can also be told apart
//    by identity (operator==) where one kind holds several of them.
// Ok always means ok: `if (err)` is the failure branch everywhere. Functions that produce a value
// return Result<T>; none signals failure with -1, errno or an empty string.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vorlin {

enum class ErrorKind : std::uint8_t {
    kOk,           // no error (the kind of an empty Error)
    kNotFound,     // a file, folder, image or record that is not there
    kExists,       // a name that is already taken
    kInvalid,      // input that breaks a rule: a request, an argument, a setting
    kCorrupt,      // data that does not parse: a damaged image, record or frame
    kUnsupported,  // a format or feature that this build or this path does not handle
    kConflict,     // the state forbids it now: changed meanwhile, already done, in use
    kLimit,        // a bound was reached: a size, memory, a queue
    kDenied,       // the system refused permission
    kNoSpace,      // the disk or quota is full
    kIo,           // any other failure of the system, a pipe or the network
    kTool,         // an external tool failed, or its result was refused
};

// The kind's name for logs and test messages ("not found", "io", ...).
std::string_view KindName(ErrorKind kind);

class [[nodiscard]] Error {
  public:
    Error() = default;  // ok

    // A new error object, distinct from every other one even when kind and text are equal.
    static Error New(ErrorKind kind, std::string text) {
        Error e;
        e.object_ = std::make_shared<const Object>(Object{kind, std::move(text)});
        return e;
    }

    // A new error of the same kind with a different text (context added by a caller).
    Error WithText(std::string text) const { return New(Kind(), std::move(text)); }

    explicit operator bool() const { return object_ != nullptr; }

    ErrorKind Kind() const { return object_ ? object_->kind : ErrorKind::kOk; }
    bool Is(ErrorKind kind) const { return Kind() == kind; }

    // The error's text; empty when ok.
    const std::string& Text() const {
        static const std::string kNone;
        return object_ ? object_->text : kNone;
    }

    // Identity: two errors are equal when they are the same error object (or both ok).
    friend bool operator==(const Error& a, const Error& b) { return a.object_ == b.object_; }

  private:
    struct Object {
        ErrorKind kind;
        std::string text;
    };
    std::shared_ptr<const Object> object_;
};

// A value together with the error of the operation that produced it.
template <typename T>
struct Result {
    T value{};
    Error err;
};

// The kind a system error number stands for (ENOENT: not found, ENOSPC: no space, ...).
ErrorKind KindOfErrno(int errnum);

}  // namespace vorlin
