/*
 * Computes digests with BCrypt. The constructor opens the algorithm, asks for its digest length
 * and creates the hash object; Update feeds that object and Finish reads the result. Failed
 * statuses pass through Check, which turns them into exceptions.
 */
#include <windows.h>
// bcrypt.h needs windows.h first.
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "vorlin/util/platform/digest.hpp"

namespace vorlin::platform {
namespace {

void Check(NTSTATUS status, const char* what) {
    // Warning and error statuses are negative; success and informational ones are not.
    if (status < 0) throw std::runtime_error(std::string("digest: ") + what);
}

}  // namespace

struct Digest::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ULONG length = 0;
    // The hash goes before the provider it was created from. Null handles are skipped, so this
    // also cleans up when the constructor throws halfway.
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
    Check(
        BCryptOpenAlgorithmProvider(
            &state_->alg,
            kind == DigestKind::Sha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM, nullptr, 0),
        "cannot open the algorithm");
    ULONG got = 0;
    Check(BCryptGetProperty(state_->alg, BCRYPT_HASH_LENGTH,
                            reinterpret_cast<PUCHAR>(&state_->length), sizeof state_->length, &got,
                            0),
          "cannot read the digest length");
    // With a null object buffer BCrypt manages the hash object's memory itself.
    Check(BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0), "cannot start");
}

Digest::~Digest() = default;

void Digest::Update(std::string_view bytes) {
    while (!bytes.empty()) {
        // BCrypt takes a 32-bit length, so input goes in pieces of at most 1 GiB: 2.5 GiB takes
        // three calls, and empty input takes none.
        const ULONG n = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(bytes.size());
        Check(BCryptHashData(state_->hash,
                             reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0),
              "update refused");
        bytes.remove_prefix(n);
    }
}

std::string Digest::Finish() {
    // BCryptFinishHash wants a buffer of exactly the digest length, as read in the constructor.
    std::string out(state_->length, '\0');
    Check(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(out.data()), state_->length, 0),
          "cannot finish");
    return out;
}

}  // namespace vorlin::platform
