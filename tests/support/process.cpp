/*
 * Starts test programs with posix_spawnp and tracks how they end: stdin comes from /dev/null, and
 * stdout and stderr go to numbered files under the output folder. wait_for polls waitpid without
 * blocking and caches the decoded status, so a reaped child is never waited for again; running,
 * kill_now and the destructor all go through that cache. The free functions build on this:
 * starting the launcher with its own home and XDG folders, writing shell scripts, and waiting for
 * a file such a script writes in one step.
 */
#include "support/process.h"

#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vorn::test {
namespace {

std::atomic<int> next_id{0};

// Example: exit(3) gives 3, and death by SIGKILL gives -9.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                           const std::filesystem::path& output_dir) {
    int id = next_id++;
    stdout_path_ = output_dir / ("child-" + std::to_string(id) + ".out");
    stderr_path_ = output_dir / ("child-" + std::to_string(id) + ".err");

    // The test's environment comes first; entries without '=' are dropped, and a later duplicate
    // name wins.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : merged) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // These are copies because the spawn call takes non-const char pointers; args and env_strings
    // must outlive posix_spawnp.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number rather than setting errno.
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    if (running()) kill_now();
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Once the child is reaped, its pid may belong to another process, so the cached status is
        // returned instead of waiting again.
        if (status_) return status_;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(status);
            return status_;
        }
        // With a zero timeout this still checks once, which running relies on.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ChildProcess::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::kill_now() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A blocking wait reaps the killed child and records -SIGKILL.
    if (waitpid(pid_, &status, 0) == pid_) status_ = decode_status(status);
}

std::string ChildProcess::stdout_text() const { return read_file(stdout_path_); }
std::string ChildProcess::stderr_text() const { return read_file(stderr_path_); }

std::unique_ptr<ChildProcess> start_launcher(const std::filesystem::path& root, const std::string& display,
                                             const EnvChanges& extra) {
    EnvChanges env = {
        {"HOME", (root / "home").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"DISPLAY", display},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"NO_COLOR", std::nullopt},
        {"SPDLOG_LEVEL", std::nullopt},
    };
    // This is plain assignment, so a nullopt in extra removes a variable this function set.
    for (const auto& [name, value] : extra) env[name] = value;
    return std::make_unique<ChildProcess>(std::vector<std::string>{VORN_LAUNCHER_EXE}, env, root);
}

void make_executable(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void write_script(const std::filesystem::path& path, std::string_view body) {
    write_file(path, "#!/bin/sh\n" + std::string(body));
    make_executable(path);
}

// Example: words {"$#", "$1"} and record /r give printf '%s\n%s\n' "$#" "$1" > '/r.tmp' followed
// by /bin/mv '/r.tmp' '/r'.
std::string record_in_one_step(const std::filesystem::path& record, const std::vector<std::string>& words) {
    std::string format;
    std::string arguments;
    for (const auto& word : words) {
        format += "%s\\n";
        arguments += " \"" + word + "\"";
    }
    const std::string temp = record.string() + ".tmp";
    return "printf '" + format + "'" + arguments + " > '" + temp + "'\n/bin/mv '" + temp + "' '" + record.string() +
           "'\n";
}

std::optional<std::string> wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The error_code form keeps a failed check from throwing; the file is read once it exists,
    // which relies on the writer's rename.
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return read_file(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace vorn::test
