#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// An unbounded first-in first-out channel from any number of senders to one
// receiver. Sending never blocks and never fails for lack of room; the
// receiver never waits. The mutex inside is the only lock that goes with it.
namespace vorn {

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

enum class RecvStatus {
    Message,  // a message was taken
    Empty,    // nothing yet; a sender is still there
    Closed,   // every sender is gone and nothing is left
};

template <typename T>
struct TryRecv {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> message;  // present exactly when status is Message

    explicit operator bool() const { return status == RecvStatus::Message; }
};

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues `message`. False when the receiver is gone (the message is
    // dropped) or this sender was moved from.
    bool send(T message) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(message));
        return true;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The oldest message, without waiting. A moved-from receiver reads as closed.
    TryRecv<T> try_recv() {
        if (!state_) return {RecvStatus::Closed, std::nullopt};
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            TryRecv<T> result{RecvStatus::Message, std::move(state_->queue.front())};
            state_->queue.pop_front();
            return result;
        }
        return {state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
    }

    // Takes everything queued now and returns the newest of it; the older
    // messages are dropped unseen. None when nothing was queued.
    std::optional<T> drain_newest() {
        std::optional<T> newest;
        while (TryRecv<T> received = try_recv()) newest = std::move(received.message);
        return newest;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vorn
