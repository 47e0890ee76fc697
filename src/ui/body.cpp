/*
 * Lays out and draws the launcher window's body: the logo, then a glass panel holding the
 * game-folder row, the install path, the current phase's status with its progress bar, and the
 * main panel. window_body reserves a paint slot before drawing the content, so that the panel's
 * background lands beneath it even though its height is known only after content_panel has placed
 * everything. Each row function takes a rectangle whose top is the current y and returns the
 * height it used, and its caller adds that height plus spacing to step down. Path text is first
 * made well-formed UTF-8 and cut with an ellipsis to fit its width, and the full text appears as a
 * hover tooltip.
 */
#include "ui/body.h"

#include "core/utf8_path.h"
#include "ui/fonts.h"
#include "ui/launcher_app.h"
#include "ui/layout.h"
#include "ui/panel.h"
#include "ui/progress_bar.h"
#include "ui/settings_row.h"
#include "ui/theme.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vorn::ui {

// Folder names and job texts hold letters of every script the font carries.
static_assert(BODY_TEXT_POINTS == OUTSIDE_TEXT_POINTS);
namespace {

// These bytes are written in place of each byte that starts no well-formed sequence.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
    // The caller must pass a non-empty view, because byte(0) is read unchecked. valid_utf8 only
    // calls this while bytes remain.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    // These are the bounds allowed for the second byte. They are narrowed for a few lead bytes
    // below, and every later byte must be 0x80 to 0xBF.
    unsigned char min1 = 0x80;
    unsigned char max1 = 0xBF;
    // Lead bytes 0xC0 and 0xC1 fall through to the reject, since they could only encode overlong
    // two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // For example, E0 80 80 is refused because 0x80 is below 0xA0.
        if (b0 == 0xE0) min1 = 0xA0;       // no overlong forms
        else if (b0 == 0xED) max1 = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        // Lead bytes 0xF5 and above, and the continuation bytes 0x80 to 0xBF, also reach the
        // reject below.
        length = 4;
        if (b0 == 0xF0) min1 = 0x90;
        else if (b0 == 0xF4) max1 = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the view is checked before any of its later bytes are read,
    // so a truncated E2 82 is rejected here.
    if (s.size() < length) return 0;
    if (byte(1) < min1 || byte(1) > max1) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

// A byte of the form 10xxxxxx can't start a character, so fit_to_width never cuts before one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// This is the tint of the one-pixel stroke around the glass panel, passed through premultiply like
// the other colours drawn here.
Colour panel_outline() { return premultiply(251, 113, 133, 46); }

StatusView status_view(const Phase& phase) {
    // A zero total gives no fraction rather than dividing by zero. For example, 3 done of 12 gives
    // 0.25.
    const auto fraction = [](std::uint64_t done, std::uint64_t total) -> std::optional<float> {
        if (total == 0) return std::nullopt;
        return static_cast<float>(done) / static_cast<float>(total);
    };
    switch (phase.kind()) {
        case Phase::Kind::Connecting:
            return StatusView{STATUS_CONNECTING, "", std::nullopt};
        case Phase::Kind::Checking: {
            const auto& c = *phase.get_if<Phase::Checking>();
            return StatusView{fmt::format(STATUS_CHECKING, c.done, c.total), c.item, fraction(c.done, c.total)};
        }
        case Phase::Kind::Downloading: {
            const auto& d = *phase.get_if<Phase::Downloading>();
            // If the download's size is unknown, only the bytes so far are shown and no fraction
            // is set.
            if (!d.total) return StatusView{STATUS_DOWNLOADING, format_size(d.downloaded), std::nullopt};
            return StatusView{STATUS_DOWNLOADING,
                              fmt::format("{} / {}", format_size(d.downloaded), format_size(*d.total)),
                              fraction(d.downloaded, *d.total)};
        }
        case Phase::Kind::Unpacking: {
            const auto& u = *phase.get_if<Phase::Unpacking>();
            return StatusView{STATUS_UNPACKING, fmt::format("{} / {}", format_size(u.done), format_size(u.total)),
                              fraction(u.done, u.total)};
        }
        case Phase::Kind::Ready:
            return StatusView{STATUS_READY, "", 1.0f};
        case Phase::Kind::Error:
            return StatusView{STATUS_ERROR, "", 0.0f};
    }
    // This is reached only for a kind outside the enumerators above, and yields an empty view.
    return StatusView{};
}

std::string format_size(std::uint64_t bytes) {
    // Anything under 1024 is shown as whole bytes, for example "1023 B".
    if (bytes < 1024) return fmt::format("{} B", bytes);
    constexpr std::array<std::string_view, 4> UNITS = {"KB", "MB", "GB", "TB"};
    double x = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Division stops at TB, so 2^50 bytes prints as "1024.0 TB". Rounding can also show a unit's
    // limit: 1048575 bytes is 1023.999 KB and prints "1024.0 KB".
    while (x >= 1024.0 && unit + 1 < UNITS.size()) {
        x /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", x, UNITS[unit]);
}

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = utf8_sequence_length(bytes);
        // Each bad byte gets its own replacement and the scan moves on by one. A truncated E2 82
        // at the end therefore becomes two replacements.
        if (n == 0) {
            out += REPLACEMENT;
            n = 1;
        } else {
            out.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string fit_to_width(std::string_view text, float points, float width) {
    ImFont* text_font = font(points);
    if (text_size(text_font, points, text).x <= width) return std::string(text);
    // Widths grow with the prefix: the longest fitting one is found by halving.
    std::vector<std::size_t> cuts;
    // Offsets are kept only where a character starts, so no cut splits a multi-byte sequence. For
    // non-empty text, cuts[0] is 0.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!is_continuation(text[i])) cuts.push_back(i);
    const auto with_ellipsis = [&](std::size_t cut) { return std::string(text.substr(0, cut)) + std::string(ELLIPSIS); };
    std::size_t lo = 0;  // cuts[lo] fits (the empty prefix is taken even when "…" alone does not)
    // Invariant: the prefix at cuts[hi] does not fit. At cuts.size() this is the whole text, which
    // already failed above. For example, "abcd" starts with lo 0 and hi 4 and tries "ab…" first.
    std::size_t hi = cuts.size();
    while (hi - lo > 1) {
        std::size_t mid = (lo + hi) / 2;
        if (text_size(text_font, points, with_ellipsis(cuts[mid])).x <= width) lo = mid;
        else hi = mid;
    }
    // With empty text there are no cuts, so the result is the ellipsis alone.
    return with_ellipsis(cuts.empty() ? 0 : cuts[lo]);
}

Response text_label(Frame& frame, std::string_view text, float points, Colour colour, ImVec2 pos) {
    ImFont* text_font = font(points);
    const ImVec2 extent = text_size(text_font, points, text);
    draw_text(ImGui::GetWindowDrawList(), text_font, points, pos, colour, text);
    // The label reacts to hover over exactly its drawn extent, so a caller can tell when a
    // shortened text is under the pointer.
    return interact(frame, 0, ImRect(pos, ImVec2(pos.x + extent.x, pos.y + extent.y)), Sense::Hover,
                    WidgetInfo{WidgetKind::Label, std::string(text), true, std::nullopt, {}});
}

void hover_tooltip(Frame& frame, std::string_view text) {
    const std::string shown = display_text(text);
    ImGui::BeginTooltip();
    // The wrap position counts from the tooltip's left edge and the padding
    // on the right comes on top of it: the whole tooltip keeps to its width.
    ImGui::PushTextWrapPos(current_style().tooltip_width - ImGui::GetStyle().WindowPadding.x);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    // The item is recorded with the text as given, while what is drawn is its display_text form.
    record_last_item(frame, WidgetInfo{WidgetKind::Label, std::string(text), true, std::nullopt, {}});
    // The wrap position is popped before the tooltip ends so that ImGui's push and pop stay
    // paired.
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

void window_body(LauncherApp& app, Frame& frame, const ImRect& body) {
    const Style& style = current_style();
    logo_image(app, frame, ImVec2(centred(body.Min.x, body.Max.x, LOGO_WIDTH), body.Min.y));

    const float panel_top = body.Min.y + LOGO_HEIGHT + style.item_spacing.y + GAP_AFTER_LOGO;
    // The glass goes behind the content, but its size is known only after it.
    PaintSlot background(ImGui::GetWindowDrawList());
    const ImRect content(body.Min.x + PANEL_MARGIN_X, panel_top + PANEL_MARGIN_Y, body.Max.x - PANEL_MARGIN_X,
                         body.Max.y);
    float height = 0.0f;
    {
        LayoutArea layout(content);
        height = content_panel(app, frame, content, PANEL_MIN_HEIGHT);
    }
    // The panel spans the full body width, and its height is the content height plus a margin
    // above and below.
    const ImRect panel(body.Min.x, panel_top, body.Max.x, panel_top + PANEL_MARGIN_Y + height + PANEL_MARGIN_Y);
    background.paint([&](ImDrawList* list) {
        // The glass is drawn only when its texture exists and is valid, but the outline is always
        // stroked.
        if (app.glass_texture && *app.glass_texture)
            image_rounded_rect(list, app.glass_texture->id(), panel, PANEL_RADIUS);
        stroke_inside(list, panel, PANEL_RADIUS, 1.0f, panel_outline());
    });
    background.merge();
}

void logo_image(LauncherApp& app, Frame& frame, ImVec2 pos) {
    place_at(pos);
    Response logo = allocate(frame, 0, ImVec2(LOGO_WIDTH, LOGO_HEIGHT), Sense::Hover,
                             WidgetInfo{WidgetKind::Image, "logo", true, std::nullopt, {}});
    // The logo's space is allocated whether or not its texture is loaded, so the layout below does
    // not move.
    if (app.logo_texture && *app.logo_texture)
        ImGui::GetWindowDrawList()->AddImage(app.logo_texture->id(), logo.rect.Min, logo.rect.Max, ImVec2(0, 0),
                                             ImVec2(1, 1), to_imu32(WHITE));
}

float content_panel(LauncherApp& app, Frame& frame, const ImRect& area, float min_height) {
    const Style& style = current_style();
    const float left = area.Min.x;
    const float right = area.Max.x;
    float y = area.Min.y;

    y += game_folder_group(app, frame, ImRect(left, y, right, y)) + style.item_spacing.y + GAP_AFTER_FOLDER_ROW;

    const std::string path = valid_utf8(path_display(app.settings.install_dir));
    const std::string shown = fit_to_width(path, BODY_TEXT_POINTS, right - left);
    Response path_label = text_label(frame, shown, BODY_TEXT_POINTS, style.text_colour(), ImVec2(left, y));
    // The tooltip shows the full path only when it was shortened and the label is hovered.
    if (shown != path && path_label.hovered) hover_tooltip(frame, path);
    y += path_label.rect.GetHeight() + style.item_spacing.y + GAP_AFTER_PATH;

    // With no phase there is no status row or bar, and a fixed gap takes their place.
    if (!app.phase) {
        y += GAP_WITHOUT_STATUS;
    } else {
        const StatusView status = status_view(*app.phase);
        y += detail_row(frame, status.title, status.detail, ImRect(left, y, right, y)) + style.item_spacing.y +
             GAP_BEFORE_BAR;
        place_at(ImVec2(left, y));
        progress_bar(frame, status.fraction);
        y += PROGRESS_BAR_HEIGHT + style.item_spacing.y;
    }
    y += GAP_BEFORE_MAIN_PANEL;

    y += main_panel(app, frame, ImRect(left, y, right, y));
    // The panel never reports less than min_height, even when its content is shorter.
    return std::max(y - area.Min.y, min_height);
}

float game_folder_group(LauncherApp& app, Frame& frame, const ImRect& area) {
    const Style& style = current_style();
    const ImVec2 caption = text_size(font(CAPTION_POINTS), CAPTION_POINTS, FOLDER_CAPTION);
    // The row is as tall as the taller of the caption and the settings row, and the caption is
    // centred vertically in it.
    const float height = std::max(caption.y, settings_row_height());
    const ImRect row(area.Min.x, area.Min.y, area.Max.x, area.Min.y + height);
    text_label(frame, FOLDER_CAPTION, CAPTION_POINTS, CAPTION_COLOUR,
               ImVec2(row.Min.x, centred(row.Min.y, row.Max.y, caption.y)));
    // The settings row starts after the caption's width plus the item spacing and runs to the
    // right edge.
    settings_row(app, frame, ImRect(row.Min.x + caption.x + style.item_spacing.x, row.Min.y, row.Max.x, row.Max.y));
    return height;
}

float detail_row(Frame& frame, std::string_view title, std::string_view detail, const ImRect& area) {
    ImFont* text_font = font(BODY_TEXT_POINTS);
    const ImVec2 title_size = text_size(text_font, BODY_TEXT_POINTS, title);
    const ImVec2 detail_size = text_size(text_font, BODY_TEXT_POINTS, detail);
    const float height = std::max(title_size.y, detail_size.y);
    const ImRect row(area.Min.x, area.Min.y, area.Max.x, area.Min.y + height);
    text_label(frame, title, BODY_TEXT_POINTS, current_style().text_colour(),
               ImVec2(row.Min.x, centred(row.Min.y, row.Max.y, title_size.y)));
    // A long item name (a deep texture path) would run into the title: it
    // keeps to the room beside it, cut at its end.
    const float room = row.GetWidth() - title_size.x - current_style().item_spacing.x;
    // If the title alone is wider than the row, the room is zero and the detail shrinks to the
    // ellipsis.
    caption_label(frame, fit_to_width(detail, BODY_TEXT_POINTS, std::max(room, 0.0f)), row);
    return height;
}

void caption_label(Frame& frame, std::string_view detail, const ImRect& row) {
    const ImVec2 size = text_size(font(BODY_TEXT_POINTS), BODY_TEXT_POINTS, detail);
    // The detail is right-aligned by placing it at the row's right edge minus its measured width.
    text_label(frame, detail, BODY_TEXT_POINTS, CAPTION_COLOUR,
               ImVec2(row.Max.x - size.x, centred(row.Min.y, row.Max.y, size.y)));
}

}  // namespace vorn::ui
