#include "platform/platform.h"

#include "core/ascii.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vorn::platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_folder() {
    if (auto home = env_path("HOME")) return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0')
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

// Tries a non-waiting lock (LOCK_SH or LOCK_EX) for a short while: the
// exclusive locks of a clean-up are held only for a moment.
Result<void> lock_soon(int fd, int operation) {
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, operation | LOCK_NB) == 0) return ok();
        const int err = errno;
        if ((err != EWOULDBLOCK && err != EINTR) || attempt == 200) return Error::from_errno(err);
        ::usleep(10 * 1000);
    }
}

// True when `path` still names the file open as `fd`.
bool names_same_file(const std::filesystem::path& path, int fd) {
    struct stat by_name {};
    struct stat by_handle {};
    return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_handle) == 0 && by_name.st_dev == by_handle.st_dev &&
           by_name.st_ino == by_handle.st_ino;
}

bool cannot_exchange(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// Runs a program and waits for it; -1 when it could not be started.
int run_and_wait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Error not_a_regular_file() {
    return Error(NOT_A_REGULAR_FILE_TEXT, std::make_error_code(std::errc::invalid_argument));
}

Error larger_than(std::size_t max_bytes) {
    return Error(fmt::format(LARGER_THAN_TEXT, max_bytes), std::make_error_code(std::errc::file_too_large));
}

// The temporary file of a replacement of NAME is ".NAME.XXXXXXXX.tmp".
constexpr std::string_view TEMP_PREFIX = ".";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t TEMP_RANDOM_DIGITS = 8;

bool is_temporary_of(std::string_view entry, std::string_view name) {
    const std::size_t expected = TEMP_PREFIX.size() + name.size() + 1 + TEMP_RANDOM_DIGITS + TEMP_SUFFIX.size();
    if (entry.size() != expected || entry.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX) return false;
    entry.remove_prefix(TEMP_PREFIX.size());
    if (entry.substr(0, name.size()) != name || entry[name.size()] != '.') return false;
    entry.remove_prefix(name.size() + 1);
    if (entry.substr(TEMP_RANDOM_DIGITS) != TEMP_SUFFIX) return false;
    return std::all_of(entry.begin(), entry.begin() + TEMP_RANDOM_DIGITS,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Leftovers of replacements that never reached their rename (a crash, a
// power loss); failing to remove one changes nothing.
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view name) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (is_temporary_of(entry, name)) ::unlink(it->path().c_str());
    }
}

// Where a chain of symbolic links starting at `path` ends; that file may not
// exist yet. `path` itself when it is no link.
Result<std::filesystem::path> final_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return Error::last_errno();
        }
        if (!S_ISLNK(st.st_mode)) return current;
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec) return Error::from_code(ec);
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return Error::from_errno(ELOOP);
}

Result<void> write_all(int fd, std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_errno();
        }
        written += static_cast<size_t>(n);
    }
    return ok();
}

// Create or truncate, then write: a cut-short write can leave a truncated
// file, so this serves only where no file can be made beside it. The file is
// known to be a regular one before it is cut.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
    int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (raw < 0) return Error::last_errno();
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::last_errno();
    if (!S_ISREG(st.st_mode)) return not_a_regular_file();
    if (::ftruncate(fd.get(), 0) != 0) return Error::last_errno();
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (::fsync(fd.get()) != 0) return Error::last_errno();
    return ok();
}

constexpr char REPLACE_REFUSED[] = "{} is not a regular file";
constexpr char LINK_LEADS_OUTSIDE[] = "{} is a symbolic link to {}, which does not exist and lies outside the link's folder";

std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// Whether `inner` is `outer` or lies below it, both resolved as far as they
// exist; a folder that cannot be resolved lies nowhere.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    std::error_code ec;
    const std::filesystem::path a = std::filesystem::canonical(inner, ec);
    if (ec) return false;
    const std::filesystem::path b = std::filesystem::canonical(outer, ec);
    if (ec) return false;
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
        if (ib->empty()) continue;
        if (ia == a.end() || *ia != *ib) return false;
    }
    return true;
}

bool has_exe_extension(const std::filesystem::path& program) {
    return equal_ignoring_ascii_case(program.extension().native(), ".exe");
}

// The short name the kernel keeps for a process, without its line feed.
std::optional<std::string> process_comm(const std::filesystem::path& proc_entry) {
    auto text = read_file(proc_entry / "comm", 4096);
    if (!text) return std::nullopt;
    std::string name = std::move(*text);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::optional<std::string> process_exe_name(const std::filesystem::path& proc_entry) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(proc_entry / "exe", ec);
    if (ec) return std::nullopt;
    std::string name = target.filename().native();
    // The executable's file was removed or replaced while the process runs.
    constexpr std::string_view DELETED = " (deleted)";
    if (name.size() > DELETED.size() && name.ends_with(DELETED)) name.resize(name.size() - DELETED.size());
    return name;
}

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// Waits for `pid` on a thread of its own, so that a started program that
// ends before the launcher does not stay behind as a zombie. Without a thread
// the child is left unreaped: a zombie costs one process-table entry until
// the launcher ends, which is better than refusing to start the program.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

// Starts `argv` in a session of its own, in `working_dir` when one is given.
// Standard input is /dev/null, since nothing may read the terminal of a
// launcher that has ended; standard output and error are kept, so that a
// launcher started by a self-update logs where the old one did; nothing
// else of this process is passed on. The error is the system's code for the
// failed step, exec failures included.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path* working_dir) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return Error::from_errno(rc);
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return Error::from_errno(rc);
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0 && working_dir != nullptr) rc = posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &no_signals);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = 0;
    // posix_spawn, unlike the shell and execvp, never runs a file the system
    // cannot execute as a script: such a file fails here.
    if (rc == 0) rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error::from_errno(rc);
    return pid;
}

constexpr char NO_WINE[] = "{} is a Windows program, and wine, which Linux needs to run it, is not on PATH";

}  // namespace

bool process_running(std::string_view name) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const std::string entry = it->path().filename().native();
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto comm = process_comm(it->path()); comm && equal_ignoring_ascii_case(*comm, name)) return true;
        if (auto exe = process_exe_name(it->path()); exe && equal_ignoring_ascii_case(*exe, name)) return true;
    }
    return false;
}

Result<void> start_program(const std::filesystem::path& given_program, const std::filesystem::path& given_dir) {
    // The child changes into its folder before it looks for the program, so a
    // relative path would be taken from there instead of from here.
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::absolute(given_program, ec);
    if (ec) return Error::from_code(ec);
    const std::filesystem::path working_dir = std::filesystem::absolute(given_dir, ec);
    if (ec) return Error::from_code(ec);
    auto started = spawn_detached({program.native()}, &working_dir);
    if (!started && has_exe_extension(program) &&
        (started.error().is(std::errc::executable_format_error) || started.error().is(std::errc::permission_denied))) {
        auto wine = find_on_path("wine");
        if (!wine) return Error::format(NO_WINE, program.native());
        started = spawn_detached({wine->native(), program.native()}, &working_dir);
    }
    if (!started) return std::move(started).error();
    reap_in_background(*started);
    return ok();
}

std::optional<std::filesystem::path> pick_folder(std::string_view title,
                                                 const std::optional<std::filesystem::path>& start) {
    std::vector<std::string> argv = {"zenity", "--file-selection", "--directory", "--title", std::string(title)};
    // A closing separator makes the dialog open inside the folder rather than on it.
    if (start && !start->empty()) argv.push_back("--filename=" + (*start / "").native());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    int rc = posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // 0 is a chosen folder; 1 a cancelled or closed dialog; anything else no dialog.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    if (!output.empty() && output.back() == '\n') output.pop_back();
    if (output.empty()) return std::nullopt;
    return std::filesystem::path(output);
}

void open_address(std::string_view address) {
    // An address that looks like an option would be read as one.
    if (address.empty() || address.front() == '-') return;
    auto opener = find_on_path("xdg-open");
    if (!opener) return;
    auto started = spawn_detached({opener->native(), std::string(address)}, nullptr);
    if (started) reap_in_background(*started);
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::RoamingAppData:
            if (auto p = env_path("XDG_CONFIG_HOME")) return p;
            if (auto home = home_folder()) return *home / ".config";
            return std::nullopt;
        case KnownFolder::LocalAppData:
            if (auto p = env_path("XDG_DATA_HOME")) return p;
            if (auto home = home_folder()) return *home / ".local" / "share";
            return std::nullopt;
        case KnownFolder::Profile:
            return home_folder();
    }
    return std::nullopt;
}

Result<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::from_code(ec);
    return path;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

void LockedFile::close() {
    if (handle_ != -1) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

Result<std::optional<LockedFile>> try_lock_exclusive(const std::filesystem::path& path) {
    // Non-blocking: opening a pipe for writing would otherwise wait for a reader.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_a_regular_file();
        return Error::from_errno(err);
    }
    LockedFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::last_errno();
    if (!S_ISREG(st.st_mode)) return not_a_regular_file();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) return std::optional<LockedFile>();
        return Error::from_errno(err);
    }
    return std::optional<LockedFile>(std::move(file));
}

Result<void> LockedFile::write(const char* data, std::size_t size) {
    const int fd = static_cast<int>(handle_);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_errno();
        }
        if (n == 0) return Error::from_errno(EIO);
        written += static_cast<std::size_t>(n);
    }
    return ok();
}

Result<void> LockedFile::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) return Error::last_errno();
    return ok();
}

Result<void> LockedFile::make_read_only() {
    // A second handle of the same file, not of whatever its name now means;
    // it takes its shared lock before the writing one lets go of its own.
    const std::string self = "/proc/self/fd/" + std::to_string(handle_);
    const int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return Error::last_errno();
    if (::flock(reader, LOCK_SH | LOCK_NB) != 0) {
        const int err = errno;
        ::close(reader);
        return Error::from_errno(err);
    }
    ::close(static_cast<int>(handle_));
    handle_ = reader;
    return ok();
}

Result<LockedFile> create_locked_new(const std::filesystem::path& path) {
    // A clean-up that found the file before the lock was taken may have
    // deleted it; the name is then free again and a second file is made.
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
        if (fd < 0) return Error::last_errno();
        LockedFile file(fd);
        if (auto locked = lock_soon(fd, LOCK_SH); !locked) {
            ::unlink(path.c_str());
            return std::move(locked).error();
        }
        if (names_same_file(path, fd)) return file;
        if (attempt == 4) return Error::from_errno(EAGAIN);
    }
}

Result<bool> remove_if_unlocked(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ELOOP) return false;
        return Error::from_errno(err);
    }
    LockedFile file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Error::last_errno();
    if (!S_ISREG(info.st_mode)) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) return false;
        return Error::from_errno(err);
    }
    // Between the open and the lock the name may have come to mean another file.
    if (!names_same_file(path, fd)) return false;
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT) return false;
        return Error::from_errno(err);
    }
    return true;
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Non-blocking so that a pipe in the file's place answers at once; the
    // type is checked before a single byte is read.
    int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (raw < 0) return Error::last_errno();
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::last_errno();
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return not_a_regular_file();
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return larger_than(max_bytes);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[64 * 1024];
    // One byte past the limit tells a file that grew while it was read.
    while (bytes.size() <= max_bytes) {
        const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - bytes.size());
        ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_errno();
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return larger_than(max_bytes);
}

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
    // The user's link stays a link: what is replaced is the file it leads to.
    auto resolved = final_target(path);
    if (!resolved) return std::move(resolved).error();
    const std::filesystem::path target = std::move(*resolved);
    const std::filesystem::path folder = folder_of(target);
    // A rename over a pipe or a device would put a file in its place; behind
    // a link that may be anything on the system.
    struct stat existing {};
    bool exists = false;
    if (::lstat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return Error::from_errno(EISDIR);
        if (!S_ISREG(existing.st_mode))
            return Error(fmt::format(REPLACE_REFUSED, target.string()), std::make_error_code(std::errc::invalid_argument));
        exists = true;
    } else if (errno != ENOENT) {
        return Error::last_errno();
    } else if (target != path && !lies_within(folder, folder_of(path))) {
        return Error(fmt::format(LINK_LEADS_OUTSIDE, path.string(), target.string()),
                     std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const std::string name = target.filename().string();
    remove_stale_temporaries(folder, name);
    std::random_device random;
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = folder / fmt::format("{}{}{:08x}{}", TEMP_PREFIX, name + ".", random(), TEMP_SUFFIX);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        const int err = errno;
        // A folder that takes no new file may still hold a writable file.
        if (err == EACCES || err == EPERM || err == EROFS) return write_in_place(target, bytes);
        if (err != EEXIST || attempt == 16) return Error::from_errno(err);
    }
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return Error::from_errno(err);
    };
    if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
    if (auto written = write_all(fd, bytes); !written) return fail(written.error().code().value());
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Error::from_errno(err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Error::from_errno(err);
    }
    // The rename itself only survives a power loss once the folder is on disk;
    // the file is already whole, so a failure here is not worth reporting.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok();
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::last_errno();
    return ok();
}

Result<void> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    int raw = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (raw < 0) return Error::last_errno();
    Fd source(raw);
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return Error::last_errno();
    if (!S_ISREG(st.st_mode)) return not_a_regular_file();
    const mode_t permissions = st.st_mode & 0777;
    raw = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, permissions);
    if (raw < 0) return Error::last_errno();
    Fd copy(raw);
    auto fail = [&](int err) {
        ::unlink(to.c_str());
        return Error::from_errno(err);
    };
    // The creation mask may have taken bits away that the original has.
    if (::fchmod(copy.get(), permissions) != 0) return fail(errno);
    constexpr std::size_t PIECE = 1024 * 1024;
    std::vector<char> buffer(PIECE);
    for (;;) {
        const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        if (auto written = write_all(copy.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written)
            return fail(written.error().code().value());
    }
    // A full disk may show only here, when delayed writes find no room.
    if (::fsync(copy.get()) != 0) return fail(errno);
    if (::close(copy.release()) != 0) return fail(errno);
    return ok();
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return Error::last_errno();
    return ok();
}

Result<std::filesystem::path> stored_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return Error::from_code(ec);
    return resolved;
}

Result<std::vector<std::filesystem::path>> folder_entries(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return Error::from_code(ec);
    std::vector<std::filesystem::path> names;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
    return names;
}

void message_box(std::string_view title, std::string_view text) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool has_display = (display != nullptr && display[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
    if (has_display) {
        int rc = run_and_wait({"zenity", "--info", "--no-markup", "--title", std::string(title), "--text",
                               std::string(text)});
        // zenity answers 0 for OK and 1 for a closed box; anything else means no box was shown.
        if (rc == 0 || rc == 1) return;
    }
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
                 text.data());
}

Result<void> check_replace_and_start(const std::filesystem::path&, const std::filesystem::path&) {
    // The hand-over passes the paths as arguments of their own.
    return ok();
}

Result<void> replace_and_start(const std::filesystem::path& update_file, const std::filesystem::path& executable) {
    // Absolute paths: the start must not look the executable up on PATH.
    std::error_code ec;
    const std::filesystem::path update = std::filesystem::absolute(update_file, ec);
    if (ec) return Error::from_code(ec);
    const std::filesystem::path target = std::filesystem::absolute(executable, ec);
    if (ec) return Error::from_code(ec);

    // While the old executable waits under another name it is held locked,
    // so that another launcher's clean-up cannot take it away before it is
    // known whether it is needed again.
    int old_fd = -1;
    for (int attempt = 0; old_fd < 0; ++attempt) {
        old_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (old_fd < 0) return Error::last_errno();
        if (auto locked = lock_soon(old_fd, LOCK_SH); !locked) {
            ::close(old_fd);
            return std::move(locked).error();
        }
        if (!names_same_file(target, old_fd)) {
            ::close(old_fd);
            old_fd = -1;
            if (attempt == 16) return Error::from_errno(EAGAIN);
        }
    }
    auto done = [old_fd](Result<void> result) {
        ::close(old_fd);
        return result;
    };

    // Swapping the two names keeps a whole launcher at `target` at every
    // moment. File systems that cannot swap get a second name of the old one.
    const std::filesystem::path backup = update.native() + ".old";
    const bool exchanged = ::renameat2(AT_FDCWD, update.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
    if (!exchanged) {
        const int err = errno;
        if (!cannot_exchange(err)) return done(Error::from_errno(err));
        ::unlink(backup.c_str());
        if (::link(target.c_str(), backup.c_str()) != 0) return done(Error::last_errno());
        if (::rename(update.c_str(), target.c_str()) != 0) {
            const int rename_err = errno;
            ::unlink(backup.c_str());
            return done(Error::from_errno(rename_err));
        }
    }

    // Not reaped: this launcher ends as soon as the new one is on its way.
    if (auto started = spawn_detached({target.native()}, nullptr); !started) {
        if (exchanged) {
            ::renameat2(AT_FDCWD, update.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
        } else {
            ::rename(backup.c_str(), target.c_str());
        }
        return done(std::move(started).error());
    }
    ::unlink(exchanged ? update.c_str() : backup.c_str());
    return done(ok());
}

void exit_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vorn::platform
