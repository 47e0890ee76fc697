#pragma once

#include "core/config.h"
#include "ui/shell.h"

#include <imgui.h>
#include <imgui_internal.h>

// The lowest block of the body: the buttons that start and cancel the jobs,
// and the notice line under them.
namespace vorn::ui {

class LauncherApp;

inline constexpr char PLAY_LABEL[] = "В ИГРУ";
inline constexpr char VERIFY_LABEL[] = "Проверить файлы";
inline constexpr char UPDATE_LABEL[] = "Обновить";
inline constexpr char INSTALL_LABEL[] = "Установить патч";
inline constexpr char RETRY_LABEL[] = "Повторить";
inline constexpr char CANCEL_LABEL[] = "Отмена";

inline constexpr float ACTION_BUTTON_HEIGHT = 46.0f;
inline constexpr float PLAY_BUTTON_WIDTH = 180.0f;
inline constexpr float VERIFY_BUTTON_WIDTH = 155.0f;
inline constexpr float UPDATE_BUTTON_WIDTH = 130.0f;
inline constexpr float INSTALL_BUTTON_WIDTH = 190.0f;
inline constexpr float CANCEL_BUTTON_WIDTH = 145.0f;
inline constexpr float PRIMARY_BUTTON_POINTS = 18.0f;
// The three buttons and the two spaces between them.
inline constexpr float ACTION_ROW_WIDTH = 485.0f;

inline constexpr float GAP_BEFORE_NOTICE = 6.0f;
inline constexpr float NOTICE_HEIGHT = 20.0f;
inline constexpr float NOTICE_POINTS = 13.0f;

// Set and naming an existing regular file; any error of the test is "no".
bool game_exe_usable(const Config& settings);

// The space before a row of `row_width` that centres it in `available`,
// never negative, to the nearest 1/32 px.
float action_row_left_space(float available, float row_width);

struct ActionClicks {
    bool play = false;
    bool verify = false;
    bool update = false;
};

// "В ИГРУ", "Проверить файлы" and "Обновить" left to right in the row that
// starts at the top-left of `area`, centred in its width.
ActionClicks action_buttons(Frame& frame, const ImRect& area, float row_width);

// The buttons of the state and the notice line from the top of `area`,
// acting on a click in the frame it is reported; returns the height used.
float main_panel(LauncherApp& app, Frame& frame, const ImRect& area);

}  // namespace vorn::ui
