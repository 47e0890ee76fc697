#include "core/instance.h"
#include "core/http.h"
#include "core/log.h"
#include "core/self_update.h"
#include "platform/memory.h"
#include "ui/assets.h"
#include "ui/launcher_app.h"
#include "ui/shell.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <variant>

namespace {

constexpr std::string_view APP_NAME = "VORN Launcher";
constexpr std::string_view ICON_INVALID_TEXT = "embedded icon.png is not a valid image";
constexpr int EXIT_WINDOW_FAILED = 1;
constexpr int EXIT_FATAL = 101;

// Standard error may be absent for a GUI program; a lost line is fine.
void print_error_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main() {
    using namespace vorn;
    platform::limit_heap_arenas();

    if (auto installed = log::init(log::settings_from_env()); !installed) {
        print_error_line(fmt::format("cannot install logging: {:#}", installed.error()));
        return EXIT_FATAL;
    }

    // Decoding and rasterising need no window: they run while the update
    // check waits on the network and the window system starts, and are
    // joined where they are used, so what is seen and when stays the same.
    ui::StartupWork work = ui::start_startup_work();

    // Before the lock: a hand-over ends this process, and the new launcher takes the lock itself.
    check_for_update(Site::from_build());

    instance::InstanceLockOutcome lock = instance::acquire_instance_lock();
    if (std::holds_alternative<instance::AlreadyRunning>(lock)) return 0;

    // Connecting to the window system opens no window: it is done while the
    // icon may still be decoding, and a failure of either is told in the
    // same order as before, the icon's first.
    ui::WindowSystem window_system = ui::WindowSystem::start();

    auto icon = work.icon.get();
    if (!icon) {
        print_error_line(fmt::format("{}: {:#}", ICON_INVALID_TEXT, icon.error()));
        return EXIT_FATAL;
    }

    ui::WindowOptions options = ui::launcher_window_options();
    options.icon = std::make_shared<const ui::WindowIcon>(std::move(icon->icon));
    options.icon_images = std::make_shared<const std::vector<ui::WindowIcon>>(std::move(icon->images));

    std::optional<Error> creator_failure;
    // The shell lets go of the icon once the window system holds it.
    auto ran = ui::run(
        APP_NAME, std::move(options),
        [&creator_failure, &work](ui::CreationContext& context) {
            auto app = ui::LauncherApp::create(context, &work.logo);
            if (!app) creator_failure = app.error();
            return app;
        },
        work.prepared_fonts(), std::move(window_system));

    // Closing the handle releases the lock; the file stays for the next start.
    if (auto* held = std::get_if<instance::Held>(&lock)) held->file.close();

    if (creator_failure) {
        print_error_line(fmt::format("{:#}", *creator_failure));
        return EXIT_FATAL;
    }
    if (!ran) {
        print_error_line(fmt::format("Error: {:#}", ran.error()));
        return EXIT_WINDOW_FAILED;
    }
    return 0;
}
