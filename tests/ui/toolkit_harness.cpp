/*
 * Runs ImGui frames for tests without a window or renderer. The constructor makes a fresh context
 * and remembers the one that was current, which the destructor restores. It also builds the
 * launcher fonts and gives the atlas a fixed texture id. frame() feeds in the stored pointer,
 * buttons, keys and delta time, and wraps the test's drawing in the app window. It then closes
 * whatever the drawing left open, reports each repair as a test failure, and renders. vertices(),
 * widgets() and the request flags read back what that last frame produced.
 */
#include "toolkit_harness.h"

#include "ui/paint.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <unordered_set>

namespace vorn::test {
namespace {

// Receives the toolkit's recovery messages. user_data must point to the repairs_ vector, and
// vsnprintf cuts each message to 511 characters.
void note_repair(void* user_data, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    static_cast<std::vector<std::string>*>(user_data)->push_back(text);
}

}  // namespace

HeadlessToolkit::HeadlessToolkit(ImVec2 display_size, float text_scale, float pixel_scale) {
    previous_ = ImGui::GetCurrentContext();
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // With no ini or log file, runs neither read nor leave state on disk.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display_size;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // An identity key map makes KeysDown indexed directly by the ImGuiKey value, which key_down
    // and key_up rely on.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    styles_.scale(text_scale);
    ui::CreationContext creation(context_, [] {}, pixel_scale);
    auto built = ui::build_launcher_fonts(creation, styles_);
    // A font failure is reported, but construction goes on so the test's later checks still run.
    if (!built) ADD_FAILURE() << "fonts: " << built.error().full();
    ui::premultiply_font_atlas(*io.Fonts);
    // The fixed id lets a test tell font-atlas vertices from other textures in vertices().
    io.Fonts->SetTexID(atlas_texture());
}

HeadlessToolkit::~HeadlessToolkit() {
    // The context is destroyed before the previous one is made current, so whatever was current
    // before the harness is current again afterwards.
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
}

void HeadlessToolkit::key_down(ImGuiKey key) { ImGui::GetIO().KeysDown[key] = true; }
void HeadlessToolkit::key_up(ImGuiKey key) { ImGui::GetIO().KeysDown[key] = false; }

void HeadlessToolkit::frame(const std::function<void(ui::Frame&)>& draw) {
    // Each frame re-selects this context, since another context may have been made current since
    // the last frame.
    ImGui::SetCurrentContext(context_);
    repairs_.clear();
    // Written as a negation so that NaN is rejected too. The frame is then skipped entirely, and
    // the previous frame's draw data and flags stay as they were.
    if (!(delta_time_ > 0.0f)) {
        ADD_FAILURE() << "a frame needs a positive delta time, not " << delta_time_;
        return;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = delta_time_;
    io.MousePos = pointer_;
    for (int b = 0; b < 5; ++b) io.MouseDown[b] = buttons_[b];

    ImGui::NewFrame();
    ui::Frame frame(false, [] {}, state_);
    ui::begin_app_window();
    // Taken right after the app window opens, so the unwinding below can tell the windows the
    // drawing opened apart from the app window itself.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    try {
        draw(frame);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the drawing threw: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "the drawing threw";
    }

    // What the toolkit would assert on is put right and reported instead.
    ImGuiContext& g = *GImGui;
    // Size > 1 leaves the toolkit's bottom window alone. Each pass first pops that window's own
    // stacks through the recover call, then ends it as a child or a plain window, whichever it is.
    while (g.CurrentWindow != window && g.CurrentWindowStack.Size > 1) {
        repairs_.push_back(std::string("missing End() for ") + g.CurrentWindow->Name);
        ImGui::ErrorCheckEndWindowRecover(note_repair, &repairs_);
        if (g.CurrentWindow->Flags & ImGuiWindowFlags_ChildWindow) ImGui::EndChild();
        else ImGui::End();
    }
    // Closes the app window the same way, recovering any stacks still pushed inside it.
    if (g.CurrentWindow == window) {
        ImGui::ErrorCheckEndWindowRecover(note_repair, &repairs_);
        ImGui::End();
    }
    // Catches what is left at frame level once every window is closed.
    ImGui::ErrorCheckEndFrameRecover(note_repair, &repairs_);
    for (const std::string& repair : repairs_) ADD_FAILURE() << "toolkit misuse: " << repair;

    ImGui::Render();
    // The same transparent-vertex fix the shell applies, so tests see the vertices the real window
    // would draw.
    ui::clear_transparent_vertices(ImGui::GetDrawData());
    // Both flags come from this frame's Frame object and are kept until the next frame that gets
    // this far.
    repaint_requested_ = frame.repaint_at().has_value();
    drag_requested_ = frame.drag_requested();
}

void HeadlessToolkit::frames(int count, const std::function<void(ui::Frame&)>& draw) {
    for (int i = 0; i < count; ++i) frame(draw);
}

std::vector<DrawnVertex> HeadlessToolkit::vertices() const {
    std::vector<DrawnVertex> out;
    ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr) return out;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        // One set per list, because index values restart in each draw list. A vertex shared by
        // several triangles is listed once, at its first use.
        std::unordered_set<unsigned> seen;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback != nullptr) continue;
            for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                // Index-buffer values are relative to the command's vertex offset, so VtxOffset is
                // added to reach the vertex.
                unsigned index = cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
                if (!seen.insert(index).second) continue;
                const ImDrawVert& v = list->VtxBuffer[static_cast<int>(index)];
                out.push_back({v.pos, v.uv, ui::from_imu32(v.col), cmd.TextureId});
            }
        }
    }
    return out;
}

const ui::WidgetRecord& HeadlessToolkit::widgets() const { return state_.widgets; }

}  // namespace vorn::test
