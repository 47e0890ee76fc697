#pragma once

#include "ui/shell.h"

// The application object behind the launcher's window.
namespace vorn::ui {

class LauncherApp : public App {
public:
    // The application creator handed to the window shell; it does not fail.
    static Result<std::unique_ptr<App>> create(CreationContext& context);

    void logic(Frame& frame) override;
    void draw(Frame& frame) override;
    std::array<float, 4> clear_color() override;
};

}  // namespace vorn::ui
