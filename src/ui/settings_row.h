#pragma once

#include "core/language.h"
#include "ui/shell.h"

#include <imgui.h>
#include <imgui_internal.h>

// The two settings the window changes: the install folder ("Обзор…") and the
// client's language (the "EN" and "RU" toggles), drawn right to left at the
// end of the folder caption's row. Each change is carried out at once and saved.
namespace vorn::ui {

class LauncherApp;

inline constexpr char BROWSE_LABEL[] = "Обзор…";
inline constexpr char PICKER_TITLE[] = "Choose install folder";
inline constexpr char LANGUAGE_CAPTION[] = "ЯЗЫК ИГРЫ";
inline constexpr char EN_LABEL[] = "EN";
inline constexpr char RU_LABEL[] = "RU";
inline constexpr char GAME_RUNNING_BEFORE_LANGUAGE[] = "Lineage II запущена! Закройте игру, чтобы сменить язык.";
inline constexpr char FETCHING_LANGUAGE_FILES[] = "Загружаю языковые файлы…";

inline constexpr float TOGGLE_WIDTH = 50.0f;
inline constexpr float TOGGLE_HEIGHT = 28.0f;
inline constexpr float GAP_AFTER_BROWSE = 14.0f;
inline constexpr std::uint8_t SELECTED_TOGGLE_RADIUS = 8;

// The height of the row's tallest item.
float settings_row_height();

// Draws the settings from the right end of `row`, centred in its height, and
// carries out a change clicked in this frame.
void settings_row(LauncherApp& app, Frame& frame, const ImRect& row);

// "Обзор…": asks for a folder (the dialog holds the frame until it closes);
// a chosen one becomes the install folder, the game executable is searched
// in it and the settings are saved. The notice stays as it is.
void choose_install_folder(LauncherApp& app);

// A toggle's choice: switches the client's files to `language`, or has the
// update job fetch them when the client lacks them, and says so on the
// notice line.
void change_language(LauncherApp& app, GameLanguage language);

}  // namespace vorn::ui
