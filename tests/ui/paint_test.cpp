#include "ui/paint.h"

#include "toolkit_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <set>

namespace vorn::ui {

namespace {

using test::DrawnVertex;
using test::HeadlessToolkit;

struct PremultiplyCase {
    Colour unmultiplied;
    Colour expected;
};

TEST(Colours, PremultiplyRoundsEachChannelOfTheGivenValues) {
    const PremultiplyCase cases[] = {
        {{158, 198, 230, 42}, {26, 33, 38, 42}},     // glass tint
        {{225, 29, 72, 89}, {79, 10, 25, 89}},       // selection fill
        {{31, 20, 27, 18}, {2, 1, 2, 18}},           // inactive fill
        {{251, 113, 133, 40}, {39, 18, 21, 40}},     // inactive outline
        {{31, 20, 27, 34}, {4, 3, 4, 34}},           // hovered fill
        {{251, 113, 133, 90}, {89, 40, 47, 90}},     // hovered outline
        {{31, 20, 27, 46}, {6, 4, 5, 46}},           // active fill
        {{251, 113, 133, 120}, {118, 53, 63, 120}},  // active outline, secondary stroke_hover
        {{31, 20, 27, 20}, {2, 2, 2, 20}},           // secondary fill
        {{31, 20, 27, 40}, {5, 3, 4, 40}},           // secondary fill_hover
        {{251, 113, 133, 50}, {49, 22, 26, 50}},     // secondary stroke
        {{255, 255, 255, 35}, {35, 35, 35, 35}},     // title bar separator
        {{200, 100, 50, 0}, {0, 0, 0, 0}},           // alpha 0 drops the colour
        {{200, 100, 50, 255}, {200, 100, 50, 255}},  // opaque keeps it
        {{255, 255, 255, 1}, {1, 1, 1, 1}},
        {{1, 2, 127, 128}, {1, 1, 64, 128}},         // 0.5 and 1.5 and 64.25 before the +0.5
    };
    for (const auto& c : cases) {
        auto [r, g, b, a] = c.unmultiplied;
        EXPECT_EQ(premultiply(r, g, b, a), c.expected) << int(r) << "," << int(g) << "," << int(b) << " @" << int(a);
    }
}

struct ScaleCase {
    Colour colour;
    float factor;
    Colour expected;
};

TEST(Colours, ScaleColourScalesAllFourChannelsAndClamps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ScaleCase cases[] = {
        {ROSE_600, 0.45f, {101, 13, 32, 115}},   // disabled primary fill
        {WHITE, 0.45f, {115, 115, 115, 115}},    // disabled primary text
        {SLATE_200, 0.45f, {102, 104, 108, 115}},  // disabled secondary text
        {ROSE_600, 0.7f, {158, 20, 50, 179}},    // ripple at t = 0
        {ROSE_600, 0.35f, {79, 10, 25, 89}},     // ripple half-way
        {RED_500, 0.22f, {53, 15, 15, 56}},      // full tint of the close button
        {ROSE_600, 0.18f, {41, 5, 13, 46}},      // full tint of a link
        {ROSE_600, 0.0f, {0, 0, 0, 0}},
        {ROSE_600, 1.0f, ROSE_600},
        {{200, 100, 50, 128}, 2.0f, {255, 200, 100, 255}},
        {ROSE_600, -1.0f, {0, 0, 0, 0}},
        {ROSE_600, nan, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(scale_colour(c.colour, c.factor), c.expected) << "factor " << c.factor;
}

struct LerpCase {
    Colour a;
    Colour b;
    float t;
    Colour expected;
};

TEST(Colours, LerpColourRoundsHalvesAwayFromZeroAndClamps) {
    const LerpCase cases[] = {
        {ROSE_600, ROSE_500, 0.5f, {235, 46, 83, 255}},  // primary fill hovered half-way
        {ROSE_800, ROSE_400, 0.5f, {205, 66, 95, 255}},  // primary outline hovered half-way
        {{2, 2, 2, 20}, {5, 3, 4, 40}, 0.5f, {4, 3, 3, 30}},  // 3.5 and 2.5 round up
        {{5, 3, 4, 40}, {2, 2, 2, 20}, 0.5f, {4, 3, 3, 30}},  // and down again: away from zero
        {ROSE_600, ROSE_500, 0.0f, ROSE_600},
        {ROSE_600, ROSE_500, 1.0f, ROSE_500},
        {{0, 0, 0, 0}, {200, 100, 0, 255}, 2.0f, {255, 200, 0, 255}},
        {{200, 100, 50, 255}, {0, 0, 0, 0}, 2.0f, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(lerp_colour(c.a, c.b, c.t), c.expected) << "t " << c.t;
}

TEST(Colours, ConvertToTheToolkitsFormsAndBack) {
    Colour c{79, 10, 25, 89};
    EXPECT_EQ(to_imu32(c), IM_COL32(79, 10, 25, 89));
    EXPECT_EQ(from_imu32(to_imu32(c)), c);
    for (int v = 0; v < 256; ++v) {
        Colour grey{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)};
        EXPECT_EQ(from_imu32(ImGui::ColorConvertFloat4ToU32(to_imvec4(grey))), grey);
    }
    EXPECT_EQ(hex(0xE11D48), (Colour{225, 29, 72, 255}));
}

TEST(Colours, StyleColoursArePremultipliedByTheSameRule) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    ImGuiStyle original = style;
    premultiply_style_colours(style);
    for (int i = 0; i < ImGuiCol_COUNT; ++i) {
        Colour before = from_imu32(ImGui::ColorConvertFloat4ToU32(original.Colors[i]));
        Colour after = from_imu32(ImGui::ColorConvertFloat4ToU32(style.Colors[i]));
        EXPECT_EQ(after, premultiply(before.r, before.g, before.b, before.a)) << ImGui::GetStyleColorName(i);
        EXPECT_LE(std::max({after.r, after.g, after.b}), after.a) << ImGui::GetStyleColorName(i);
    }
    // The dark style's border is (110, 110, 128) at alpha 0.5.
    EXPECT_EQ(from_imu32(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Border])), (Colour{55, 55, 64, 128}));
    ImGui::DestroyContext(context);
}

// The vertices of one frame in which `paint` drew into the window's list.
std::vector<DrawnVertex> painted(HeadlessToolkit& toolkit, const std::function<void(ImDrawList*)>& paint) {
    toolkit.frame([&](Frame&) { paint(ImGui::GetWindowDrawList()); });
    return toolkit.vertices();
}

bool opaque(const DrawnVertex& v) { return v.colour.a == 255; }

float distance(ImVec2 a, ImVec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Anti-aliased fills put their opaque edge half a pixel inside the path and
// a transparent fringe half a pixel outside it.
void expect_left_cap_of_radius(const std::vector<DrawnVertex>& vertices, ImVec2 centre, float radius) {
    int cap = 0;
    for (const DrawnVertex& v : vertices) {
        if (v.pos.x >= centre.x) continue;
        ++cap;
        float expected = opaque(v) ? radius - 0.5f : radius + 0.5f;
        EXPECT_NEAR(distance(v.pos, centre), expected, 0.08f) << "vertex at " << v.pos.x << ", " << v.pos.y;
    }
    EXPECT_GE(cap, 8) << "the cap is an arc, not a corner";
}

TEST(Painting, BarOfHeightTenKeepsItsRadiusOfFive) {
    HeadlessToolkit toolkit;
    ImRect bar(100, 100, 300, 110);
    auto ours = painted(toolkit, [&](ImDrawList* list) { fill_rounded_rect(list, bar, 5.0f, ROSE_600); });
    expect_left_cap_of_radius(ours, ImVec2(105, 105), 5.0f);

    // The toolkit's own rounded rectangle cuts the radius to 4 here.
    auto toolkits = painted(toolkit, [&](ImDrawList* list) { list->AddRectFilled(bar.Min, bar.Max, to_imu32(ROSE_600), 5); });
    int off = 0;
    for (const DrawnVertex& v : toolkits)
        if (v.pos.x < 105 && std::fabs(distance(v.pos, ImVec2(105, 105)) - (opaque(v) ? 4.5f : 5.5f)) > 0.08f) ++off;
    EXPECT_GT(off, 0);
}

TEST(Painting, RadiusIsLimitedToHalfTheShorterSide) {
    HeadlessToolkit toolkit;
    auto vertices = painted(toolkit, [](ImDrawList* list) { fill_rounded_rect(list, ImRect(100, 100, 300, 110), 40, WHITE); });
    expect_left_cap_of_radius(vertices, ImVec2(105, 105), 5.0f);
}

// Whole-pixel strokes are drawn as textured lines: each point of the path
// gives two opaque vertices, w / 2 + 1 either side of the stroke's centre
// line, and the texture fades the outer pixel. So the vertices tell where a
// stroke's centre line lies and how wide it is.
struct StrokeCase {
    const char* name;
    std::function<void(ImDrawList*, const ImRect&, float radius)> paint;
    float centre_offset;  // of the centre line from the rectangle's edge, outwards
    float width;
};

TEST(Painting, StrokesLieInsideOrOutsideTheRectangle) {
    HeadlessToolkit toolkit;
    ImRect rect(100, 100, 300, 200);
    const StrokeCase cases[] = {
        {"1 px inside", [](ImDrawList* l, const ImRect& r, float radius) { stroke_inside(l, r, radius, 1, ROSE_400); },
         -0.5f, 1.0f},
        {"2 px outside", [](ImDrawList* l, const ImRect& r, float radius) { stroke_outside(l, r, radius, 2, ROSE_400); },
         1.0f, 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Along the straight top edge and round the corner, whose centre line
        // keeps the radius grown or shrunk by the centre line's offset.
        float centre_radius = 8 + c.centre_offset;
        auto rounded = painted(toolkit, [&](ImDrawList* list) { c.paint(list, rect, 8); });
        int edge = 0;
        int corner = 0;
        for (const DrawnVertex& v : rounded) {
            if (v.pos.y >= 108) continue;
            if (v.pos.x >= 108 && v.pos.x <= 292) {
                ++edge;
                EXPECT_NEAR(std::fabs(v.pos.y - (rect.Min.y - c.centre_offset)), c.width / 2 + 1, 1e-3) << v.pos.x;
                continue;
            }
            if (v.pos.x >= 108) continue;
            ++corner;
            float d = distance(v.pos, ImVec2(108, 108));
            EXPECT_NEAR(std::fabs(d - centre_radius), c.width / 2 + 1, 0.08f) << v.pos.x << ", " << v.pos.y;
        }
        EXPECT_GE(edge, 2);
        EXPECT_GE(corner, 6) << "the corner is an arc";
    }
}

TEST(Painting, TexturedRoundedRectangleStretchesTheTextureOverIt) {
    HeadlessToolkit toolkit;
    auto texture = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(77));
    ImRect rect(0, 0, 900, 520);
    auto vertices = painted(toolkit, [&](ImDrawList* list) { image_rounded_rect(list, texture, rect, 16); });
    ASSERT_FALSE(vertices.empty());
    for (const DrawnVertex& v : vertices) {
        EXPECT_EQ(v.texture, texture);
        EXPECT_GE(v.uv.x, 0.0f);
        EXPECT_LE(v.uv.x, 1.0f);
        if (opaque(v)) {
            EXPECT_NEAR(v.uv.x, v.pos.x / 900.0f, 1e-4f);
            EXPECT_NEAR(v.uv.y, v.pos.y / 520.0f, 1e-4f);
            EXPECT_EQ(v.colour, WHITE);
        }
    }
    expect_left_cap_of_radius(
        [&] {
            std::vector<DrawnVertex> corner;
            for (const DrawnVertex& v : vertices)
                if (v.pos.x < 16 && v.pos.y < 16) corner.push_back(v);
            return corner;
        }(),
        ImVec2(16, 16), 16);
    // The font atlas stays the texture of what comes after.
    toolkit.frame([&](Frame&) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        image_rounded_rect(list, texture, rect, 16);
        fill_rounded_rect(list, ImRect(10, 10, 20, 20), 0, WHITE);
    });
    EXPECT_EQ(toolkit.vertices().back().texture, HeadlessToolkit::atlas_texture());
}

TEST(Painting, MeshKeepsItsVertexColoursAndRefusesBadIndices) {
    HeadlessToolkit toolkit;
    const MeshVertex quad[] = {
        {ImVec2(105, 100), NO_COLOUR},
        {ImVec2(195, 100), AMBER_500},
        {ImVec2(195, 110), AMBER_500},
        {ImVec2(105, 110), NO_COLOUR},
    };
    const std::uint16_t triangles[] = {0, 1, 2, 0, 2, 3};
    auto vertices = painted(toolkit, [&](ImDrawList* list) { coloured_mesh(list, quad, triangles); });
    ASSERT_EQ(vertices.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(vertices[i].pos.x, quad[i].pos.x);
        EXPECT_EQ(vertices[i].pos.y, quad[i].pos.y);
        EXPECT_EQ(vertices[i].colour, quad[i].colour);
    }
    const std::uint16_t beyond[] = {0, 1, 4};
    EXPECT_TRUE(painted(toolkit, [&](ImDrawList* list) { coloured_mesh(list, quad, beyond); }).empty());
}

TEST(Painting, ReservedSlotLiesBehindWhatWasPaintedAfterIt) {
    HeadlessToolkit toolkit;
    auto vertices = painted(toolkit, [](ImDrawList* list) {
        PaintSlot slot(list);
        fill_rounded_rect(list, ImRect(10, 10, 20, 20), 0, ROSE_600);  // the content, known first
        slot.paint([](ImDrawList* l) { fill_rounded_rect(l, ImRect(0, 0, 40, 40), 0, SLATE_400); });
    });
    std::vector<Colour> order;
    for (const DrawnVertex& v : vertices)
        if (opaque(v) && (order.empty() || order.back() != v.colour)) order.push_back(v.colour);
    EXPECT_EQ(order, (std::vector<Colour>{SLATE_400, ROSE_600}));
}

TEST(Painting, TransparentVerticesCarryNoColour) {
    HeadlessToolkit toolkit;
    auto vertices = painted(toolkit, [](ImDrawList* list) {
        fill_rounded_rect(list, ImRect(10, 10, 110, 110), 16, Colour{200, 100, 50, 255});
    });
    int fringe = 0;
    for (const DrawnVertex& v : vertices) {
        if (v.colour.a != 0) continue;
        ++fringe;
        EXPECT_EQ(v.colour, NO_COLOUR);
    }
    EXPECT_GT(fringe, 0);
}

}  // namespace
}  // namespace vorn::ui
