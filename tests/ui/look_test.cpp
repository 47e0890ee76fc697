/*
 * Checks the launcher's look in a headless toolkit: the values apply_theme writes into both
 * built-in styles and those it leaves alone, how map_to_imgui hands them to the toolkit's own
 * style, the two button palettes, and how animated_button and window_frame draw and react across
 * frames. Drawn output is read back as vertices with a colour and position, so the helpers
 * filled_box and painted find a shape by its exact colour. The Button and WindowFrame harnesses
 * run one toolkit frame per call, and a click takes three frames: pointer move, press, release.
 * Several tests set the toolkit's delta time per frame to reach a known animation point.
 */
#include "ui/button.h"
#include "ui/frame.h"
#include "ui/layout.h"
#include "ui/theme.h"

#include "toolkit_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::ui {

namespace {

using test::DrawnVertex;
using test::HeadlessToolkit;

// Applies the theme to a copy, leaving the caller's style as it was.
Style themed(Style style) {
    apply_theme(style);
    return style;
}

// The launcher's dark style is what the window draws with.
struct Themed : ::testing::Test {
    // Each test in a Themed suite draws with the themed dark style; TearDown puts back the plain
    // default so the setting does not carry into tests that run later.
    void SetUp() override { set_current_style(themed(default_dark_style())); }
    void TearDown() override { set_current_style(default_dark_style()); }
};

TEST(Theme, BothStylesGetTheLaunchersLook) {
    struct StyleCase {
        const char* name;
        Style style;
    };
    // The light style comes out of the theme with the same values as the dark one, dark_mode
    // included.
    for (const StyleCase& c : {StyleCase{"dark", themed(default_dark_style())},
                               StyleCase{"light", themed(default_light_style())}}) {
        SCOPED_TRACE(c.name);
        const Style& s = c.style;
        auto sizes = s.text_styles.all();
        // Expected sizes in the order text_styles.all() returns them; the loop reads one expected
        // value per returned size, so there must be five.
        const float expected_sizes[] = {10.35f, 14.95f, 14.95f, 14.95f, 20.7f};
        for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_FLOAT_EQ(sizes[i], expected_sizes[i]) << i;
        EXPECT_TRUE(s.dark_mode);
        EXPECT_EQ(s.text_colour(), (Colour{226, 232, 240, 255}));
        EXPECT_EQ(s.window_fill, NO_COLOUR);
        EXPECT_EQ(s.panel_fill, NO_COLOUR);
        EXPECT_EQ(s.selection_fill, (Colour{79, 10, 25, 89}));
        EXPECT_EQ(s.item_spacing.x, 10);
        EXPECT_EQ(s.item_spacing.y, 10);
        EXPECT_EQ(s.button_padding.x, 14);
        EXPECT_EQ(s.button_padding.y, 8);

        struct StateCase {
            WidgetState state;
            Colour fill;
            Colour stroke;
        };
        // Fill and outline grow stronger from Inactive to Hovered to Active; every state keeps a 1
        // px stroke and radius 8 on each corner.
        for (const StateCase& st : {StateCase{WidgetState::Inactive, {2, 1, 2, 18}, {39, 18, 21, 40}},
                                    StateCase{WidgetState::Hovered, {4, 3, 4, 34}, {89, 40, 47, 90}},
                                    StateCase{WidgetState::Active, {6, 4, 5, 46}, {118, 53, 63, 120}}}) {
            const WidgetLook& look = s.look(st.state);
            EXPECT_EQ(look.bg_fill, st.fill);
            EXPECT_EQ(look.weak_bg_fill, st.fill);
            EXPECT_EQ(look.bg_stroke, (Stroke{1.0f, st.stroke}));
            for (float r : look.corner_radius) EXPECT_EQ(r, 8);
        }
        // A non-interactive widget gets no fill but the same rounding.
        const WidgetLook& still = s.look(WidgetState::Noninteractive);
        EXPECT_EQ(still.bg_fill, NO_COLOUR);
        EXPECT_EQ(still.weak_bg_fill, NO_COLOUR);
        for (float r : still.corner_radius) EXPECT_EQ(r, 8);
    }
}

TEST(Theme, LeavesTheFieldsItDoesNotSet) {
    // before is a copy per style, so comparing after with it shows only what apply_theme changed.
    for (Style before : {default_dark_style(), default_light_style()}) {
        Style after = themed(before);
        EXPECT_EQ(after.look(WidgetState::Open), before.look(WidgetState::Open));
        EXPECT_EQ(after.look(WidgetState::Noninteractive).bg_stroke, before.look(WidgetState::Noninteractive).bg_stroke);
        for (WidgetState state : {WidgetState::Noninteractive, WidgetState::Inactive, WidgetState::Hovered,
                                  WidgetState::Active}) {
            EXPECT_EQ(after.look(state).fg_stroke, before.look(state).fg_stroke);
            EXPECT_EQ(after.look(state).expansion, before.look(state).expansion);
        }
        EXPECT_EQ(after.strong_text, before.strong_text);
    }
    // The two defaults differ in strong_text, so an apply_theme that set it to one fixed value
    // would fail the check above for at least one of them.
    EXPECT_NE(default_dark_style().strong_text, default_light_style().strong_text);
}

TEST(Theme, StandardWidgetsOfTheToolkitFollowIt) {
    ImGuiStyle toolkit;
    // Mapping the themed light style shows the toolkit receives the theme's values rather than the
    // light defaults.
    map_to_imgui(themed(default_light_style()), toolkit);
    // Reads a toolkit entry back as a Colour through its packed 32-bit form, so expected values
    // are compared as whole bytes.
    auto colour = [&](ImGuiCol entry) { return from_imu32(ImGui::ColorConvertFloat4ToU32(toolkit.Colors[entry])); };
    EXPECT_EQ(colour(ImGuiCol_Text), (Colour{226, 232, 240, 255}));
    EXPECT_EQ(colour(ImGuiCol_WindowBg), NO_COLOUR);
    EXPECT_EQ(colour(ImGuiCol_ChildBg), NO_COLOUR);
    EXPECT_EQ(colour(ImGuiCol_TextSelectedBg), (Colour{79, 10, 25, 89}));
    EXPECT_EQ(colour(ImGuiCol_Button), (Colour{2, 1, 2, 18}));
    EXPECT_EQ(colour(ImGuiCol_ButtonHovered), (Colour{4, 3, 4, 34}));
    EXPECT_EQ(colour(ImGuiCol_FrameBgActive), (Colour{6, 4, 5, 46}));
    EXPECT_EQ(colour(ImGuiCol_Border), (Colour{39, 18, 21, 40}));
    EXPECT_EQ(toolkit.FrameBorderSize, 1.0f);
    EXPECT_EQ(toolkit.FrameRounding, 8.0f);
    EXPECT_EQ(toolkit.ItemSpacing.x, 10.0f);
    EXPECT_EQ(toolkit.ItemSpacing.y, 10.0f);
    EXPECT_EQ(toolkit.FramePadding.x, 14.0f);
    EXPECT_EQ(toolkit.FramePadding.y, 8.0f);
    EXPECT_EQ(toolkit.Alpha, 1.0f);
    // Every other colour of the table is premultiplied: no channel above its alpha.
    for (int i = 0; i < ImGuiCol_COUNT; ++i) {
        Colour c = colour(i);
        EXPECT_TRUE(c.r <= c.a && c.g <= c.a && c.b <= c.a) << "entry " << i;
    }
}

TEST(Palettes, HoldTheirConstants) {
    EXPECT_EQ(ButtonPalette::primary(),
              (ButtonPalette{hex(0xE11D48), hex(0xF43F5E), hex(0x9F1239), hex(0xFB7185), hex(0xFFFFFF), hex(0xE11D48), 10}));
    EXPECT_EQ(ButtonPalette::secondary(), (ButtonPalette{{2, 2, 2, 20}, {5, 3, 4, 40}, {49, 22, 26, 50},
                                                         {118, 53, 63, 120}, hex(0xE2E8F0), hex(0xE11D48), 8}));
}

// The bounding box of the opaque vertices of `colour`, grown by the half
// pixel the anti-aliased fill keeps its solid part inside the path.
ImRect filled_box(const std::vector<DrawnVertex>& vertices, Colour colour, float inset = 0.5f) {
    // The box starts inverted so the first matching vertex sets both corners; with no match it
    // stays inverted and its width comes out negative.
    ImRect box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (const DrawnVertex& v : vertices)
        if (v.colour == colour) box.Add(v.pos);
    // With the default inset, vertices from x 100.5 to 279.5 give a box 180 wide.
    return ImRect(box.Min.x - inset, box.Min.y - inset, box.Max.x + inset, box.Max.y + inset);
}

bool painted(const std::vector<DrawnVertex>& vertices, Colour colour) {
    for (const DrawnVertex& v : vertices)
        if (v.colour == colour) return true;
    return false;
}

const ImVec2 AT(100, 100);
const ImVec2 BUTTON_SIZE(180, 46);
// The centre of a button placed at AT: 100 + 180 / 2 = 190 and 100 + 46 / 2 = 123.
const ImVec2 INSIDE(190, 123);

// Drives animated_button with an editable palette, enablement, size and label, keeping the last
// response and the id under which its animation values are stored.
struct Button {
    HeadlessToolkit toolkit;
    ButtonPalette palette = ButtonPalette::primary();
    bool enabled = true;
    std::optional<ImVec2> size = BUTTON_SIZE;
    StyledText text{"В ИГРУ", 18.0f, true, std::nullopt};
    Response last;
    ImGuiID id = 0;

    Response frame() {
        toolkit.frame([&](Frame& f) {
            place_at(AT);
            // The id comes from the label where the button is placed, so derive_id can form the
            // keys of its hover and press animations.
            id = ImGui::GetID(text.text.c_str());
            last = animated_button(f, size, text, palette, enabled);
        });
        return last;
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    // A click: pressed and released over the button; returns the release frame.
    Response click() {
        toolkit.move_pointer(INSIDE);
        frame();
        toolkit.press();
        frame();
        toolkit.release();
        return frame();
    }
    // A reference into the toolkit's animation table, so a test can also set the hover value
    // before a frame.
    float& hover() { return toolkit.state().animations[derive_id(id, "hover")]; }
};

using AnimatedButton = Themed;

TEST_F(AnimatedButton, DisabledLooksDimmedReactsToHoverOnlyAndIsNeverClicked) {
    struct DisabledCase {
        ButtonPalette palette;
        Colour fill;
        Colour text;
    };
    // Each palette has its own dimmed fill and text colour when disabled.
    for (const DisabledCase& c : {DisabledCase{ButtonPalette::primary(), {101, 13, 32, 115}, {115, 115, 115, 115}},
                                  DisabledCase{ButtonPalette::secondary(), {1, 1, 1, 9}, {102, 104, 108, 115}}}) {
        Button b;
        b.palette = c.palette;
        b.enabled = false;
        // A click over a disabled button still reports hover but never a click, keeps the hover
        // value at 0 and records no ripple start time.
        Response r = b.click();
        EXPECT_TRUE(r.hovered);
        EXPECT_FALSE(r.clicked);
        EXPECT_EQ(b.hover(), 0.0f) << "the hover value sinks to 0";
        EXPECT_EQ(b.toolkit.state().times.size(), 0u) << "no ripple";
        b.frames(3);
        auto vertices = b.toolkit.vertices();
        EXPECT_TRUE(painted(vertices, c.fill));
        EXPECT_TRUE(painted(vertices, c.text));
        // The widget record lists the button under its label as a disabled Button.
        const WidgetInfo* info = b.toolkit.widgets().find("В ИГРУ");
        ASSERT_NE(info, nullptr);
        EXPECT_FALSE(info->enabled);
        EXPECT_EQ(info->kind, WidgetKind::Button);
    }
}

TEST_F(AnimatedButton, PressShrinksTheDrawnRectangleAroundItsCentreButNotTheLayout) {
    Button b;
    b.toolkit.move_pointer(INSIDE);
    b.frame();
    b.toolkit.press();
    b.frames(10);
    EXPECT_TRUE(b.last.pressed);
    // The response rectangle, which the layout uses, keeps the full 180 by 46 while pressed.
    EXPECT_FLOAT_EQ(b.last.rect.GetWidth(), 180);
    EXPECT_FLOAT_EQ(b.last.rect.GetHeight(), 46);
    // The fill is found by the same blend of normal and hover fill at the current hover value.
    Colour fill = lerp_colour(b.palette.fill, b.palette.fill_hover, b.hover());
    ImRect drawn = filled_box(b.toolkit.vertices(), fill);
    // The drawn size is scaled by k = 1 - 0.045 * press; with the press held to its end, 180 *
    // 0.955 = 171.9 and 46 * 0.955 = 43.93, around the same centre (190, 123).
    EXPECT_NEAR(drawn.GetWidth(), 171.9f, 0.01f);
    EXPECT_NEAR(drawn.GetHeight(), 43.93f, 0.01f);
    EXPECT_NEAR(drawn.GetCenter().x, 190, 0.01f);
    EXPECT_NEAR(drawn.GetCenter().y, 123, 0.01f);
}

TEST_F(AnimatedButton, HalfHoveredBlendsFillAndOutline) {
    Button b;
    b.toolkit.move_pointer(INSIDE);
    b.frames(2);
    // Sets the hover animation to half-way by hand.
    b.hover() = 0.5f;
    // A step too small to move the blend off its half-way colours.
    b.toolkit.set_delta_time(1e-7f);
    b.frame();
    auto vertices = b.toolkit.vertices();
    // Fill and outline blended half-way between their normal and hover colours.
    EXPECT_TRUE(painted(vertices, Colour{235, 46, 83, 255}));
    EXPECT_TRUE(painted(vertices, Colour{205, 66, 95, 255}));
}

TEST_F(AnimatedButton, RippleGrowsAndFadesForFourTenthsOfASecond) {
    Button b;
    // Small steps keep the click frames close to the start of the ripple.
    b.toolkit.set_delta_time(0.01f);
    Response r = b.click();
    ASSERT_TRUE(r.clicked);
    // While a ripple runs, the button asks for another frame.
    EXPECT_TRUE(b.toolkit.repaint_requested());
    // In the frame of the click: R grown by 1, a 2 px stroke outside it; the
    // stroke's vertices reach 3 px beyond its inner edge.
    auto vertices = b.toolkit.vertices();
    // The ripple colour in the frame of the click, before it has faded.
    Colour t0{158, 20, 50, 179};
    ASSERT_TRUE(painted(vertices, t0));
    // k is the same press shrink factor, so the ripple width rides on the shrunk button: 180 * k
    // plus 1 px of growth and 3 px of stroke on each side.
    float k = b.toolkit.state().animations[derive_id(b.id, "press")] * -0.045f + 1.0f;
    ImRect ripple = filled_box(vertices, t0, 0.0f);
    EXPECT_NEAR(ripple.GetWidth(), 180 * k + 2 * (1 + 3), 0.05f);
    EXPECT_NEAR(ripple.GetCenter().x, 190, 0.01f);

    // Half-way: grow 5.5, a 0.35 strength of the accent.
    b.toolkit.set_delta_time(0.2f);
    // One 0.2 s frame brings the ripple to t = 0.5 of its 0.4 s, so the expected width is 180 + 2
    // * (5.5 + 3) = 197, on the full button width.
    b.frame();
    vertices = b.toolkit.vertices();
    Colour half = scale_colour(hex(0xE11D48), 0.35f);
    EXPECT_TRUE(painted(vertices, half)) << "t = 0.5";
    ImRect grown = filled_box(vertices, half, 0.0f);
    EXPECT_NEAR(grown.GetWidth(), 180 + 2 * (5.5f + 3), 0.05f);

    // The next 0.2 s frame takes t to 1, and the ripple's time entry is removed.
    b.frame();
    EXPECT_EQ(b.toolkit.state().times.size(), 0u) << "removed by the first painted frame with t >= 1";
}

TEST_F(AnimatedButton, ClickTimeIsKeptAlsoWhenTheButtonIsNotVisible) {
    Button b;
    b.click();
    ASSERT_EQ(b.toolkit.state().times.size(), 1u);
    b.toolkit.set_delta_time(1.0f);
    b.toolkit.frame([&](Frame& f) {
        // A clip rectangle away from the button keeps it unpainted in this one-second frame, long
        // past the ripple's end.
        ImGui::PushClipRect(ImVec2(0, 0), ImVec2(10, 10), false);
        place_at(AT);
        animated_button(f, BUTTON_SIZE, b.text, b.palette, true);
        ImGui::PopClipRect();
    });
    EXPECT_EQ(b.toolkit.state().times.size(), 1u) << "a button that is not painted keeps it";
}

TEST_F(AnimatedButton, NaturalSizeIsTheTextAtTheButtonStylePlusThePadding) {
    Button b;
    // Without a size the button takes its natural size.
    b.size.reset();
    b.palette = ButtonPalette::secondary();
    b.text = StyledText{"Обзор…", std::nullopt, false, std::nullopt};
    b.frame();
    ImVec2 text = text_size(font(14.95f), 14.95f, "Обзор…");
    EXPECT_GT(text.x, 30);
    // The secondary button sets the label at 14.95 and adds the button padding on both sides: 14 +
    // 14 = 28 across and 8 + 8 = 16 down.
    EXPECT_FLOAT_EQ(b.last.rect.GetWidth(), text.x + 28);
    EXPECT_FLOAT_EQ(b.last.rect.GetHeight(), text.y + 16);
    // A line of this text is exactly as tall as its font size.
    EXPECT_FLOAT_EQ(text.y, 14.95f);
}

TEST_F(AnimatedButton, PaintsFillOutlineRippleThenText) {
    Button b;
    b.click();
    auto vertices = b.toolkit.vertices();
    Colour fill = lerp_colour(b.palette.fill, b.palette.fill_hover, b.hover());
    Colour outline = lerp_colour(b.palette.stroke, b.palette.stroke_hover, b.hover());
    // Index of the first vertex that matches, or vertices.size() when none does.
    auto first = [&](auto&& match) {
        for (std::size_t i = 0; i < vertices.size(); ++i)
            if (match(vertices[i])) return i;
        return vertices.size();
    };
    std::size_t f = first([&](const DrawnVertex& v) { return v.colour == fill; });
    std::size_t o = first([&](const DrawnVertex& v) { return v.colour == outline; });
    std::size_t r = first([&](const DrawnVertex& v) { return v.colour == Colour{158, 20, 50, 179}; });
    // White counts only between y 100 and 146, the button's own rows, so white elsewhere is not
    // taken for the label.
    std::size_t t = first([&](const DrawnVertex& v) { return v.colour == WHITE && v.pos.y > 100 && v.pos.y < 146; });
    // Fill, outline, ripple and text appear in that order in the vertex list, which is their
    // painting order.
    EXPECT_LT(f, o);
    EXPECT_LT(o, r);
    EXPECT_LT(r, t);
    EXPECT_LT(t, vertices.size());
}

// The frame over the whole 900 x 520 display, with a recorded opener.
struct WindowFrame {
    HeadlessToolkit toolkit;
    std::vector<std::string> opened;
    bool closed = false;
    bool minimised = false;
    int body_calls = 0;
    ImRect body;

    void frame() {
        toolkit.frame([&](Frame& f) {
            // Texture id 7 is checked later as the texture of the first vertex; links open through
            // the recording callback, and the body callback counts its calls and keeps the
            // rectangle it was given.
            FrameContent content{reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(7)), "https://vorn.test",
                                 [&](const std::string& url) { opened.push_back(url); },
                                 [&](const ImRect& r) {
                                     ++body_calls;
                                     body = r;
                                 }};
            window_frame(f, content);
            // Close and minimise requests are read inside the frame, after window_frame has
            // handled this frame's input.
            closed = f.close_requested();
            minimised = f.minimise_requested();
        });
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    ImVec2 centre_of(const char* label) {
        const WidgetInfo* w = toolkit.widgets().find(label);
        EXPECT_NE(w, nullptr) << label;
        // A missing label fails the check and yields a point off the window, so the test goes on
        // instead of dereferencing null.
        return w ? w->rect.GetCenter() : ImVec2(-1, -1);
    }
    void click_at(ImVec2 pos) {
        toolkit.move_pointer(pos);
        frame();
        toolkit.press();
        frame();
        toolkit.release();
        frame();
    }
};

using TitleBar = Themed;

TEST_F(TitleBar, LaysOutButtonsStatusAndLinksInsideTheBar) {
    WindowFrame w;
    w.frame();
    const WidgetRecord& record = w.toolkit.widgets();
    const WidgetInfo* close = record.find("×");
    const WidgetInfo* minimise = record.find("—");
    ASSERT_TRUE(close && minimise);
    // The close button ends 12 px from the right edge, at 888, and the minimise button ends one
    // item spacing of 10 before it; both are centred on y 19.
    EXPECT_FLOAT_EQ(close->rect.Max.x, 900 - 12);
    EXPECT_GE(close->rect.GetWidth(), 26);
    EXPECT_GE(close->rect.GetHeight(), 26);
    EXPECT_FLOAT_EQ(minimise->rect.Max.x, close->rect.Min.x - 10);
    EXPECT_FLOAT_EQ(close->rect.GetCenter().y, 19);

    const WidgetInfo* status = record.find("● VORN x50: Онлайн");
    const WidgetInfo* separator = record.find("│");
    const WidgetInfo* site = record.find("🌐 Сайт");
    const WidgetInfo* account = record.find("👤 Личный кабинет");
    const WidgetInfo* signup = record.find("⚔️ Регистрация");
    ASSERT_TRUE(status && separator && site && account && signup);
    // Left items start at x 16; each step adds the item spacing of 10, plus 8 after the status and
    // the separator and plus 4 between links.
    EXPECT_FLOAT_EQ(status->rect.Min.x, 16);
    EXPECT_FLOAT_EQ(separator->rect.Min.x, status->rect.Max.x + 10 + 8);
    EXPECT_FLOAT_EQ(site->rect.Min.x, separator->rect.Max.x + 10 + 8);
    EXPECT_FLOAT_EQ(account->rect.Min.x, site->rect.Max.x + 10 + 4);
    EXPECT_FLOAT_EQ(signup->rect.Min.x, account->rect.Max.x + 10 + 4);
    for (const WidgetInfo* item : {status, separator, site, account, signup})
        EXPECT_FLOAT_EQ(item->rect.GetCenter().y, 19) << item->label;
    EXPECT_EQ(site->kind, WidgetKind::Link);

    // The body is laid out once per frame, from x 34 to 900 - 34 = 866 and from y 8.
    EXPECT_EQ(w.body_calls, 1);
    EXPECT_FLOAT_EQ(w.body.Min.x, 34);
    EXPECT_FLOAT_EQ(w.body.Min.y, 8);
    EXPECT_FLOAT_EQ(w.body.Max.x, 900 - 34);

    // The backdrop is the first shape, over the whole window.
    auto vertices = w.toolkit.vertices();
    ASSERT_FALSE(vertices.empty());
    EXPECT_EQ(vertices.front().texture, reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(7)));
    // The status text is painted in its colour, the separator in white at alpha 35.
    EXPECT_TRUE(painted(vertices, hex(0xE11D48)));
    EXPECT_TRUE(painted(vertices, Colour{35, 35, 35, 35}));
}

TEST_F(TitleBar, CloseButtonTintsFullyAndClosesTheWindow) {
    WindowFrame w;
    w.frame();
    ImVec2 close = w.centre_of("×");
    w.toolkit.move_pointer(close);
    // Twelve frames of hover bring the close button to its full tint.
    w.frames(12);
    EXPECT_TRUE(painted(w.toolkit.vertices(), Colour{53, 15, 15, 56}));
    EXPECT_FALSE(w.closed);
    w.click_at(close);
    EXPECT_TRUE(w.closed);
    EXPECT_FALSE(w.toolkit.drag_requested()) << "the title bar yields to its buttons";
    w.click_at(w.centre_of("—"));
    EXPECT_TRUE(w.minimised);
}

TEST_F(TitleBar, LinkTintsWithAHandAndFadesAfterThePointerLeaves) {
    WindowFrame w;
    w.toolkit.set_delta_time(0.02f);
    w.frame();
    w.toolkit.move_pointer(w.centre_of("👤 Личный кабинет"));
    Colour full{41, 5, 13, 46};
    w.frames(6);  // 0.12 s
    EXPECT_TRUE(painted(w.toolkit.vertices(), full));
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);

    // Moving the pointer to the middle of the window leaves the link; one frame later the tint has
    // begun to fade but the hand cursor stays.
    w.toolkit.move_pointer(ImVec2(450, 300));
    w.frame();
    EXPECT_FALSE(painted(w.toolkit.vertices(), full)) << "fading";
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand) << "the hand stays while the tint fades";
    // Six more frames of 0.02 s end the fade, and the cursor changes back.
    w.frames(6);
    EXPECT_NE(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
    EXPECT_TRUE(w.opened.empty());
}

TEST_F(TitleBar, LinksOpenTheirAddressesAndTheEmptyBarStartsADrag) {
    struct LinkCase {
        const char* label;
        const char* url;
    };
    for (const LinkCase& c : {LinkCase{"🌐 Сайт", "https://vorn.test"},
                              LinkCase{"👤 Личный кабинет", "https://vorn.test/account"},
                              LinkCase{"⚔️ Регистрация", "https://vorn.test/#register"}}) {
        WindowFrame w;
        w.frame();
        w.toolkit.move_pointer(w.centre_of(c.label));
        w.frame();
        w.toolkit.press();
        w.frame();
        // Pressing on a link starts no window drag; the address opens on release, exactly once.
        EXPECT_FALSE(w.toolkit.drag_requested()) << c.label;
        w.toolkit.release();
        w.frame();
        EXPECT_EQ(w.opened, std::vector<std::string>{c.url});
    }

    WindowFrame w;
    w.frame();
    // An empty point on the bar's centre line, where a press starts a window drag rather than a
    // click.
    w.toolkit.move_pointer(ImVec2(640, 19));
    w.frame();
    w.toolkit.press();
    w.frame();
    EXPECT_TRUE(w.toolkit.drag_requested());
    EXPECT_TRUE(w.opened.empty());
    EXPECT_FALSE(w.closed);

    // Below the title bar nothing starts a drag.
    WindowFrame below;
    below.frame();
    below.toolkit.move_pointer(ImVec2(640, 60));
    below.frame();
    below.toolkit.press();
    below.frame();
    EXPECT_FALSE(below.toolkit.drag_requested());
}

}  // namespace
}  // namespace vorn::ui
