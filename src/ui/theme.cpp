/*
 * Builds the launcher's Style in three steps. from_toolkit reads the toolkit's stock dark or light
 * colours into the model, apply_theme overwrites parts of it with the launcher's palette, and
 * map_to_imgui writes the model back onto an ImGuiStyle. One shared Style, made on first use as
 * the untouched dark default, is read through current_style and replaced through
 * set_current_style.
 */
#include "ui/theme.h"

namespace vorn::ui {
namespace {

// apply_theme multiplies the text sizes by this once per call.
constexpr float TEXT_SCALE = 1.15f;
constexpr Colour TEXT = hex(0xE2E8F0);
// Already premultiplied: premultiply(225, 29, 72, 89).
constexpr Colour SELECTION{79, 10, 25, 89};
constexpr float CORNER_RADIUS = 8.0f;
const ImVec2 ITEM_SPACING{10, 10};
const ImVec2 BUTTON_PADDING{14, 8};

// Toolkit colours are straight-alpha floats; they are turned into 8-bit values and then
// premultiplied so that they obey the model's premultiplied rule.
Colour colour_of(const ImGuiStyle& style, ImGuiCol entry) {
    Colour c = from_imu32(ImGui::ColorConvertFloat4ToU32(style.Colors[entry]));
    return premultiply(c.r, c.g, c.b, c.a);
}

// The toolkit's own dark or light colours, seen through this model.
Style from_toolkit(bool dark) {
    // A local ImGuiStyle is used, so reading the stock colours leaves the live context's style as
    // it is.
    ImGuiStyle toolkit;
    if (dark)
        ImGui::StyleColorsDark(&toolkit);
    else
        ImGui::StyleColorsLight(&toolkit);

    Style style;
    style.dark_mode = dark;
    style.window_fill = colour_of(toolkit, ImGuiCol_WindowBg);
    style.panel_fill = colour_of(toolkit, ImGuiCol_ChildBg);
    style.selection_fill = colour_of(toolkit, ImGuiCol_TextSelectedBg);
    style.strong_text = dark ? WHITE : hex(0x000000);
    Stroke text{1.0f, colour_of(toolkit, ImGuiCol_Text)};
    Stroke border{toolkit.FrameBorderSize, colour_of(toolkit, ImGuiCol_Border)};
    float radius = toolkit.FrameRounding;
    // Every state shares one border, text stroke and rounding; only the two fills differ, the
    // first for frames and the second for buttons.
    auto look = [&](ImGuiCol fill, ImGuiCol weak_fill) {
        Colour f = colour_of(toolkit, fill);
        Colour w = colour_of(toolkit, weak_fill);
        return WidgetLook{f, w, border, text, {radius, radius, radius, radius}, 0.0f};
    };
    style.look(WidgetState::Noninteractive) = look(ImGuiCol_WindowBg, ImGuiCol_WindowBg);
    // The resting, non-interactive look is outlined in the separator colour instead of the border
    // colour.
    style.look(WidgetState::Noninteractive).bg_stroke = Stroke{1.0f, colour_of(toolkit, ImGuiCol_Separator)};
    style.look(WidgetState::Inactive) = look(ImGuiCol_FrameBg, ImGuiCol_Button);
    style.look(WidgetState::Hovered) = look(ImGuiCol_FrameBgHovered, ImGuiCol_ButtonHovered);
    style.look(WidgetState::Active) = look(ImGuiCol_FrameBgActive, ImGuiCol_ButtonActive);
    style.look(WidgetState::Open) = look(ImGuiCol_Header, ImGuiCol_Header);
    style.item_spacing = toolkit.ItemSpacing;
    style.button_padding = toolkit.FramePadding;
    return style;
}

// The shared style is created on the first call, from the dark default without the launcher's
// theme.
Style& active_style() {
    static Style active = default_dark_style();
    return active;
}

}  // namespace

// The override that apply_theme sets wins; otherwise the non-interactive text stroke, which
// from_toolkit fills with the toolkit's text colour.
Colour Style::text_colour() const {
    return text_colour_override ? *text_colour_override : look(WidgetState::Noninteractive).fg_stroke.colour;
}

Style default_dark_style() { return from_toolkit(true); }
Style default_light_style() { return from_toolkit(false); }

void apply_theme(Style& style) {
    style.text_styles.scale(TEXT_SCALE);

    style.dark_mode = true;
    style.text_colour_override = TEXT;
    style.window_fill = NO_COLOUR;
    style.panel_fill = NO_COLOUR;
    WidgetLook& noninteractive = style.look(WidgetState::Noninteractive);
    noninteractive.bg_fill = NO_COLOUR;
    noninteractive.weak_bg_fill = NO_COLOUR;

    // Fill and outline alphas rise with interaction: 18 and 40 at rest, 34 and 90 on hover, 46 and
    // 120 while active. For example, the red channel 31 at alpha 18 becomes about 2 after
    // premultiplying.
    struct StateLook {
        WidgetState state;
        std::uint8_t fill_alpha;
        std::uint8_t stroke_alpha;
    };
    for (auto [state, fill_alpha, stroke_alpha] : {StateLook{WidgetState::Inactive, 18, 40},
                                                   StateLook{WidgetState::Hovered, 34, 90},
                                                   StateLook{WidgetState::Active, 46, 120}}) {
        WidgetLook& look = style.look(state);
        look.bg_fill = premultiply(31, 20, 27, fill_alpha);
        look.weak_bg_fill = look.bg_fill;
        look.bg_stroke = Stroke{1.0f, premultiply(251, 113, 133, stroke_alpha)};
    }
    // Open is left out, so it keeps the toolkit's rounding.
    for (WidgetState state :
         {WidgetState::Noninteractive, WidgetState::Inactive, WidgetState::Hovered, WidgetState::Active})
        style.look(state).corner_radius = {CORNER_RADIUS, CORNER_RADIUS, CORNER_RADIUS, CORNER_RADIUS};

    style.selection_fill = SELECTION;
    style.item_spacing = ITEM_SPACING;
    style.button_padding = BUTTON_PADDING;
}

void map_to_imgui(const Style& style, ImGuiStyle& out) {
    if (style.dark_mode)
        ImGui::StyleColorsDark(&out);
    else
        ImGui::StyleColorsLight(&out);
    // The stock colours are premultiplied before the model's colours are written; the model's
    // colours are already premultiplied, and premultiplying after the writes would scale them
    // twice.
    premultiply_style_colours(out);
    auto set = [&out](ImGuiCol entry, Colour c) { out.Colors[entry] = to_imvec4(c); };
    set(ImGuiCol_Text, style.text_colour());
    set(ImGuiCol_WindowBg, style.window_fill);
    set(ImGuiCol_ChildBg, style.panel_fill);
    set(ImGuiCol_TextSelectedBg, style.selection_fill);
    const WidgetLook& inactive = style.look(WidgetState::Inactive);
    const WidgetLook& hovered = style.look(WidgetState::Hovered);
    const WidgetLook& active = style.look(WidgetState::Active);
    set(ImGuiCol_FrameBg, inactive.bg_fill);
    set(ImGuiCol_FrameBgHovered, hovered.bg_fill);
    set(ImGuiCol_FrameBgActive, active.bg_fill);
    set(ImGuiCol_Button, inactive.weak_bg_fill);
    set(ImGuiCol_ButtonHovered, hovered.weak_bg_fill);
    set(ImGuiCol_ButtonActive, active.weak_bg_fill);
    // The toolkit has one border colour for every state: the resting one.
    set(ImGuiCol_Border, inactive.bg_stroke.colour);
    // The toolkit has a single border width and a single rounding, so they are taken from the
    // resting look's first corner.
    out.FrameBorderSize = inactive.bg_stroke.width;
    out.FrameRounding = inactive.corner_radius[0];
    out.GrabRounding = inactive.corner_radius[0];
    out.ItemSpacing = style.item_spacing;
    out.FramePadding = style.button_padding;
    // Alpha is fixed at 1, so the toolkit does not scale the alpha of the premultiplied colours on
    // its own.
    out.Alpha = 1.0f;
}

const Style& current_style() { return active_style(); }

// The shared style is replaced by value; references from current_style then see the new style.
void set_current_style(const Style& style) { active_style() = style; }

}  // namespace vorn::ui
