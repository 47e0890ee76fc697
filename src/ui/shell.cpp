#include "ui/shell.h"

#include "core/log.h"
#include "platform/memory.h"
#include "ui/assets.h"
#include "ui/fonts.h"
#include "ui/paint.h"
#include "ui/widgets.h"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace vorn::ui {
namespace {

constexpr float DEFAULT_FONT_PIXELS = 16.0f;
constexpr const char* GLSL_VERSION = "#version 330 core";
// Frames drawn after input so the toolkit's one-frame lag (hover, release)
// settles before the loop sleeps.
constexpr int SETTLE_FRAMES = 2;
constexpr double DRAG_POLL_SECONDS = 1.0 / 120.0;
// The frame rate where the monitor does not tell its own.
constexpr int FALLBACK_REFRESH_HZ = 60;
constexpr char WIDGET_RECORD[] = "widget record: {}";

// The punctuation and symbols of the launcher's texts, which every size holds.
constexpr std::array<ImWchar, 25> SYMBOL_RANGES = {
    0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
    0x2030, 0x203A,  // per mille, single guillemets
    0x2116, 0x2116,  // numero sign
    0x2190, 0x2193,  // arrows
    0x2212, 0x2212,  // minus
    0x2264, 0x2265,  // less-or-equal, greater-or-equal
    0x2502, 0x2502,  // box-drawing vertical line
    0x25CF, 0x25CF,  // black circle
    0x2694, 0x2694,  // crossed swords
    0xFE0F, 0xFE0F,  // emoji presentation selector (invisible)
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

template <std::size_t N>
constexpr std::array<ImWchar, N + SYMBOL_RANGES.size()> with_symbols(const std::array<ImWchar, N>& letters) {
    std::array<ImWchar, N + SYMBOL_RANGES.size()> ranges{};
    for (std::size_t i = 0; i < N; ++i) ranges[i] = letters[i];
    for (std::size_t i = 0; i < SYMBOL_RANGES.size(); ++i) ranges[N + i] = SYMBOL_RANGES[i];
    return ranges;
}

// What the launcher's texts are written in, and what the texts it passes on
// (folder names, the system's and the libraries' error texts) are written in
// for its players: Latin with its Western European letters and the whole
// Cyrillic block (Russian, Ukrainian, Belarusian, Kazakh, ...). Every glyph is
// rasterised once per text size, so the rarely written Cyrillic supplements
// and historic letters stay out.
constexpr auto GLYPH_RANGES = with_symbols(std::array<ImWchar, 6>{
    0x0020, 0x007E,  // Basic Latin
    0x00A0, 0x00FF,  // Latin-1 (guillemets, ×)
    0x0400, 0x04FF,  // Cyrillic
});

// What the launcher's own texts are written in: English and Russian, with the
// same punctuation and symbols. Sizes that show nothing from outside hold
// these only, a half of the glyphs above.
constexpr auto OWN_TEXT_GLYPH_RANGES = with_symbols(std::array<ImWchar, 14>{
    0x0020, 0x007E,  // Basic Latin
    0x00A0, 0x00BF,  // Latin-1 punctuation (guillemets, no-break space)
    0x00D7, 0x00D7,  // multiplication sign
    0x00F7, 0x00F7,  // division sign
    0x0401, 0x0401,  // Ё
    0x0410, 0x044F,  // А to я
    0x0451, 0x0451,  // ё
});

thread_local std::string last_glfw_error;

void on_glfw_error(int code, const char* description) {
    last_glfw_error = fmt::format("{} (GLFW error {:#x})", description ? description : "unknown error", code);
}

std::string take_glfw_error() {
    std::string text = last_glfw_error.empty() ? std::string("no description from GLFW") : last_glfw_error;
    last_glfw_error.clear();
    return text;
}

// The repaint handle outlives the window in job threads; once GLFW is gone
// it must not be called into.
struct Waker {
    std::mutex mutex;
    bool alive = true;
};

void set_premultiplied_blending(const ImDrawList*, const ImDrawCmd*) { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); }

// A hint that the context's shader compiler may let go of what it holds; a
// later compile works as before. Part of OpenGL from 4.1 on, and of 3.3
// contexts with ES 2 compatibility; elsewhere the name may resolve to a stub
// that must not be called.
void release_shader_compiler(GLFWwindow* window) {
    const int major = glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MAJOR);
    const int minor = glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MINOR);
    if (major < 4 || (major == 4 && minor < 1))
        if (glfwExtensionSupported("GL_ARB_ES2_compatibility") != GLFW_TRUE) return;
    if (GLFWglproc release = glfwGetProcAddress("glReleaseShaderCompiler")) release();
}

}  // namespace

ImFont* add_builtin_font(ImFontAtlas& atlas, float size_pixels, bool borrowed, const ImWchar* ranges) {
    ImFontConfig config;
    // Not owned, the toolkit copies the 740 kB of the font for every size
    // and keeps the copies as long as the atlas; owned, it would free them.
    config.FontDataOwnedByAtlas = borrowed;
    auto font = embedded_font_ttf();
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(font.data()), static_cast<int>(font.size()),
                                      size_pixels, &config, ranges != nullptr ? ranges : GLYPH_RANGES.data());
}

void forget_builtin_font(ImFontAtlas& atlas) {
    const void* builtin = embedded_font_ttf().data();
    for (ImFontConfig& config : atlas.ConfigData)
        if (config.FontData == builtin) {
            config.FontData = nullptr;
            config.FontDataOwnedByAtlas = false;
        }
}

namespace {

constexpr std::uint32_t ICON_SIZES[] = {256, 128, 64, 48, 32, 16};

// `source` scaled down to `width` x `height`: each pixel the alpha-weighted
// average of the source pixels whose centres it covers.
WindowIcon scaled_icon(const WindowIcon& source, std::uint32_t width, std::uint32_t height) {
    WindowIcon out;
    out.width = width;
    out.height = height;
    out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint64_t y0 = std::uint64_t{y} * source.height / height;
        const std::uint64_t y1 = std::max(y0 + 1, std::uint64_t{y + 1} * source.height / height);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint64_t x0 = std::uint64_t{x} * source.width / width;
            const std::uint64_t x1 = std::max(x0 + 1, std::uint64_t{x + 1} * source.width / width);
            std::uint64_t sum[4] = {0, 0, 0, 0};
            for (std::uint64_t sy = y0; sy < y1; ++sy) {
                const std::uint8_t* p = source.rgba.data() + (sy * source.width + x0) * 4;
                for (std::uint64_t sx = x0; sx < x1; ++sx, p += 4) {
                    sum[0] += std::uint64_t{p[0]} * p[3];
                    sum[1] += std::uint64_t{p[1]} * p[3];
                    sum[2] += std::uint64_t{p[2]} * p[3];
                    sum[3] += p[3];
                }
            }
            const std::uint64_t count = (y1 - y0) * (x1 - x0);
            std::uint8_t* q = out.rgba.data() + (std::size_t{y} * width + x) * 4;
            for (int c = 0; c < 3; ++c)
                q[c] = sum[3] == 0 ? 0 : static_cast<std::uint8_t>((sum[c] + sum[3] / 2) / sum[3]);
            q[3] = static_cast<std::uint8_t>((sum[3] + count / 2) / count);
        }
    }
    return out;
}

}  // namespace

std::vector<WindowIcon> window_icon_images(const WindowIcon& icon) {
    const std::uint32_t longer = std::max(icon.width, icon.height);
    if (longer <= ICON_SIZES[0] || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return {icon};
    std::vector<WindowIcon> images;
    for (std::uint32_t size : ICON_SIZES) {
        const auto side = [&](std::uint32_t v) {
            return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{v} * size / longer));
        };
        // Each from the smallest larger one made so far that is at least twice
        // as large, so that no pass reads the whole picture again.
        const WindowIcon* from = &icon;
        for (const WindowIcon& made : images)
            if (std::max(made.width, made.height) >= 2 * size) from = &made;
        images.push_back(scaled_icon(*from, side(icon.width), side(icon.height)));
    }
    return images;
}

Frame::Frame(bool minimised, RepaintHandle repaint, FrameState& state)
    : minimised_(minimised), repaint_(std::move(repaint)), state_(state) {
    state_.widgets.clear();
}

void Frame::request_repaint_after(std::chrono::steady_clock::duration delay) {
    auto at = std::chrono::steady_clock::now() + std::max(delay, std::chrono::steady_clock::duration::zero());
    if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
}

float Frame::animate_bool(ImGuiID id, bool value, float seconds) {
    float target = value ? 1.0f : 0.0f;
    auto [it, inserted] = state_.animations.try_emplace(id, target);
    float& current = it->second;
    if (inserted || current == target) return current;
    float step = seconds > 0.0f ? std::min(ImGui::GetIO().DeltaTime, MAX_ANIMATION_STEP) / seconds : 1.0f;
    current = value ? std::min(1.0f, current + step) : std::max(0.0f, current - step);
    if (current != target) request_repaint();
    return current;
}

ImFont* CreationContext::add_font(float size_pixels) {
    return add_builtin_font(*ImGui::GetIO().Fonts, size_pixels * pixel_scale_);
}

const ImWchar* glyph_ranges() { return GLYPH_RANGES.data(); }

const ImWchar* own_text_glyph_ranges() { return OWN_TEXT_GLYPH_RANGES.data(); }

void begin_app_window() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("##vorn_window", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar(3);
}

void add_premultiplied_blending(ImDrawList* list) { list->AddCallback(set_premultiplied_blending, nullptr); }

WindowSystem WindowSystem::start() {
    WindowSystem system;
    glfwSetErrorCallback(on_glfw_error);
    system.ready_ = glfwInit() == GLFW_TRUE;
    if (!system.ready_) system.failure_ = take_glfw_error();
    return system;
}

WindowSystem::WindowSystem(WindowSystem&& other) noexcept
    : ready_(std::exchange(other.ready_, false)), failure_(std::move(other.failure_)) {}

WindowSystem::~WindowSystem() {
    if (ready_) glfwTerminate();
}

// One run of the window; the destructor takes everything down in reverse order.
class Shell {
public:
    ~Shell() { teardown(); }

    Result<void> open(std::string_view app_name, WindowOptions options, const PreparedFonts& prepared_fonts,
                      std::optional<WindowSystem> started) {
        if (!started) started.emplace(WindowSystem::start());
        if (!started->ready_) return Error::format("cannot initialise the window system: {}", started->failure_);
        // The shell ends the window system itself, after the window.
        started->ready_ = false;
        glfw_ready_ = true;

        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_DECORATED, options.decorations ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, options.transparent ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        // Where screen coordinates are pixels (X11, Windows), the window is
        // made larger by the monitor's content scale.
        glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
        int width = 800;
        int height = 600;
        if (options.inner_size) {
            width = static_cast<int>(std::lround((*options.inner_size)[0]));
            height = static_cast<int>(std::lround((*options.inner_size)[1]));
        }
        std::string title(app_name);
        window_ = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
        if (window_ == nullptr) return Error::format("cannot create the window: {}", take_glfw_error());
        glfwMakeContextCurrent(window_);
        float scale_x = 1.0f;
        float scale_y = 1.0f;
        glfwGetWindowContentScale(window_, &scale_x, &scale_y);
        if (std::isfinite(scale_x) && scale_x > 0.0f) pixel_scale_ = scale_x;
        glfwSwapInterval(1);
        int refresh = FALLBACK_REFRESH_HZ;
        if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
            const GLFWvidmode* mode = glfwGetVideoMode(monitor);
            if (mode != nullptr && mode->refreshRate > 0) refresh = mode->refreshRate;
        }
        frame_interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / refresh));
        if (options.icon && options.icon->width > 0 && options.icon->height > 0) {
            if (!options.icon_images)
                options.icon_images = std::make_shared<const std::vector<WindowIcon>>(window_icon_images(*options.icon));
            std::vector<GLFWimage> images;
            for (const WindowIcon& icon : *options.icon_images)
                images.push_back({static_cast<int>(icon.width), static_cast<int>(icon.height),
                                  const_cast<unsigned char*>(icon.rgba.data())});
            glfwSetWindowIcon(window_, static_cast<int>(images.size()), images.data());
        }
        // The window system holds its own copy now.
        options.icon.reset();
        options.icon_images.reset();
        log::app().debug("window opened: OpenGL {}, {}", reinterpret_cast<const char*>(glGetString(GL_VERSION)),
                         reinterpret_cast<const char*>(glGetString(GL_RENDERER)));

        waker_ = std::make_shared<Waker>();
        std::weak_ptr<Waker> weak = waker_;
        repaint_ = [weak] {
            if (auto waker = weak.lock()) {
                std::lock_guard lock(waker->mutex);
                if (waker->alive) glfwPostEmptyEvent();
            }
        };

        // Our callbacks go in first: the toolkit's backend chains to them.
        glfwSetWindowUserPointer(window_, this);
        glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int) {
            auto* self = static_cast<Shell*>(glfwGetWindowUserPointer(w));
            self->input_seen_ = true;
            if (button != GLFW_MOUSE_BUTTON_LEFT) return;
            if (action == GLFW_PRESS) self->pressed_at();
            else if (action == GLFW_RELEASE) self->released_at();
        });
        glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) {
            auto* self = static_cast<Shell*>(glfwGetWindowUserPointer(w));
            self->input_seen_ = true;
            self->pointer_ = {x, y};
            self->follow_drag();
        });
        glfwSetScrollCallback(window_, [](GLFWwindow* w, double, double) { mark_input(w); });
        glfwSetKeyCallback(window_, [](GLFWwindow* w, int, int, int, int) { mark_input(w); });
        glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned) { mark_input(w); });
        glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int) { mark_input(w); });
        glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int) { mark_input(w); });
        glfwSetWindowIconifyCallback(window_, [](GLFWwindow* w, int) { mark_input(w); });
        glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { mark_input(w); });

        IMGUI_CHECKVERSION();
        // Joined only now: the atlas was rasterised while the window system started.
        if (prepared_fonts) atlas_ = prepared_fonts();
        imgui_ = ImGui::CreateContext(atlas_.get());
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        // Fonts are rasterised at the pixel scale and drawn back at their size
        // in logical pixels.
        io.FontGlobalScale = 1.0f / pixel_scale_;
        if (!ImGui_ImplGlfw_InitForOpenGL(window_, true)) return Error("cannot attach the toolkit to the window");
        glfw_backend_ = true;
        if (!ImGui_ImplOpenGL3_Init(GLSL_VERSION)) return Error("cannot start the toolkit's OpenGL renderer");
        gl_backend_ = true;
        if (!atlas_) add_builtin_font(*io.Fonts, DEFAULT_FONT_PIXELS * pixel_scale_);
        return ok();
    }

    Result<void> create_app(const AppCreator& creator) {
        CreationContext context(imgui_, repaint_, pixel_scale_);
        auto app = creator(context);
        if (!app) return std::move(app).error();
        if (!*app) return Error("the application creator returned no application");
        app_ = std::move(*app);
        premultiply_font_atlas(*ImGui::GetIO().Fonts);
        return ok();
    }

    void loop() {
        glfwShowWindow(window_);
        bool first = true;
        int settle = SETTLE_FRAMES;
        std::optional<std::chrono::steady_clock::time_point> repaint_at;
        std::chrono::steady_clock::time_point last_frame;
        while (!glfwWindowShouldClose(window_)) {
            if (!first) {
                wait(repaint_at, settle);
                follow_drag();
                if (input_seen_) settle = SETTLE_FRAMES;
                else if (settle > 0) --settle;
                input_seen_ = false;
                if (glfwWindowShouldClose(window_)) break;
                // Some displays (Xvfb, drivers with vsync off) return from the
                // swap at once: a frame asked for in every frame would spin a core.
                std::this_thread::sleep_until(last_frame + frame_interval_);
            }
            first = false;
            last_frame = std::chrono::steady_clock::now();
            repaint_at = frame();
        }
    }

private:
    GLFWwindow* window_ = nullptr;
    ImGuiContext* imgui_ = nullptr;
    // A font atlas made before the window; the toolkit uses it without owning it.
    std::unique_ptr<ImFontAtlas> atlas_;
    bool font_pixels_uploaded_ = false;
    bool start_up_memory_released_ = false;
    bool glfw_ready_ = false;
    bool glfw_backend_ = false;
    bool gl_backend_ = false;
    std::shared_ptr<Waker> waker_;
    RepaintHandle repaint_;
    std::unique_ptr<App> app_;
    FrameState state_;
    std::string logged_widgets_;
    float pixel_scale_ = 1.0f;
    std::chrono::steady_clock::duration frame_interval_{};
    bool input_seen_ = false;
    // Pointer positions in the window as its events arrived, in order: a slow
    // frame learns of a press after the pointer has moved on, and the window
    // must still follow from where the button went down.
    std::optional<std::pair<double, double>> pointer_;
    std::pair<double, double> press_{};
    std::optional<std::pair<double, double>> release_;
    bool dragging_ = false;

    static void mark_input(GLFWwindow* w) { static_cast<Shell*>(glfwGetWindowUserPointer(w))->input_seen_ = true; }

    // The pointer is asked for afresh: the toolkit's backend drops a motion
    // whose window-relative position equals the one before, which is just
    // what a pointer that keeps pace with the moved window reports.
    void follow_drag() {
        if (!dragging_) return;
        if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
            dragging_ = false;
            return;
        }
        follow_pointer();
    }

    void follow_pointer() {
        double x = 0;
        double y = 0;
        glfwGetCursorPos(window_, &x, &y);
        move_by(x - press_.first, y - press_.second);
    }

    void move_by(double dx, double dy) {
        int wx = 0;
        int wy = 0;
        glfwGetWindowPos(window_, &wx, &wy);
        int nx = wx + static_cast<int>(std::lround(dx));
        int ny = wy + static_cast<int>(std::lround(dy));
        if (nx != wx || ny != wy) glfwSetWindowPos(window_, nx, ny);
    }

    void pressed_at() {
        if (pointer_) {
            press_ = *pointer_;
        } else {
            glfwGetCursorPos(window_, &press_.first, &press_.second);
        }
        release_.reset();
    }

    void released_at() {
        if (dragging_) {
            // Events queued before the window's last move hold positions in
            // its old place: the pointer is asked for where it is now.
            follow_pointer();
            dragging_ = false;
        } else {
            // Nothing has moved the window since the press, so the event's
            // position still measures how far the pointer went.
            release_ = pointer_.value_or(press_);
        }
    }

    // A frame asked for a drag: the window follows the pointer from the press
    // on, or, when the button was already let go before the frame ended, it
    // moves once by as far as the pointer went while it was held.
    void begin_drag() {
        if (release_) {
            move_by(release_->first - press_.first, release_->second - press_.second);
            release_.reset();
            return;
        }
        if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) return;
        dragging_ = true;
        follow_drag();
    }

    void wait(const std::optional<std::chrono::steady_clock::time_point>& repaint_at, int settle) {
        // While the window is dragged the pointer is followed without waiting for its events.
        if (dragging_) {
            glfwWaitEventsTimeout(DRAG_POLL_SECONDS);
            return;
        }
        if (settle > 0) {
            glfwPollEvents();
            return;
        }
        if (repaint_at) {
            double seconds = std::chrono::duration<double>(*repaint_at - std::chrono::steady_clock::now()).count();
            if (seconds <= 0) glfwPollEvents();
            else glfwWaitEventsTimeout(seconds);
            return;
        }
        glfwWaitEvents();
    }

    // One frame: logic, then drawing unless minimised; returns when the next
    // frame is wanted without an event.
    std::optional<std::chrono::steady_clock::time_point> frame() {
        bool minimised = glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE;
        ImGui_ImplOpenGL3_NewFrame();
        if (!font_pixels_uploaded_) {
            // The renderer uploaded the atlas in its first frame; the pixels are not needed again.
            ImGui::GetIO().Fonts->ClearTexData();
            font_pixels_uploaded_ = true;
        }
        ImGui_ImplGlfw_NewFrame();
        to_logical_pixels();
        ImGui::NewFrame();
        add_premultiplied_blending(ImGui::GetBackgroundDrawList());

        Frame frame(minimised, repaint_, state_);
        app_->logic(frame);
        if (!minimised) {
            begin_app_window();
            app_->draw(frame);
            ImGui::End();
            log_widget_record();
        }
        ImGui::Render();
        clear_transparent_vertices(ImGui::GetDrawData());
        if (!minimised) {
            int fb_width = 0;
            int fb_height = 0;
            glfwGetFramebufferSize(window_, &fb_width, &fb_height);
            glViewport(0, 0, fb_width, fb_height);
            auto clear = app_->clear_color();
            glClearColor(clear[0], clear[1], clear[2], clear[3]);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window_);
        }
        if (!start_up_memory_released_) {
            // The renderer's program is built by now and no other is ever
            // compiled; the compiler's tables would otherwise stay for the
            // whole run (6 MB in a software renderer).
            release_shader_compiler(window_);
            // The decoded pictures, the atlas pixels and their copies on the
            // way to the renderer are freed by now, most of them in the heaps
            // of the threads that made them, which keep freed memory for
            // their next use; there is none.
            platform::release_free_memory();
            start_up_memory_released_ = true;
        }

        if (frame.close_requested_) glfwSetWindowShouldClose(window_, GLFW_TRUE);
        if (frame.minimise_requested_) glfwIconifyWindow(window_);
        if (frame.drag_requested_) begin_drag();
        return frame.repaint_at_;
    }

    // Tools that drive the real window find its widgets here; a line is
    // written only when the record differs from the last one written.
    void log_widget_record() {
        if (!log::widgets().should_log(spdlog::level::trace)) return;
        std::string described = describe(state_.widgets);
        if (described == logged_widgets_) return;
        log::widgets().trace(WIDGET_RECORD, described);
        logged_widgets_ = std::move(described);
    }

    // The backend reports the window in screen coordinates; where those are
    // pixels of a scaled monitor, the toolkit gets logical pixels instead and
    // the renderer the extra scale.
    void to_logical_pixels() {
        ImGuiIO& io = ImGui::GetIO();
        if (!(io.DisplayFramebufferScale.x > 0.0f)) return;
        float extra = pixel_scale_ / io.DisplayFramebufferScale.x;
        if (std::fabs(extra - 1.0f) < 1e-3f) return;
        io.DisplaySize = ImVec2(io.DisplaySize.x / extra, io.DisplaySize.y / extra);
        io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * extra, io.DisplayFramebufferScale.y * extra);
        if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / extra, io.MousePos.y / extra);
    }

    void teardown() {
        // The application's textures need the OpenGL context, so it goes first.
        app_.reset();
        if (gl_backend_) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend_) ImGui_ImplGlfw_Shutdown();
        gl_backend_ = glfw_backend_ = false;
        if (imgui_) ImGui::DestroyContext(imgui_);
        imgui_ = nullptr;
        atlas_.reset();
        if (waker_) {
            std::lock_guard lock(waker_->mutex);
            waker_->alive = false;
        }
        if (window_) glfwDestroyWindow(window_);
        window_ = nullptr;
        if (glfw_ready_) glfwTerminate();
        glfw_ready_ = false;
    }
};

Result<void> run(std::string_view app_name, WindowOptions options, const AppCreator& creator,
                 const PreparedFonts& prepared_fonts, std::optional<WindowSystem> started) {
    try {
        Shell shell;
        if (auto opened = shell.open(app_name, std::move(options), prepared_fonts, std::move(started)); !opened)
            return opened;
        if (auto created = shell.create_app(creator); !created)
            return std::move(created).context("the application could not be created");
        shell.loop();
        return ok();
    } catch (const std::bad_alloc&) {
        return Error("out of memory in the window");
    } catch (const std::exception& e) {
        return Error::format("the window stopped on an unexpected failure: {}", e.what());
    }
}

}  // namespace vorn::ui
