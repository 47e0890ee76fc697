#pragma once

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// An open file that this process holds a lock on. Closing it (or the process
// ending) releases the lock; the file itself stays.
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
    // Writes all of `data` at the current position (the system's error when it cannot).
    Result<void> write(const char* data, std::size_t size);
    // Waits until what was written is on the disk.
    Result<void> sync();
    // Keeps the file open and locked for reading only: a file open for
    // writing cannot be started as a program. Only for a shared lock
    // (`create_locked_new`).
    Result<void> make_read_only();
    void close();

private:
    std::intptr_t handle_ = -1;
};

// Why a file was refused by what it is, before any of it was read: a pipe,
// a device or a socket in its place (std::errc::invalid_argument), or more
// bytes than the caller takes (std::errc::file_too_large).
inline constexpr char NOT_A_REGULAR_FILE_TEXT[] = "not a regular file";
inline constexpr char LARGER_THAN_TEXT[] = "larger than {} bytes";

// Opens `path` for writing, creating it when missing and never truncating it,
// then takes an exclusive lock over the whole file without waiting.
// None: another process holds the lock. An error: the file could not be
// opened, is not a regular file (nothing waits for a pipe's other end), or
// the lock call failed for another reason (the system's message).
Result<std::optional<LockedFile>> try_lock_exclusive(const std::filesystem::path& path);

// Creates `path` as a new, empty file that only this call made (an existing
// file or link there is an error of the kind "file exists") and holds a
// shared lock on it, which keeps `remove_if_unlocked` and
// `try_lock_exclusive` out. The file may be run as a program once written.
Result<LockedFile> create_locked_new(const std::filesystem::path& path);

// Deletes `path` when it is a regular file that no process holds any lock
// of these on; true when it was deleted. A link is never
// followed. A file that someone holds locked stays, and that is no error.
Result<bool> remove_if_unlocked(const std::filesystem::path& path);

// A number that no other running process has.
std::uint64_t current_process_id();

// The whole content of a regular file of at most `max_bytes` bytes. A folder
// is the system's error; anything else that is not a regular file, and a
// larger file, is refused as above without waiting and without reading it.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the content of `path` with `bytes` so that a reader sees either the
// old file or the whole new one, never a part: the bytes go to a new file in
// the same folder, reach the disk, and that file is then renamed over `path`.
// A symbolic link at `path` stays: the file it leads to is the one replaced.
// The new file keeps the old one's permission bits, and temporary files that
// earlier replacements of the same file left behind are removed. On failure
// `path` is unchanged and the new file is gone; the error is the system's
// message for the failed step. Where the folder takes no new file (it is
// read-only but the file is not), the file is truncated and written in place.
// Only a regular file is ever replaced: something else at `path` or at the far
// end of its links (a folder, a pipe, a device) is refused, and so is a link
// that leads to a missing file outside the link's own folder; both stay as
// they were.
Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// Puts the file `from` in place of `to` in one step: `to`, whatever it named
// before (a link is replaced itself, never written through), now names that
// file and `from` is gone. Never copies: across volumes it fails. The error
// is the system's for the call.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the regular file `from` into `to`, which this call creates as a new
// file (anything already under that name, a link included, is an error of the
// kind "file exists"), with `from`'s permission bits where the system has
// them, and waits until the copy is on the disk. On failure the file this call
// made is removed again; the error is the system's for the failed step (no
// space left on the device, for one).
Result<void> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the file `path` (never a folder); the error is the system's own reason.
Result<void> remove_file(const std::filesystem::path& path);

// The path of an existing file or folder as the file system stores it:
// absolute, links resolved, and every name in the letter case on disk, so
// that two spellings of one folder on a file system that ignores case come
// out alike. An error when it does not exist.
Result<std::filesystem::path> stored_path(const std::filesystem::path& path);

// The names of the entries of the folder `path`, without "." and "..", in
// the order in which the system lists them; folders of any path length.
// An error (the system's) when the folder cannot be listed; an error while
// listing ends the list there.
Result<std::vector<std::filesystem::path>> folder_entries(const std::filesystem::path& path);

// An information box with one OK button and no owner window; returns when it
// is dismissed. Where no box can be shown the text goes to standard error and
// the call returns at once.
void message_box(std::string_view title, std::string_view text);

// Whether replace_and_start can serve these two paths, decided before
// anything is downloaded; nothing is touched. An error names the path and
// why (an interpreter that would read a character of it as command text).
Result<void> check_replace_and_start(const std::filesystem::path& update_file, const std::filesystem::path& executable);

// Puts `update_file` in place of `executable` and starts it with no
// arguments, without waiting for it. The old executable is kept until the
// new one has started: when the start fails it is put back, `update_file`
// holds the new file again and the error is the system's reason. On success
// the old executable is gone and so is the name `update_file`. The paths are
// data: no character of them is ever read as command text.
Result<void> replace_and_start(const std::filesystem::path& update_file, const std::filesystem::path& executable);

// Whether a process whose executable's file name equals `name`, ASCII letter
// case ignored, exists at this moment. Linux looks at each process's short
// name and at the file name of its executable (a program started through wine
// shows its .exe under the short name). Every failure, of the listing or of
// one process, counts as "not running".
bool process_running(std::string_view name);

// The text of the error start_program gives when the user refused the
// permission prompt that the program asks for (Windows only).
inline constexpr std::string_view START_DECLINED_MESSAGE = "Launch cancelled — the game needs permission to start.";

// The error kinds of start_program that callers tell apart.
enum class StartError {
    Declined = 1,  // the user refused the permission prompt: START_DECLINED_MESSAGE
};

namespace detail {
class StartErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "start_program"; }
    std::string message(int code) const override {
        return code == static_cast<int>(StartError::Declined) ? std::string(START_DECLINED_MESSAGE) : "unknown";
    }
};
}  // namespace detail

inline const std::error_category& start_error_category() {
    static const detail::StartErrorCategory category;
    return category;
}
// The error of that kind, with its text.
inline Error start_error(StartError kind) {
    return Error::from_code(std::error_code(static_cast<int>(kind), start_error_category()));
}
inline bool is_start_error(const Error& error, StartError kind) {
    return error.code() == std::error_code(static_cast<int>(kind), start_error_category());
}

// Starts `program` with no arguments and `working_dir` as its working folder,
// and returns without waiting for it. It runs on its own after this process
// ends, and leaves nothing behind for this process when it ends first. On
// Linux a Windows program (an .exe that the system cannot run) is handed to
// `wine` when that is on PATH; without wine that is an error saying so.
Result<void> start_program(const std::filesystem::path& program, const std::filesystem::path& working_dir);

// A modal dialog in which the user picks a folder; `start` is where it opens.
// None when the user cancels or no dialog can be shown.
std::optional<std::filesystem::path> pick_folder(std::string_view title,
                                                 const std::optional<std::filesystem::path>& start);

// Opens `address` in the user's default browser without waiting; every
// failure goes unreported.
void open_address(std::string_view address);

// Ends the process at once with `code`, after flushing standard output and
// standard error. No destructor or exit handler runs.
[[noreturn]] void exit_process(int code);

}  // namespace vorn::platform
