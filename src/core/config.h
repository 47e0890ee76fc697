#pragma once

#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The launcher's settings and their file, launcher.json in the per-user
// configuration folder.
namespace vorn {

// The per-user configuration folder: <roaming application data>/VORN/config,
// or "." when the system cannot name the roaming or the local application
// data folder. Only computes the path; creates nothing.
std::filesystem::path config_dir();

struct Config {
    std::filesystem::path install_dir;
    std::optional<std::filesystem::path> game_exe;
    std::string language;

    bool operator==(const Config&) const = default;

    // The defaults: <profile>/VORN (or ./VORN without a profile folder), no
    // game executable, "ru". Asks the system for the profile folder each call.
    static Config default_config();

    // Reads launcher.json. A missing or unreadable file gives the defaults
    // silently; a malformed one gives the defaults and a warning.
    static Config load();
    // As load(), but never logs.
    static Config load_quiet();

    // Replaces launcher.json with this record, creating its folder first.
    // Logs nothing; the caller decides what a failure means.
    Result<void> save() const;
};

// Reads the file's bytes: an object with the fields (unknown keys skipped) or
// an array of at most three elements in field order. What the bytes do not
// give comes from Config::default_config(). The error text names the problem
// with its line and column.
Result<Config> parse_config(std::string_view bytes);

// The exact text Config::save writes: five lines, two-blank indentation, no
// line feed at the end. Fails when a path or the language is not valid UTF-8.
Result<std::string> config_text(const Config& config);

}  // namespace vorn
