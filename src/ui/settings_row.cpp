/*
 * Draws the install-folder button, the EN and RU language toggles and their caption from the right
 * end of a row, and carries out what was clicked. Items are placed right to left in the order they
 * are drawn. The folder choice and the language change both write `app.settings`, and each change
 * is saved. The language change also sets `app.notice`, and it runs only after the whole row is
 * drawn.
 */
#include "ui/settings_row.h"

#include "core/client_folder.h"
#include "core/log.h"
#include "platform/platform.h"
#include "ui/body.h"
#include "ui/button.h"
#include "ui/fonts.h"
#include "ui/launcher_app.h"
#include "ui/layout.h"
#include "ui/panel.h"
#include "ui/theme.h"

#include <algorithm>

namespace vorn::ui {
namespace {

constexpr char LOG_SAVE_FAILED[] = "could not persist config: {:#}";

void save(LauncherApp& app) {
    // A failed save is only logged: the changed settings stay in memory and the caller goes on.
    if (auto saved = app.settings.save(); !saved) log::app().warn(LOG_SAVE_FAILED, saved.error());
}

// With no phase at all, no job counts as running.
bool job_running(const LauncherApp& app) { return app.phase && app.phase->is_working(); }

StyledText browse_text() { return StyledText{BROWSE_LABEL, std::nullopt, false, std::nullopt}; }

// The button fits its label plus padding on each side; a 60×18 label with padding (8, 4) gives
// 76×26.
ImVec2 browse_size() {
    const Style& style = current_style();
    const float points = style.text_styles.size(TextStyle::Button);
    const ImVec2 text = text_size(font(points), points, BROWSE_LABEL);
    return ImVec2(text.x + 2.0f * style.button_padding.x, text.y + 2.0f * style.button_padding.y);
}

ButtonPalette selected_palette() {
    ButtonPalette palette = ButtonPalette::primary();
    palette.corner_radius = SELECTED_TOGGLE_RADIUS;
    return palette;
}

}  // namespace

float settings_row_height() {
    const float caption = text_size(font(CAPTION_POINTS), CAPTION_POINTS, LANGUAGE_CAPTION).y;
    return std::max({browse_size().y, TOGGLE_HEIGHT, caption});
}

void settings_row(LauncherApp& app, Frame& frame, const ImRect& row) {
    const Style& style = current_style();
    float right = row.Max.x;
    // Each item is right-aligned at `right` and centred in the row's height, then `right` moves
    // left by the item's width plus spacing.
    const auto next = [&](ImVec2 size) {
        place_at(ImVec2(right - size.x, centred(row.Min.y, row.Max.y, size.y)));
        right -= size.x + style.item_spacing.x;
    };

    const ImVec2 browse = browse_size();
    next(browse);
    if (animated_button(frame, browse, browse_text(), ButtonPalette::secondary(), !job_running(app)).clicked)
        choose_install_folder(app);
    right -= GAP_AFTER_BROWSE;

    // After the folder choice, so that a folder without a client shows at once.
    const GameLanguage selected = language_from_code(app.settings.language);
    // `game_exe` is read after a folder choice in this frame, so a folder without a client
    // disables the other toggle at once.
    const bool other_enabled = !job_running(app) && game_exe_usable(app.settings);
    std::optional<GameLanguage> choice;
    for (GameLanguage language : {GameLanguage::En, GameLanguage::Ru}) {
        const bool is_selected = language == selected;
        const char* label = language == GameLanguage::En ? EN_LABEL : RU_LABEL;
        next(ImVec2(TOGGLE_WIDTH, TOGGLE_HEIGHT));
        const Response toggle =
            animated_button(frame, ImVec2(TOGGLE_WIDTH, TOGGLE_HEIGHT), StyledText{label, std::nullopt, is_selected, {}},
                            is_selected ? selected_palette() : ButtonPalette::secondary(),
                            is_selected || other_enabled, WidgetKind::Toggle, is_selected, FreshPress::Refuse);
        // A click on the already selected toggle is ignored.
        if (toggle.clicked && !is_selected) choice = language;
    }

    // The caption takes the space left of the last toggle, at the remaining `right`.
    const ImVec2 caption = text_size(font(CAPTION_POINTS), CAPTION_POINTS, LANGUAGE_CAPTION);
    text_label(frame, LANGUAGE_CAPTION, CAPTION_POINTS, CAPTION_COLOUR,
               ImVec2(right - caption.x, centred(row.Min.y, row.Max.y, caption.y)));

    // The change runs only after the caption is drawn, so the whole row is laid out with the
    // settings it started the frame with.
    if (choice) change_language(app, *choice);
}

void choose_install_folder(LauncherApp& app) {
    std::optional<std::filesystem::path> start;
    if (!app.settings.install_dir.empty()) start = app.settings.install_dir;
    std::optional<std::filesystem::path> chosen = platform::pick_folder(PICKER_TITLE, start);
    // A cancelled dialog changes nothing and saves nothing.
    if (!chosen) return;
    app.settings.install_dir = std::move(*chosen);
    // The executable is searched again, and the result may be empty.
    app.settings.game_exe = find_game_exe(app.settings.install_dir);
    save(app);
}

void change_language(LauncherApp& app, GameLanguage language) {
    if (app.game_running()) {
        app.notice = GAME_RUNNING_BEFORE_LANGUAGE;
        return;
    }
    // Without an executable that has a parent folder, there is no client folder to switch.
    if (!app.settings.game_exe || !app.settings.game_exe->has_parent_path()) {
        app.notice = CLIENT_NOT_INSTALLED;
        return;
    }
    // The code is stored before switching, so it is saved whether the switch works, fails or waits
    // for files.
    app.settings.language = std::string(language_code(language));
    if (auto applied = apply_language(app.settings.game_exe->parent_path(), language); applied) {
        app.notice = fmt::format(LANGUAGE_SWITCHED, language_name(language));
    } else if (applied.error().is_not_found()) {
        app.start_update_job();
        app.pending_language = language;
        app.notice = FETCHING_LANGUAGE_FILES;
    } else {
        app.notice = fmt::format(LANGUAGE_SWITCH_FAILED, applied.error());
    }
    save(app);
}

}  // namespace vorn::ui
