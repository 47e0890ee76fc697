/*
 * Converts colours to the premultiplied 8-bit form and paints shapes into toolkit draw lists. The
 * colour helpers round through trunc(x + 0.5) or std::round and clamp with channel.
 * premultiply_style_colours and clear_transparent_vertices adapt the toolkit's own colours and
 * anti-aliasing fringes to premultiplied blending. path_rounded_rect builds the path that the
 * fill, stroke and image functions then close. PaintSlot splits a list into two channels: ordinary
 * drawing goes to channel 1, later painting to channel 0, which lies beneath once merged.
 */
#include "ui/paint.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorn::ui {
namespace {

// A value put into a colour channel is limited to 0..255 first; NaN counts as 0.
std::uint8_t channel(float v) {
    // The negated comparison sends NaN and every negative value to 0 in one test.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

// Adding 0.5 before this truncation rounds halves up for non-negative values, e.g. 127.5 becomes
// 128.
std::uint8_t trunc_channel(float v) { return channel(std::trunc(v)); }

// Consecutive points closer than this are one point: where the radius is half
// the side, two corner arcs meet and would give an edge of length zero, whose
// anti-aliasing normal is undefined.
constexpr float SAME_POINT = 1e-4f;

// Compacts the path from index `from` in place: `out` is the write position, and a point within
// SAME_POINT of the last kept one is skipped. Example: a 10 x 10 square with radius 5 ends each
// arc exactly where the next begins, so each such pair collapses to one point.
void drop_repeated_points(ImDrawList* list, int from) {
    ImVector<ImVec2>& path = list->_Path;
    int out = from;
    for (int i = from; i < path.Size; ++i) {
        if (out > from && std::fabs(path[i].x - path[out - 1].x) < SAME_POINT &&
            std::fabs(path[i].y - path[out - 1].y) < SAME_POINT)
            continue;
        path[out++] = path[i];
    }
    // The last point can coincide with the first (the final arc ends where the first starts); it
    // is dropped since the path is closed anyway, but only while more than one point remains.
    if (out - from > 1 && std::fabs(path[out - 1].x - path[from].x) < SAME_POINT &&
        std::fabs(path[out - 1].y - path[from].y) < SAME_POINT)
        --out;
    path.resize(out);
}

ImRect grown(const ImRect& rect, float by) {
    return ImRect(rect.Min.x - by, rect.Min.y - by, rect.Max.x + by, rect.Max.y + by);
}

}  // namespace

Colour premultiply(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    // Alpha 0 gives NO_COLOUR whatever r, g and b are, so every fully transparent colour compares
    // equal.
    if (a == 0) return NO_COLOUR;
    if (a == 255) return Colour{r, g, b, a};
    float f = static_cast<float>(a) / 255.0f;
    // Example: r 200 at alpha 128: 200 x 0.50196 + 0.5 is about 100.89, truncated to 100.
    auto scale = [f](std::uint8_t v) { return trunc_channel(static_cast<float>(v) * f + 0.5f); };
    return Colour{scale(r), scale(g), scale(b), a};
}

Colour scale_colour(Colour c, float f) {
    auto scale = [f](std::uint8_t v) { return trunc_channel(static_cast<float>(v) * f + 0.5f); };
    return Colour{scale(c.r), scale(c.g), scale(c.b), scale(c.a)};
}

Colour lerp_colour(Colour a, Colour b, float t) {
    auto lerp = [t](std::uint8_t from, std::uint8_t to) {
        float v = static_cast<float>(to) - static_cast<float>(from);
        // Example: from 0 to 255 at t 0.5 gives 127.5, which rounds to 128.
        return channel(std::round(v * t + static_cast<float>(from)));
    };
    return Colour{lerp(a.r, b.r), lerp(a.g, b.g), lerp(a.b, b.b), lerp(a.a, b.a)};
}

ImU32 to_imu32(Colour c) { return IM_COL32(c.r, c.g, c.b, c.a); }

Colour from_imu32(ImU32 c) {
    return Colour{static_cast<std::uint8_t>(c >> IM_COL32_R_SHIFT), static_cast<std::uint8_t>(c >> IM_COL32_G_SHIFT),
                  static_cast<std::uint8_t>(c >> IM_COL32_B_SHIFT), static_cast<std::uint8_t>(c >> IM_COL32_A_SHIFT)};
}

ImVec4 to_imvec4(Colour c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

void premultiply_style_colours(ImGuiStyle& style) {
    for (ImVec4& entry : style.Colors) {
        // Each call multiplies again, so calling it twice on one style fades every colour whose
        // alpha is below 255 further.
        Colour c = from_imu32(ImGui::ColorConvertFloat4ToU32(entry));
        entry = to_imvec4(premultiply(c.r, c.g, c.b, c.a));
    }
}

void clear_transparent_vertices(ImDrawData* data) {
    if (data == nullptr) return;
    for (int i = 0; i < data->CmdListsCount; ++i) {
        ImVector<ImDrawVert>& vertices = data->CmdLists[i]->VtxBuffer;
        // Only alpha exactly 0 is touched; partly transparent fringe vertices keep their colour.
        for (ImDrawVert& v : vertices)
            if ((v.col & IM_COL32_A_MASK) == 0) v.col = 0;
    }
}

void path_rounded_rect(ImDrawList* list, const ImRect& rect, float radius) {
    // Example: a 20 x 10 rect with radius 8 gets r 5, so its short sides become semicircles.
    float r = std::min({radius, rect.GetWidth() * 0.5f, rect.GetHeight() * 0.5f});
    // The negated test also gives a NaN radius square corners.
    if (!(r > 0.0f)) {
        list->PathLineTo(rect.Min);
        list->PathLineTo(ImVec2(rect.Max.x, rect.Min.y));
        list->PathLineTo(rect.Max);
        list->PathLineTo(ImVec2(rect.Min.x, rect.Max.y));
        return;
    }
    constexpr float PI = std::numbers::pi_v<float>;
    // Remembering the path length limits drop_repeated_points to the points added here, leaving
    // any earlier path content alone.
    int from = list->_Path.Size;
    // In screen coordinates (y down) the arcs run clockwise: top-left, top-right, bottom-right,
    // bottom-left, so consecutive arcs join along the straight edges.
    list->PathArcTo(ImVec2(rect.Min.x + r, rect.Min.y + r), r, PI, PI * 1.5f);
    list->PathArcTo(ImVec2(rect.Max.x - r, rect.Min.y + r), r, PI * 1.5f, PI * 2.0f);
    list->PathArcTo(ImVec2(rect.Max.x - r, rect.Max.y - r), r, 0.0f, PI * 0.5f);
    list->PathArcTo(ImVec2(rect.Min.x + r, rect.Max.y - r), r, PI * 0.5f, PI);
    drop_repeated_points(list, from);
}

void fill_rounded_rect(ImDrawList* list, const ImRect& rect, float radius, Colour colour) {
    if (colour.a == 0 || rect.GetWidth() <= 0.0f || rect.GetHeight() <= 0.0f) return;
    path_rounded_rect(list, rect, radius);
    list->PathFillConvex(to_imu32(colour));
}

void stroke_inside(ImDrawList* list, const ImRect& rect, float radius, float width, Colour colour) {
    if (colour.a == 0 || !(width > 0.0f)) return;
    float half = width * 0.5f;
    // Shrinking by half the width puts the stroke's centre line here. Example: width 2 on a rect
    // 0..100 strokes the path 1..99 with the radius reduced by 1.
    ImRect centre = grown(rect, -half);
    // A centre line of zero width or height is still stroked; only a rect narrower than the stroke
    // width is skipped.
    if (centre.GetWidth() < 0.0f || centre.GetHeight() < 0.0f) return;
    path_rounded_rect(list, centre, std::max(radius - half, 0.0f));
    list->PathStroke(to_imu32(colour), ImDrawFlags_Closed, width);
}

void stroke_outside(ImDrawList* list, const ImRect& rect, float radius, float width, Colour colour) {
    if (colour.a == 0 || !(width > 0.0f)) return;
    float half = width * 0.5f;
    // Growing the rect by half the width and adding that half to the radius keeps the inner edge
    // on rect with rect's own corner radius.
    path_rounded_rect(list, grown(rect, half), std::max(radius, 0.0f) + half);
    list->PathStroke(to_imu32(colour), ImDrawFlags_Closed, width);
}

void image_rounded_rect(ImDrawList* list, ImTextureID texture, const ImRect& rect, float radius, Colour tint,
                        ImVec2 uv_min, ImVec2 uv_max) {
    if (tint.a == 0 || rect.GetWidth() <= 0.0f || rect.GetHeight() <= 0.0f) return;
    // The texture is pushed only when it differs from the current one, so no extra draw command is
    // added otherwise and the pop restores the previous texture.
    bool other_texture = texture != list->_CmdHeader.TextureId;
    if (other_texture) list->PushTextureID(texture);
    int first = list->VtxBuffer.Size;
    path_rounded_rect(list, rect, radius);
    list->PathFillConvex(to_imu32(tint));
    // Vertices from `first` on are this fill's; their positions within rect are mapped linearly to
    // uv_min..uv_max, clamped, so the rounded corners crop the image.
    ImGui::ShadeVertsLinearUV(list, first, list->VtxBuffer.Size, rect.Min, rect.Max, uv_min, uv_max, true);
    if (other_texture) list->PopTextureID();
}

void coloured_mesh(ImDrawList* list, std::span<const MeshVertex> vertices, std::span<const std::uint16_t> indices) {
    if (vertices.empty() || indices.size() < 3) return;
    // Trailing indices that make no full triangle are ignored: 7 indices draw two triangles.
    std::size_t whole = indices.size() - indices.size() % 3;
    // Any index past the vertex count cancels the whole mesh before anything is reserved.
    if (std::any_of(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(whole),
                    [&](std::uint16_t i) { return i >= vertices.size(); }))
        return;
    list->PrimReserve(static_cast<int>(whole), static_cast<int>(vertices.size()));
    // Adding the list's current vertex index makes the caller's zero-based indices point at the
    // vertices written below.
    auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
    ImVec2 uv = list->_Data->TexUvWhitePixel;
    for (const MeshVertex& v : vertices) list->PrimWriteVtx(v.pos, uv, to_imu32(v.colour));
    for (std::size_t i = 0; i < whole; ++i) list->PrimWriteIdx(static_cast<ImDrawIdx>(base + indices[i]));
}

PaintSlot::PaintSlot(ImDrawList* list) : list_(list) {
    // Channel 0 is drawn first on merge, so everything painted through the slot ends up beneath
    // the ordinary drawing that goes to channel 1 from here on.
    splitter_.Split(list_, 2);
    splitter_.SetCurrentChannel(list_, 1);
}

PaintSlot::~PaintSlot() { merge(); }

void PaintSlot::paint(const std::function<void(ImDrawList*)>& painter) {
    if (merged_) return;
    splitter_.SetCurrentChannel(list_, 0);
    painter(list_);
    splitter_.SetCurrentChannel(list_, 1);
}

void PaintSlot::merge() {
    if (merged_) return;
    // Setting the flag first makes later paint and merge calls, the destructor's included, do
    // nothing.
    merged_ = true;
    splitter_.Merge(list_);
}

}  // namespace vorn::ui
