#pragma once

#include "core/http.h"
#include "core/progress.h"
#include "core/result.h"

#include <array>
#include <functional>
#include <string_view>

// The four job bodies the window starts, each on a detached thread of its own.
// Each sees to it that exactly one final `Ready` or `Error` reaches the window.
namespace vorn {

// Manifest paths examined before every launch, in order.
inline constexpr std::array<std::string_view, 1> PRELAUNCH_FILES = {"system/l2.ini"};

// The time-outs of the clients the jobs build. Tests shorten them; the window
// always uses the defaults.
struct JobClients {
    http::ClientSettings prelaunch = http::PRELAUNCH_CLIENT;
    http::ClientSettings verify = http::VERIFY_CLIENT;
    http::ClientSettings install = http::INSTALL_CLIENT;
};

// Play: compares PRELAUNCH_FILES with the manifest and installs the archive
// when one differs; an unreachable or broken site lets the game start. Stops
// on the job's cancel flag: a cancelled check ends in `Error` "Cancelled",
// never in `Ready`, so the game is not started after "Отмена".
void prelaunch_check(JobContext context, const JobClients& clients = {});
// Install: the archive install alone.
void install_patch_job(JobContext context, const JobClients& clients = {});
// Update: the verification, then the archive install when anything is damaged
// or the verification itself fails.
void verify_and_update_job(JobContext context, const JobClients& clients = {});
// Verify: the verification alone; it never installs anything.
void verify_only_job(JobContext context, const JobClients& clients = {});

using JobBody = std::function<void(JobContext)>;

// Runs `body` with `context` on a new detached thread, e.g.
// start_job([](JobContext c) { verify_only_job(std::move(c)); }, std::move(context)). When no thread can be
// made, the job's `Error` is sent at once instead.
void start_job(JobBody body, JobContext context);

}  // namespace vorn
