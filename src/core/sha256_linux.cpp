#include "core/sha256.h"

#include <openssl/evp.h>

namespace vorn {
namespace {

// Fetched once: the implicit lookup behind EVP_sha256() costs a provider
// search on every init, which shows over tens of thousands of small files.
const EVP_MD* sha256_method() {
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method != nullptr ? method : EVP_sha256();
}

}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

void Sha256::Free::operator()(Context* ctx) const { delete ctx; }

Sha256::Sha256() : ctx_(new Context) {
    started_ = ctx_->md != nullptr && EVP_DigestInit_ex(ctx_->md, sha256_method(), nullptr) == 1;
    ok_ = started_;
}

Sha256::~Sha256() = default;

bool Sha256::update(const void* data, std::size_t size) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_->md, data, size) == 1;
    return ok_;
}

std::optional<std::string> Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_->md, digest, &size) != 1) {
        ok_ = false;
        return std::nullopt;
    }
    ok_ = false;
    return lower_hex(digest, size);
}

}  // namespace vorn
