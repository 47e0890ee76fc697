/*
 * Writes each byte as two lower-case hex digits, high half first, so byte 0x3a becomes "3a" and 3
 * bytes give 6 characters.
 */
#include "core/sha256.h"

namespace vorn {

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace vorn
