/*
 * Carries a job's progress to the window and its cancel request back: report sends, then wakes the
 * window, and the cancel flag is one shared atomic boolean.
 */
#include "core/progress.h"

#include <system_error>

namespace vorn {

void ProgressReporter::report(Phase phase) const {
    (void)sender.send(std::move(phase));
    if (repaint_handle) repaint_handle();
}

CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(); }

void request_cancel(const CancelFlag& flag) {
    if (flag) flag->store(true);
}

vorn::Error cancelled_error() {
    return vorn::Error(std::string(CANCELLED_MESSAGE), std::make_error_code(std::errc::operation_canceled));
}

}  // namespace vorn
