#pragma once

#include "core/progress.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test {

// One line per phase, for comparing whole sequences in tables:
// "Connecting", "Checking a.txt 0/3", "Downloading 4194304/-" (no total),
// "Unpacking 0/10", "Ready", "Error: text".
std::string phase_line(const Phase& phase);

// A reporter whose messages stay on a channel the test reads afterwards.
struct PhaseRecorder {
    PhaseRecorder();
    ProgressReporter reporter;
    JobReceiver receiver;
    int repaints() const { return repaint_count->load(); }

    // Every message queued so far, oldest first.
    std::vector<Phase> take();
    std::vector<std::string> take_lines();
    // Waits (up to `seconds`) until every sender is gone, then returns what came.
    std::vector<std::string> lines_until_closed(int seconds = 30);

    std::shared_ptr<std::atomic<int>> repaint_count = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vorn::test
