/*
 * Tests the launcher window's body in three layers: pure helpers for sizes, status texts, UTF-8
 * repair, text fitting and bar geometry; a progress bar drawn alone; and the whole LauncherApp
 * drawn headless over a temporary home. The Window fixture points HOME and the XDG folders into a
 * TempDir and runs each started job on a thread that it stops and joins in TearDown. It drives the
 * pointer through HeadlessToolkit, where a hover needs two frames and a click first waits the
 * double-click time. Checks read recorded widget rectangles, labels and the colours of drawn
 * vertices, so the numbers are pixel positions.
 */
#include "ui/body.h"

#include "core/config.h"
#include "platform/platform.h"
#include "support/digest.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/phase_log.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "ui/button.h"
#include "ui/fonts.h"
#include "ui/launcher_app.h"
#include "ui/layout.h"
#include "ui/panel.h"
#include "ui/progress_bar.h"
#include "ui/settings_row.h"
#include "ui/theme.h"

#include "toolkit_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace vorn::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::DrawnVertex;
using test::HeadlessToolkit;
using test::HttpsServer;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
using test::read_file;
using test::write_file;

// These two texts mark which Localization.ini is active: comparing file content tells which
// language the client holds.
constexpr char RU_LOCALIZATION[] = "[Language]\nru\n";
constexpr char EN_LOCALIZATION[] = "[Language]\nen-English\n";

// Vertices of `colour` inside `rect`.
std::vector<DrawnVertex> painted_in(const std::vector<DrawnVertex>& vertices, Colour colour, const ImRect& rect) {
    std::vector<DrawnVertex> out;
    // A hundredth of a pixel of slack on each side absorbs float rounding in vertex positions.
    for (const DrawnVertex& v : vertices)
        if (v.colour == colour && v.pos.x >= rect.Min.x - 0.01f && v.pos.x <= rect.Max.x + 0.01f &&
            v.pos.y >= rect.Min.y - 0.01f && v.pos.y <= rect.Max.y + 0.01f)
            out.push_back(v);
    return out;
}

// Each unit divides by 1024 and shows one decimal. 1536 bytes gives 1.5 KB, and 1,048,575 gives
// 1023.999 KB, printed as "1024.0 KB" rather than "1.0 MB". TB is the largest unit, so 2^64 - 1
// bytes shows as 2^24 = 16777216.0 TB.
TEST(FormatSize, BytesThenOneDecimalUpToTerabytes) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1'048'575, "1024.0 KB"},
        {1'048'576, "1.0 MB"},
        {5ull << 30, "5.0 GB"},
        {1ull << 40, "1.0 TB"},
        {1ull << 50, "1024.0 TB"},
        {~0ull, "16777216.0 TB"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

// Fractions are done over total: 3 of 12 gives 0.25 and 1536 of 2048 gives 0.75. A total of 0
// gives no fraction, and unpacking 6 of 4 is not capped here. In float, 2^24 + 1 rounds to 2^24,
// so 2^24 + 1 of 2^25 is exactly 0.5.
TEST(StatusView, EachPhaseHasItsTitleDetailAndFraction) {
    struct Case {
        const char* name;
        Phase phase;
        StatusView view;
    };
    const Case cases[] = {
        {"connecting", Phase::connecting(), {"Подключение к серверу...", "", std::nullopt}},
        {"checking", Phase::checking("system/l2.exe", 3, 12), {"Проверка файлов: 3 / 12", "system/l2.exe", 0.25f}},
        {"checking_nothing", Phase::checking("", 0, 0), {"Проверка файлов: 0 / 0", "", std::nullopt}},
        {"downloading", Phase::downloading(2048, 1536), {"Загрузка файлов", "1.5 KB / 2.0 KB", 0.75f}},
        {"downloading_total_zero", Phase::downloading(0, 0), {"Загрузка файлов", "0 B / 0 B", std::nullopt}},
        {"downloading_no_total", Phase::downloading(std::nullopt, 5 << 20), {"Загрузка файлов", "5.0 MB", std::nullopt}},
        {"unpacking", Phase::unpacking(1, 4), {"Распаковка архива", "1 B / 4 B", 0.25f}},
        {"unpacking_nothing", Phase::unpacking(0, 0), {"Распаковка архива", "0 B / 0 B", std::nullopt}},
        {"unpacking_beyond", Phase::unpacking(6, 4), {"Распаковка архива", "6 B / 4 B", 1.5f}},
        {"ready", Phase::ready(), {"Готово к игре", "", 1.0f}},
        {"error", Phase::error("Cancelled"), {"Ошибка", "", 0.0f}},
    };
    for (const Case& c : cases) EXPECT_EQ(status_view(c.phase), c.view) << c.name;
    // In single precision: counts beyond 2^24 lose their last bits before the division.
    EXPECT_EQ(status_view(Phase::checking("", (1u << 24) + 1, 1u << 25)).fraction, 0.5f);
}

TEST(Utf8, IllFormedSequencesAreReplaced) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"/games/Игры", "/games/Игры"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},          // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"end\xD0", "end\uFFFD"},              // cut short
        {"\xF0\x9F\x8C\x90", "\xF0\x9F\x8C\x90"},
    };
    // The overlong pair becomes two replacements, the three surrogate bytes three, and a lead byte
    // cut off at the end one; a valid four-byte sequence passes unchanged.
    for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
}

// The launcher's dark style, as the window draws with it.
struct Themed : ::testing::Test {
    // apply_theme and set_current_style both take the dark style; TearDown puts the default back
    // so the next test starts from the same style.
    void SetUp() override {
        Style style = default_dark_style();
        apply_theme(style);
        set_current_style(style);
    }
    void TearDown() override { set_current_style(default_dark_style()); }
};

using TextFit = Themed;

TEST_F(TextFit, CutsAtACharacterBoundaryWithAnEllipsis) {
    HeadlessToolkit toolkit;
    const std::string text = "Проверка файлов завершилась ошибкой";
    // The width of the whole text at size 13 is the boundary: at exactly this width nothing is
    // cut.
    const float full = text_size(font(13), 13, text).x;
    EXPECT_EQ(fit_to_width(text, 13, full), text) << "fits exactly";
    for (float width : {full - 1.0f, full / 2.0f, 20.0f}) {
        std::string cut = fit_to_width(text, 13, width);
        SCOPED_TRACE(cut);
        ASSERT_GE(cut.size(), ELLIPSIS.size());
        EXPECT_EQ(cut.substr(cut.size() - ELLIPSIS.size()), ELLIPSIS);
        const std::string kept = cut.substr(0, cut.size() - ELLIPSIS.size());
        // rfind at position 0 returns 0 only when kept is a prefix of text.
        EXPECT_EQ(text.rfind(kept, 0), 0u);
        EXPECT_EQ(valid_utf8(cut), cut);
        EXPECT_LE(text_size(font(13), 13, cut).x, width);
        // One more character would not fit.
        const std::size_t next = kept.size() + 2;  // every character here is two bytes or a space
        // The next character is one byte for a space and two for a Cyrillic letter; adding it and
        // the ellipsis must overflow the width.
        const std::string longer = text.substr(0, text[kept.size()] == ' ' ? kept.size() + 1 : next) + "…";
        EXPECT_GT(text_size(font(13), 13, longer).x, width);
    }
    // Width 0 still leaves the ellipsis, even though it cannot fit.
    EXPECT_EQ(fit_to_width(text, 13, 0), "…") << "nothing but the ellipsis";
}

TEST_F(TextFit, ProgressBarFillTracksTheFractionAndTheSweep) {
    struct Case {
        const char* name;
        std::optional<float> fraction;
        float time;
        float left;
        float right;  // left == right: nothing
    };
    // The track runs from 100 to 500, 400 wide. Half gives 100 + 200 = 300, 1.5 is capped at 500,
    // and the float epsilon, 0 and negative fractions give no fill. With no fraction a segment
    // sweeps with a period of 1.6 s: at 0.8 s and again at 2.4 s it spans 300 to 388, 22 % of the
    // track.
    const Case cases[] = {
        {"half", 0.5f, 0, 100, 300},
        {"full", 1.0f, 0, 100, 500},
        {"capped", 1.5f, 0, 100, 500},
        {"zero", 0.0f, 0, 100, 100},
        {"at_epsilon", 1.1920929e-7f, 0, 100, 100},
        {"negative", -0.5f, 0, 100, 100},
        {"sweep_enters", std::nullopt, 0.0f, 100, 100},
        {"sweep_half_way", std::nullopt, 0.8f, 300, 388},
        {"sweep_next_period", std::nullopt, 2.4f, 300, 388},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FillSpan fill = progress_fill(100, 500, c.fraction, c.time);
        if (c.left == c.right) {
            EXPECT_LE(fill.right - fill.left, 0.0f);
        } else {
            EXPECT_NEAR(fill.left, c.left, 1e-3);
            EXPECT_NEAR(fill.right, c.right, 1e-3);
        }
    }
    // The segment leaves at the right edge, clipped to the track.
    FillSpan leaving = progress_fill(100, 500, std::nullopt, 1.55f);
    // At 1.55 s, just before the period ends, the segment's right end is clipped at 500.
    EXPECT_FLOAT_EQ(leaving.right, 500);
    EXPECT_GT(leaving.left, 400);
}

// One bar at (100, 50), 300 wide, per frame.
struct Bar {
    HeadlessToolkit toolkit;
    std::vector<DrawnVertex> draw(std::optional<float> fraction, float seconds = 0.0f) {
        // seconds sets the frame's delta, which advances the input time the sweep is drawn from;
        // zero means one frame at 60 Hz.
        toolkit.set_delta_time(seconds > 0 ? seconds : 1.0f / 60.0f);
        toolkit.frame([&](Frame& f) {
            // The area spans x 100 to 400, so the bar is 300 wide and starts at (100, 50).
            LayoutArea area(ImRect(100, 50, 400, 200));
            progress_bar(f, fraction);
        });
        return toolkit.vertices();
    }
};

using ProgressBar = Themed;

TEST_F(ProgressBar, PaintsTrackOutlineFillAndGradient) {
    const ImRect bar(100, 50, 400, 60);
    // The outline is rose at alpha 30, premultiplied as the vertices carry it.
    const Colour outline = premultiply(251, 113, 133, 30);
    struct Case {
        const char* name;
        std::optional<float> fraction;
        float fill_right;  // 0: no fill
        bool gradient;
    };
    // The fill ends at 100 + fraction * 300: 0.5 gives 250, 0.03 gives 109, and 2.0 is capped at
    // 400. The narrow fill and the zero one carry no gradient.
    const Case cases[] = {
        {"ready", 1.0f, 400, true},
        {"error", 0.0f, 0, false},
        {"half", 0.5f, 250, true},
        {"narrow", 0.03f, 109, false},
        {"beyond", 2.0f, 400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bar b;
        auto v = b.draw(c.fraction);
        // A bar with a fraction is still, so it asks for no further frame.
        EXPECT_FALSE(b.toolkit.repaint_requested());
        EXPECT_FALSE(painted_in(v, PROGRESS_TRACK, bar).empty());
        EXPECT_FALSE(painted_in(v, outline, bar).empty());
        auto fill = painted_in(v, ROSE_600, bar);
        auto amber = painted_in(v, AMBER_500, bar);
        if (c.fill_right == 0) {
            EXPECT_TRUE(fill.empty());
        } else {
            ASSERT_FALSE(fill.empty());
            float max_x = 0;
            for (const auto& p : fill) max_x = std::max(max_x, p.pos.x);
            EXPECT_NEAR(max_x, c.fill_right, 0.6f) << "the anti-aliased edge lies half a pixel in";
        }
        if (c.gradient) {
            // Four vertices: transparent 5 px in from the fill's left, amber 5 px in from its right.
            ASSERT_EQ(amber.size(), 2u);
            // Both amber vertices sit 5 px in from the fill's right edge, one on the bar's top at
            // 50 and one on its bottom at 60.
            for (const auto& p : amber) EXPECT_FLOAT_EQ(p.pos.x, c.fill_right - 5);
            EXPECT_FLOAT_EQ(std::min(amber[0].pos.y, amber[1].pos.y), 50);
            EXPECT_FLOAT_EQ(std::max(amber[0].pos.y, amber[1].pos.y), 60);
            int transparent_at_start = 0;
            // The gradient's transparent end sits 5 px in from the fill's left edge at x 100, on
            // the bar's top and bottom.
            for (const auto& p : v)
                if (p.colour == NO_COLOUR && p.pos.x == 105.0f && (p.pos.y == 50.0f || p.pos.y == 60.0f))
                    ++transparent_at_start;
            EXPECT_EQ(transparent_at_start, 2);
        } else {
            EXPECT_TRUE(amber.empty());
        }
    }

    // The sweep asks for every frame and moves with the input time.
    Bar sweep;
    // Two draws of 0.8 s each bring the input time to 1.6 s, the start of the next sweep period.
    sweep.draw(std::nullopt, 0.8f);
    auto v = sweep.draw(std::nullopt, 0.8f);  // input time 1.6 s: the segment just enters
    EXPECT_TRUE(sweep.toolkit.repaint_requested());
    // At the period's start the segment has not yet entered, so no fill is drawn.
    EXPECT_TRUE(painted_in(v, ROSE_600, bar).empty());
    v = sweep.draw(std::nullopt, 0.8f);  // 2.4 s: half-way, the segment starts in the middle
    auto fill = painted_in(v, ROSE_600, bar);
    ASSERT_FALSE(fill.empty());
    float min_x = 1e9f, max_x = 0;
    for (const auto& p : fill) {
        min_x = std::min(min_x, p.pos.x);
        max_x = std::max(max_x, p.pos.x);
    }
    // At 2.4 s the segment spans the same 22 % as in progress_fill, now of 300 px: it starts 150
    // in and is 66 wide.
    EXPECT_NEAR(min_x, 100 + 150, 0.6f);
    EXPECT_NEAR(max_x, 100 + 150 + 66, 0.6f);
    // The bar is recorded as a widget named "progress bar", 300 by 10.
    const WidgetInfo* record = sweep.toolkit.widgets().find("progress bar");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, WidgetKind::ProgressBar);
    EXPECT_FLOAT_EQ(record->rect.GetWidth(), 300);
    EXPECT_FLOAT_EQ(record->rect.GetHeight(), 10);
}

TEST(ActionRow, LeftSpaceCentresTheRowToAThirtySecondOfAPixel) {
    // (868.3 - 485) / 2 = 191.65, rounded to 1/32 px: 6133 / 32 = 191.65625. (800 - 485) / 2 =
    // 157.5 is already exact.
    EXPECT_FLOAT_EQ(action_row_left_space(868.3f, 485), 191.65625f);
    EXPECT_FLOAT_EQ(action_row_left_space(800, 485), 157.5f);
    EXPECT_FLOAT_EQ(action_row_left_space(485, 485), 0);
    EXPECT_FLOAT_EQ(action_row_left_space(400, 485), 0) << "never negative";
}

// The whole window of a LauncherApp over real folders, drawn headless.
class Window : public Themed {
protected:
    // Members are built in declaration order, so root must exist before the ScopedEnv members and
    // the paths that use it.
    TempDir root{"vorn-body"};
    ScopedEnv home{"HOME", (root / "home").c_str()};
    ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").c_str()};
    ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").c_str()};
    // This is where the settings file lands under XDG_CONFIG_HOME; tests check its content or its
    // absence.
    fs::path config_file = root / "config" / "VORN" / "config" / "launcher.json";
    fs::path install_dir = root / "Games" / "VORN";
    fs::path system_dir = install_dir / "system";
    fs::path game_exe = system_dir / "l2.exe";
    // The process id in the name keeps two test processes from seeing each other's fake game.
    std::string game_process = "vorn-body-" + std::to_string(::getpid()) + ".exe";
    // Both are owned by the fixture so that TearDown can destroy them in order, after the jobs.
    std::unique_ptr<HeadlessToolkit> toolkit;
    std::unique_ptr<LauncherApp> app;

    void SetUp() override {
        Themed::SetUp();
        toolkit = std::make_unique<HeadlessToolkit>();
        // No game executable yet; make_client sets one once the files exist.
        app = std::make_unique<LauncherApp>(Config{install_dir, std::nullopt, "ru"}, services());
    }
    void TearDown() override {
        // A job still at work would outlive the test's folders and the process's logger.
        for (const CancelFlag& flag : job_flags) flag->store(true);
        // The flags were set first so that each job can stop early; the app and the toolkit are
        // destroyed only after every join.
        for (std::thread& job : jobs) job.join();
        app.reset();
        toolkit.reset();
        Themed::TearDown();
    }

    AppServices services() {
        AppServices s;
        // Tests that talk to a server replace this site with the HttpsServer's.
        s.site = Site{"https://127.0.0.1:9", ""};
        s.repaint = [] {};
        s.launcher_file = root / "launcher";
        s.game_process = game_process;
        // Each job runs on a thread of its own; its cancel flag and its thread are kept for
        // TearDown.
        s.run_job = [this](JobBody body, JobContext context) {
            job_flags.push_back(context.cancel_flag);
            jobs.emplace_back([body = std::move(body), context = std::move(context)]() mutable { body(std::move(context)); });
        };
        return s;
    }
    std::vector<std::thread> jobs;
    std::vector<CancelFlag> job_flags;

    void make_client(bool with_english = true) {
        // The active files hold the Russian texts. Variants sit under lang/ru and, unless
        // with_english is false, lang/en; a language switch puts one of these in place.
        write_file(game_exe, "game");
        write_file(system_dir / "Localization.ini", RU_LOCALIZATION);
        write_file(system_dir / "L2GameDataName.dat", "ru data");
        write_file(system_dir / "lang" / "ru" / "Localization.ini", RU_LOCALIZATION);
        write_file(system_dir / "lang" / "ru" / "L2GameDataName.dat", "ru data");
        if (with_english) {
            write_file(system_dir / "lang" / "en" / "Localization.ini", EN_LOCALIZATION);
            write_file(system_dir / "lang" / "en" / "L2GameDataName.dat", "en data");
        }
        // The executable is set in the app's settings only, so no settings file is written.
        app->settings.game_exe = game_exe;
    }

    std::unique_ptr<ChildProcess> run_game() {
        // A copy of sleep under the game's process name, so that platform::process_running finds
        // it by that name. It runs up to 60 s, and the ChildProcess kills it at the end of the
        // test.
        fs::copy_file("/bin/sleep", root / game_process);
        auto child = std::make_unique<ChildProcess>(std::vector<std::string>{(root / game_process).string(), "60"},
                                                    test::EnvChanges{}, root.path());
        // Waits at most 10 s for the process to be seen by name, and returns either way.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!platform::process_running(game_process) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return child;
    }

    void frame() {
        toolkit->frame([&](Frame& f) { app->draw(f); });
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }

    // Finds a widget by label in the last frame's records; null when absent.
    const WidgetInfo* widget(std::string_view label) { return toolkit->widgets().find(label); }
    std::vector<std::string> buttons() {
        std::vector<std::string> out;
        for (const WidgetInfo& w : toolkit->widgets().widgets())
            if (w.kind == WidgetKind::Button && w.rect.Min.y > 300) out.push_back(w.label);
        return out;
    }
    void hover(ImVec2 pos) {
        toolkit->move_pointer(pos);
        frames(2);  // the toolkit finds the hovered window from the frame before
    }
    // Frames for `seconds` of input time at the harness's 1/60 s a frame.
    void wait(double seconds) { frames(static_cast<int>(std::ceil(seconds * 60.0)) + 1); }
    // One frame with the button down and one with it up, since a toolkit button reports its click
    // on release.
    void press_and_release() {
        toolkit->press();
        frame();
        toolkit->release();
        frame();
    }
    // Press and release over the widget, once it has stood long enough to
    // take a click; the release frame is the last one drawn.
    void click(std::string_view label) {
        // A first frame makes the widget's rectangle current before it is looked up.
        frame();
        const WidgetInfo* w = widget(label);
        ASSERT_NE(w, nullptr) << label;
        hover(w->rect.GetCenter());
        // Buttons refuse a press until they have stood for the double-click time, as the
        // double-click test shows.
        wait(DOUBLE_CLICK_SECONDS);
        press_and_release();
    }
    // The text of the tooltip drawn in the last frame, if any.
    std::optional<std::string> tooltip() {
        // This is Dear ImGui's first tooltip window, and Active is true only when it was drawn in
        // the last frame. The returned text is the first recorded widget inside it, or empty when
        // there is none.
        ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        if (tip == nullptr || !tip->Active) return std::nullopt;
        for (const WidgetInfo& w : toolkit->widgets().widgets())
            if (tip->Rect().Contains(w.rect)) return w.label;
        return std::string();
    }
    ImVec2 tooltip_size() { return ImGui::FindWindowByName("##Tooltip_00")->Size; }
    // The tooltip drawn in the last frame holds the text `label`.
    bool in_tooltip(const std::string& label) {
        // The tooltip is matched through the rectangle of the label's widget, so the label must be
        // unique in the frame.
        ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        const WidgetInfo* text = widget(label);
        return tip != nullptr && tip->Active && text != nullptr && tip->Rect().Contains(text->rect);
    }
};

TEST_F(Window, ButtonsFollowThePhaseAndTheGameExecutable) {
    struct Case {
        const char* name;
        std::optional<Phase> phase;
        bool usable;
        std::vector<std::string> buttons;
    };
    // The row's order from left to right, as buttons() reports it.
    const std::vector<std::string> row = {PLAY_LABEL, VERIFY_LABEL, UPDATE_LABEL};
    // A usable executable gives the full row. Without one, an error offers retry and anything else
    // offers install. While a job works only cancel is offered, whatever the executable.
    const Case cases[] = {
        {"first_start", std::nullopt, true, row},
        {"ready", Phase::ready(), true, row},
        {"error_with_game", Phase::error("x"), true, row},
        {"no_game", std::nullopt, false, {INSTALL_LABEL}},
        {"ready_no_game", Phase::ready(), false, {INSTALL_LABEL}},
        {"error_no_game", Phase::error("x"), false, {RETRY_LABEL}},
        {"connecting", Phase::connecting(), true, {CANCEL_LABEL}},
        {"checking", Phase::checking("a", 1, 2), false, {CANCEL_LABEL}},
        {"downloading", Phase::downloading(std::nullopt, 1), true, {CANCEL_LABEL}},
        {"unpacking", Phase::unpacking(1, 2), false, {CANCEL_LABEL}},
    };
    make_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Phase and executable are set directly and one frame is drawn; no job runs.
        app->phase = c.phase;
        app->settings.game_exe = c.usable ? game_exe : system_dir;  // a folder is not usable
        frame();
        EXPECT_EQ(buttons(), c.buttons);
    }

    // The file is asked about in every frame.
    app->phase.reset();
    app->settings.game_exe = game_exe;
    frame();
    EXPECT_EQ(buttons(), row);
    // Moving the file away changes the buttons in the very next frame, and moving it back restores
    // them.
    fs::rename(game_exe, root / "away");
    frame();
    EXPECT_EQ(buttons(), std::vector<std::string>{INSTALL_LABEL});
    fs::rename(root / "away", game_exe);
    frame();
    EXPECT_EQ(buttons(), row);
}

TEST_F(Window, BodyIsLaidOutFromTheLogoDown) {
    make_client();
    frame();
    const WidgetInfo* logo = widget("logo");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->kind, WidgetKind::Image);
    EXPECT_FLOAT_EQ(logo->rect.Min.x, 260);
    EXPECT_FLOAT_EQ(logo->rect.Min.y, 8);
    EXPECT_FLOAT_EQ(logo->rect.GetWidth(), 380);
    // Its height is LOGO_HEIGHT, which content_top builds on.
    EXPECT_NEAR(logo->rect.GetHeight(), 213.86364, 1e-4);

    // Content starts inside the panel's margins: 8 + logo + 10 + 6 + 14.
    const float content_top = 8 + LOGO_HEIGHT + 10 + 6 + 14;
    const WidgetInfo* caption = widget(FOLDER_CAPTION);
    const WidgetInfo* browse = widget(BROWSE_LABEL);
    const WidgetInfo* en = widget(EN_LABEL);
    const WidgetInfo* ru = widget(RU_LABEL);
    const WidgetInfo* language = widget(LANGUAGE_CAPTION);
    ASSERT_TRUE(caption && browse && en && ru && language);
    // The panel runs from x 34 to 866; its 16 px padding puts content between 50 and 850.
    EXPECT_FLOAT_EQ(caption->rect.Min.x, 34 + 16);
    EXPECT_FLOAT_EQ(browse->rect.Max.x, 866 - 16) << "at the row's right end";
    EXPECT_FLOAT_EQ(browse->rect.Min.y, content_top) << "the tallest item of the row";
    // Toggles sit 10 px apart, with 14 more before Browse.
    EXPECT_FLOAT_EQ(en->rect.Max.x, browse->rect.Min.x - 10 - 14);
    EXPECT_FLOAT_EQ(ru->rect.Max.x, en->rect.Min.x - 10);
    EXPECT_FLOAT_EQ(language->rect.Max.x, ru->rect.Min.x - 10);
    EXPECT_FLOAT_EQ(en->rect.GetWidth(), 50);
    EXPECT_FLOAT_EQ(en->rect.GetHeight(), 28);
    EXPECT_EQ(en->kind, WidgetKind::Toggle);
    for (const WidgetInfo* w : {caption, en, ru, language})
        EXPECT_FLOAT_EQ(w->rect.GetCenter().y, browse->rect.GetCenter().y) << w->label;

    const float row_bottom = browse->rect.Max.y;
    const WidgetInfo* path = widget(install_dir.string());
    ASSERT_NE(path, nullptr);
    // The path label starts 10 + 2 below the row, at the content's left edge.
    EXPECT_FLOAT_EQ(path->rect.Min.y, row_bottom + 10 + 2);
    EXPECT_FLOAT_EQ(path->rect.Min.x, 50);

    // No phase: 34 in place of the status, then 14 before the buttons.
    const WidgetInfo* play = widget(PLAY_LABEL);
    ASSERT_NE(play, nullptr);
    // Below the path bottom come the 10 px item gap, 12, then 34 reserved for the status and 14
    // before the buttons.
    EXPECT_FLOAT_EQ(play->rect.Min.y, path->rect.Max.y + 10 + 12 + 34 + 14);
    // 157.5 is action_row_left_space(800, 485): the row is 180 + 155 + 130 wide plus two 10 px
    // gaps, 485 in all, centred in 800.
    EXPECT_FLOAT_EQ(play->rect.Min.x, 50 + 157.5f);
    EXPECT_FLOAT_EQ(widget(VERIFY_LABEL)->rect.Min.x, play->rect.Max.x + 10);
    EXPECT_FLOAT_EQ(widget(UPDATE_LABEL)->rect.Min.x, widget(VERIFY_LABEL)->rect.Max.x + 10);
    EXPECT_FLOAT_EQ(widget(UPDATE_LABEL)->rect.Max.x, 50 + 157.5f + 485);
    const WidgetInfo* notice = widget("notice line");
    ASSERT_NE(notice, nullptr);
    // The notice line sits 10 + 6 below the buttons and keeps its 20 by 800 box even when empty.
    EXPECT_FLOAT_EQ(notice->rect.Min.y, play->rect.Max.y + 10 + 6);
    EXPECT_FLOAT_EQ(notice->rect.GetHeight(), 20);
    EXPECT_FLOAT_EQ(notice->rect.GetWidth(), 800);

    // The panel: the minimum content height of 234 inside its margins, the outline behind the content.
    auto v = toolkit->vertices();
    const Colour outline = premultiply(251, 113, 133, 46);
    // The panel's outline ring is sought across the panel's whole width and down to y 520.
    auto ring = painted_in(v, outline, ImRect(34, 0, 866, 520));
    ASSERT_FALSE(ring.empty());
    float top = 1e9f, bottom = 0;
    for (const auto& p : ring) {
        top = std::min(top, p.pos.y);
        bottom = std::max(bottom, p.pos.y);
    }
    // Within the anti-aliased pixel of the edge.
    EXPECT_NEAR(top, content_top - 14, 1.01);
    // The bottom is the content top plus the minimum content height of 234 plus the 14 px margin.
    EXPECT_NEAR(bottom, content_top + 234 + 14, 1.01);
    // v.size() marks "not found". The outline's first vertex must come before the Play button's
    // fill, so the outline is drawn behind it.
    std::size_t first_outline = v.size(), first_play_fill = v.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i].colour == outline && first_outline == v.size()) first_outline = i;
        if (v[i].colour == ROSE_600 && play->rect.Contains(v[i].pos) && first_play_fill == v.size()) first_play_fill = i;
    }
    EXPECT_LT(first_outline, first_play_fill);

    // A phase: the status row, 6, the bar, then 14 before the buttons.
    app->phase = Phase::ready();
    frame();
    const WidgetInfo* title = widget(STATUS_READY);
    const WidgetInfo* bar = widget("progress bar");
    ASSERT_TRUE(title && bar);
    // The status title takes the place of the 34 reserved above: path bottom + 10 + 12. Then the
    // bar comes 10 + 6 below the title, and the buttons 10 + 14 below the bar.
    EXPECT_FLOAT_EQ(title->rect.Min.y, path->rect.Max.y + 10 + 12);
    EXPECT_FLOAT_EQ(bar->rect.Min.y, title->rect.Max.y + 10 + 6);
    EXPECT_FLOAT_EQ(bar->rect.Min.x, 50);
    EXPECT_FLOAT_EQ(bar->rect.GetWidth(), 800);
    EXPECT_FLOAT_EQ(widget(PLAY_LABEL)->rect.Min.y, bar->rect.Max.y + 10 + 14);
}

TEST_F(Window, StatusRowShowsTitleAndRightAlignedDetail) {
    app->phase = Phase::downloading(4096, 1024);
    frame();
    const WidgetInfo* title = widget(STATUS_DOWNLOADING);
    // 4096 and 1024 give the detail "1.0 KB / 4.0 KB", with the downloaded part first.
    const WidgetInfo* detail = widget("1.0 KB / 4.0 KB");
    ASSERT_TRUE(title && detail);
    EXPECT_FLOAT_EQ(title->rect.Min.x, 50);
    EXPECT_FLOAT_EQ(detail->rect.Max.x, 850);
    EXPECT_FLOAT_EQ(title->rect.GetCenter().y, detail->rect.GetCenter().y);
    auto v = toolkit->vertices();
    EXPECT_FALSE(painted_in(v, SLATE_400, detail->rect).empty());
    EXPECT_FALSE(painted_in(v, SLATE_200, title->rect).empty());

    // A long item keeps clear of the title, cut to the room beside it.
    const std::string deep = "textures/" + std::string(40, 'x') + "/" + std::string(60, 'y') + "/ground.utx";
    // The item is 121 characters, more than fits beside the title.
    app->phase = Phase::checking(deep, 12, 3456);
    frame();
    const WidgetInfo* checking = widget("Проверка файлов: 12 / 3456");
    ASSERT_NE(checking, nullptr);
    const WidgetInfo* cut = nullptr;
    for (const WidgetInfo& w : toolkit->widgets().widgets())
        if (w.label.starts_with("textures/")) cut = &w;
    ASSERT_NE(cut, nullptr);
    EXPECT_TRUE(cut->label.ends_with("…")) << cut->label;
    EXPECT_FLOAT_EQ(cut->rect.Max.x, 850);
    // The cut detail ends at 850 and keeps at least the 10 px gap after the title.
    EXPECT_GE(cut->rect.Min.x, checking->rect.Max.x + 10);

    // Connecting: an empty detail, and the sweep keeps frames coming.
    app->phase = Phase::connecting();
    frame();
    ASSERT_NE(widget(STATUS_CONNECTING), nullptr);
    EXPECT_NE(widget(""), nullptr) << "an empty detail is still a label";
    // With no fraction, the bar's sweep keeps asking for frames.
    EXPECT_TRUE(toolkit->repaint_requested());
}

// The short path and the invalid UTF-8 path are shown whole, with U+FFFD in place of the bad byte.
// The long one is cut, and its tooltip holds the whole path.
TEST_F(Window, InstallPathIsCutToOneLineWithTheWholePathAsTooltip) {
    struct Case {
        const char* name;
        fs::path dir;
        std::string shown;  // empty: cut
    };
    // Twice this long folder name is wider than the 800 px line.
    const std::string long_dir = "/" + std::string(30, 'x') + "/Очень длинная папка с игрой Lineage II для проверки обрезки пути";
    const Case cases[] = {
        {"short", "/games/VORN", "/games/VORN"},
        {"invalid_utf8", "/games/\xFFVORN", "/games/\uFFFDVORN"},
        {"long", long_dir + long_dir, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->settings.install_dir = c.dir;
        frame();
        const WidgetInfo* path = nullptr;
        for (const WidgetInfo& w : toolkit->widgets().widgets())
            if (w.kind == WidgetKind::Label && w.rect.Min.x == 50 && w.rect.Min.y > 280 && w.rect.Min.y < 300) path = &w;
        ASSERT_NE(path, nullptr);
        hover(path->rect.GetCenter());
        // It is looked up again because the list now belongs to the frames that hover drew.
        for (const WidgetInfo& w : toolkit->widgets().widgets())
            if (w.kind == WidgetKind::Label && w.rect.Min.x == 50 && w.rect.Min.y > 280 && w.rect.Min.y < 300) path = &w;
        if (!c.shown.empty()) {
            EXPECT_EQ(path->label, c.shown);
            EXPECT_FALSE(tooltip()) << "only a cut path has one";
        } else {
            const std::string& cut = path->label;
            ASSERT_GT(cut.size(), ELLIPSIS.size());
            EXPECT_EQ(cut.substr(cut.size() - ELLIPSIS.size()), ELLIPSIS);
            EXPECT_LE(path->rect.Max.x, 850);
            EXPECT_EQ(tooltip(), c.dir.string());
            // A tooltip is at most 500 px wide, padding included.
            EXPECT_LE(tooltip_size().x, 500);
        }
        // Moving off closes the tooltip before the next case.
        hover(ImVec2(450, 480));
    }
}

// Each notice is centred in its line and cut with an ellipsis when too long; its tooltip holds the
// full text.
TEST_F(Window, NoticeIsCutToTheLineAndShownWholeInItsTooltip) {
    make_client();
    const std::string long_notice =
        "Найдено поврежденных файлов: 1200 из 4000. Нажмите 'Обновить' для загрузки. Это длинное сообщение "
        "не помещается в одну строку панели и обрезается многоточием в конце строки.";
    struct Case {
        const char* name;
        std::string notice;
        std::optional<Phase> phase;
        Colour colour;
        bool cut;
    };
    const Case cases[] = {
        {"short_idle", "Готово к игре!", std::nullopt, SLATE_400, false},
        {"short_ready", "Готово к игре!", Phase::ready(), SLATE_400, false},
        {"working", "Загружаю языковые файлы…", Phase::connecting(), SLATE_400, false},
        {"error", long_notice, Phase::error("x"), RED_500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->notice = c.notice;
        app->phase = c.phase;
        // Moving away first closes any tooltip left from the previous case.
        hover(ImVec2(450, 500));
        const WidgetInfo* box = widget("notice line");
        ASSERT_NE(box, nullptr);
        hover(box->rect.GetCenter());
        box = widget("notice line");
        const WidgetInfo* text = nullptr;
        for (const WidgetInfo& w : toolkit->widgets().widgets())
            if (w.kind == WidgetKind::Label && box->rect.Contains(w.rect) && w.label != "notice line") text = &w;
        ASSERT_NE(text, nullptr);
        // The text is centred in the line, red for an error phase and slate otherwise.
        EXPECT_FLOAT_EQ(text->rect.GetCenter().x, box->rect.GetCenter().x) << "centred";
        EXPECT_FALSE(painted_in(toolkit->vertices(), c.colour, text->rect).empty());
        if (c.cut) {
            EXPECT_NE(text->label, c.notice);
            EXPECT_EQ(text->label.substr(text->label.size() - ELLIPSIS.size()), ELLIPSIS);
        } else {
            EXPECT_EQ(text->label, c.notice);
        }
        EXPECT_EQ(tooltip(), c.notice) << "whether cut or not";
        EXPECT_LE(tooltip_size().x, 500);
    }
}

// Texts without a place to break, as wide as a tooltip can get: the
// tooltip, padding included, stays within its 500 px, however narrow the
// characters that fill its last line.
TEST_F(Window, TooltipsOfUnbrokenTextsStayWithinTheirWidthWithThePadding) {
    make_client();
    // 301 copies of one character, wide, narrow, a digit and a Cyrillic letter, give lines with no
    // break point.
    for (const std::string character : {"W", "i", "0", "ж"}) {
        std::string unbroken;
        for (int i = 0; i < 301; ++i) unbroken += character;
        {
            SCOPED_TRACE("notice of " + character);
            app->notice = unbroken;
            hover(ImVec2(450, 500));
            hover(widget("notice line")->rect.GetCenter());
            // Two more frames let the tooltip settle at its final size.
            frames(2);
            ASSERT_TRUE(in_tooltip(unbroken));
            EXPECT_GT(tooltip_size().x, 400) << "as wide as it may be";
            EXPECT_LE(tooltip_size().x, 500);
        }
        hover(ImVec2(450, 480));
        {
            SCOPED_TRACE("install path of " + character);
            app->settings.install_dir = "/" + unbroken;
            frame();
            const WidgetInfo* path = nullptr;
            for (const WidgetInfo& w : toolkit->widgets().widgets())
                if (w.kind == WidgetKind::Label && w.rect.Min.x == 50 && w.rect.Min.y > 280 && w.rect.Min.y < 300)
                    path = &w;
            ASSERT_NE(path, nullptr);
            hover(path->rect.GetCenter());
            frames(2);
            ASSERT_TRUE(in_tooltip("/" + unbroken));
            EXPECT_LE(tooltip_size().x, 500);
        }
        hover(ImVec2(450, 480));
    }
}

TEST_F(Window, CancelOnlyAsksTheJobToStop) {
    make_client();
    app->phase = Phase::checking("a", 1, 2);
    app->notice = "kept";
    // A copy of the flag, to check that cancelling sets it and that the app keeps the same flag.
    const CancelFlag flag = app->cancel_flag;
    click(CANCEL_LABEL);
    EXPECT_TRUE(is_cancelled(flag));
    EXPECT_EQ(app->phase, Phase::checking("a", 1, 2));
    EXPECT_EQ(app->notice, "kept");
    EXPECT_EQ(app->cancel_flag, flag);
    // Nothing else changes: the phase, the notice and the Cancel button all stay.
    EXPECT_EQ(buttons(), std::vector<std::string>{CANCEL_LABEL});
    // A second click on Cancel is harmless; the flag stays set.
    click(CANCEL_LABEL);
    EXPECT_TRUE(is_cancelled(flag));
    EXPECT_EQ(app->phase, Phase::checking("a", 1, 2));
}

// A double click on a start button: its second click lands on "Отмена",
// which took the button's place in the next frame, and must not cancel the
// job it started. A deliberate click once the button has stood for the
// double-click time does.
TEST_F(Window, TheSecondClickOfADoubleClickIsNotTakenByTheButtonThatAppearedUnderIt) {
    struct Case {
        const char* button;
        bool usable;
        std::optional<Phase> phase;
    };
    const Case cases[] = {
        {INSTALL_LABEL, false, std::nullopt},
        {RETRY_LABEL, false, Phase::error("x")},
        {VERIFY_LABEL, true, std::nullopt},
    };
    make_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // A fresh app per case, since the click below starts a job.
        app = std::make_unique<LauncherApp>(Config{install_dir, c.usable ? std::optional(game_exe) : std::nullopt, "ru"},
                                            services());
        app->phase = c.phase;
        click(c.button);
        ASSERT_EQ(app->phase, Phase::connecting());
        const CancelFlag flag = app->cancel_flag;
        // 0.12 s is within the double-click time, so the next press counts as the second click of
        // a double click.
        wait(0.12);
        ASSERT_EQ(buttons(), std::vector<std::string>{CANCEL_LABEL});
        // Cancel has taken the start button's place under the pointer.
        ASSERT_TRUE(widget(CANCEL_LABEL)->rect.Contains(ImGui::GetIO().MousePos)) << "under the pointer";
        press_and_release();
        EXPECT_FALSE(is_cancelled(flag)) << "the second click of the double click";
        wait(DOUBLE_CLICK_SECONDS);
        press_and_release();
        EXPECT_TRUE(is_cancelled(flag)) << "a click on the button that stood long enough";
        // The pointer leaves, and two frames let the hover clear before the next case.
        toolkit->move_pointer(ImVec2(450, 500));
        frames(2);
    }

    // A language toggle that has just become enabled under the pointer takes
    // no press at once either.
    app = std::make_unique<LauncherApp>(Config{install_dir, game_exe, "ru"}, services());
    // While downloading, the other language toggle is disabled.
    app->phase = Phase::downloading(10, 1);
    frame();
    hover(widget(EN_LABEL)->rect.GetCenter());
    wait(1.0);
    // It stays disabled despite a second of hovering.
    ASSERT_FALSE(widget(EN_LABEL)->enabled);
    app->phase = Phase::ready();
    // The toggle becomes enabled, and 0.12 s later a press is still refused.
    wait(0.12);
    press_and_release();
    EXPECT_EQ(app->settings.language, "ru");
    // No notice means that no language change was tried.
    EXPECT_FALSE(app->notice);
    wait(DOUBLE_CLICK_SECONDS);
    // After the double-click time, the same press switches to English.
    press_and_release();
    EXPECT_EQ(app->settings.language, "en");
}

TEST_F(Window, EachButtonHasItsWidthAndPalette) {
    struct Case {
        const char* button;
        bool usable;
        std::optional<Phase> phase;
        float width;
        ButtonPalette palette;
    };
    const ButtonPalette primary = ButtonPalette::primary();
    const ButtonPalette secondary = ButtonPalette::secondary();
    const Case cases[] = {
        {PLAY_LABEL, true, std::nullopt, 180, primary},
        {VERIFY_LABEL, true, std::nullopt, 155, secondary},
        {UPDATE_LABEL, true, std::nullopt, 130, secondary},
        {INSTALL_LABEL, false, std::nullopt, 190, primary},
        {RETRY_LABEL, false, Phase::error("x"), 190, primary},
        {CANCEL_LABEL, true, Phase::downloading(10, 1), 145, secondary},
    };
    make_client();
    toolkit->move_pointer(ImVec2(450, 100));  // on the logo: no button is hovered
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        app->phase = c.phase;
        app->settings.game_exe = c.usable ? std::optional(game_exe) : std::nullopt;
        // Two frames, so that the hover state from the case before is gone.
        frames(2);
        const WidgetInfo* button = widget(c.button);
        ASSERT_NE(button, nullptr);
        EXPECT_FLOAT_EQ(button->rect.GetWidth(), c.width);
        EXPECT_FLOAT_EQ(button->rect.GetHeight(), 46);
        const auto v = toolkit->vertices();
        EXPECT_FALSE(painted_in(v, c.palette.fill, button->rect).empty()) << "fill";
        EXPECT_FALSE(painted_in(v, c.palette.stroke, button->rect).empty()) << "outline";
        // Checking against the other palette's fill tells the two palettes apart.
        const ButtonPalette& other = c.palette == primary ? secondary : primary;
        EXPECT_TRUE(painted_in(v, other.fill, button->rect).empty()) << "not the other palette's fill";
    }
}

// Which job each button starts and what its context carries, seen where the
// window hands the job over, and each body's own requests to a real server:
// Play checks the one pre-launch file, Verify checks everything and installs
// nothing, Update checks and installs, Install goes straight to the archive.
TEST_F(Window, EachButtonStartsItsJobWithTheArchiveAddressOfThatJob) {
    HttpsServer& server = HttpsServer::shared();
    server.reset();
    const std::string ini = "[l2]\n";
    write_file(system_dir / "l2.ini", ini);
    // l2.ini matches its size and digest, and data/missing.dat does not exist, so a check finds 1
    // of 2 files damaged.
    nlohmann::json files = {{"system/l2.ini", {{"size", ini.size()}, {"sha256", test::sha256_hex(ini)}}},
                            {"data/missing.dat", {{"size", 1}, {"sha256", test::sha256_hex("x")}}}};
    const std::string archive_url = server.url("/downloads/patch.7z");
    // The text the job reports when the archive answers 404, with the address given twice.
    const std::string archive_error =
        "Error: bad status from " + archive_url + ": HTTP status client error (404 Not Found) for url (" + archive_url + ")";
    struct Case {
        const char* button;
        bool usable;
        std::optional<Phase> phase;
        std::optional<std::string> archive_url;
        bool launch_pending;
        std::vector<std::string> requests;
        std::string last_line;
    };
    // Play checks the manifest only and ends Ready with a launch pending. Verify ends with the
    // damaged-files error and has no archive address. Update asks for the manifest, then the
    // archive. Install and Retry ask for the archive alone.
    const Case cases[] = {
        {PLAY_LABEL, true, std::nullopt, archive_url, true, {"/downloads/manifest.json"}, "Ready"},
        {VERIFY_LABEL, true, std::nullopt, std::nullopt, false, {"/downloads/manifest.json"},
         "Error: Найдено поврежденных файлов: 1 из 2. Нажмите 'Обновить' для загрузки."},
        {UPDATE_LABEL, true, std::nullopt, archive_url, false, {"/downloads/manifest.json", "/downloads/patch.7z"},
         archive_error},
        {INSTALL_LABEL, false, std::nullopt, archive_url, false, {"/downloads/patch.7z"}, archive_error},
        {RETRY_LABEL, false, Phase::error("x"), archive_url, false, {"/downloads/patch.7z"}, archive_error},
    };
    make_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // The server is reset per case, so requests() lists only that case's requests.
        server.reset();
        server.reply("/downloads/manifest.json", 200, nlohmann::json{{"files", files}}.dump());
        server.reply("/downloads/patch.7z", 404, "no");
        app = std::make_unique<LauncherApp>(Config{install_dir, c.usable ? std::optional(game_exe) : std::nullopt, "ru"},
                                            services());
        app->phase = c.phase;
        app->services.site = server.site();
        std::vector<std::pair<JobBody, JobContext>> started;
        // This run_job keeps the body and the context instead of running them, so the test sees
        // exactly what one click hands over.
        app->services.run_job = [&started](JobBody body, JobContext context) {
            started.emplace_back(std::move(body), std::move(context));
        };
        click(c.button);
        ASSERT_EQ(started.size(), 1u);
        auto [body, context] = std::move(started.front());
        EXPECT_EQ(context.archive_url, c.archive_url);
        EXPECT_EQ(context.install_dir, install_dir);
        EXPECT_EQ(app->launch_pending, c.launch_pending);

        test::PhaseRecorder recorder;
        // The job gets the recorder's reporter, and the recorder drops its own copy; otherwise the
        // channel would never close and lines_until_closed would run to its limit.
        context.reporter = recorder.reporter;
        recorder.reporter = ProgressReporter{};
        ::vorn::start_job(std::move(body), std::move(context));
        const auto lines = recorder.lines_until_closed(60);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last_line);
        std::vector<std::string> paths;
        // Every request the server got, in order, compared by path.
        for (const auto& r : server.requests()) paths.push_back(r.path);
        EXPECT_EQ(paths, c.requests);
        toolkit->move_pointer(ImVec2(450, 500));
    }
}

TEST_F(Window, StartButtonsWhileTheGameRunsAreRefusedOnTheNoticeLineAtOnce) {
    auto game = run_game();
    // The game must be seen running before any case, or every case would start a job.
    ASSERT_TRUE(app->game_running());
    struct Case {
        const char* button;
        bool usable;
        std::optional<Phase> phase;
        const char* notice;
        Colour colour;
    };
    // The notice is red when the phase is an error and slate otherwise. Play gets its own text,
    // Verify the verify text, and the rest the update text.
    const Case cases[] = {
        {PLAY_LABEL, true, std::nullopt, GAME_ALREADY_RUNNING, SLATE_400},
        {VERIFY_LABEL, true, Phase::ready(), GAME_RUNNING_BEFORE_VERIFY, SLATE_400},
        {UPDATE_LABEL, true, Phase::error("x"), GAME_RUNNING_BEFORE_UPDATE, RED_500},
        {INSTALL_LABEL, false, std::nullopt, GAME_RUNNING_BEFORE_UPDATE, SLATE_400},
        {RETRY_LABEL, false, Phase::error("x"), GAME_RUNNING_BEFORE_UPDATE, RED_500},
    };
    make_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        app->phase = c.phase;
        app->settings.game_exe = c.usable ? std::optional(game_exe) : std::nullopt;
        app->notice = "the previous notice";
        click(c.button);
        EXPECT_EQ(app->notice, c.notice);
        EXPECT_EQ(app->phase, c.phase);
        // No job receiver and no pending launch: nothing was started.
        EXPECT_FALSE(app->job_receiver);
        EXPECT_FALSE(app->launch_pending);
        // In the frame of the click the line already shows it.
        const WidgetInfo* shown = widget(c.notice);
        ASSERT_NE(shown, nullptr);
        EXPECT_FALSE(painted_in(toolkit->vertices(), c.colour, shown->rect).empty());
        // The pointer leaves so the next click starts from no hover.
        toolkit->move_pointer(ImVec2(450, 500));
    }
}

TEST_F(Window, StartButtonsStartTheirJobsAndEmptyTheNoticeLineInTheSameFrame) {
    struct Case {
        const char* button;
        bool usable;
        bool launch_pending;
    };
    const Case cases[] = {
        {PLAY_LABEL, true, true},
        {VERIFY_LABEL, true, false},
        {UPDATE_LABEL, true, false},
        {INSTALL_LABEL, false, false},
    };
    make_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        app = std::make_unique<LauncherApp>(Config{install_dir, c.usable ? std::optional(game_exe) : std::nullopt, "ru"},
                                            services());
        app->notice = "the previous notice";
        click(c.button);
        // A start click sets connecting, clears the notice and keeps the job's receiver, all
        // within the frame of the click.
        EXPECT_EQ(app->phase, Phase::connecting());
        EXPECT_FALSE(app->notice);
        EXPECT_TRUE(app->job_receiver);
        // Only Play leaves a launch pending.
        EXPECT_EQ(app->launch_pending, c.launch_pending);
        // The reserved line stays, empty.
        const WidgetInfo* box = widget("notice line");
        ASSERT_NE(box, nullptr);
        EXPECT_FLOAT_EQ(box->rect.GetHeight(), 20);
        // The old notice is gone from the frame of the click.
        EXPECT_EQ(widget("the previous notice"), nullptr);
        toolkit->move_pointer(ImVec2(450, 500));
    }
}

TEST_F(Window, TogglesShowTheLanguageAndAreEnabledOnlyWhenASwitchCanRun) {
    make_client();
    struct Case {
        const char* name;
        std::string language;
        std::optional<Phase> phase;
        bool delete_exe;
        const char* selected;
        bool other_enabled;
        bool browse_enabled;
    };
    // " EN " shows that spaces and capitals in the setting still select English. With the
    // executable deleted, the other toggle is disabled but Browse is not.
    const Case cases[] = {
        {"ru_idle", "ru", std::nullopt, false, RU_LABEL, true, true},
        {"en_in_capitals", " EN ", Phase::ready(), false, EN_LABEL, true, true},
        {"downloading", "ru", Phase::downloading(10, 1), false, RU_LABEL, false, false},
        {"game_deleted", "en", Phase::error("x"), true, EN_LABEL, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(game_exe, "game");
        // The executable is written anew in each case and removed only where asked.
        if (c.delete_exe) fs::remove(game_exe);
        app->settings.language = c.language;
        app->phase = c.phase;
        frame();
        // The toggle that should not be selected.
        const char* other = std::string_view(c.selected) == EN_LABEL ? RU_LABEL : EN_LABEL;
        const WidgetInfo* selected = widget(c.selected);
        const WidgetInfo* unselected = widget(other);
        ASSERT_TRUE(selected && unselected);
        EXPECT_TRUE(selected->enabled) << "always";
        EXPECT_EQ(selected->selected, std::optional<bool>(true));
        EXPECT_EQ(unselected->selected, std::optional<bool>(false));
        EXPECT_EQ(unselected->enabled, c.other_enabled);
        EXPECT_EQ(widget(BROWSE_LABEL)->enabled, c.browse_enabled);
        // The selected one in the primary colours, the other in the secondary ones.
        auto v = toolkit->vertices();
        EXPECT_FALSE(painted_in(v, ROSE_600, selected->rect).empty());
        // Only the selected toggle carries the primary fill.
        EXPECT_TRUE(painted_in(v, ROSE_600, unselected->rect).empty());
    }

    // A click on the selected one does nothing.
    write_file(game_exe, "game");
    app->settings.language = "en";
    app->phase.reset();
    app->notice.reset();
    // Clicking the selected toggle writes no settings file and keeps the Russian active file.
    click(EN_LABEL);
    EXPECT_FALSE(app->notice);
    EXPECT_FALSE(fs::exists(config_file));
    EXPECT_EQ(read_file(system_dir / "Localization.ini"), RU_LOCALIZATION);

    // The other one switches the client's files in the frame of the click.
    click(RU_LABEL);
    // The switch happens inside the frame of the click: the language, the notice and the label
    // showing it.
    EXPECT_EQ(app->settings.language, "ru");
    EXPECT_EQ(app->notice, "Язык игры: русский. Он вступит в силу при следующем запуске игры.");
    EXPECT_NE(widget("Язык игры: русский. Он вступит в силу при следующем запуске игры."), nullptr);
    click(EN_LABEL);
    EXPECT_EQ(read_file(system_dir / "Localization.ini"), EN_LOCALIZATION);
    // The saved settings load back with English.
    EXPECT_EQ(Config::load().language, "en");
}

std::string config_json(const fs::path& install_dir, const std::optional<fs::path>& game_exe,
                        const std::string& language) {
    // The exact text the app writes: two-space indentation, null when there is no executable, and
    // no final newline.
    return "{\n  \"install_dir\": \"" + install_dir.string() + "\",\n  \"game_exe\": " +
           (game_exe ? "\"" + game_exe->string() + "\"" : std::string("null")) + ",\n  \"language\": \"" + language +
           "\"\n}";
}

TEST_F(Window, LanguageChangeAppliesFetchesOrRefusesAndSaves) {
    struct Case {
        const char* name;
        bool client;
        bool english_files;
        bool rename_refused;
        std::optional<std::string> notice_prefix;  // none: FETCHING or a fixed text below
        std::string notice;
        bool saved;
        bool update_started;
    };
    // Switched: the English files are put in place and saved. Files missing: the notice says they
    // are being fetched, and an update job starts with En pending. Rename refused: an error
    // notice, still saved. No client: nothing is saved.
    const Case cases[] = {
        {"switched", true, true, false, std::nullopt,
         "Язык игры: English. Он вступит в силу при следующем запуске игры.", true, false},
        {"files_missing", true, false, false, std::nullopt, FETCHING_LANGUAGE_FILES, true, true},
        {"rename_refused", true, true, true, "Не удалось сменить язык: ", "", true, false},
        {"no_client", false, true, false, std::nullopt, CLIENT_NOT_INSTALLED, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no client and no settings, with a new app.
        fs::remove_all(install_dir);
        fs::remove_all(root / "config");
        app = std::make_unique<LauncherApp>(Config{install_dir, std::nullopt, "ru"}, services());
        if (c.client) make_client(c.english_files);
        // A folder in place of the active file: the variant cannot be renamed over it.
        if (c.rename_refused) {
            fs::remove(system_dir / "Localization.ini");
            write_file(system_dir / "Localization.ini" / "keep", "x");
        }
        // Cleared, to show that change_language does not set it.
        app->launch_pending = false;
        change_language(*app, GameLanguage::En);
        ASSERT_TRUE(app->notice);
        if (c.notice_prefix) {
            EXPECT_EQ(app->notice->rfind(*c.notice_prefix, 0), 0u) << *app->notice;
            EXPECT_GT(app->notice->size(), c.notice_prefix->size());
        } else {
            EXPECT_EQ(*app->notice, c.notice);
        }
        if (c.saved) {
            EXPECT_EQ(app->settings.language, "en");
            // The saved executable is the fixture's game_exe, set by make_client.
            EXPECT_EQ(read_file(config_file), config_json(install_dir, game_exe, "en"));
        } else {
            EXPECT_EQ(app->settings.language, "ru");
            EXPECT_FALSE(fs::exists(config_file));
        }
        EXPECT_EQ(app->job_receiver.has_value(), c.update_started);
        EXPECT_EQ(app->pending_language, c.update_started ? std::optional(GameLanguage::En) : std::nullopt);
        EXPECT_FALSE(app->launch_pending) << "only Play sets it";
        // Only the switched case checks the active files; both have become the English variants.
        if (c.name == std::string("switched")) {
            EXPECT_EQ(read_file(system_dir / "Localization.ini"), EN_LOCALIZATION);
            EXPECT_EQ(read_file(system_dir / "L2GameDataName.dat"), "en data");
        }
        // The started job works in the install folder: the next case may
        // only clear it once the job has ended (the tested site refuses at once).
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             app->job_receiver && std::chrono::steady_clock::now() < until;) {
            // Polls until job_receiver is cleared, for at most 60 s.
            app->poll_jobs();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(app->job_receiver) << "the job ended";
    }
}

TEST_F(Window, LanguageChangeWhileTheGameRunsChangesNothing) {
    make_client();
    auto game = run_game();
    // While the game runs, the change is refused with its own notice before any file or setting is
    // touched.
    change_language(*app, GameLanguage::En);
    EXPECT_EQ(app->notice, GAME_RUNNING_BEFORE_LANGUAGE);
    EXPECT_EQ(app->settings.language, "ru");
    EXPECT_FALSE(fs::exists(config_file));
    EXPECT_EQ(read_file(system_dir / "Localization.ini"), RU_LOCALIZATION);
    EXPECT_FALSE(app->job_receiver);
}

TEST_F(Window, FailedSaveOfALanguageChangeIsOnlyLogged) {
    make_client();
    // A folder where the settings file belongs.
    write_file(config_file / "keep", "x");
    // The capture starts before the change, at trace level by default.
    LogCapture logs;
    change_language(*app, GameLanguage::En);
    EXPECT_EQ(app->notice, "Язык игры: English. Он вступит в силу при следующем запуске игры.");
    EXPECT_EQ(app->settings.language, "en");
    bool warned = false;
    for (const auto& r : logs.records())
        warned |= r.level == spdlog::level::warn && r.target == "launcher::app" &&
                  r.message.rfind("could not persist config: ", 0) == 0;
    EXPECT_TRUE(warned) << logs.dump();
}

// "Обзор…" against a zenity of the test's own that records its arguments.
TEST_F(Window, BrowseAsksForAFolderAndTakesTheChoice) {
    const fs::path bin = root / "bin";
    const fs::path args = root / "zenity-args";
    // PATH holds only the test's bin folder, so the zenity found is the test's own.
    ScopedEnv path("PATH", bin.c_str());
    const fs::path other = root / "Other";
    write_file(other / "system" / "l2.exe", "game");
    const fs::path empty = root / "Empty";
    fs::create_directories(empty);
    // The arguments expected, one per line; with an install folder set, --filename=<folder>/
    // follows.
    const std::string base = "--file-selection\n--directory\n--title\nChoose install folder\n";
    struct Case {
        const char* name;
        fs::path start;
        std::string answer;
        int exit_code;
        std::string expected_args;
        fs::path install_dir;
        std::optional<fs::path> game_exe;
        bool saved;
    };
    // Cancelled: exit 1 and no answer leave the folder and the executable unchanged and save
    // nothing. An empty start folder passes no --filename.
    const Case cases[] = {
        {"chosen_with_client", install_dir, other.string() + "\n", 0, base + "--filename=" + install_dir.string() + "/\n",
         other, other / "system" / "l2.exe", true},
        {"chosen_without_client", install_dir, empty.string() + "\n", 0,
         base + "--filename=" + install_dir.string() + "/\n", empty, std::nullopt, true},
        {"cancelled", install_dir, "", 1, base + "--filename=" + install_dir.string() + "/\n", install_dir, game_exe,
         false},
        {"from_empty_install_dir", "", other.string() + "\n", 0, base, other, other / "system" / "l2.exe", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "config");
        make_client();
        app->settings.install_dir = c.start;
        app->settings.language = "en";
        app->notice = "kept";
        // The fake zenity writes each argument on its own line to the args file, prints the answer
        // and exits with the case's code.
        write_file(bin / "zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() +
                                       "'\nprintf '%s' '" + c.answer + "'\nexit " + std::to_string(c.exit_code) + "\n");
        fs::permissions(bin / "zenity", fs::perms::owner_all);
        click(BROWSE_LABEL);
        // The fake zenity ran with exactly these arguments.
        EXPECT_EQ(read_file(args), c.expected_args);
        if (c.name != std::string("cancelled")) {
            EXPECT_EQ(app->settings.install_dir, c.install_dir);
            EXPECT_EQ(app->settings.game_exe, c.game_exe);
        } else {
            EXPECT_EQ(app->settings.install_dir, c.start);
            EXPECT_EQ(app->settings.game_exe, game_exe);
        }
        // The notice is left as it was in every case.
        EXPECT_EQ(app->notice, "kept");
        if (c.saved) EXPECT_EQ(read_file(config_file), config_json(c.install_dir, c.game_exe, "en"));
        else EXPECT_FALSE(fs::exists(config_file));
        // In the frame of the choice the other toggle already follows the new executable.
        EXPECT_EQ(widget(RU_LABEL)->enabled, c.game_exe.has_value());
        // The pointer leaves so the next case clicks from no hover.
        toolkit->move_pointer(ImVec2(450, 500));
    }
}

TEST_F(Window, LogoNeverBlocksTheTitleBarDrag) {
    frame();
    const WidgetInfo* logo = widget("logo");
    ASSERT_NE(logo, nullptr);
    const ImVec2 spot(630, 19);  // on the logo and on the title bar, off its links
    // The spot must lie on the logo but on no link or button.
    ASSERT_TRUE(logo->rect.Contains(spot));
    for (const WidgetInfo& w : toolkit->widgets().widgets())
        if (w.kind == WidgetKind::Link || w.kind == WidgetKind::Button) {
            ASSERT_FALSE(w.rect.Contains(spot)) << w.label;
        }
    hover(spot);
    toolkit->press();
    frame();
    // A press there asks for the window to be dragged; the logo does not take it.
    EXPECT_TRUE(toolkit->drag_requested());
    toolkit->release();
    frame();
}

}  // namespace
}  // namespace vorn::ui
