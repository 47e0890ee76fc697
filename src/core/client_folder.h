#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Locating the game client inside the install folder the user chose. The
// client may sit in that folder or one level below it, and its folder and file
// names may come in any ASCII letter case. These only look: they create,
// change and log nothing, and every file-system failure just means "not here".
namespace vorn {

inline constexpr std::string_view CLIENT_SYSTEM_DIR = "system";
inline constexpr std::string_view GAME_EXE_NAME = "l2.exe";

// True when `path` is a regular file (links followed); a failure to look is false.
bool names_regular_file(const std::filesystem::path& path);

// True when `dir` holds a folder named exactly `system`: a launcher in `dir`
// sits inside a client. An empty `dir` is none.
bool holds_client(const std::filesystem::path& dir);

// The child of `dir` called `name`: under exactly that name when it exists
// (returned as the caller spelled it), else the first entry in listing order
// whose name equals `name` with only ASCII letters folded, returned in the
// letter case found on disk. Names that are not valid Unicode never match.
// The child's kind (file or folder) is not examined.
std::optional<std::filesystem::path> find_child_ci(const std::filesystem::path& dir, std::string_view name);

// `dir`'s system/l2.exe, only when it is a regular file (links followed).
std::optional<std::filesystem::path> find_game_exe_in(const std::filesystem::path& dir);

// The game executable of the client in `install_dir` itself, or else in the
// first of its direct sub-folders (listing order) that holds one. Never deeper.
std::optional<std::filesystem::path> find_game_exe(const std::filesystem::path& install_dir);

}  // namespace vorn
