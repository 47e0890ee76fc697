#include "support/digest.h"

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
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 15];
    }
    return out;
}

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace vorn::test
