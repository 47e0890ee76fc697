/*
 * The Windows side of sha256_hex. It opens CNG's SHA-256 provider, hashes the whole input in one
 * BCryptHash call into a 32-byte buffer, closes the provider and hex-encodes the digest with
 * lower_hex.
 */
#include "support/digest.h"

#include "core/sha256.h"

#include <windows.h>

#include <bcrypt.h>

namespace vorn::test {

std::string sha256_hex(std::string_view data) {
    // CNG's one-call digest, apart from the launcher's streaming one.
    unsigned char digest[32] = {};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptHash(algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
               static_cast<ULONG>(data.size()), digest, sizeof digest);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return lower_hex(digest, sizeof digest);
}

}  // namespace vorn::test
