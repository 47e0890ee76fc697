/*
 * Implements the Sha256 digest over Windows CNG, with one provider handle for the whole process
 * and one hash object per Sha256 that CNG allocates itself. Data goes in bounded pieces, and ok_
 * carries the failure, so the first failing call disables every later one.
 */
#include "core/sha256.h"

#include <windows.h>

#include <bcrypt.h>

namespace vorn {
namespace {

constexpr std::size_t DIGEST_SIZE = 32;

// An NTSTATUS counts as success when it is not negative, so informational codes pass too.
bool succeeded(NTSTATUS status) { return status >= 0; }

// Opened once: the provider lookup costs more than hashing a small file.
BCRYPT_ALG_HANDLE sha256_provider() {
    // The lambda runs once; if the open fails, null is kept for the whole process and every later
    // digest reports not started.
    static const BCRYPT_ALG_HANDLE provider = []() -> BCRYPT_ALG_HANDLE {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return nullptr;
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha256::Context {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Context() {
        if (hash != nullptr) BCryptDestroyHash(hash);
    }
};

void Sha256::Free::operator()(Context* ctx) const { delete ctx; }

Sha256::Sha256() : ctx_(new Context) {
    // With no object buffer given, CNG keeps the hash object itself.
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    started_ = provider != nullptr && succeeded(BCryptCreateHash(provider, &ctx_->hash, nullptr, 0, nullptr, 0, 0));
    ok_ = started_;
}

Sha256::~Sha256() = default;

bool Sha256::update(const void* data, std::size_t size) {
    // CNG takes at most 4 GiB a call.
    auto* bytes = static_cast<const unsigned char*>(data);
    while (ok_ && size > 0) {
        // Each piece is at most 1 GiB and so fits a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        ok_ = succeeded(BCryptHashData(ctx_->hash, const_cast<PUCHAR>(bytes), piece, 0));
        bytes += piece;
        size -= piece;
    }
    return ok_;
}

std::optional<std::string> Sha256::finish_hex() {
    unsigned char digest[DIGEST_SIZE];
    if (!ok_ || !succeeded(BCryptFinishHash(ctx_->hash, digest, DIGEST_SIZE, 0))) {
        ok_ = false;
        return std::nullopt;
    }
    // Cleared after finishing, so a later update answers false and a second finish answers none.
    ok_ = false;
    return lower_hex(digest, DIGEST_SIZE);
}

}  // namespace vorn
