#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

// Environment for a child: the test's own environment with some variables
// replaced (a value) or removed (none).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A program started by a test, its standard output and error going to files.
// The destructor kills it if it still runs.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& output_dir);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code, -signal when killed by a signal, none after the time-out.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    bool running();
    void kill_now();

    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stdout_path_;
    std::filesystem::path stderr_path_;
};

// The launcher built with these tests, on the X display `display`, with a
// home and XDG folders under `root`, which also takes its output. Neither a
// Wayland display nor the log settings of the test's environment reach it;
// `extra` adds to or overrides all that.
std::unique_ptr<ChildProcess> start_launcher(const std::filesystem::path& root, const std::string& display,
                                             const EnvChanges& extra = {});

// Lets everyone run `path` and its owner change it.
void make_executable(const std::filesystem::path& path);

// A /bin/sh script at `path` (parent folders made), marked executable.
void write_script(const std::filesystem::path& path, std::string_view body);

// Script lines that write the shell words `words` (each in double quotes:
// "$(pwd)", "$#", "$1" ...) to `record`, one a line, in one step: beside it
// first, then renamed, so that a reader never sees half of it.
std::string record_in_one_step(const std::filesystem::path& record, const std::vector<std::string>& words);

// Waits for a file that a started program writes in one step and reads it;
// none when it has not come by the time-out.
std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vorn::test
