/*
 * Draws the bottom block of the body and acts on its clicks in the same frame. main_panel chooses
 * one of three states from the app: a Cancel button while a job is working, the Play, Verify and
 * Update row when the configured game executable is a regular file, or else a single Install
 * button that reads Retry after an error. The notice line sits at a fixed offset below the button
 * height, so the returned height is the same in every state.
 */
#include "ui/panel.h"

#include "ui/body.h"
#include "ui/button.h"
#include "ui/fonts.h"
#include "ui/launcher_app.h"
#include "ui/layout.h"
#include "ui/theme.h"

#include <algorithm>
#include <system_error>

namespace vorn::ui {

// The notice line shows the system's error texts.
static_assert(NOTICE_POINTS == OUTSIDE_TEXT_POINTS);
namespace {

// Primary labels carry PRIMARY_BUTTON_POINTS and a set flag; plain labels leave both at their
// defaults.
StyledText primary_text(const char* label) { return StyledText{label, PRIMARY_BUTTON_POINTS, true, std::nullopt}; }
StyledText plain_text(const char* label) { return StyledText{label, std::nullopt, false, std::nullopt}; }

// One button centred in the width of `area`, at its top.
bool centred_button(Frame& frame, const ImRect& area, float width, const StyledText& text,
                    const ButtonPalette& palette) {
    // Only x is centred; the button sits on the area's top edge. Example: width 190 in an area
    // from 0 to 600 starts at 205.
    place_at(ImVec2(centred(area.Min.x, area.Max.x, width), area.Min.y));
    return animated_button(frame, ImVec2(width, ACTION_BUTTON_HEIGHT), text, palette, true, WidgetKind::Button,
                           std::nullopt, FreshPress::Refuse)
        .clicked;
}

void notice_line(LauncherApp& app, Frame& frame, const ImRect& box) {
    // The box is there with or without a notice, so the buttons never move.
    Response line = interact(frame, 0, box, Sense::Hover,
                             WidgetInfo{WidgetKind::Label, "notice line", true, std::nullopt, {}});
    if (!app.notice) return;
    // The text is red only in the Error phase; any other notice, or one with no phase, is grey.
    const bool error = app.phase && app.phase->is<Phase::Error>();
    // The text is cut to the box width before measuring; the whole notice stays available in the
    // hover tooltip.
    const std::string shown = fit_to_width(*app.notice, NOTICE_POINTS, box.GetWidth());
    const ImVec2 size = text_size(font(NOTICE_POINTS), NOTICE_POINTS, shown);
    text_label(frame, shown, NOTICE_POINTS, error ? RED_500 : SLATE_400,
               ImVec2(centred(box.Min.x, box.Max.x, size.x), centred(box.Min.y, box.Max.y, size.y)));
    if (line.hovered) hover_tooltip(frame, *app.notice);
}

}  // namespace

bool game_exe_usable(const Config& settings) {
    if (!settings.game_exe) return false;
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing; the result is then
    // false.
    return std::filesystem::is_regular_file(*settings.game_exe, ec);
}

float action_row_left_space(float available, float row_width) {
    // Example: 600 available with a 485 row leaves 57.5; a row wider than the area gets 0 and runs
    // past the right edge.
    return round_to_32nd(std::max((available - row_width) / 2.0f, 0.0f));
}

ActionClicks action_buttons(Frame& frame, const ImRect& area, float row_width) {
    const float spacing = current_style().item_spacing.x;
    float x = area.Min.x + action_row_left_space(area.GetWidth(), row_width);
    const auto button = [&](float width, const StyledText& text, const ButtonPalette& palette) {
        place_at(ImVec2(x, area.Min.y));
        // Each button moves x on by its width plus the horizontal item spacing, so the row's real
        // width depends on the style as well as on row_width.
        x += width + spacing;
        return animated_button(frame, ImVec2(width, ACTION_BUTTON_HEIGHT), text, palette, true, WidgetKind::Button,
                               std::nullopt, FreshPress::Refuse)
            .clicked;
    };
    ActionClicks clicks;
    clicks.play = button(PLAY_BUTTON_WIDTH, primary_text(PLAY_LABEL), ButtonPalette::primary());
    clicks.verify = button(VERIFY_BUTTON_WIDTH, plain_text(VERIFY_LABEL), ButtonPalette::secondary());
    clicks.update = button(UPDATE_BUTTON_WIDTH, plain_text(UPDATE_LABEL), ButtonPalette::secondary());
    return clicks;
}

float main_panel(LauncherApp& app, Frame& frame, const ImRect& area) {
    // While a job is working no start button is drawn, so this panel cannot start a second job.
    if (app.phase && app.phase->is_working()) {
        if (centred_button(frame, area, CANCEL_BUTTON_WIDTH, plain_text(CANCEL_LABEL), ButtonPalette::secondary()))
            request_cancel(app.cancel_flag);
    } else if (game_exe_usable(app.settings)) {
        const ActionClicks clicks = action_buttons(frame, area, ACTION_ROW_WIDTH);
        if (clicks.play) app.start_play_job();
        if (clicks.verify) app.start_verify_job();
        if (clicks.update) app.start_update_job();
    } else {
        const bool failed = app.phase && app.phase->is<Phase::Error>();
        if (centred_button(frame, area, INSTALL_BUTTON_WIDTH, primary_text(failed ? RETRY_LABEL : INSTALL_LABEL),
                           ButtonPalette::primary()))
            app.start_install_job();
    }

    // The notice top depends only on the button height, vertical item spacing and the gap, never
    // on which state drew the buttons.
    const float top = area.Min.y + ACTION_BUTTON_HEIGHT + current_style().item_spacing.y + GAP_BEFORE_NOTICE;
    notice_line(app, frame, ImRect(area.Min.x, top, area.Max.x, top + NOTICE_HEIGHT));
    // Example: with a vertical spacing of 8 the height is 46 + 8 + 6 + 20 = 80.
    return top + NOTICE_HEIGHT - area.Min.y;
}

}  // namespace vorn::ui
