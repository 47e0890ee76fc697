#pragma once

#include <string>
#include <string_view>

// Case folding of 'A'..'Z' only: names and digests from the server are
// compared byte for byte otherwise, whatever the locale.
namespace vorn {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text);

// Equal lengths and equal bytes once 'A'..'Z' are folded; a non-ASCII letter
// in another case is a different text. Inline, so that the platform layer,
// which links no core code, shares it.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace vorn
