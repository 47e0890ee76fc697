// The launcher's window held in the connecting phase, whose sweeping progress
// bar asks for a frame in every frame; bench/animate.sh measures what that costs.
#include "ui/launcher_app.h"
#include "ui/shell.h"

#include <cstdio>

int main() {
    using namespace vorn;
    ui::WindowOptions options;
    options.inner_size = std::array<float, 2>{900.0f, 520.0f};
    options.resizable = false;
    options.transparent = true;
    options.decorations = false;
    auto ran = ui::run("VORN Launcher", options, [](ui::CreationContext& context) {
        auto app = ui::LauncherApp::create(context);
        // No job runs: the phase stays until the window closes.
        if (app) static_cast<ui::LauncherApp&>(**app).phase = Phase::connecting();
        return app;
    });
    if (!ran) {
        std::fprintf(stderr, "animate_window: %s\n", ran.error().full().c_str());
        return 1;
    }
    return 0;
}
