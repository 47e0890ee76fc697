#pragma once

#include "ui/fonts.h"
#include "ui/paint.h"
#include "ui/shell.h"
#include "ui/widgets.h"

#include <cstdint>
#include <optional>

// The launcher's own button: a rounded rectangle painted from a palette that
// blends to its hover colours, shrinks a little while pressed and sends out a
// fading ripple for 0.4 s after a click.
namespace vorn::ui {

struct ButtonPalette {
    Colour fill;
    Colour fill_hover;
    Colour stroke;
    Colour stroke_hover;
    Colour text;
    Colour accent;
    std::uint8_t corner_radius = 0;

    static ButtonPalette primary();
    static ButtonPalette secondary();
    friend bool operator==(const ButtonPalette&, const ButtonPalette&) = default;
};

inline constexpr float BUTTON_HOVER_SECONDS = 0.15f;
inline constexpr float BUTTON_PRESS_SECONDS = 0.08f;
inline constexpr double RIPPLE_SECONDS = 0.4;
// The system's double-click time, which GLFW does not report.
inline constexpr double DOUBLE_CLICK_SECONDS = 0.4;

// Whether a button takes a click whose press began soon after it appeared.
// A job button that takes the place of another (a job start shows "Отмена"
// where "Установить патч" was) refuses a press that begins less than
// DOUBLE_CLICK_SECONDS after it was first drawn enabled: the second click of
// a double click was meant for the button before it.
enum class FreshPress { Accept, Refuse };

// Places the button at the layout's cursor: `size`, or the text's size plus
// twice the style's button padding. `text`'s colour is replaced by the
// palette's (dimmed when disabled); without a size of its own the text takes
// the style's Button size. A disabled button senses hovering only.
// `kind` and `selected` only describe the widget in the frame's record (a
// language toggle is a Toggle, selected or not). A refused fresh press is
// no click and starts no ripple.
Response animated_button(Frame& frame, std::optional<ImVec2> size, const StyledText& text, const ButtonPalette& palette,
                         bool enabled, WidgetKind kind = WidgetKind::Button, std::optional<bool> selected = std::nullopt,
                         FreshPress fresh = FreshPress::Accept);

}  // namespace vorn::ui
