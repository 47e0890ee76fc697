/*
 * Redirects the toolkit's current-window cursor into a rectangle for the lifetime of a LayoutArea,
 * then puts it back. The constructor saves the window's cursor, line sizes, text offsets, indent,
 * work rect and content region, and resets them so items start at the rectangle's top-left. The
 * destructor restores them but keeps the farthest point reached, so the enclosing window still
 * sizes to what was drawn. Nested areas must be destroyed in reverse order of creation, with the
 * same window current.
 */
#include "ui/layout.h"

#include <cmath>

namespace vorn::ui {

LayoutArea::LayoutArea(const ImRect& rect) : rect_(rect) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiWindowTempData& dc = window->DC;
    cursor_ = dc.CursorPos;
    cursor_max_ = dc.CursorMaxPos;
    prev_line_pos_ = dc.CursorPosPrevLine;
    prev_line_size_ = dc.PrevLineSize;
    curr_line_size_ = dc.CurrLineSize;
    prev_line_offset_ = dc.PrevLineTextBaseOffset;
    curr_line_offset_ = dc.CurrLineTextBaseOffset;
    indent_ = dc.Indent;
    work_rect_ = window->WorkRect;
    content_region_ = window->ContentRegionRect;

    dc.CursorPos = rect.Min;
    dc.CursorMaxPos = rect.Min;
    dc.CursorPosPrevLine = rect.Min;
    dc.PrevLineSize = ImVec2(0, 0);
    dc.CurrLineSize = ImVec2(0, 0);
    dc.PrevLineTextBaseOffset = 0.0f;
    dc.CurrLineTextBaseOffset = 0.0f;
    // A new line starts at Pos.x + Indent + ColumnsOffset.
    dc.Indent.x = rect.Min.x - window->Pos.x - dc.ColumnsOffset.x;
    window->WorkRect = rect;
    window->ContentRegionRect = rect;
}

LayoutArea::~LayoutArea() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiWindowTempData& dc = window->DC;
    ImVec2 reached = dc.CursorMaxPos;
    dc.CursorPos = cursor_;
    // Taking the larger of the saved and reached extents lets the parent window's scrolling and
    // auto-size include what the area drew; restoring the saved value alone would hide it.
    dc.CursorMaxPos = ImVec2(ImMax(cursor_max_.x, reached.x), ImMax(cursor_max_.y, reached.y));
    dc.CursorPosPrevLine = prev_line_pos_;
    dc.PrevLineSize = prev_line_size_;
    dc.CurrLineSize = curr_line_size_;
    dc.PrevLineTextBaseOffset = prev_line_offset_;
    dc.CurrLineTextBaseOffset = curr_line_offset_;
    dc.Indent = indent_;
    window->WorkRect = work_rect_;
    window->ContentRegionRect = content_region_;
}

ImRect LayoutArea::used() const {
    const ImGuiWindowTempData& dc = ImGui::GetCurrentWindow()->DC;
    // The height is never negative: before any item, CursorMaxPos.y is still rect_.Min.y from the
    // constructor.
    return ImRect(rect_.Min, ImVec2(rect_.Max.x, ImMax(rect_.Min.y, dc.CursorMaxPos.y)));
}

void place_at(ImVec2 pos) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DC.CursorPos = pos;
}

void vertical_gap(float gap) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DC.CursorPos.y += gap;
    // Raising CursorMaxPos makes a gap after the last item count in used() and in the window's
    // size.
    window->DC.CursorMaxPos.y = ImMax(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
}

float round_to_32nd(float value) { return std::round(value * 32.0f) / 32.0f; }

}  // namespace vorn::ui
