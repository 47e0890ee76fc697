#pragma once

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The operating-system services the launcher needs, one implementation per
// operating system (platform_linux.cpp, later platform_win32.cpp). Nothing
// here may expose a type of one particular system.
namespace vorn::platform {

enum class KnownFolder {
    RoamingAppData,  // Linux: $XDG_CONFIG_HOME, else ~/.config
    LocalAppData,    // Linux: $XDG_DATA_HOME, else ~/.local/share
    Profile,         // Linux: $HOME, else the password database
};

// None when the system cannot name the folder.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// The full path of the running executable.
Result<std::filesystem::path> current_exe();

// An open file that this process holds an exclusive lock on. Closing it (or
// the process ending) releases the lock; the file itself stays.
class LockedFile {
public:
    LockedFile() = default;
    explicit LockedFile(std::intptr_t handle) : handle_(handle) {}
    LockedFile(LockedFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    LockedFile& operator=(LockedFile&& other) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile() { close(); }

    bool is_open() const { return handle_ != -1; }
    void close();

private:
    std::intptr_t handle_ = -1;
};

// Opens `path` for writing, creating it when missing and never truncating it,
// then takes an exclusive lock over the whole file without waiting.
// None: another process holds the lock. An error: the file could not be
// opened or the lock call failed for another reason (the system's message).
Result<std::optional<LockedFile>> try_lock_exclusive(const std::filesystem::path& path);

// The whole content of a regular file (a folder is an error).
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the content of `path` with `bytes` so that a reader sees either the
// old file or the whole new one, never a part: the bytes go to a new file in
// the same folder, reach the disk, and that file is then renamed over `path`.
// On failure `path` is unchanged and the new file is gone; the error is the
// system's message for the failed step.
Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// An information box with one OK button and no owner window; returns when it
// is dismissed. Where no box can be shown the text goes to standard error and
// the call returns at once.
void message_box(std::string_view title, std::string_view text);

// Starts a detached helper that waits one second (so that this process has
// ended), moves `update_file` over `executable`, makes it executable and
// starts it with no arguments. Returns once the helper runs; nobody waits for
// it. The paths reach the helper as data, never as command text.
Result<void> spawn_self_replace(const std::filesystem::path& update_file, const std::filesystem::path& executable);

// Ends the process at once with `code`, after flushing standard output and
// standard error. No destructor or exit handler runs.
[[noreturn]] void exit_process(int code);

}  // namespace vorn::platform
