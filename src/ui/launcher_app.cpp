#include "ui/launcher_app.h"

namespace vorn::ui {

Result<std::unique_ptr<App>> LauncherApp::create(CreationContext&) {
    return std::unique_ptr<App>(std::make_unique<LauncherApp>());
}

void LauncherApp::logic(Frame&) {}

void LauncherApp::draw(Frame&) {}

std::array<float, 4> LauncherApp::clear_color() { return {0.0f, 0.0f, 0.0f, 0.0f}; }

}  // namespace vorn::ui
