#include "platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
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

// The hand-over helper: "$1" is the update file, "$2" the executable. The
// paths arrive as arguments so that no character of a folder name can become
// part of what the shell runs. Each step runs whatever the one before gave,
// so a failed move still restarts the launcher that stands there.
constexpr const char* SELF_REPLACE_SCRIPT =
    "sleep 1\n"
    "mv -f -- \"$1\" \"$2\"\n"
    "chmod +x -- \"$2\"\n"
    "exec \"$2\"\n";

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

}  // namespace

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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Error::last_errno();
    LockedFile file(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) return std::optional<LockedFile>();
        return Error::from_errno(err);
    }
    return std::optional<LockedFile>(std::move(file));
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::last_errno();
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Error::from_errno(err);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::random_device random;
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = folder / fmt::format(".{}.{:08x}.tmp", path.filename().string(), random());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 16)) return Error::last_errno();
    }
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return Error::from_errno(err);
    };
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Error::from_errno(err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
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

Result<void> spawn_self_replace(const std::filesystem::path& update_file, const std::filesystem::path& executable) {
    // Absolute paths: the helper must not look the executable up on PATH,
    // and neither name can then start with "-".
    std::error_code ec;
    const std::filesystem::path update = std::filesystem::absolute(update_file, ec);
    if (ec) return Error::from_code(ec);
    const std::filesystem::path target = std::filesystem::absolute(executable, ec);
    if (ec) return Error::from_code(ec);

    std::string shell = "/bin/sh";
    std::string dash_c = "-c";
    std::string script = SELF_REPLACE_SCRIPT;
    std::string name = "vorn-self-replace";
    std::string update_text = update.native();
    std::string target_text = target.native();
    char* argv[] = {shell.data(), dash_c.data(), script.data(), name.data(), update_text.data(), target_text.data(),
                    nullptr};

    // The helper outlives this process: a session of its own keeps a closing
    // terminal from taking it down. Standard input is /dev/null, since nothing
    // may read the terminal after this process has ended; standard output
    // and error are kept, so the new launcher's log lines go where this one's
    // went. Nothing else of this process is passed on.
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
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &no_signals);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = 0;
    if (rc == 0) rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error::from_errno(rc);
    return ok();
}

void exit_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vorn::platform
