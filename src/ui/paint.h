#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <functional>
#include <span>

// Colours and the painting the window's widgets are made of. Every colour
// here is 8-bit premultiplied RGBA, the form the renderer blends with
// (ONE, ONE_MINUS_SRC_ALPHA); an unmultiplied colour becomes one only
// through `premultiply`. Lengths are logical pixels.
namespace vorn::ui {

struct Colour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;

    friend constexpr bool operator==(const Colour&, const Colour&) = default;
};

// An opaque colour written #RRGGBB.
constexpr Colour hex(std::uint32_t rrggbb) {
    return Colour{static_cast<std::uint8_t>(rrggbb >> 16), static_cast<std::uint8_t>(rrggbb >> 8),
                  static_cast<std::uint8_t>(rrggbb), 255};
}

inline constexpr Colour NO_COLOUR{0, 0, 0, 0};  // fully transparent
inline constexpr Colour WHITE = hex(0xFFFFFF);
inline constexpr Colour ROSE_400 = hex(0xFB7185);
inline constexpr Colour ROSE_500 = hex(0xF43F5E);
inline constexpr Colour ROSE_600 = hex(0xE11D48);
inline constexpr Colour ROSE_800 = hex(0x9F1239);
inline constexpr Colour SLATE_200 = hex(0xE2E8F0);
inline constexpr Colour SLATE_400 = hex(0x94A3B8);
inline constexpr Colour RED_500 = hex(0xEF4444);
inline constexpr Colour AMBER_500 = hex(0xF59E0B);

// The premultiplied form of the unmultiplied (r, g, b) at alpha a: alpha 0
// is (0, 0, 0, 0), alpha 255 keeps the colour, any other alpha makes each
// channel trunc(v x (a / 255) + 0.5) in 32-bit float.
Colour premultiply(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

// Every channel, alpha included, becomes trunc(v x f + 0.5) limited to
// 0..255 (32-bit float). This is also the disabled look: a premultiplied
// colour must be scaled in all four channels, never in alpha alone.
Colour scale_colour(Colour c, float f);

// Each channel becomes nearest((b - a) x t + a), halves away from zero,
// limited to 0..255 (32-bit float).
Colour lerp_colour(Colour a, Colour b, float t);

ImU32 to_imu32(Colour c);
Colour from_imu32(ImU32 c);
// The toolkit's float form; it turns back into exactly `c` when the toolkit
// converts it to 8 bits.
ImVec4 to_imvec4(Colour c);

// Premultiplies every entry of the style's colour table once, through the
// 8-bit form the toolkit draws with, so the rule is `premultiply`'s. Call it
// once per style, before putting premultiplied values of our own into the
// table. The style's `Alpha` must stay 1: it scales alpha only.
void premultiply_style_colours(ImGuiStyle& style);

// Anti-aliased fills fringe their edges with vertices of alpha 0 that keep
// the fill's colour; blended premultiplied, they would add that colour.
// Gives every vertex of alpha 0 the colour 0. The shell calls it on each
// frame's draw data before rendering.
void clear_transparent_vertices(ImDrawData* data);

// A rounded rectangle path with the given radius on every corner, limited only
// to half the shorter side (the toolkit's own paths cut it to one pixel less).
// A radius of 0 or less gives square corners.
void path_rounded_rect(ImDrawList* list, const ImRect& rect, float radius);

void fill_rounded_rect(ImDrawList* list, const ImRect& rect, float radius, Colour colour);
// An outline of `width` lying wholly inside `rect` (its outer edge on the rectangle's edge).
void stroke_inside(ImDrawList* list, const ImRect& rect, float radius, float width, Colour colour);
// An outline of `width` lying wholly outside `rect` (its inner edge on the
// rectangle's edge); `radius` is that of `rect`, the outer edge's grows with the width.
void stroke_outside(ImDrawList* list, const ImRect& rect, float radius, float width, Colour colour);
// `rect` filled with `texture`, its corners rounded with `radius`; `tint`
// multiplies the texture's premultiplied texels.
void image_rounded_rect(ImDrawList* list, ImTextureID texture, const ImRect& rect, float radius,
                        Colour tint = WHITE, ImVec2 uv_min = ImVec2(0, 0), ImVec2 uv_max = ImVec2(1, 1));

// Untextured triangles whose colours the renderer interpolates.
struct MeshVertex {
    ImVec2 pos;
    Colour colour;
};
// `indices` name vertices of `vertices`, three per triangle.
void coloured_mesh(ImDrawList* list, std::span<const MeshVertex> vertices, std::span<const std::uint16_t> indices);

// A place in a draw list's paint order that is filled later: what is painted
// into it lies behind everything painted to the list since the slot was
// made. The list must stay the same window's list until the slot is merged
// (on `merge` or destruction, whichever comes first).
class PaintSlot {
public:
    explicit PaintSlot(ImDrawList* list);
    ~PaintSlot();
    PaintSlot(const PaintSlot&) = delete;
    PaintSlot& operator=(const PaintSlot&) = delete;

    // Paints into the reserved place; may be called more than once before `merge`.
    void paint(const std::function<void(ImDrawList*)>& painter);
    void merge();

private:
    ImDrawList* list_;
    ImDrawListSplitter splitter_;
    bool merged_ = false;
};

}  // namespace vorn::ui
