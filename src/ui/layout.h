#pragma once

#include <imgui.h>
#include <imgui_internal.h>

// Layout the toolkit lacks: it lays items out top to bottom from its
// window's left edge and knows no sub-areas, right-to-left rows or centred
// items. A LayoutArea makes a rectangle the place where the following items
// go; positions within rows are computed by the callers and set with `place_at`.
namespace vorn::ui {

class LayoutArea {
public:
    // The cursor starts at rect's top-left, the available width ends at its
    // right edge and a new line starts at its left edge.
    explicit LayoutArea(const ImRect& rect);
    ~LayoutArea();
    LayoutArea(const LayoutArea&) = delete;
    LayoutArea& operator=(const LayoutArea&) = delete;

    const ImRect& rect() const { return rect_; }
    // From the area's top-left to its right edge and the lowest point any
    // item reached so far (without the spacing after the last line).
    ImRect used() const;

private:
    ImRect rect_;
    ImVec2 cursor_;
    ImVec2 cursor_max_;
    ImVec2 prev_line_pos_;
    ImVec2 prev_line_size_;
    ImVec2 curr_line_size_;
    float prev_line_offset_ = 0.0f;
    float curr_line_offset_ = 0.0f;
    ImVec1 indent_;
    ImRect work_rect_;
    ImRect content_region_;
};

// Puts the layout's cursor at `pos` (screen coordinates) for the next item.
void place_at(ImVec2 pos);

// Moves the cursor down by `gap` without adding the item spacing again.
void vertical_gap(float gap);

// Where an extent starts when centred between `from` and `to`.
inline float centred(float from, float to, float extent) { return from + (to - from - extent) / 2.0f; }

// `value` brought to the nearest 1/32 of a pixel, halves away from zero.
float round_to_32nd(float value);

}  // namespace vorn::ui
