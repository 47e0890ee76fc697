#pragma once

#include <string>
#include <string_view>

// Expected digests for tests, computed in one call of the library, apart from
// the launcher's own streaming digest.
namespace vorn::test {

// The SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

// `text` with 'a'..'z' made upper case.
inline std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace vorn::test
