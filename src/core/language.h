#pragma once

#include "core/result.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

// The client's two language-dependent files and switching them between the
// Russian and English variants shipped under system/lang/<code>/.
namespace vorn {

enum class GameLanguage { Ru, En };

// "ru" / "en": the folder name under `lang` and the value stored in the settings.
std::string_view language_code(GameLanguage language);
// "русский" / "English", as the window shows it.
std::string_view language_name(GameLanguage language);
// The settings' `language` text as a language: `En` only for "en" in any
// letter case once white space is trimmed from both ends; anything else,
// empty text included, is `Ru`.
GameLanguage language_from_code(std::string_view code);

inline constexpr std::string_view LOCALIZATION_INI = "Localization.ini";
inline constexpr std::string_view GAME_DATA_NAME_DAT = "L2GameDataName.dat";
// The switched files, in the order in which they are checked and copied.
inline constexpr std::array<std::string_view, 2> LANGUAGE_FILES = {LOCALIZATION_INI, GAME_DATA_NAME_DAT};

// dir/lang/<code>/file. Touches no file.
std::filesystem::path lang_file_path(const std::filesystem::path& dir, GameLanguage language, std::string_view file);

// Copies the variants of `language` over the active copies in `system_dir`
// (the folder that holds the game executable). Both variants are checked
// first: a missing one is an error of kind not found ("нет файла <path>") and
// nothing is written. An active copy that already equals its variant is left
// alone; otherwise the variant goes to <name>.lang-tmp, which is renamed over
// the active copy. The first error ends the switch; a file already replaced
// stays replaced and a temporary file left by the failure stays on disk.
Result<void> apply_language(const std::filesystem::path& system_dir, GameLanguage language);

// Which variant the active Localization.ini in `system_dir` is, Russian tried
// first; none when it cannot be read or equals neither variant byte for byte.
std::optional<GameLanguage> detect_language(const std::filesystem::path& system_dir);

}  // namespace vorn
