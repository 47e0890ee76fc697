#pragma once

#include "ui/shell.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The widget layer over the toolkit's item machinery: one response per
// rectangle, the per-frame widget record, 64-bit per-id values and ids
// derived from a widget's id.
//
// Overlap: the toolkit gives hover and press to the first item registered at
// a spot in a frame. A widget that lies under others (the title bar under its
// buttons and links) therefore registers its interaction after them, at the
// end of the frame, so that the widgets on top win; `IsItemHovered` would
// still report it hovered, so read hover from the Response only. Widgets that
// sense hovering only take no id and never block anything below them.
namespace vorn::ui {

enum class Sense {
    Hover,  // hovering only: never pressed or clicked, blocks nothing
    Click,  // hover, press and click with the primary button, keyboard activation
};

struct Response {
    ImGuiID id = 0;
    ImRect rect;
    bool hovered = false;
    bool pressed = false;        // the primary button is held down on it
    bool press_started = false;  // the primary button went down on it in this frame (a drag starts)
    bool clicked = false;        // released over it after a press on it, or activated from the keyboard
};

enum class WidgetKind { Button, Toggle, Link, Label, Image, ProgressBar, DragArea };

// What the toolkit would tell an accessibility tool about a widget; tests read it.
struct WidgetInfo {
    WidgetKind kind = WidgetKind::Label;
    std::string label;  // the exact text, icons not mapped
    bool enabled = true;
    std::optional<bool> selected;
    ImRect rect;
};

// The widgets of one frame, in the order they were registered; the shell
// clears it when the next frame begins.
class WidgetRecord {
public:
    void add(WidgetInfo info) { widgets_.push_back(std::move(info)); }
    void clear() { widgets_.clear(); }
    const std::vector<WidgetInfo>& widgets() const { return widgets_; }
    // The first widget with exactly this label, if any.
    const WidgetInfo* find(std::string_view label) const;

private:
    std::vector<WidgetInfo> widgets_;
};

// The record as one line of JSON, an array of {"kind", "label", "enabled",
// "selected" (when the widget has it), "x", "y", "w", "h"} in logical pixels
// of the window.
std::string describe(const WidgetRecord& record);

// Per-id 64-bit floats that live until removed (the toolkit's own store
// holds 32-bit floats, too coarse for input times).
class TimeStore {
public:
    std::optional<double> get(ImGuiID id) const;
    void set(ImGuiID id, double value) { values_[id] = value; }
    void remove(ImGuiID id) { values_.erase(id); }
    std::size_t size() const { return values_.size(); }

private:
    std::unordered_map<ImGuiID, double> values_;
};

// Everything the window keeps between frames for its widgets.
struct FrameState {
    std::unordered_map<ImGuiID, float> animations;
    TimeStore times;
    WidgetRecord widgets;
};

// The input time: seconds since the toolkit started, as the toolkit reports them.
double input_time();

// An id of its own for a value that belongs to widget `id`; distinct salts give distinct ids.
ImGuiID derive_id(ImGuiID id, std::string_view salt);

// Registers `rect` (already placed, taking no room in the layout) as a widget
// under `id` and reports the pointer's and keyboard's dealings with it. With
// Sense::Hover (or an id of 0) the id is not registered with the toolkit. The widget is added
// to the frame's record with `info`'s kind, label, enabled and selected; its
// rectangle is `rect`. A disabled widget senses hovering only.
Response interact(Frame& frame, ImGuiID id, const ImRect& rect, Sense sense, WidgetInfo info);

// Allocates exactly `size` at the layout's cursor (ItemSize), then as `interact`.
Response allocate(Frame& frame, ImGuiID id, ImVec2 size, Sense sense, WidgetInfo info);

// Adds a widget drawn by the toolkit itself (a label, a plain button) to the
// record, with the last item's rectangle.
void record_last_item(Frame& frame, WidgetInfo info);

}  // namespace vorn::ui
