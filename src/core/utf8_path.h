#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Paths as UTF-8 text, for comparing names and for messages.
namespace vorn {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The path named by UTF-8 text, whatever the system's narrow encoding.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8, or none when the system's name is not valid Unicode.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The path as text for a message; a name that is not valid Unicode keeps its
// bytes as they are.
std::string path_display(const std::filesystem::path& path);

}  // namespace vorn
