#pragma once

#include "ui/fonts.h"
#include "ui/shell.h"
#include "ui/widgets.h"

#include <imgui.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

// The toolkit without a window: an ImGui context with the launcher's fonts
// built, no renderer, frames of a fixed delta time driven by scripted
// pointer and keys, and what they drew read back from the draw data.
namespace vorn::ui {
// Colours in test messages as (r, g, b, a).
inline void PrintTo(const Colour& c, std::ostream* out) {
    *out << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}
}  // namespace vorn::ui

namespace vorn::test {

struct DrawnVertex {
    ImVec2 pos;
    ImVec2 uv;
    ui::Colour colour;
    ImTextureID texture;
};

class HeadlessToolkit {
public:
    // The launcher's fonts (the theme's text styles scaled by `text_scale`,
    // rasterised at `pixel_scale`), a display of `display_size` logical
    // pixels, keyboard navigation on.
    explicit HeadlessToolkit(ImVec2 display_size = ImVec2(900, 520), float text_scale = 1.15f,
                             float pixel_scale = 1.0f);
    ~HeadlessToolkit();
    HeadlessToolkit(const HeadlessToolkit&) = delete;
    HeadlessToolkit& operator=(const HeadlessToolkit&) = delete;

    ImGuiContext* context() const { return context_; }
    const ui::TextStyles& text_styles() const { return styles_; }
    // The texture id the font atlas was given.
    static ImTextureID atlas_texture() { return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)); }

    // One frame: NewFrame, a borderless window over the whole display (as the
    // shell makes it), `draw`, Render, and the halo fix as the shell applies
    // it. A stack left unbalanced by `draw` (a missing End or Pop) fails the
    // test and is repaired, instead of tripping the toolkit's assert; an
    // exception from `draw` fails the test too.
    void frame(const std::function<void(ui::Frame&)>& draw);
    // `count` frames of the same drawing.
    void frames(int count, const std::function<void(ui::Frame&)>& draw);

    // Input for the next frame.
    void set_delta_time(float seconds) { delta_time_ = seconds; }
    void move_pointer(ImVec2 pos) { pointer_ = pos; }
    void press(int button = 0) { buttons_[button] = true; }
    void release(int button = 0) { buttons_[button] = false; }
    void key_down(ImGuiKey key);
    void key_up(ImGuiKey key);

    // What the last frame produced.
    std::vector<DrawnVertex> vertices() const;  // every vertex, in draw order
    const ui::WidgetRecord& widgets() const;
    ui::FrameState& state() { return state_; }
    bool repaint_requested() const { return repaint_requested_; }
    bool drag_requested() const { return drag_requested_; }
    // Messages of the stack repairs of the last frame (each also failed the test).
    const std::vector<std::string>& repairs() const { return repairs_; }

private:
    ImGuiContext* context_ = nullptr;
    ImGuiContext* previous_ = nullptr;
    ui::TextStyles styles_;
    ui::FrameState state_;
    float delta_time_ = 1.0f / 60.0f;
    ImVec2 pointer_{-1, -1};
    bool buttons_[5] = {};
    bool repaint_requested_ = false;
    bool drag_requested_ = false;
    std::vector<std::string> repairs_;
};

}  // namespace vorn::test
