/*
 * Packs the builder's tree into a 7z archive by running the external 7zz, and runs such programs
 * with their output captured. build puts together the argument list and hands it to run_program,
 * which runs it in the tree's root. A nonzero exit code becomes an exception that carries what 7zz
 * printed.
 */
#include "support/archive_builder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <stdexcept>

namespace vorn::test {

std::filesystem::path ArchiveBuilder::build(const std::vector<std::string>& switches,
                                            const std::vector<std::string>& items,
                                            const std::string& archive_name) {
    const std::filesystem::path archive = dir_.path() / archive_name;
    // The caller's switches follow the fixed ones. The "--" after the archive path keeps item
    // names that start with '-' from being read as switches.
    std::vector<std::string> argv{"7zz", "a", "-bd", "-bso0", "-bsp0", "-y"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back(archive.string());
    argv.push_back("--");
    if (items.empty()) {
        // A sorted set makes the argument order independent of the order the directory listing
        // returns.
        std::set<std::string> top;
        for (const auto& entry : std::filesystem::directory_iterator(root_)) top.insert(entry.path().filename().string());
        argv.insert(argv.end(), top.begin(), top.end());
    } else {
        argv.insert(argv.end(), items.begin(), items.end());
    }
    std::string output;
    const int code = run_program(argv, root_, &output);
    if (code != 0) throw std::runtime_error("7zz failed with " + std::to_string(code) + ": " + output);
    return archive;
}

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd, std::string* output) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        // 126 and 127 tell a failed chdir apart from a program that could not be started.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Unless the parent closes its write end, read never sees end of file.
    close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, std::size_t(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output) *output = std::move(text);
    // A child killed by a signal yields 128 plus the signal number, so signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vorn::test
