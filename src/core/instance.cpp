/*
 * Takes the single-instance lock under the configuration folder. A failure to create the folder or
 * to take the lock is logged once and becomes Unguarded, so the launcher still starts.
 */
#include "core/instance.h"

#include "core/config.h"
#include "core/log.h"
#include "core/utf8_path.h"

namespace vorn::instance {
namespace {

constexpr std::string_view LOCK_FILE_NAME = "launcher.lock";

Unguarded unguarded(const std::filesystem::path& path, const Error& error) {
    log::instance().warn("could not use single-instance lock at {}: {:#}; continuing unguarded", path_display(path), error);
    return {};
}

}  // namespace

InstanceLockOutcome acquire_instance_lock() {
    auto path = config_dir() / LOCK_FILE_NAME;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return unguarded(path, Error::from_code(ec));
    auto locked = platform::try_lock_exclusive(path);
    if (!locked) return unguarded(path, locked.error());
    // The call worked but got no lock, so another holder has it: this is the AlreadyRunning case.
    if (!*locked) {
        platform::message_box(ALREADY_RUNNING_TITLE, ALREADY_RUNNING_TEXT);
        return AlreadyRunning{};
    }
    return Held{std::move(**locked)};
}

}  // namespace vorn::instance
