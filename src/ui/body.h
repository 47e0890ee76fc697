#pragma once

#include "core/progress.h"
#include "ui/paint.h"
#include "ui/shell.h"
#include "ui/widgets.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The window body under the title bar: the logo and the glass panel with the
// install folder and its settings, the running job's status and progress bar,
// and the main panel. Everything is built again each frame from the state.
//
// The toolkit has no nested layouts of its own: each part is handed the
// rectangle it starts in (its top-left corner and its width) inside a
// LayoutArea, places its items there and returns the height it used.
namespace vorn::ui {

class LauncherApp;

inline constexpr float LOGO_WIDTH = 380.0f;
// The picture's aspect ratio, 1672 x 941.
inline constexpr float LOGO_HEIGHT = 380.0f * 941.0f / 1672.0f;
inline constexpr float GAP_AFTER_LOGO = 6.0f;
inline constexpr float PANEL_MARGIN_X = 16.0f;
inline constexpr float PANEL_MARGIN_Y = 14.0f;
inline constexpr float PANEL_RADIUS = 14.0f;
inline constexpr float PANEL_MIN_HEIGHT = 234.0f;
inline constexpr float GAP_AFTER_FOLDER_ROW = 2.0f;
inline constexpr float GAP_AFTER_PATH = 12.0f;
inline constexpr float GAP_WITHOUT_STATUS = 34.0f;
inline constexpr float GAP_BEFORE_BAR = 6.0f;
inline constexpr float GAP_BEFORE_MAIN_PANEL = 14.0f;

inline constexpr float CAPTION_POINTS = 11.0f;
inline constexpr float BODY_TEXT_POINTS = 13.0f;
inline constexpr Colour CAPTION_COLOUR = SLATE_400;
Colour panel_outline();

inline constexpr char FOLDER_CAPTION[] = "ПАПКА С ИГРОЙ";
inline constexpr char STATUS_CONNECTING[] = "Подключение к серверу...";
inline constexpr char STATUS_CHECKING[] = "Проверка файлов: {} / {}";
inline constexpr char STATUS_DOWNLOADING[] = "Загрузка файлов";
inline constexpr char STATUS_UNPACKING[] = "Распаковка архива";
inline constexpr char STATUS_READY[] = "Готово к игре";
inline constexpr char STATUS_ERROR[] = "Ошибка";
inline constexpr std::string_view ELLIPSIS = "…";

// What the status row and the bar show for a phase; fraction none is the
// sweeping bar.
struct StatusView {
    std::string title;
    std::string detail;
    std::optional<float> fraction;
    friend bool operator==(const StatusView&, const StatusView&) = default;
};
StatusView status_view(const Phase& phase);

// "1023 B", "1.5 KB", ... up to TB, one decimal.
std::string format_size(std::uint64_t bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// `text` when it fits into `width` at `points`, else its longest prefix that
// ends on a character boundary and still fits with "…" after it.
std::string fit_to_width(std::string_view text, float points, float width);

// A plain label at `pos`, sensing hovering only.
Response text_label(Frame& frame, std::string_view text, float points, Colour colour, ImVec2 pos);

// The toolkit's hover tooltip: `text` in the default text style, wrapped at
// the theme's tooltip width; recorded as a label.
void hover_tooltip(Frame& frame, std::string_view text);

// The logo and the glass panel, inside the body's rectangle.
void window_body(LauncherApp& app, Frame& frame, const ImRect& body);
// The logo at `pos`; it senses hovering only, so the title bar under it
// still drags the window.
void logo_image(LauncherApp& app, Frame& frame, ImVec2 pos);
// The panel's content from the top of `area`, across its width; returns the
// height used, at least `min_height`.
float content_panel(LauncherApp& app, Frame& frame, const ImRect& area, float min_height);
// The row of the folder caption with the settings at its right end.
float game_folder_group(LauncherApp& app, Frame& frame, const ImRect& area);
// The status title at the left and its detail at the right end.
float detail_row(Frame& frame, std::string_view title, std::string_view detail, const ImRect& area);
// `detail` at the right end of `row`, centred in its height.
void caption_label(Frame& frame, std::string_view detail, const ImRect& row);

}  // namespace vorn::ui
