/*
 * Paints the launcher's buttons: animated_button measures the label, allocates the rectangle,
 * blends the hover and press animations, then draws the fill, the stroke, a ripple after a click
 * and the centred text. What must last between frames lives in the frame's TimeStore under ids
 * derived from the button's id, which comes from its text. That covers the last click, for the
 * ripple, and, for buttons that refuse fresh presses, when the button appeared and when a press
 * began.
 */
#include "ui/button.h"

#include "ui/theme.h"

#include <algorithm>
#include <cmath>

namespace vorn::ui {
namespace {

constexpr float DISABLED = 0.45f;
// At full press (p = 1) the drawn rectangle is scaled by 0.955 about its centre, so a 200 px wide
// button is drawn 191 px wide; the allocated rectangle does not change.
constexpr float PRESS_SHRINK = -0.045f;
constexpr float RIPPLE_STRENGTH = 0.7f;
constexpr float RIPPLE_GROWTH = 6.0f;
constexpr float RIPPLE_RADIUS_EXTRA = 3.0f;

}  // namespace

ButtonPalette ButtonPalette::primary() {
    return ButtonPalette{hex(0xE11D48), hex(0xF43F5E), hex(0x9F1239), hex(0xFB7185), hex(0xFFFFFF), hex(0xE11D48), 10};
}

ButtonPalette ButtonPalette::secondary() {
    // Translucent fills and strokes, premultiplied by their alpha, with corners of 8 against the
    // primary's 10.
    return ButtonPalette{premultiply(31, 20, 27, 20),
                         premultiply(31, 20, 27, 40),
                         premultiply(251, 113, 133, 50),
                         premultiply(251, 113, 133, 120),
                         hex(0xE2E8F0),
                         hex(0xE11D48),
                         8};
}

namespace {

// Keeps when `id` was first drawn enabled in the run of frames that reaches
// this one, and when a press on it began; answers whether the click it
// reports now began too soon after it appeared. A frame without the button
// (another button stood there, or the window was minimised) starts a new run.
bool refuses_fresh_press(TimeStore& times, ImGuiID id, bool enabled, const Response& response, double now) {
    const ImGuiID shown_id = derive_id(id, "shown since");
    const ImGuiID frame_id = derive_id(id, "shown in frame");
    const ImGuiID press_id = derive_id(id, "press began");
    // A disabled button forgets all its times, so becoming enabled starts a new run.
    if (!enabled) {
        times.remove(shown_id);
        times.remove(frame_id);
        times.remove(press_id);
        return false;
    }
    const auto frame_number = static_cast<double>(ImGui::GetFrameCount());
    const std::optional<double> last_frame = times.get(frame_id);
    // A gap in frames restarts the run: last seen in frame 10 and now in frame 12, 10 < 11, so the
    // shown time becomes now.
    if (!last_frame || *last_frame < frame_number - 1.0) times.set(shown_id, now);
    times.set(frame_id, frame_number);
    if (response.press_started) times.set(press_id, now);
    if (!response.clicked) return false;
    // A keyboard activation has no press of the pointer: it begins now.
    const double press_began = times.get(press_id).value_or(now);
    times.remove(press_id);
    // Shown at 5.0 s and pressed at 5.3 s gives 0.3 < 0.4, so the click is refused.
    return press_began - times.get(shown_id).value_or(now) < DOUBLE_CLICK_SECONDS;
}

}  // namespace

Response animated_button(Frame& frame, std::optional<ImVec2> size, const StyledText& text, const ButtonPalette& palette,
                         bool enabled, WidgetKind kind, std::optional<bool> selected, FreshPress fresh) {
    const Style& style = current_style();
    Colour text_colour = enabled ? palette.text : scale_colour(palette.text, DISABLED);

    float points = text.size ? *text.size : style.text_styles.size(TextStyle::Button);
    ImFont* text_font = font(points);
    ImVec2 text_extent = text_size(text_font, points, text.text);
    ImVec2 desired = size ? *size
                          : ImVec2(text_extent.x + 2.0f * style.button_padding.x,
                                   text_extent.y + 2.0f * style.button_padding.y);

    // The id hashes the text within the current id scope, so two buttons with the same text there
    // share one id and its stored times.
    ImGuiID id = ImGui::GetID(text.text.c_str(), text.text.c_str() + text.text.size());
    Response response = allocate(frame, id, desired, enabled ? Sense::Click : Sense::Hover,
                                 WidgetInfo{kind, text.text, enabled, selected, {}});

    float h = frame.animate_bool(derive_id(id, "hover"), response.hovered && enabled, BUTTON_HOVER_SECONDS);
    float p = frame.animate_bool(derive_id(id, "press"), response.pressed && enabled, BUTTON_PRESS_SECONDS);

    double now = input_time();
    ImGuiID click_id = derive_id(id, "click");
    TimeStore& times = frame.state().times;
    // The refusal runs before the click time is stored, so a refused click starts no ripple.
    if (fresh == FreshPress::Refuse && refuses_fresh_press(times, id, enabled, response, now)) response.clicked = false;
    if (response.clicked) times.set(click_id, now);

    const ImRect& allocated = response.rect;
    // Returning here comes after the times were updated, so a button outside the visible area
    // still keeps its run and press state.
    if (!ImGui::IsRectVisible(allocated.Min, allocated.Max)) return response;

    ImVec2 centre = allocated.GetCenter();
    float k = p * PRESS_SHRINK + 1.0f;
    ImVec2 half(allocated.GetWidth() * k / 2.0f, allocated.GetHeight() * k / 2.0f);
    ImRect drawn(centre.x - half.x, centre.y - half.y, centre.x + half.x, centre.y + half.y);

    Colour fill = lerp_colour(palette.fill, palette.fill_hover, h);
    Colour stroke = lerp_colour(palette.stroke, palette.stroke_hover, h);
    if (!enabled) {
        fill = scale_colour(fill, DISABLED);
        stroke = scale_colour(stroke, DISABLED);
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    float radius = palette.corner_radius;
    fill_rounded_rect(list, drawn, radius, fill);
    stroke_inside(list, drawn, radius, 1.0f, stroke);

    if (std::optional<double> clicked_at = times.get(click_id)) {
        // t runs from 0 to 1 over RIPPLE_SECONDS. At t = 0.5, a = 0.5, so the ring grows by 0.75 ×
        // 6 + 1 = 5.5 px at an alpha factor of 0.35.
        auto t = static_cast<float>((now - *clicked_at) / RIPPLE_SECONDS);
        if (t >= 0.0f && t < 1.0f) {
            float a = 1.0f - t;
            float grow = (1.0f - a * a) * RIPPLE_GROWTH + 1.0f;
            ImRect ripple(drawn.Min.x - grow, drawn.Min.y - grow, drawn.Max.x + grow, drawn.Max.y + grow);
            float ripple_radius = std::min(radius + RIPPLE_RADIUS_EXTRA, 255.0f);
            stroke_outside(list, ripple, ripple_radius, 2.0f, scale_colour(palette.accent, a * RIPPLE_STRENGTH));
            // Asks for another frame so the ripple keeps moving without input.
            frame.request_repaint();
        } else {
            // The stored click time is dropped once the ripple has ended, or if it lies in the
            // future.
            times.remove(click_id);
        }
    }

    if (!text.text.empty()) {
        ImVec2 pos(centre.x - text_extent.x / 2.0f, centre.y - text_extent.y / 2.0f);
        draw_text(list, text_font, points, pos, text_colour, text.text);
    }
    return response;
}

}  // namespace vorn::ui
