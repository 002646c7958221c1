#pragma once
// SHA-1 (the WebSocket accept key) and SHA-256 (backup records, token checks), from the system's
// cryptography library: OpenSSL's libcrypto on POSIX (platform/digest_posix.cpp), BCrypt on Windows
// (platform/digest_windows.cpp). The build picks one. A digest that the library refuses to compute
// throws std::runtime_error: it does not depend on the bytes hashed.

#include <memory>
#include <string>
#include <string_view>

namespace vorlin::platform {

enum class DigestKind { Sha1, Sha256 };

// A digest computed piece by piece.
class Digest {
  public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void Update(std::string_view bytes);
    // The raw digest bytes (20 for SHA-1, 32 for SHA-256). Call once.
    std::string Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The raw digest of `bytes`.
std::string DigestOf(DigestKind kind, std::string_view bytes);

// Lower-case hexadecimal of raw bytes.
std::string Hex(std::string_view raw);

}  // namespace vorlin::platform
