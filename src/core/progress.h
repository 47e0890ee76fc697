#pragma once

#include "core/channel.h"
#include "core/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// What passes between a worker job and the window: progress messages on a
// one-way channel, a repaint request, and a cancel flag the window sets.
namespace vorn {

// One progress message of a job. Switch on kind(); read a variant's fields
// through get_if<Phase::Checking>() and the like.
class Phase {
public:
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Checking {
        std::string item;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        bool operator==(const Checking&) const = default;
    };
    struct Downloading {
        std::optional<std::uint64_t> total;  // none when the server announced no length
        std::uint64_t downloaded = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct Unpacking {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        bool operator==(const Unpacking&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct Error {
        std::string message;  // the finished text of the notice line
        bool operator==(const Error&) const = default;
    };

    // In the order of the alternatives of Value.
    enum class Kind { Connecting, Checking, Downloading, Unpacking, Ready, Error };
    using Value = std::variant<Connecting, Checking, Downloading, Unpacking, Ready, Error>;

    template <typename V, typename = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                      !std::is_same_v<std::decay_t<V>, Phase>>>
    Phase(V&& value) : value_(std::forward<V>(value)) {}

    static Phase connecting() { return Connecting{}; }
    static Phase checking(std::string item, std::uint64_t done, std::uint64_t total) {
        return Checking{std::move(item), done, total};
    }
    static Phase downloading(std::optional<std::uint64_t> total, std::uint64_t downloaded) {
        return Downloading{total, downloaded};
    }
    static Phase unpacking(std::uint64_t done, std::uint64_t total) { return Unpacking{done, total}; }
    static Phase ready() { return Ready{}; }
    static Phase error(std::string message) { return Error{std::move(message)}; }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // Connecting, Checking, Downloading or Unpacking: the job is still running.
    bool is_working() const { return !is_final(); }
    // Ready or Error: the job's last message.
    bool is_final() const { return kind() == Kind::Ready || kind() == Kind::Error; }

    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(value_);
    }
    template <typename V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }
    template <typename V>
    V* get_if() {
        return std::get_if<V>(&value_);
    }

    const Value& value() const { return value_; }
    Value& value() { return value_; }

    bool operator==(const Phase&) const = default;

private:
    Value value_;
};

using JobSender = Sender<Phase>;
using JobReceiver = Receiver<Phase>;

// A fresh channel for one job: the window keeps the receiver, the job's
// reporter the sender.
inline std::pair<JobSender, JobReceiver> make_job_channel() { return make_channel<Phase>(); }

// Asks the window to draw a new frame; callable from any thread. Empty: none.
using RepaintHandle = std::function<void()>;

struct ProgressReporter {
    JobSender sender;
    RepaintHandle repaint_handle;

    // Sends `phase`, then asks for a repaint, also when the window is no
    // longer listening (the message is then dropped without a word).
    void report(Phase phase) const;
};

// Set once by the window's cancel button, never reset; a job start makes a
// new one, so a later job never sees an earlier cancellation.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

CancelFlag make_cancel_flag();
// Both accept an empty handle: it reads as never cancelled and setting it does nothing.
bool is_cancelled(const CancelFlag& flag);
void request_cancel(const CancelFlag& flag);

// The text of the error a cancellable loop fails with once the flag is set.
inline constexpr std::string_view CANCELLED_MESSAGE = "cancelled";
// That error; its code is std::errc::operation_canceled so callers can tell it
// from other failures without matching the text.
vorn::Error cancelled_error();

// Everything a job's thread owns; moved into the thread by the window.
struct JobContext {
    ProgressReporter reporter;
    std::filesystem::path install_dir;
    std::optional<std::string> archive_url;  // none for the Verify job
    CancelFlag cancel_flag;
};

// What the archive install takes beside its reporter.
struct InstallRequest {
    std::filesystem::path install_dir;
    std::string archive_url;
    CancelFlag cancel_flag;
};

}  // namespace vorn
