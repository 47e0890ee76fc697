/*
 * Renders progress phases as one-line text and collects what a ProgressReporter sends. The
 * constructor makes one job channel, keeps its receiving end, and gives the sending end to
 * reporter along with a repaint callback that bumps the shared counter. take drains whatever is
 * queued without waiting. lines_until_closed polls until the channel reports Closed, which needs
 * every copy of the reporter to be gone, the recorder's own included.
 */
#include "support/phase_log.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace vorn::test {

std::string phase_line(const Phase& phase) {
    if (phase.is<Phase::Connecting>()) return "Connecting";
    if (auto* c = phase.get_if<Phase::Checking>()) return fmt::format("Checking {} {}/{}", c->item, c->done, c->total);
    if (auto* d = phase.get_if<Phase::Downloading>())
        return fmt::format("Downloading {}/{}", d->downloaded, d->total ? std::to_string(*d->total) : "-");
    if (auto* u = phase.get_if<Phase::Unpacking>()) return fmt::format("Unpacking {}/{}", u->done, u->total);
    if (phase.is<Phase::Ready>()) return "Ready";
    return "Error: " + phase.get_if<Phase::Error>()->message;
}

PhaseRecorder::PhaseRecorder() {
    auto [sender, rx] = make_job_channel();
    receiver = std::move(rx);
    // The lambda holds its own copy of the shared counter, so repaints still count if the reporter
    // outlives the recorder.
    auto count = repaint_count;
    reporter = ProgressReporter{std::move(sender), [count] { ++*count; }};
}

std::vector<Phase> PhaseRecorder::take() {
    std::vector<Phase> out;
    while (TryRecv<Phase> r = receiver.try_recv()) out.push_back(std::move(*r.message));
    return out;
}

std::vector<std::string> PhaseRecorder::take_lines() {
    std::vector<std::string> out;
    for (const Phase& p : take()) out.push_back(phase_line(p));
    return out;
}

std::vector<std::string> PhaseRecorder::lines_until_closed(int seconds) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        TryRecv<Phase> r = receiver.try_recv();
        if (r) {
            out.push_back(phase_line(*r.message));
            continue;
        }
        if (r.status == RecvStatus::Closed) break;
        if (std::chrono::steady_clock::now() > deadline) {
            out.push_back("<no end within the time limit>");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

}  // namespace vorn::test
