/*
 * Gives widgets hit testing through the toolkit's item functions and records what each one is, so
 * that describe can list a frame's widgets as JSON. allocate reserves layout space at the cursor
 * and passes the rectangle to interact. interact registers the item, works out hover, press and
 * click, and appends the widget to the frame's record. record_last_item records a widget the
 * toolkit has just drawn itself.
 */
#include "ui/widgets.h"

#include <nlohmann/json.hpp>

namespace vorn::ui {

// A linear scan that returns the first widget carrying the label, or null when no widget has it.
const WidgetInfo* WidgetRecord::find(std::string_view label) const {
    for (const WidgetInfo& w : widgets_)
        if (w.label == label) return &w;
    return nullptr;
}

namespace {

const char* kind_name(WidgetKind kind) {
    switch (kind) {
        case WidgetKind::Button: return "Button";
        case WidgetKind::Toggle: return "Toggle";
        case WidgetKind::Link: return "Link";
        case WidgetKind::Label: return "Label";
        case WidgetKind::Image: return "Image";
        case WidgetKind::ProgressBar: return "ProgressBar";
        case WidgetKind::DragArea: return "DragArea";
    }
    // Reached only for a value outside the enum.
    return "?";
}

}  // namespace

// Emits one compact object per widget, in record order; "selected" appears only when the widget
// has a selection state.
std::string describe(const WidgetRecord& record) {
    nlohmann::json out = nlohmann::json::array();
    for (const WidgetInfo& w : record.widgets()) {
        nlohmann::json item = {{"kind", kind_name(w.kind)}, {"label", w.label}, {"enabled", w.enabled},
                               {"x", w.rect.Min.x},         {"y", w.rect.Min.y}, {"w", w.rect.GetWidth()},
                               {"h", w.rect.GetHeight()}};
        if (w.selected) item["selected"] = *w.selected;
        out.push_back(std::move(item));
    }
    // A label cut inside a character is shown with a replacement, not refused.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<double> TimeStore::get(ImGuiID id) const {
    auto it = values_.find(id);
    // An id that was never stored gives nullopt, which keeps it apart from a stored 0.
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

double input_time() { return ImGui::GetTime(); }

// The closing byte keeps an empty salt from giving back the widget's own id.
ImGuiID derive_id(ImGuiID id, std::string_view salt) {
    // The salt is hashed seeded with the widget's id, and then "/" is hashed seeded with that
    // result.
    return ImHashData("/", 1, ImHashData(salt.data(), salt.size(), id));
}

Response interact(Frame& frame, ImGuiID id, const ImRect& rect, Sense sense, WidgetInfo info) {
    Response response;
    response.rect = rect;
    // Only enabled, clickable widgets with a nonzero id take part in the toolkit's hover and press
    // tracking; all the others fall to the else branch.
    if (sense == Sense::Click && info.enabled && id != 0) {
        response.id = id;
        if (ImGui::ItemAdd(rect, id)) {
            bool hovered = false;
            bool held = false;
            response.clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held);
            response.hovered = hovered;
            response.pressed = held;
            // True only in the frame in which the left button went down on this widget.
            response.press_started = held && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
        }
    } else {
        // Without an id the toolkit hands out neither hover nor press for
        // this rectangle, so whatever lies below keeps both.
        if (ImGui::ItemAdd(rect, 0)) response.hovered = ImGui::ItemHoverable(rect, 0);
    }
    // The rectangle is recorded even when ItemAdd reports the item as clipped, so off-screen
    // widgets still appear in the record.
    info.rect = rect;
    frame.state().widgets.add(std::move(info));
    return response;
}

Response allocate(Frame& frame, ImGuiID id, ImVec2 size, Sense sense, WidgetInfo info) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The rectangle is read from the cursor before ItemSize moves the cursor past it; in the other
    // order it would start below the reserved space.
    ImRect rect(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
    ImGui::ItemSize(size);
    return interact(frame, id, rect, sense, std::move(info));
}

void record_last_item(Frame& frame, WidgetInfo info) {
    // Must follow the toolkit call whose item it records, because it reads the last item's
    // rectangle.
    info.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    frame.state().widgets.add(std::move(info));
}

}  // namespace vorn::ui
