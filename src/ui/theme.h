#pragma once

#include "ui/fonts.h"
#include "ui/paint.h"

#include <imgui.h>

#include <array>

// The launcher's look for the toolkit's standard widgets and texts, held in a
// style model of our own: the toolkit's style has no text-style table, no
// per-state widget looks and no dark-mode flag, so those live here and the
// fields that do have a toolkit counterpart are mapped onto an ImGuiStyle.
// Every colour is premultiplied.
namespace vorn::ui {

enum class WidgetState { Noninteractive, Inactive, Hovered, Active, Open };
inline constexpr std::size_t WIDGET_STATE_COUNT = 5;

struct Stroke {
    float width = 0.0f;
    Colour colour;
    friend bool operator==(const Stroke&, const Stroke&) = default;
};

struct WidgetLook {
    Colour bg_fill;
    Colour weak_bg_fill;  // what buttons are filled with
    Stroke bg_stroke;     // the outline
    Stroke fg_stroke;     // text and marks
    std::array<float, 4> corner_radius{};  // top-left, top-right, bottom-right, bottom-left
    float expansion = 0.0f;
    friend bool operator==(const WidgetLook&, const WidgetLook&) = default;
};

struct Style {
    TextStyles text_styles;
    bool dark_mode = true;
    std::optional<Colour> text_colour_override;
    Colour window_fill;
    Colour panel_fill;
    Colour selection_fill;
    // The colour of "strong" text when no colour is given for it.
    Colour strong_text;
    std::array<WidgetLook, WIDGET_STATE_COUNT> widgets{};
    ImVec2 item_spacing{8, 4};
    ImVec2 button_padding{4, 3};
    // Hover tooltips wrap at this width.
    float tooltip_width = 500.0f;

    const WidgetLook& look(WidgetState state) const { return widgets[static_cast<std::size_t>(state)]; }
    WidgetLook& look(WidgetState state) { return widgets[static_cast<std::size_t>(state)]; }
    // The colour plain text is drawn in.
    Colour text_colour() const;
};

// Our defaults, before the launcher's theme: the toolkit's dark and light
// looks in this model.
Style default_dark_style();
Style default_light_style();

// Gives `style` the launcher's look in place. Applying it twice scales the
// text sizes twice, so it is applied once to each style.
void apply_theme(Style& style);

// Writes the fields the toolkit has onto `out`: its colour table (premultiplied),
// rounding, borders, spacing and padding. The rest of `out` is left as it is.
void map_to_imgui(const Style& style, ImGuiStyle& out);

// The style the window draws with. The launcher follows the dark style: Linux
// offers no system theme preference that a program can read reliably (the
// desktops each keep their own, if any).
const Style& current_style();
void set_current_style(const Style& style);

}  // namespace vorn::ui
