/*
 * Draws the launcher window's frame once per drawn frame: the rounded backdrop, a title bar with
 * close and minimise glyph buttons at its right and a status label, a separator and the site links
 * at its left, then the body inside fixed margins. Both kinds of title-bar button go through
 * tinted_text_button, which sizes a text as the toolkit's plain button would, registers it with
 * allocate, draws the text centred and paints a hover tint whose strength comes from
 * Frame::animate_bool. Before drawing each widget, callers measure it with plain_button_size and
 * move the cursor with place_at, so the same size also gives the advance to the next widget. The
 * title bar's drag area is registered after the buttons, the links and the body.
 */
#include "ui/frame.h"

#include "ui/fonts.h"
#include "ui/layout.h"
#include "ui/theme.h"

#include <algorithm>
#include <cmath>

namespace vorn::ui {
namespace {

// The *_TINT factors are the hover tint's strength at full hover, passed as `strength` to
// tinted_text_button; at 0.22 the tint's alpha is round(255 × 0.22) = 56.
constexpr float WINDOW_BUTTON_POINTS = 15.0f;
constexpr float WINDOW_BUTTON_MIN = 26.0f;
constexpr float WINDOW_BUTTON_TINT = 0.22f;
constexpr float WINDOW_BUTTON_RADIUS = 6.0f;
constexpr float LINK_POINTS = 11.5f;
constexpr Colour LINK_COLOUR = hex(0x94A3B8);
constexpr float LINK_TINT = 0.18f;
constexpr Colour LINK_TINT_COLOUR = hex(0xE11D48);
constexpr float LINK_RADIUS = 5.0f;

constexpr float STATUS_POINTS = 11.5f;
constexpr Colour STATUS_COLOUR = hex(0xE11D48);
// Drawn as a plain label between the status text and the first link.
constexpr std::string_view SEPARATOR = "│";
constexpr float SEPARATOR_POINTS = 11.0f;
// White at alpha 35, premultiplied.
constexpr Colour SEPARATOR_COLOUR{35, 35, 35, 35};
// Used twice: after the status text and again after the separator.
constexpr float GAP_AFTER_STATUS = 8.0f;
constexpr float GAP_BETWEEN_LINKS = 4.0f;

constexpr float BUTTONS_INSET_X = 12.0f;
// With the 38-point title bar this leaves 38 − 2 × 6 = 26 points for the buttons, the same as
// WINDOW_BUTTON_MIN.
constexpr float BUTTONS_INSET_Y = 6.0f;
constexpr float LINKS_INSET_X = 16.0f;
// The body margins are measured from the window's own edges, not from the bottom of the title bar.
constexpr float BODY_MARGIN_X = 34.0f;
constexpr float BODY_MARGIN_Y = 8.0f;

constexpr std::string_view CLOSE_GLYPH = "×";
constexpr Colour CLOSE_TINT = hex(0xEF4444);
constexpr std::string_view MINIMISE_GLYPH = "—";
constexpr Colour MINIMISE_TINT = hex(0x94A3B8);

// `path` is appended to FrameContent::site_base; an empty path links to the site base itself.
struct LinkSpec {
    std::string_view text;
    std::string_view path;
};
// Drawn left to right in this order. Each text also gives its widget's ID through ImGui::GetID, so
// two links with the same text would share one ID and one hover animation.
constexpr LinkSpec LINKS[] = {
    {"🌐 Сайт", ""},
    {"👤 Личный кабинет", "/account"},
    {"⚔️ Регистрация", "/#register"},
};

// Rounds, then clamps to 0..255 before narrowing, so a product outside that range saturates
// instead of wrapping: 300.4 gives 255 and −3 gives 0.
std::uint8_t tint_channel(float v) {
    float r = std::round(v);
    return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

// `tint` times k in red, green and blue, 255 times k in alpha: a
// premultiplied colour that strengthens with k.
Colour hover_tint(Colour tint, float k) {
    return Colour{tint_channel(static_cast<float>(tint.r) * k), tint_channel(static_cast<float>(tint.g) * k),
                  tint_channel(static_cast<float>(tint.b) * k), tint_channel(255.0f * k)};
}

// The toolkit's plain button size for a text: the text plus the padding on
// each side, at least `min_size`.
ImVec2 plain_button_size(std::string_view text, float points, ImVec2 min_size) {
    const Style& style = current_style();
    // Measured with the same font and points that tinted_text_button draws with, so the size used
    // for placement equals the size the widget allocates.
    ImVec2 extent = text_size(font(points), points, text);
    return ImVec2(std::max(extent.x + 2.0f * style.button_padding.x, min_size.x),
                  std::max(extent.y + 2.0f * style.button_padding.y, min_size.y));
}

// A button without fill or outline: only its text, centred, and a hover
// tint painted over it.
Response tinted_text_button(Frame& frame, std::string_view text, float points, Colour text_colour, ImVec2 min_size,
                            WidgetKind kind, Colour tint, float strength, float radius) {
    ImVec2 size = plain_button_size(text, points, min_size);
    // The ID is hashed from the text's bytes in the current ID scope; link_label recomputes it the
    // same way to find this button's hover animation.
    ImGuiID id = ImGui::GetID(text.data(), text.data() + text.size());
    // Reserves `size` at the cursor the caller set with place_at; the text is centred in the
    // rectangle returned here.
    Response response = allocate(frame, id, size, Sense::Click, WidgetInfo{kind, std::string(text), true, {}, {}});
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImFont* text_font = font(points);
    ImVec2 extent = text_size(text_font, points, text);
    ImVec2 centre = response.rect.GetCenter();
    draw_text(list, text_font, points, ImVec2(centre.x - extent.x / 2.0f, centre.y - extent.y / 2.0f), text_colour,
              text);
    // The key is derived from the button's ID, so each button has its own hover value; link_label
    // reads the same key from frame.state().animations.
    float h = frame.animate_bool(derive_id(id, "hover-tint"), response.hovered, HOVER_TINT_SECONDS);
    // Painted after the text so that the tint lies over it; at zero no rectangle is drawn at all.
    if (h > 0.0f) fill_rounded_rect(list, response.rect, radius, hover_tint(tint, strength * h));
    return response;
}

// Draws the text and records only a description with its rectangle in frame.state().widgets; no ID
// is made and no input is sensed, so a label takes no clicks.
void label(Frame& frame, std::string_view text, float points, Colour colour, ImVec2 pos) {
    ImFont* text_font = font(points);
    draw_text(ImGui::GetWindowDrawList(), text_font, points, pos, colour, text);
    ImVec2 extent = text_size(text_font, points, text);
    frame.state().widgets.add(WidgetInfo{WidgetKind::Label, std::string(text), true, {}, ImRect(pos, ImVec2(pos.x + extent.x, pos.y + extent.y))});
}

}  // namespace

std::string status_text() { return "● " + std::string(SERVER_DISPLAY_NAME) + " x50: Онлайн"; }

Response window_button(Frame& frame, std::string_view glyph, Colour tint) {
    // The glyph is drawn in the current style's text colour; only the tint differs between the
    // close and minimise buttons.
    return tinted_text_button(frame, glyph, WINDOW_BUTTON_POINTS, current_style().text_colour(),
                              ImVec2(WINDOW_BUTTON_MIN, WINDOW_BUTTON_MIN), WidgetKind::Button, tint,
                              WINDOW_BUTTON_TINT, WINDOW_BUTTON_RADIUS);
}

Response link_label(Frame& frame, std::string_view text, const std::string& url, const UrlOpener& open_url) {
    Response response = tinted_text_button(frame, text, LINK_POINTS, LINK_COLOUR, ImVec2(0, 0), WidgetKind::Link,
                                           LINK_TINT_COLOUR, LINK_TINT, LINK_RADIUS);
    // Rebuilt from the same text in the same scope, so it matches the ID tinted_text_button
    // derived the hover-tint key from.
    ImGuiID id = ImGui::GetID(text.data(), text.data() + text.size());
    // The hand stays while the tint fades out, not only while hovered.
    if (frame.state().animations[derive_id(id, "hover-tint")] > 0.0f) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // An empty opener is skipped, so a click then does nothing beyond what the response reports.
    if (response.clicked && open_url) open_url(url);
    return response;
}

void window_frame(Frame& frame, const FrameContent& content) {
    const Style& style = current_style();
    ImVec2 pos = ImGui::GetWindowPos();
    ImVec2 size = ImGui::GetWindowSize();
    // Each edge is rounded separately, and the backdrop, the title bar and the body are all
    // measured from these rounded edges.
    ImRect window(round_to_32nd(pos.x), round_to_32nd(pos.y), round_to_32nd(pos.x + size.x),
                  round_to_32nd(pos.y + size.y));
    ImDrawList* list = ImGui::GetWindowDrawList();
    // With no texture nothing is drawn behind the frame.
    if (content.backdrop) image_rounded_rect(list, content.backdrop, window, BACKDROP_RADIUS);

    ImRect title(window.Min.x, window.Min.y, window.Max.x, window.Min.y + TITLE_BAR_HEIGHT);

    // Close at the right edge, minimise to its left.
    {
        ImRect area(title.Min.x + BUTTONS_INSET_X, title.Min.y + BUTTONS_INSET_Y, title.Max.x - BUTTONS_INSET_X,
                    title.Max.y - BUTTONS_INSET_Y);
        LayoutArea layout(area);
        // Running right edge: each button's right side is placed at `right`, and `right` then
        // moves left by the button's width plus the item spacing, so close, which comes first,
        // sits at the edge.
        float right = area.Max.x;
        struct WindowButton {
            std::string_view glyph;
            Colour tint;
            // Called on `frame` through the member pointer when the button is clicked.
            void (Frame::*command)();
        };
        for (const WindowButton& button : {WindowButton{CLOSE_GLYPH, CLOSE_TINT, &Frame::close},
                                           WindowButton{MINIMISE_GLYPH, MINIMISE_TINT, &Frame::minimise}}) {
            ImVec2 button_size = plain_button_size(button.glyph, WINDOW_BUTTON_POINTS,
                                                   ImVec2(WINDOW_BUTTON_MIN, WINDOW_BUTTON_MIN));
            place_at(ImVec2(right - button_size.x, centred(area.Min.y, area.Max.y, button_size.y)));
            if (window_button(frame, button.glyph, button.tint).clicked) (frame.*button.command)();
            right -= button_size.x + style.item_spacing.x;
        }
    }

    {
        ImRect area(title.Min.x + LINKS_INSET_X, title.Min.y, title.Max.x - LINKS_INSET_X, title.Max.y);
        LayoutArea layout(area);
        // Running left edge: the status, the separator and then each link advance it by their
        // width, the item spacing and their gap.
        float x = area.Min.x;
        std::string status = status_text();
        // Measured before drawing so the label can be centred vertically in the title bar.
        ImVec2 status_size = text_size(font(STATUS_POINTS), STATUS_POINTS, status);
        label(frame, status, STATUS_POINTS, STATUS_COLOUR, ImVec2(x, centred(area.Min.y, area.Max.y, status_size.y)));
        x += status_size.x + style.item_spacing.x + GAP_AFTER_STATUS;
        ImVec2 separator_size = text_size(font(SEPARATOR_POINTS), SEPARATOR_POINTS, SEPARATOR);
        label(frame, SEPARATOR, SEPARATOR_POINTS, SEPARATOR_COLOUR,
              ImVec2(x, centred(area.Min.y, area.Max.y, separator_size.y)));
        x += separator_size.x + style.item_spacing.x + GAP_AFTER_STATUS;
        for (const LinkSpec& link : LINKS) {
            ImVec2 link_size = plain_button_size(link.text, LINK_POINTS, ImVec2(0, 0));
            place_at(ImVec2(x, centred(area.Min.y, area.Max.y, link_size.y)));
            // The address is the site base followed by the link's path, built anew each frame.
            link_label(frame, link.text, content.site_base + std::string(link.path), content.open_url);
            x += link_size.x + style.item_spacing.x + GAP_BETWEEN_LINKS;
        }
    }

    if (content.body) {
        ImRect body(window.Min.x + BODY_MARGIN_X, window.Min.y + BODY_MARGIN_Y, window.Max.x - BODY_MARGIN_X,
                    window.Max.y - BODY_MARGIN_Y);
        // Scoped to the call of `body`, so the body's widgets lay out inside the margins.
        LayoutArea layout(body);
        content.body(body);
    }

    // Registered after everything on it, so that its buttons and links, and
    // the body's widgets below it, take the pointer first.
    Response title_bar = interact(frame, ImGui::GetID("##title_bar"), title, Sense::Click,
                                  WidgetInfo{WidgetKind::DragArea, "title bar", true, {}, {}});
    // The drag starts on the press itself, not on a completed click.
    if (title_bar.press_started) frame.start_drag();
}

}  // namespace vorn::ui
