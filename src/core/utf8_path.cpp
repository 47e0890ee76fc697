/*
 * Converts between filesystem paths and UTF-8 text. On Windows the wide name is converted, with a
 * UTF-16 decoding written out here as the fallback for messages. Elsewhere the native bytes are
 * the text, and is_valid_utf8 decides whether they may be handed out as UTF-8.
 */
#include "core/utf8_path.h"

namespace vorn {

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Lead bytes E0, ED, F0 and F4 narrow this range: E0 needs A0 or more to refuse overlong
        // forms, ED at most 9F to refuse surrogates, F0 needs 90 or more, and F4 at most 8F to
        // stay within U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0, C1, F5 to FF and stray continuation bytes 80 to BF match no branch and are refused.
        if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
        else if (b0 == 0xE0) len = 3, lo = 0xA0;
        else if (b0 == 0xED) len = 3, hi = 0x9F;
        else if (b0 >= 0xE1 && b0 <= 0xEF) len = 3;
        else if (b0 == 0xF0) len = 4, lo = 0x90;
        else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
        else if (b0 == 0xF4) len = 4, hi = 0x8F;
        else return false;
        // A sequence cut short by the end of the text is refused before any byte past the end is
        // read.
        if (n - i < len) return false;
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        if (b1 < lo || b1 > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    // Building from a u8string makes the bytes read as UTF-8 rather than in the narrow locale
    // encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    try {
        // A name that cannot be converted throws here, and that answers none.
        std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    } catch (...) {
        return std::nullopt;
    }
#else
    // The native name is already bytes, so it is returned unchanged once it is validated.
    const std::string& native = path.native();
    if (!is_valid_utf8(native)) return std::nullopt;
    return native;
#endif
}

std::string path_display(const std::filesystem::path& path) {
#ifdef _WIN32
    if (auto text = path_to_utf8(path)) return *text;
    // Windows names may hold unpaired surrogates: each becomes U+FFFD.
    const std::wstring& wide = path.native();
    std::string out;
    auto put = [&out](char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char32_t unit = static_cast<char16_t>(wide[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            // A high and a low surrogate combine: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600, which is written as four bytes.
            put(0x10000 + ((unit - 0xD800) << 10) + (static_cast<char16_t>(wide[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            put(0xFFFD);
        } else {
            put(unit);
        }
    }
    return out;
#else
    // The raw bytes are returned even when they are not valid UTF-8.
    return path.native();
#endif
}

}  // namespace vorn
