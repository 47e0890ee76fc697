#pragma once

#include "platform/platform.h"

#include <variant>

// Only one launcher per user: an exclusive lock on launcher.lock in the
// configuration folder, held for the life of the window.
namespace vorn::instance {

// This process holds the lock for as long as it keeps `file` open.
struct Held {
    platform::LockedFile file;
};
// Another launcher holds the lock; the user has been told and has dismissed the box.
struct AlreadyRunning {};
// The lock could not be used; the warning has been logged.
struct Unguarded {};

using InstanceLockOutcome = std::variant<Held, AlreadyRunning, Unguarded>;

inline constexpr std::string_view ALREADY_RUNNING_TITLE = "VORN Launcher";
inline constexpr std::string_view ALREADY_RUNNING_TEXT = "The launcher is already running \u2014 check your taskbar.";

// Creates the configuration folder when missing and locks its launcher.lock
// without waiting. Shows the message box itself before it answers
// AlreadyRunning, and logs the warning itself before it answers Unguarded.
InstanceLockOutcome acquire_instance_lock();

}  // namespace vorn::instance
