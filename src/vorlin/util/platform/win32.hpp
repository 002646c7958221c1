#pragma once
// Windows only: UTF-8 texts to and from the UTF-16 of the wide (W) interfaces, which every path
// goes through (the narrow ones use the ANSI code page), and errors from GetLastError codes.
#ifdef _WIN32

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlin/util/error.hpp"

namespace vorlin::platform::win32 {

// UTF-16 of the UTF-8 text `s`; ill-formed sequences become U+FFFD.
std::wstring Widen(std::string_view s);
// UTF-8 of the UTF-16 text `s`; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view s);

// The system's description of the Windows error `code`, without the final period and line break.
std::string SystemMessage(unsigned long code);

// The errno value closest to the Windows error `code` (EIO when none is close).
int ErrnoOf(unsigned long code);

// An error whose text reads "<op> <path>: <system message>" for the Windows error `code`.
Error SystemError(std::string_view op, std::string_view path, unsigned long code);

// Owns a HANDLE (void* here, so that this header needs no windows.h) and closes it when it goes;
// an empty one holds nullptr or INVALID_HANDLE_VALUE.
class Handle {
  public:
    Handle() = default;
    explicit Handle(void* h) : h_(h) {}
    ~Handle() { Reset(); }
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    void* get() const { return h_; }
    void** out() { return &h_; }
    bool valid() const;
    void Reset();

  private:
    void* h_ = nullptr;
};

// The command line of a child: `program` and each of `args` quoted so that CommandLineToArgvW and
// the C runtime give every one back as one argument, unchanged.
std::wstring ChildCommandLine(const std::wstring& program, const std::vector<std::string>& args);

// A new job object whose processes all end when its last handle closes (also when this process
// ends, however it ends); empty when the system refuses one.
Handle NewKillOnCloseJob();

// Held while handles are inheritable, until the child that needs them has started: every child
// this process starts takes it, so no child inherits another one's pipes (it would keep them open
// and the other's reader would never see their end).
std::mutex& InheritLock();

}  // namespace vorlin::platform::win32

#endif
