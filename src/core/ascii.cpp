/*
 * Returns a copy of the text with only 'A'..'Z' lowered.
 */
#include "core/ascii.h"

namespace vorn {

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace vorn
