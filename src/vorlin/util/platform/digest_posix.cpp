/*
 * Computes digests with OpenSSL's EVP interface: the constructor picks the algorithm and starts
 * the context, Update feeds it and Finish takes the result out. A call that OpenSSL refuses
 * becomes an exception.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "vorlin/util/platform/digest.hpp"

namespace vorlin::platform {

struct Digest::State {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
    const EVP_MD* md = kind == DigestKind::Sha1 ? EVP_sha1() : EVP_sha256();
    // A failed EVP_MD_CTX_new shows up as a null ctx, caught here before its first use.
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), md, nullptr) != 1)
        throw std::runtime_error("digest: cannot start");
}

Digest::~Digest() = default;

void Digest::Update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("digest: update refused");
}

std::string Digest::Finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), out, &length) != 1)
        throw std::runtime_error("digest: cannot finish");
    // out has room for the largest digest, so length says how much of it counts.
    return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace vorlin::platform
