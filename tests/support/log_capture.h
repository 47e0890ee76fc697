#pragma once

#include <spdlog/common.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::test {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

// Collects every event of the launcher's loggers while it lives.
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // True when some event has exactly this level, target and message.
    bool has(spdlog::level::level_enum level, const std::string& target, const std::string& message) const;
    // Every message, one per line, for failure output.
    std::string dump() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vorn::test
