#pragma once

#include <string>
#include <string_view>

// Expected digests for tests, computed in one call of the library, apart from
// the launcher's own streaming digest.
namespace vorn::test {

// The SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

// `text` with 'a'..'z' made upper case.
std::string upper_ascii(std::string text);

}  // namespace vorn::test
