#pragma once

#include "core/http.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The check for a newer launcher that runs before the window opens, and the
// hand-over to it.
namespace vorn {

// The reply of the version endpoint.
struct RemoteLauncherInfo {
    std::string version;
    std::string download_url;
    std::optional<std::string> sha256;
    std::optional<std::string> changelog;

    bool operator==(const RemoteLauncherInfo&) const = default;
};

inline constexpr std::string_view VERSION_ENDPOINT = "/api/launcher/version";

// The version record is a few hundred bytes; a body beyond this is refused
// before it is parsed, so a broken or hostile endpoint cannot make the
// launcher hold an unbounded body in memory while the window waits.
inline constexpr std::size_t MAX_VERSION_RECORD_BYTES = 256 * 1024;

// A launcher is a few MB; a body beyond this, counted as it arrives, is
// refused and its file deleted, so an endless body cannot fill the disk.
inline constexpr std::uint64_t MAX_UPDATE_BYTES = 256ull * 1024 * 1024;

// Size of the one buffer that every read of the download reuses.
inline constexpr std::size_t UPDATE_READ_BUFFER = 64 * 1024;

// Reads a `RemoteLauncherInfo` from JSON text, as an object or as an array of
// 2 to 4 elements in field order.
Result<RemoteLauncherInfo> parse_remote_launcher_info(std::string_view json);

// A version text as a list of numbers: leading "v" letters removed, split at
// ".", each piece trimmed and read as an unsigned 32-bit decimal; pieces that
// are no such number are skipped.
std::vector<std::uint32_t> parse_version(std::string_view text);

// True when `offered` is newer than `current`: the first differing position
// decides; with an equal start the longer list is newer.
bool is_newer_version(const std::vector<std::uint32_t>& offered, const std::vector<std::uint32_t>& current);

// The digest an offered release must have: `sha256` trimmed and in lower
// case; none when it is missing, null or blank.
std::optional<std::string> expected_digest(const std::optional<std::string>& sha256);

// Where the download is stored: the executable's path with the extension of
// its file name replaced by "update.exe".
std::filesystem::path update_path(const std::filesystem::path& executable);

// The file this process downloads into: `update_path` with the process's
// number before "exe", so that launchers started together never share one
// (Launcher.exe, process 42: Launcher.update.42.exe).
std::filesystem::path own_update_path(const std::filesystem::path& executable, std::uint64_t process_id);
// True when `name` is one that `own_update_path` gives beside `executable`
// for any process, or such a name with ".old" appended (where a hand-over
// keeps the old executable on file systems that cannot swap two names).
bool is_own_update_name(const std::filesystem::path& executable, const std::filesystem::path& name);

// The clean-up at every start: `update_path` goes, and so does every file of
// `is_own_update_name` that no running launcher holds locked.
void remove_update_leftovers(const std::filesystem::path& executable);

// The command-interpreter text that waits, moves the update over the
// executable and starts it (used by the Windows hand-over).
std::string swap_command(std::string_view update_path_text, std::string_view executable_text);
// The argument text the interpreter receives after its name.
std::string interpreter_arguments(std::string_view command);

// What a check may use besides the site; the defaults are the launcher's own.
struct SelfUpdateOptions {
    // None: the path of the running executable, asked of the system.
    std::optional<std::filesystem::path> executable;
    http::ClientSettings client = http::SELF_UPDATE_CLIENT;
    http::Duration download_timeout = http::SELF_UPDATE_DOWNLOAD_TIMEOUT;
    std::uint64_t max_download_bytes = MAX_UPDATE_BYTES;
};

// Asks the site for a newer launcher; when one is offered with a digest, it
// is downloaded beside the executable, checked (digest, size, a program of
// this system), put in its place and started, and the process ends with exit
// code 0. Every failure is only logged and the call
// returns.
void check_for_update(const Site& site);
void check_for_update(const Site& site, const SelfUpdateOptions& options);

}  // namespace vorn
