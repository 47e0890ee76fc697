/*
 * Runs the real shell on a private X display and checks how it treats an application. The creator
 * is called once, with a current GL context, before any frame; after that each frame calls logic
 * and then draw, and draw is skipped while the window is minimised. HookApp forwards every call to
 * lambdas that the test sets. Each test steers the loop from inside logic by asking for repaints,
 * delays, minimising, a drag or closing, and it records what happened in locals that the lambdas
 * capture by reference. After run returns, the test checks the recorded calls, pixels read back
 * from the server, or GL state.
 */
#include "ui/launcher_app.h"
#include "ui/shell.h"

#include "support/process.h"
#include "support/temp_dir.h"
#include "x11_display.h"

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace vorn::ui {
namespace {

using namespace std::chrono_literals;
using test::PrivateDisplay;
using test::ScopedEnv;

// An application object whose every call is a test's hook.
struct HookApp : App {
    // The default hooks do nothing, so a test sets only the ones it needs; logic and draw call
    // them without checking.
    std::function<void(Frame&)> on_logic = [](Frame&) {};
    std::function<void(Frame&)> on_draw = [](Frame&) {};
    // Returned as it is by clear_color, as 0..1 components; the blending test sets it to a
    // premultiplied half-transparent blue.
    std::array<float, 4> clear = {0, 0, 0, 0};

    void logic(Frame& frame) override { on_logic(frame); }
    void draw(Frame& frame) override { on_draw(frame); }
    std::array<float, 4> clear_color() override { return clear; }
};

// Runs the shell with `app`, which the creator hands over.
Result<void> run_app(std::unique_ptr<HookApp> app, WindowOptions options = launcher_window_options()) {
    // The creator captures app by reference and moves it out, so it can hand the object over only
    // once; a second call would return a null pointer.
    return run("Shell Test", options, [&app](CreationContext&) -> Result<std::unique_ptr<App>> {
        return std::unique_ptr<App>(std::move(app));
    });
}

// Each test gets its own PrivateDisplay, opened before the test body and closed after it.
class Shell : public ::testing::Test {
protected:
    PrivateDisplay display;
};

TEST_F(Shell, CreatesOnceThenRunsLogicBeforeDrawingEachFrame) {
    std::vector<std::string> calls;
    int creations = 0;
    auto app = std::make_unique<HookApp>();
    int frames = 0;
    app->on_logic = [&](Frame& frame) {
        calls.push_back("logic");
        // Closing at the eighth logic call, and asking for a repaint before that, gives exactly
        // eight frames, which is why 16 recorded calls are expected below.
        if (++frames == 8) frame.close();
        else frame.request_repaint();
    };
    app->on_draw = [&](Frame&) { calls.push_back("draw"); };
    HookApp* raw = app.get();
    // The creator checks the shell's state at creation: no frame has run, the toolkit context it
    // is given is the current one, and a GL context is current.
    auto ran = run("Shell Test", launcher_window_options(), [&](CreationContext& context) -> Result<std::unique_ptr<App>> {
        ++creations;
        EXPECT_TRUE(calls.empty()) << "created before the first frame";
        EXPECT_EQ(context.imgui(), ImGui::GetCurrentContext());
        EXPECT_NE(glfwGetCurrentContext(), nullptr) << "textures can be uploaded in the creator";
        // app has not been moved yet, so the creator runs before the object is handed over.
        EXPECT_EQ(app.get(), raw);
        return std::unique_ptr<App>(std::move(app));
    });
    ASSERT_TRUE(ran) << ran.error().full();
    EXPECT_EQ(creations, 1);
    ASSERT_EQ(calls.size(), 16u);
    // The calls must alternate strictly, with each logic call followed by exactly one draw.
    for (size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_EQ(calls[i], "logic");
        EXPECT_EQ(calls[i + 1], "draw");
    }
}

// Xvfb alone cannot minimise a window; openbox is a small window manager that can.
TEST_F(Shell, WhileMinimisedTheLogicRunsAndTheDrawingIsSkipped) {
    if (std::system("command -v openbox >/dev/null 2>&1") != 0) GTEST_SKIP() << "openbox is not installed";
    test::TempDir home;
    // openbox runs on the test's private display, with a temporary HOME as both its home and its
    // working folder.
    test::ChildProcess wm({"openbox"}, {{"DISPLAY", display.name()}, {"HOME", home.path().string()}}, home.path());
    // Gives the window manager time to take over the display before the shell opens its window.
    std::this_thread::sleep_for(500ms);

    struct Call {
        bool draw;
        bool minimised;
    };
    std::vector<Call> calls;
    int frames = 0;
    int minimised_logic = 0;
    // A deadline, so the run ends even if the window never shows as minimised; the check on
    // minimised_logic then fails.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    auto app = std::make_unique<HookApp>();
    app->on_logic = [&](Frame& frame) {
        calls.push_back({false, frame.minimised()});
        ++frames;
        if (frame.minimised()) ++minimised_logic;
        // Minimising is asked for at the fifth frame, and frame.minimised() may turn true only
        // some frames later.
        if (frames == 5) frame.minimise();
        // The 20 ms delayed repaint keeps logic running while the window is minimised and nothing
        // is drawn.
        if (minimised_logic == 10 || std::chrono::steady_clock::now() > give_up) frame.close();
        else frame.request_repaint_after(20ms);
    };
    app->on_draw = [&](Frame& frame) { calls.push_back({true, frame.minimised()}); };
    auto ran = run_app(std::move(app));
    ASSERT_TRUE(ran) << ran.error().full();

    ASSERT_EQ(minimised_logic, 10) << "the window never showed as minimised";
    // Finds the first logic call made while minimised; if there is none, the index stays at
    // calls.size().
    std::size_t first_minimised = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (!calls[i].draw && calls[i].minimised) {
            first_minimised = i;
            break;
        }
    ASSERT_GT(first_minimised, 0u);
    // The call just before the first minimised one is a draw, so drawing went on until minimising
    // took effect.
    EXPECT_TRUE(calls[first_minimised - 1].draw) << "drawn in the frames before";
    int logic_after = 0;
    // From there to the end no draw may appear, and at least ten logic calls must be counted.
    for (std::size_t i = first_minimised; i < calls.size(); ++i) {
        EXPECT_FALSE(calls[i].draw) << "drawn in frame call " << i << " while minimised";
        logic_after += !calls[i].draw;
    }
    EXPECT_GE(logic_after, 10);
}

// An error returned by the creator becomes run's result, and its message is kept in the full text.
TEST_F(Shell, CreatorFailureEndsTheRunBeforeAnyFrame) {
    auto ran = run("Shell Test", launcher_window_options(), [&](CreationContext&) -> Result<std::unique_ptr<App>> {
        return Error("embedded logo.png is not a valid image");
    });
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().full().find("embedded logo.png is not a valid image"), std::string::npos);
}

TEST(ShellWithoutDisplay, ReturnsADiagnosticError) {
    // Unsetting both display variables leaves the window system nothing to connect to.
    ScopedEnv no_display("DISPLAY", nullptr);
    ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    bool created = false;
    auto ran = run("Shell Test", launcher_window_options(), [&](CreationContext&) -> Result<std::unique_ptr<App>> {
        created = true;
        return std::unique_ptr<App>(std::make_unique<HookApp>());
    });
    ASSERT_FALSE(ran);
    // The creator must not be called when the window system cannot start.
    EXPECT_FALSE(created);
    EXPECT_NE(ran.error().full().find("cannot initialise the window system: "), std::string::npos)
        << ran.error().full();
    EXPECT_NE(ran.error().full().find("DISPLAY"), std::string::npos) << ran.error().full();
}

// The window's pixels are read back from the X server after the frame has
// been shown, as a compositor would take them.
TEST_F(Shell, BlendsPremultipliedOverTheClearColour) {
    // A separate client connection to the same display, used to read the window's pixels as the
    // server holds them.
    test::XClient x(display.name());
    std::array<int, 4> inside{};
    std::array<int, 4> outside{};
    auto app = std::make_unique<HookApp>();
    // The clear colour is blue 128 at alpha 128, already premultiplied.
    app->clear = {0.0f, 0.0f, 128 / 255.0f, 128 / 255.0f};
    int frames = 0;
    app->on_logic = [&](Frame& frame) {
        // Pixels are read at the sixth frame, after earlier frames have been shown; if the process
        // does not own exactly one window, both arrays stay zero and the checks fail.
        if (++frames == 6) {
            auto windows = x.windows_of(getpid());
            if (windows.size() == 1) {
                // The point (100, 100) lies inside the drawn square, and (400, 300) shows only the
                // clear colour.
                inside = x.pixel(windows[0], 100, 100);
                outside = x.pixel(windows[0], 400, 300);
            }
            frame.close();
        }
        frame.request_repaint_after(30ms);
    };
    app->on_draw = [&](Frame&) {
        // Red 128 at alpha 128, a premultiplied full red at half coverage.
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(50, 50), ImVec2(150, 150), IM_COL32(128, 0, 0, 128));
    };
    ASSERT_TRUE(run_app(std::move(app)));
    // Premultiplied "over": red 128 + 0, blue 0 + 128 x (1 - 128/255), alpha 128 + 128 x (1 - 128/255).
    // Blending with the source alpha instead would halve the red.
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(inside[c], (std::array<int, 4>{128, 0, 64, 192})[c], 1) << "channel " << c;
        EXPECT_NEAR(outside[c], (std::array<int, 4>{0, 0, 128, 128})[c], 1) << "channel " << c;
    }
}

TEST_F(Shell, FontAtlasIsPremultipliedAndCoversTheTexts) {
    bool checked = false;
    auto app = std::make_unique<HookApp>();
    app->on_draw = [&](Frame& frame) {
        ImFont* font = ImGui::GetFont();
        // Cyrillic letters, punctuation and symbols that the launcher's texts use; each must have
        // its own glyph rather than the fallback.
        const ImWchar needed[] = {u'Ж', u'ё', u'Ї', u'—', u'…', u'«', u'»', u'“', u'”', u'×', u'●', u'│', u'№', u'⚔'};
        for (ImWchar c : needed) EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;

        // The atlas's texture id is the GL texture name of the uploaded atlas.
        auto texture = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(ImGui::GetIO().Fonts->TexID));
        int width = 0;
        int height = 0;
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        // Four bytes per texel, because the texture is read back as RGBA unsigned bytes.
        std::vector<unsigned char> texels(static_cast<size_t>(width) * height * 4);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        size_t partial = 0;
        size_t wrong = 0;
        for (size_t i = 0; i < texels.size(); i += 4) {
            unsigned a = texels[i + 3];
            if (a > 0 && a < 255) ++partial;
            // Premultiplied white glyphs have every colour channel equal to alpha, so any texel
            // whose RGB differs from its A counts as wrong.
            if (texels[i] != a || texels[i + 1] != a || texels[i + 2] != a) ++wrong;
        }
        EXPECT_GT(partial, 1000u) << "glyph edges are soft";
        EXPECT_EQ(wrong, 0u) << "colour channels equal the coverage";
        checked = true;
        frame.close();
    };
    ASSERT_TRUE(run_app(std::move(app)));
    EXPECT_TRUE(checked);
}

// The shell lets the shader compiler go after the first frame; a program
// compiled later must still build.
TEST_F(Shell, AProgramCompiledAfterTheFirstFrameStillLinks) {
    using CreateShader = GLuint (*)(GLenum);
    using ShaderSource = void (*)(GLuint, GLsizei, const char* const*, const GLint*);
    using OneName = void (*)(GLuint);
    using CreateProgram = GLuint (*)();
    using AttachShader = void (*)(GLuint, GLuint);
    using GetProgramiv = void (*)(GLuint, GLenum, GLint*);
    // The GL enumerants for the two shader stages and the link status, used with the function
    // pointers loaded below.
    constexpr GLenum VERTEX_SHADER = 0x8B31;
    constexpr GLenum FRAGMENT_SHADER = 0x8B30;
    constexpr GLenum LINK_STATUS = 0x8B82;
    GLint linked = -1;
    int frames = 0;
    auto app = std::make_unique<HookApp>();
    app->on_logic = [&](Frame& frame) {
        // The first two frames only ask for another repaint, so the program is compiled after the
        // first frame has been rendered.
        if (++frames < 3) {
            frame.request_repaint();
            return;
        }
        // Each entry point is looked up at run time through GLFW while the shell's context is
        // current.
        const auto get = glfwGetProcAddress;
        auto create_shader = reinterpret_cast<CreateShader>(get("glCreateShader"));
        auto shader_source = reinterpret_cast<ShaderSource>(get("glShaderSource"));
        auto compile_shader = reinterpret_cast<OneName>(get("glCompileShader"));
        auto create_program = reinterpret_cast<CreateProgram>(get("glCreateProgram"));
        auto attach_shader = reinterpret_cast<AttachShader>(get("glAttachShader"));
        auto link_program = reinterpret_cast<OneName>(get("glLinkProgram"));
        auto get_programiv = reinterpret_cast<GetProgramiv>(get("glGetProgramiv"));
        const char* vertex = "#version 330 core\nlayout(location = 0) in vec2 p;\nvoid main() { gl_Position = vec4(p, 0.0, 1.0); }\n";
        // sqrt is one of the compiler's built-in functions, the tables it lets go of.
        const char* fragment = "#version 330 core\nout vec4 c;\nvoid main() { c = vec4(sqrt(0.25)); }\n";
        GLuint program = create_program();
        for (auto [type, source] : {std::pair{VERTEX_SHADER, vertex}, std::pair{FRAGMENT_SHADER, fragment}}) {
            GLuint shader = create_shader(type);
            shader_source(shader, 1, &source, nullptr);
            compile_shader(shader);
            attach_shader(program, shader);
        }
        link_program(program);
        // linked starts at -1, so if nothing writes it, the check against GL_TRUE fails.
        get_programiv(program, LINK_STATUS, &linked);
        frame.close();
    };
    ASSERT_TRUE(run_app(std::move(app)));
    EXPECT_EQ(linked, GL_TRUE);
}

TEST_F(Shell, SleepsUntilARepaintFromAnotherThread) {
    std::atomic<int> logic_calls{0};
    std::atomic<bool> woken{false};
    std::thread waker;
    // The handle outlives the window; it is called once more after run returns.
    RepaintHandle handle;
    int calls_before_wake = -1;
    auto app = std::make_unique<HookApp>();
    app->on_logic = [&](Frame& frame) {
        int n = ++logic_calls;
        if (n == 1) {
            handle = frame.repaint_handle();
            // The waker sleeps half a second, records how many logic calls have run by then, sets
            // woken and wakes the shell through the handle from its own thread.
            waker = std::thread([&] {
                std::this_thread::sleep_for(500ms);
                calls_before_wake = logic_calls.load();
                woken = true;
                handle();
            });
        }
        // The first logic call that sees woken closes the window, so run returns only after the
        // waker has acted.
        if (woken) frame.close();
    };
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_app(std::move(app)));
    // Joined after run returns, because the waker thread captures this function's locals by
    // reference.
    waker.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    // The first frame and a few settling frames, then nothing until the wake.
    EXPECT_LE(calls_before_wake, 5);
    // After the window has gone the handle does nothing.
    handle();
}

TEST_F(Shell, AnimationKeepsFramesComingUntilItIsDone) {
    std::vector<float> values;
    int frames = 0;
    auto app = std::make_unique<HookApp>();
    app->on_logic = [&](Frame& frame) {
        ++frames;
        // The value for id 42 starts at 0 and, from the second frame on, moves toward 1 over 0.12
        // s; the shell must keep frames coming while it moves.
        values.push_back(frame.animate_bool(42, frames > 1, 0.12f));
        // Once the value reaches 1 nothing animates any more, so a delayed repaint makes sure one
        // more frame comes.
        if (values.back() == 1.0f) frame.request_repaint_after(200ms);
        // Two frames in a row at 1 show that the animation has settled.
        if (frames > 1 && values.back() == 1.0f && values[values.size() - 2] == 1.0f) frame.close();
    };
    ASSERT_TRUE(run_app(std::move(app)));
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.front(), 0.0f);
    // The animated value never goes back down.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]);
    EXPECT_EQ(values.back(), 1.0f);
}

// Drags the window with xdotool while the logic call that sees the press sleeps for slow_frame,
// then checks that the window moved by exactly the pointer's offset.
void drag_with_a_slow_frame(std::chrono::milliseconds slow_frame) {
    test::TempDir out;
    std::optional<std::array<int, 2>> start;
    std::array<int, 2> now{};
    std::unique_ptr<test::ChildProcess> pointer;
    int frames_after_pointer = 0;
    auto app = std::make_unique<HookApp>();
    app->on_logic = [&](Frame& frame) {
        // The shell's window is the one whose GL context is current during logic.
        GLFWwindow* window = glfwGetCurrentContext();
        glfwGetWindowPos(window, &now[0], &now[1]);
        // On the first frame the start position is recorded and the pointer script begins,
        // pressing at 200, 20 inside the window.
        if (!start) {
            start = now;
            // Press on the window, move by (+120, +70), release.
            pointer = std::make_unique<test::ChildProcess>(
                std::vector<std::string>{"xdotool", "mousemove", "--sync", std::to_string(now[0] + 200),
                                         std::to_string(now[1] + 20), "sleep", "0.2", "mousedown", "1", "sleep",
                                         "0.2", "mousemove", std::to_string(now[0] + 320), std::to_string(now[1] + 90),
                                         "sleep", "0.2", "mouseup", "1"},
                test::EnvChanges{}, out.path());
        }
        // The sleep stands for a slow frame between seeing the press and asking for the drag.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            std::this_thread::sleep_for(slow_frame);
            frame.start_drag();
        }
        frame.request_repaint_after(20ms);
        // A frame after the pointer is done reads where the window ended.
        if (pointer && !pointer->running() && ++frames_after_pointer > 1) frame.close();
    };
    auto ran = run_app(std::move(app));
    ASSERT_TRUE(ran) << ran.error().full();
    ASSERT_TRUE(start);
    EXPECT_EQ(now[0] - (*start)[0], 120);
    EXPECT_EQ(now[1] - (*start)[1], 70);
}

// The frame that sees the press can be slow (a loaded machine, a software
// renderer): by the time it asks for the drag the pointer may have moved on,
// or even let go. The window still ends where the pointer took it.
TEST_F(Shell, DragMovesTheWindowWithThePointer) {
    struct Case {
        const char* name;
        std::chrono::milliseconds slow_frame;
    };
    // Three delays: none, one that overlaps the move, and one that lasts past the release.
    for (const Case& c : {Case{"frames keep pace", 0ms}, Case{"the pointer moves during the frame", 300ms},
                          Case{"the button is let go during the frame", 900ms}}) {
        SCOPED_TRACE(c.name);
        drag_with_a_slow_frame(c.slow_frame);
    }
}

}  // namespace
}  // namespace vorn::ui
