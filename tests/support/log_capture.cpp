/*
 * Collects log events in memory for tests: the constructor hands a CaptureSink to
 * log::set_sink_for_testing with the chosen level, and the destructor hands it nullptr. The sink
 * and the LogCapture share one State through a shared_ptr, so the list lives as long as either
 * side holds it. Every reader takes the same mutex the sink takes to append.
 */
#include "support/log_capture.h"

#include "core/log.h"

#include <spdlog/sinks/base_sink.h>

namespace vorn::test {

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::shared_ptr<LogCapture::State> state_;
};

}  // namespace

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::lock_guard lock(state_->mutex);
    // The logger name and the payload arrive as views into spdlog's message, so they are copied
    // into owned strings before the call returns.
    state_->records.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                               std::string(msg.payload.data(), msg.payload.size())});
}

LogCapture::LogCapture(spdlog::level::level_enum level) : state_(std::make_shared<State>()) {
    log::set_sink_for_testing(std::make_shared<CaptureSink>(state_), level);
}

LogCapture::~LogCapture() { log::set_sink_for_testing(nullptr); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

bool LogCapture::has(spdlog::level::level_enum level, const std::string& target, const std::string& message) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& r : state_->records)
        if (r.level == level && r.target == target && r.message == message) return true;
    return false;
}

std::string LogCapture::dump() const {
    std::lock_guard lock(state_->mutex);
    std::string out;
    for (const auto& r : state_->records)
        out += std::string(spdlog::level::to_string_view(r.level).data()) + " " + r.target + ": " + r.message + "\n";
    return out;
}

}  // namespace vorn::test
