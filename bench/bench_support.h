#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// What every benchmark program needs to time a peer and report its memory.
namespace vorn::bench {

// Runs a shell command (a peer tool) and returns its wall time; a failing peer ends the benchmark.
inline double seconds_of(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
    return 0;
}

// The process's peak resident memory so far, in MiB.
inline double peak_rss_mib() { return status_mib("VmHWM"); }

// The process's resident memory now, in MiB.
inline double rss_mib() { return status_mib("VmRSS"); }

// Starts the peak over from the resident memory now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vorn::bench
