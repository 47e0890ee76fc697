/*
 * Finds the game client on disk with queries that never throw: each std::filesystem call takes an
 * error_code, and a failure reads as false or as absent. find_game_exe tries the install folder
 * first and then each direct sub-folder in listing order. For each folder it goes through
 * find_game_exe_in, which resolves system and then l2.exe with find_child_ci, so both names match
 * in any ASCII letter case.
 */
#include "core/client_folder.h"

#include "core/ascii.h"
#include "core/utf8_path.h"
#include "platform/platform.h"

#include <string>
#include <system_error>

namespace vorn {

namespace fs = std::filesystem;

bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool holds_client(const fs::path& dir) {
    std::error_code ec;
    return !dir.empty() && fs::is_directory(dir / CLIENT_SYSTEM_DIR, ec);
}

std::optional<fs::path> find_child_ci(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    fs::path candidate = dir / path_from_utf8(name);
    // The exact spelling is tried first, so the listing is read only when the child is missing or
    // differs in letter case.
    if (fs::exists(candidate, ec)) return candidate;

    // An error while reading the listing ends it: the entries not yet seen
    // count as absent, like everything else that cannot be read here.
    auto entries = platform::folder_entries(dir);
    if (!entries) return std::nullopt;
    for (const fs::path& entry : *entries) {
        std::optional<std::string> entry_name = path_to_utf8(entry);
        // Entries whose names do not convert to UTF-8 are skipped, so they can never match.
        if (!entry_name) continue;
        if (equal_ignoring_ascii_case(*entry_name, name)) return dir / entry;
    }
    return std::nullopt;
}

std::optional<fs::path> find_game_exe_in(const fs::path& dir) {
    std::optional<fs::path> system = find_child_ci(dir, CLIENT_SYSTEM_DIR);
    if (!system) return std::nullopt;
    std::optional<fs::path> exe = find_child_ci(*system, GAME_EXE_NAME);
    if (!exe || !names_regular_file(*exe)) return std::nullopt;
    return exe;
}

std::optional<fs::path> find_game_exe(const fs::path& install_dir) {
    // A client directly in install_dir wins over any client in a sub-folder.
    if (auto exe = find_game_exe_in(install_dir)) return exe;

    auto entries = platform::folder_entries(install_dir);
    if (!entries) return std::nullopt;
    for (const fs::path& entry : *entries) {
        const fs::path path = install_dir / entry;
        std::error_code kind_ec;
        // Entries that are not folders, or whose kind cannot be read, are skipped.
        if (!fs::is_directory(path, kind_ec)) continue;
        if (auto exe = find_game_exe_in(path)) return exe;
    }
    return std::nullopt;
}

}  // namespace vorn
