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

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
    }
    return out;
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    started_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), sha256_method(), nullptr) == 1;
    ok_ = started_;
}

Sha256::~Sha256() = default;

bool Sha256::update(const void* data, std::size_t size) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), data, size) == 1;
    return ok_;
}

std::optional<std::string> Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) {
        ok_ = false;
        return std::nullopt;
    }
    ok_ = false;
    return lower_hex(digest, size);
}

}  // namespace vorn
