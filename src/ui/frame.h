#pragma once

#include "ui/paint.h"
#include "ui/shell.h"
#include "ui/widgets.h"

#include <functional>
#include <string>
#include <string_view>

// The window's frame: the rounded backdrop, the title bar by which the window
// is dragged, its close and minimise buttons, the server's status text and
// the links to the site, and the body inside fixed margins.
namespace vorn::ui {

inline constexpr std::string_view SERVER_DISPLAY_NAME = "VORN";
inline constexpr float BACKDROP_RADIUS = 16.0f;
inline constexpr float TITLE_BAR_HEIGHT = 38.0f;
inline constexpr float HOVER_TINT_SECONDS = 0.12f;

// "● VORN x50: Онлайн": fixed, no server is asked.
std::string status_text();

// Opens an address in the user's browser; failures are the opener's to drop.
using UrlOpener = std::function<void(const std::string&)>;

struct FrameContent {
    ImTextureID backdrop = nullptr;
    std::string site_base;  // https, no closing "/"
    UrlOpener open_url;
    // Draws the window body inside the body's margins; the argument is the
    // rectangle the body may fill.
    std::function<void(const ImRect&)> body;
};

// A glyph button of the title bar: the glyph at 15 pt in the text colour, no
// fill or outline of its own, at least 26 x 26, tinted with `tint` while hovered.
// Placed at the layout's cursor.
Response window_button(Frame& frame, std::string_view glyph, Colour tint);
// A text link at 11.5 pt that opens `url` with `open_url` when clicked.
// Placed at the layout's cursor.
Response link_label(Frame& frame, std::string_view text, const std::string& url, const UrlOpener& open_url);

// The whole frame, once per drawn frame, inside the shell's full-window
// toolkit window.
void window_frame(Frame& frame, const FrameContent& content);

}  // namespace vorn::ui
