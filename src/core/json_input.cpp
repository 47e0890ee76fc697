/*
 * Works out a line and column for errors that the readers raise themselves, and strips the JSON
 * library's bracketed tag from its messages.
 */
#include "core/json_input.h"

#include <algorithm>

namespace vorn {

TextPosition position_after(std::string_view bytes, std::size_t taken) {
    const std::string_view before = bytes.substr(0, std::min(taken, bytes.size()));
    TextPosition position;
    position.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_newline = before.rfind('\n');
    position.column = last_newline == std::string_view::npos ? before.size() : before.size() - last_newline - 1;
    return position;
}

std::string_view without_library_tag(std::string_view message) {
    if (!message.empty() && message.front() == '[') {
        const auto end = message.find("] ");
        if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return message;
}

}  // namespace vorn
