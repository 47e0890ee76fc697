/*
 * Drives interact, allocate and the widget record through HeadlessToolkit, one frame at a time.
 * OneButton and TitleBar redraw the same widgets every frame and keep their responses. A test
 * moves the pointer or presses, draws a frame, and checks what that frame reported. Tests cover
 * click timing, disabled widgets, keyboard activation and which of several overlapping widgets
 * takes the pointer. They also cover the per-frame record and its JSON line, derived ids,
 * double-precision times, the capped animation step, and harness misuse failing a test instead of
 * aborting.
 */
#include "ui/widgets.h"

#include "toolkit_harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vorn::ui {
namespace {

using test::HeadlessToolkit;

// 100 by 40 at (100, 100): the point (150, 120) is inside it and (400, 300) is outside.
const ImRect BUTTON(100, 100, 200, 140);

WidgetInfo button_info(std::string label, bool enabled = true) {
    return WidgetInfo{WidgetKind::Button, std::move(label), enabled, std::nullopt, {}};
}

// Frames of one button at BUTTON, each returning its response.
struct OneButton {
    HeadlessToolkit toolkit;
    bool enabled = true;

    Response frame() {
        Response r;
        toolkit.frame([&](Frame& f) {
            // The same id every frame lets the toolkit link this frame's press to the next frame's
            // release. r is assigned from inside the drawing lambda.
            r = interact(f, ImGui::GetID("button"), BUTTON, Sense::Click, button_info("Обновить", enabled));
        });
        return r;
    }
};

TEST(Widgets, ClickIsAPressAndAReleaseOverTheWidget) {
    OneButton b;
    b.toolkit.move_pointer(ImVec2(150, 120));
    b.frame();  // the toolkit finds the window under the pointer from the frame before
    Response r = b.frame();
    EXPECT_TRUE(r.hovered);
    EXPECT_FALSE(r.pressed);
    b.toolkit.press();
    // The down frame reports pressed and press_started; the click waits for the release.
    r = b.frame();
    EXPECT_TRUE(r.pressed);
    EXPECT_TRUE(r.press_started);
    EXPECT_FALSE(r.clicked);
    r = b.frame();
    EXPECT_TRUE(r.pressed);
    EXPECT_FALSE(r.press_started) << "only in the frame the button went down";
    b.toolkit.release();
    r = b.frame();
    EXPECT_TRUE(r.clicked);
    EXPECT_FALSE(r.pressed);
    EXPECT_FALSE(b.frame().clicked) << "once";

    // Pressed on it, released elsewhere: no click.
    b.toolkit.press();
    b.frame();
    // Moving off the button while held keeps it pressed but no longer hovered, and releasing there
    // gives no click.
    b.toolkit.move_pointer(ImVec2(400, 300));
    r = b.frame();
    EXPECT_TRUE(r.pressed) << "held";
    EXPECT_FALSE(r.hovered);
    b.toolkit.release();
    EXPECT_FALSE(b.frame().clicked);
}

TEST(Widgets, DisabledWidgetSensesHoverOnly) {
    OneButton b;
    b.enabled = false;
    b.toolkit.move_pointer(ImVec2(150, 120));
    b.frame();
    EXPECT_TRUE(b.frame().hovered);
    b.toolkit.press();
    Response r = b.frame();
    // A disabled widget ignores the press but still reports hover, and the record marks it
    // disabled.
    EXPECT_FALSE(r.pressed);
    b.toolkit.release();
    r = b.frame();
    EXPECT_FALSE(r.clicked);
    EXPECT_TRUE(r.hovered);
    ASSERT_EQ(b.toolkit.widgets().widgets().size(), 1u);
    EXPECT_FALSE(b.toolkit.widgets().widgets()[0].enabled);
}

TEST(Widgets, KeyboardActivationCountsAsAClick) {
    OneButton b;
    // This first frame makes the button exist, so navigation has an item to land on.
    b.frame();
    // Navigation starts on the first item; space activates it.
    b.toolkit.key_down(ImGuiKey_DownArrow);
    b.frame();
    b.toolkit.key_up(ImGuiKey_DownArrow);
    b.frame();
    b.toolkit.key_down(ImGuiKey_Space);
    bool clicked = b.frame().clicked;
    b.toolkit.key_up(ImGuiKey_Space);
    // The click may come in the frame the key went down or the one it came up, so both are ORed.
    clicked = b.frame().clicked || clicked;
    EXPECT_TRUE(clicked);
}

// A title bar over the window's top 38 pixels with a button inside it.
struct TitleBar {
    HeadlessToolkit toolkit;
    Response bar;
    Response close;
    Response picture;

    void frame(bool bar_first) {
        toolkit.frame([&](Frame& f) {
            ImRect title(0, 0, 900, 38);
            auto register_bar = [&] {
                bar = interact(f, ImGui::GetID("title"), title, Sense::Click,
                               WidgetInfo{WidgetKind::DragArea, "", true, std::nullopt, {}});
            };
            // A picture under the bar that only senses hovering.
            picture = interact(f, 0, ImRect(260, 8, 640, 222), Sense::Hover,
                               WidgetInfo{WidgetKind::Image, "logo", true, std::nullopt, {}});
            // Which of the bar and the close button is registered first decides which one takes
            // the overlapping spot.
            if (bar_first) register_bar();
            close = interact(f, ImGui::GetID("close"), ImRect(862, 6, 888, 32), Sense::Click, button_info("×"));
            if (!bar_first) register_bar();
        });
    }
    // Two frames before the press, because the hovered window comes from the frame before, as in
    // OneButton.
    void click(ImVec2 at, bool bar_first) {
        toolkit.move_pointer(at);
        frame(bar_first);
        frame(bar_first);
        toolkit.press();
        frame(bar_first);
        toolkit.release();
        frame(bar_first);
    }
};

TEST(Widgets, WidgetOnTopWinsOverTheBackgroundRegisteredAfterIt) {
    TitleBar t;
    // (875, 19) lies inside both the close button (862 to 888, 6 to 32) and the bar (0 to 900, 0
    // to 38).
    t.toolkit.move_pointer(ImVec2(875, 19));
    t.frame(false);
    t.frame(false);
    EXPECT_TRUE(t.close.hovered);
    EXPECT_FALSE(t.bar.hovered);
    t.toolkit.press();
    t.frame(false);
    EXPECT_TRUE(t.close.pressed);
    EXPECT_FALSE(t.bar.press_started) << "no drag starts under the button";
    t.toolkit.release();
    t.frame(false);
    EXPECT_TRUE(t.close.clicked);

    // On an empty place of the bar, also above the picture, the bar takes the press.
    t.toolkit.move_pointer(ImVec2(400, 20));
    // (400, 20) lies inside the picture (260 to 640, 8 to 222) and the bar, but not the close
    // button.
    t.frame(false);
    EXPECT_TRUE(t.picture.hovered);
    EXPECT_TRUE(t.bar.hovered);
    t.toolkit.press();
    t.frame(false);
    EXPECT_TRUE(t.bar.press_started);
    EXPECT_FALSE(t.close.hovered);
    // Releasing ends the bar's press, so the toolkit is not left holding it.
    t.toolkit.release();
    t.frame(false);
}

TEST(Widgets, BackgroundRegisteredFirstSwallowsTheButtonsClick) {
    // Why the order matters: the toolkit hands the spot to the first item.
    TitleBar t;
    // At the same point as the first test, but with the bar registered first, the bar gets the
    // click.
    t.click(ImVec2(875, 19), true);
    EXPECT_FALSE(t.close.clicked);
    EXPECT_TRUE(t.bar.clicked);
}

TEST(Widgets, RecordHoldsEachFramesWidgetsInOrder) {
    HeadlessToolkit toolkit;
    toolkit.frame([](Frame& f) {
        ImGui::SetCursorScreenPos(ImVec2(10, 20));
        // The cursor is at (10, 20) and the size is 180 by 46, so the rect is (10, 20) to (190,
        // 66).
        allocate(f, ImGui::GetID("play"), ImVec2(180, 46), Sense::Click, button_info("В ИГРУ"));
        allocate(f, ImGui::GetID("verify"), ImVec2(155, 46), Sense::Hover, button_info("Проверить файлы", false));
        ImGui::TextUnformatted("ПАПКА С ИГРОЙ");
        record_last_item(f, WidgetInfo{WidgetKind::Label, "ПАПКА С ИГРОЙ", true, std::nullopt, {}});
    });
    const auto& widgets = toolkit.widgets().widgets();
    ASSERT_EQ(widgets.size(), 3u);
    EXPECT_EQ(widgets[0].kind, WidgetKind::Button);
    EXPECT_EQ(widgets[0].label, "В ИГРУ");
    EXPECT_TRUE(widgets[0].enabled);
    EXPECT_EQ(widgets[0].rect.Min.x, 10);
    EXPECT_EQ(widgets[0].rect.Min.y, 20);
    EXPECT_EQ(widgets[0].rect.Max.x, 190);
    EXPECT_EQ(widgets[0].rect.Max.y, 66);
    EXPECT_FALSE(widgets[1].enabled);
    // allocate moves the cursor to a new line, so the second widget starts below the first plus
    // the item spacing.
    EXPECT_EQ(widgets[1].rect.Min.y, 66 + ImGui::GetStyle().ItemSpacing.y) << "allocated below the first";
    EXPECT_EQ(widgets[1].rect.GetWidth(), 155);
    EXPECT_EQ(widgets[2].kind, WidgetKind::Label);
    EXPECT_GT(widgets[2].rect.GetWidth(), 0);
    // find looks a widget up by its label and returns a pointer into the record, or nullptr if no
    // label matches.
    EXPECT_EQ(toolkit.widgets().find("Проверить файлы"), &widgets[1]);
    EXPECT_EQ(toolkit.widgets().find("Отмена"), nullptr);

    toolkit.frame([](Frame&) {});
    EXPECT_TRUE(toolkit.widgets().widgets().empty()) << "a new frame starts a new record";
}

// The record's log line is what tools driving the real window read: one
// line of JSON, whatever a label holds.
TEST(Widgets, RecordDescribedAsOneLineOfJson) {
    WidgetRecord record;
    // Width is 744 - 694 = 50 and height is 281.25 - 253.25 = 28, as the expected JSON gives them.
    record.add(WidgetInfo{WidgetKind::Toggle, "EN", false, true, ImRect(694, 253.25f, 744, 281.25f)});
    // A quote, a newline and a byte that is not valid UTF-8, which must come out escaped and as
    // U+FFFD.
    record.add(WidgetInfo{WidgetKind::Label, "a \"quoted\"\nline \xff", true, std::nullopt, ImRect(1, 2, 3, 4)});
    const std::string line = describe(record);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto parsed = nlohmann::json::parse(line);
    // "selected" is written only when it is set, so the Label entry has no such key.
    EXPECT_EQ(parsed, nlohmann::json::parse(R"([
        {"kind": "Toggle", "label": "EN", "enabled": false, "selected": true, "x": 694, "y": 253.25, "w": 50, "h": 28},
        {"kind": "Label", "label": "a \"quoted\"\nline \ufffd", "enabled": true, "x": 1, "y": 2, "w": 2, "h": 2}
    ])"));
    EXPECT_EQ(describe(WidgetRecord{}), "[]");
}

TEST(Widgets, DerivedIdsAndSixtyFourBitTimes) {
    ImGuiID base = 0x1234;
    // The same base and name always give the same id, a change in either gives a different id, and
    // even an empty name moves the id away from its base.
    EXPECT_EQ(derive_id(base, "hover"), derive_id(base, "hover"));
    EXPECT_NE(derive_id(base, "hover"), derive_id(base, "press"));
    EXPECT_NE(derive_id(base, "hover"), derive_id(base + 1, "hover"));
    EXPECT_NE(derive_id(base, ""), base);

    HeadlessToolkit toolkit;
    toolkit.set_delta_time(0.25f);
    // Three frames here plus the one that reads the time, each 0.25 s, add up to 1.0.
    toolkit.frames(3, [](Frame&) {});
    double now = 0;
    toolkit.frame([&](Frame&) { now = input_time(); });
    EXPECT_DOUBLE_EQ(now, 1.0) << "the toolkit's time: the sum of the frames' deltas";

    TimeStore& times = toolkit.state().times;
    // Near 1e9 adjacent floats are 64 apart, so only a double keeps the 0.125.
    double click = 1e9 + 0.125;  // needs more than a float's 24 bits
    times.set(7, click);
    EXPECT_EQ(times.get(7), click);
    // get returns an empty result for a key that was never set or has been removed.
    EXPECT_FALSE(times.get(8));
    times.remove(7);
    EXPECT_FALSE(times.get(7));
}

TEST(Animation, StepIsCappedAfterALongPauseAndOtherwiseLinear) {
    HeadlessToolkit toolkit;
    std::vector<float> values;
    bool target = false;
    // Id 42 animates toward target over 0.15 s, and each frame's value is kept.
    auto frame = [&] { toolkit.frame([&](Frame& f) { values.push_back(f.animate_bool(42, target, 0.15f)); }); };
    frame();
    EXPECT_EQ(values.back(), 0.0f);
    EXPECT_FALSE(toolkit.repaint_requested());

    target = true;
    toolkit.set_delta_time(1.5f);  // the first frame after a long sleep
    frame();
    // The 1.5 s delta is cut to MAX_ANIMATION_STEP, so the animation does not jump to its end
    // after a pause.
    EXPECT_FLOAT_EQ(values.back(), Frame::MAX_ANIMATION_STEP / 0.15f);
    EXPECT_TRUE(toolkit.repaint_requested()) << "frames keep coming while it moves";

    toolkit.set_delta_time(1.0f / 60.0f);
    float before = values.back();
    frame();
    EXPECT_NEAR(values.back() - before, (1.0f / 60.0f) / 0.15f, 1e-6f) << "linear at the display rate";
    int frames = 0;
    // The 100-frame bound ends the loop even if the value never reaches 1.
    while (values.back() < 1.0f && frames < 100) {
        frame();
        ++frames;
    }
    EXPECT_EQ(values.back(), 1.0f);
    EXPECT_EQ(frames, 6) << "0.15 s at 60 frames a second, less the two steps already taken";
    frame();
    EXPECT_FALSE(toolkit.repaint_requested()) << "at rest it asks for nothing";
}

}  // namespace
}  // namespace vorn::ui

namespace vorn::test {
namespace {

TEST(HeadlessToolkitMisuse, UnbalancedStacksFailTheTestInsteadOfAborting) {
    HeadlessToolkit toolkit;
    // EXPECT_NONFATAL_FAILURE needs exactly one nonfatal failure containing the text. Here a
    // pushed colour that is never popped is repaired by the end-frame recovery.
    EXPECT_NONFATAL_FAILURE(toolkit.frame([](ui::Frame&) { ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_WHITE); }),
                            "toolkit misuse");
    // A child that is never ended is closed by the window loop, and the message names it.
    EXPECT_NONFATAL_FAILURE(toolkit.frame([](ui::Frame&) { ImGui::BeginChild("area", ImVec2(100, 100)); }),
                            "missing End() for");
    // The exception's what() text is carried into the failure message.
    EXPECT_NONFATAL_FAILURE(toolkit.frame([](ui::Frame&) { throw std::runtime_error("boom"); }), "boom");
    // A zero delta is rejected and the frame is skipped.
    EXPECT_NONFATAL_FAILURE(toolkit.set_delta_time(0); toolkit.frame([](ui::Frame&) {}), "positive delta time");
    toolkit.set_delta_time(1.0f / 60.0f);
    // repairs_ is cleared at the start of every frame, so a clean frame after the repairs reports
    // none.
    toolkit.frame([](ui::Frame&) { ImGui::TextUnformatted("after the repairs"); });
    EXPECT_TRUE(toolkit.repairs().empty());
}

}  // namespace
}  // namespace vorn::test
