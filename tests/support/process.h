#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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

}  // namespace vorn::test
