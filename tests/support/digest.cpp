/*
 * Computes SHA-256 in one call of OpenSSL's EVP_Digest, which stores the digest length, 32 here,
 * in `size` for lower_hex.
 */
#include "support/digest.h"

#include "core/sha256.h"

#include <openssl/evp.h>

namespace vorn::test {

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return lower_hex(digest, size);
}

}  // namespace vorn::test
