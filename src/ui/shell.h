#pragma once

#include "core/result.h"
#include "platform/memory.h"

#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The window shell: one native window (GLFW) with an OpenGL 3.3 renderer and
// the Dear ImGui toolkit, running its event loop on the calling thread.
// Colours are premultiplied throughout: the renderer blends with
// (ONE, ONE_MINUS_SRC_ALPHA) and the font atlas is premultiplied. A draw
// callback that resets the renderer's state (ImDrawCallback_ResetRenderState)
// also resets the blending; follow it with add_premultiplied_blending.
namespace vorn::ui {

struct FrameState;  // ui/widgets.h

// Asks the window to draw a new frame soon. Safe to call from any thread, at
// any time, also after the window has closed (then it does nothing).
using RepaintHandle = std::function<void()>;

// The pixels of a decoded picture: megabytes that live a moment at start-up.
using PixelBuffer = std::vector<std::uint8_t, platform::LargeAllocator<std::uint8_t>>;

// The window's icon: width x height pixels, rows top to bottom, each pixel
// red, green, blue, alpha (8 bits each, not premultiplied).
struct WindowIcon {
    PixelBuffer rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The pictures the window system is given for `icon`. Taskbars and switchers
// show icons of at most 256 pixels, and the window system keeps a copy of
// every picture it is given (X11 as a window property of 8 bytes a pixel), so
// an icon larger than 256 pixels is given as copies scaled down to 256, 128,
// 64, 48, 32 and 16 pixels on its longer side, each pixel the average of the
// pixels it covers (weighted by their alpha); a smaller icon as it is.
std::vector<WindowIcon> window_icon_images(const WindowIcon& icon);

// What the window looks like; anything not set here keeps the shell's default.
struct WindowOptions {
    std::optional<std::array<float, 2>> inner_size;  // logical pixels
    bool resizable = true;
    bool transparent = false;
    bool decorations = true;
    std::shared_ptr<const WindowIcon> icon;
    // window_icon_images of `icon`, when made ahead; none: made as the window opens.
    std::shared_ptr<const std::vector<WindowIcon>> icon_images;
};

// What the application object gets from the shell in each frame: window
// commands (carried out after the frame), repaint requests and a small
// animation helper. The toolkit itself is reached through ImGui's functions.
class Frame {
public:
    // The window is minimised: the shell calls logic but not draw.
    bool minimised() const { return minimised_; }

    // Window commands.
    void start_drag() { drag_requested_ = true; }  // moves the window with the pointer while its button is held
    void minimise() { minimise_requested_ = true; }
    void close() { close_requested_ = true; }

    const RepaintHandle& repaint_handle() const { return repaint_; }

    // Another frame right after this one, or after `delay`; without a
    // request the shell sleeps until the next event.
    void request_repaint() { request_repaint_after(std::chrono::milliseconds(0)); }
    void request_repaint_after(std::chrono::steady_clock::duration delay);

    // A value that moves from 0 to 1 while `value` is true and back while it
    // is false, at the constant speed of 1 / `seconds`; frames keep coming
    // while it moves. One step is at most MAX_ANIMATION_STEP seconds long,
    // so a frame after a long pause moves it no further than a normal one.
    float animate_bool(ImGuiID id, bool value, float seconds);
    static constexpr float MAX_ANIMATION_STEP = 1.0f / 30.0f;

    // The animations, 64-bit per-id values and the widget record (ui/widgets.h).
    FrameState& state() { return state_; }

    // The shell makes one per frame; tests make their own around a state
    // that outlives it. Making one clears the state's widget record.
    Frame(bool minimised, RepaintHandle repaint, FrameState& state);

    // What the frame asked of the shell; the shell carries it out after the frame.
    bool drag_requested() const { return drag_requested_; }
    bool minimise_requested() const { return minimise_requested_; }
    bool close_requested() const { return close_requested_; }
    const std::optional<std::chrono::steady_clock::time_point>& repaint_at() const { return repaint_at_; }

private:
    friend class Shell;

    bool minimised_;
    RepaintHandle repaint_;
    FrameState& state_;
    bool drag_requested_ = false;
    bool minimise_requested_ = false;
    bool close_requested_ = false;
    std::optional<std::chrono::steady_clock::time_point> repaint_at_;
};

// The application object: created once before the first frame, owned by the
// shell until the window closes.
class App {
public:
    virtual ~App() = default;
    // Every frame, before anything is drawn, also while minimised.
    virtual void logic(Frame& frame) = 0;
    // Every frame in which the window is visible, inside a borderless,
    // background-less toolkit window that covers the whole window.
    virtual void draw(Frame& frame) = 0;
    // The colour the window is cleared with before drawing: red, green, blue,
    // alpha from 0 to 1, premultiplied.
    virtual std::array<float, 4> clear_color() = 0;
};

// What the application creator gets: the toolkit's context is current and
// the OpenGL context too, so textures can be uploaded.
class CreationContext {
public:
    // `pixel_scale`: framebuffer pixels per logical pixel (the monitor's content scale).
    CreationContext(ImGuiContext* imgui, RepaintHandle repaint, float pixel_scale = 1.0f)
        : imgui_(imgui), repaint_(std::move(repaint)), pixel_scale_(pixel_scale) {}

    ImGuiContext* imgui() const { return imgui_; }
    const RepaintHandle& repaint_handle() const { return repaint_; }
    float pixel_scale() const { return pixel_scale_; }
    // One more size of the built-in font (DejaVu Sans with the launcher's
    // glyph ranges), `size_pixels` logical pixels from ascent to descent,
    // rasterised at the pixel scale; the first font added before this one is
    // the default. Fonts are made through ui/fonts.h, which sets the default.
    ImFont* add_font(float size_pixels);

private:
    ImGuiContext* imgui_;
    RepaintHandle repaint_;
    float pixel_scale_;
};

using AppCreator = std::function<Result<std::unique_ptr<App>>(CreationContext&)>;

// A font atlas rasterised before the window (ui/fonts.h, prepare_font_atlas),
// asked for once the window stands and just before the toolkit starts; none
// when there is none, and the toolkit makes its own.
using PreparedFonts = std::function<std::unique_ptr<ImFontAtlas>()>;

// The connection to the window system, made before the window so that it
// is ready while what the window needs is still being made; it opens no
// window. Made and ended on the thread that runs the window.
class WindowSystem {
public:
    static WindowSystem start();
    WindowSystem(WindowSystem&& other) noexcept;
    WindowSystem& operator=(WindowSystem&&) = delete;
    ~WindowSystem();

private:
    friend class Shell;
    WindowSystem() = default;
    bool ready_ = false;
    std::string failure_;
};

// Opens one window titled `app_name` from `options`, calls `creator` once
// before the first frame and runs the event loop until the window is closed.
// The icon is let go of once the window system holds it. An error (no window
// system, no OpenGL 3.3 context, a failed creator, an exception from the
// application) ends the run with a description of it. `started`: the window
// system made ahead, which the run then ends; none: the run makes its own.
Result<void> run(std::string_view app_name, WindowOptions options, const AppCreator& creator,
                 const PreparedFonts& prepared_fonts = {}, std::optional<WindowSystem> started = std::nullopt);

// Begins the toolkit window the application draws in: borderless, without a
// background or padding, over the whole display. End it with ImGui::End().
void begin_app_window();

// Adds a draw command that switches the renderer to premultiplied blending.
void add_premultiplied_blending(ImDrawList* list);

// The glyph ranges the built-in font carries: Latin, Cyrillic and the
// punctuation and symbols of the launcher's texts.
const ImWchar* glyph_ranges();

// The part of them the launcher's own texts need: English and Russian.
const ImWchar* own_text_glyph_ranges();

// The built-in font with `ranges` (none: glyph_ranges) added to `atlas`,
// `size_pixels` pixels from ascent to descent. Needs no toolkit context. The
// atlas keeps a copy of the font's bytes for each size, unless `borrowed`:
// then it reads the executable's own, and forget_builtin_font must be called
// on it before it is cleared or destroyed, or it would free them.
ImFont* add_builtin_font(ImFontAtlas& atlas, float size_pixels, bool borrowed = false,
                         const ImWchar* ranges = nullptr);

// Lets go of the borrowed font bytes of `atlas`, which can then no longer
// be built again, but keeps its fonts and glyphs as they are.
void forget_builtin_font(ImFontAtlas& atlas);

}  // namespace vorn::ui
