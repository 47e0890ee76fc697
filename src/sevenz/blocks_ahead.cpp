/*
 * Runs one block's FolderDecoder on a thread of its own and queues its output as chunks of at most
 * 1 MiB, which the walk's thread takes in order through read. Every byte held, including the
 * decoder's own memory estimate, is charged to the block's Lane under the DecodeShare's mutex, and
 * the thread blocks while its lane lacks room. Each freed chunk returns its capacity to the lane
 * and its buffer to the share, then wakes all waiters. Destruction stops the thread, joins it and
 * gives back whatever is still charged.
 */
#include "sevenz/blocks_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vorn::sevenz::detail {
namespace {

// Every chunk reserves this much from the lane, even a short one that ends at an entry's boundary.
constexpr std::size_t CHUNK = 1 << 20;

}  // namespace

BlockAhead::BlockAhead(std::unique_ptr<FolderDecoder> decoder, std::unique_ptr<Lane> lane, std::uint64_t memory,
                       std::vector<std::uint64_t> entry_sizes)
    : lane_(std::move(lane)),
      share_(*lane_->share),
      decoder_(std::move(decoder)),
      memory_(memory),
      entry_sizes_(std::move(entry_sizes)) {
    // The thread starts last, in the body, after every member is built, because run uses them all.
    thread_ = std::thread([this] { run(); });
}

BlockAhead::~BlockAhead() {
    {
        std::lock_guard lock(share_.mutex);
        // Setting stopped under the mutex and waking every waiter lets a run blocked in reserve
        // return false, so the join cannot wait forever.
        lane_->stopped = true;
    }
    share_.changed.notify_all();
    thread_.join();
    // The decoder's own threads end before the lane they use goes.
    decoder_.reset();
    std::lock_guard lock(share_.mutex);
    // Chunks that were decoded but never read still hold their charge, and giving it back lets
    // other lanes of the share go on.
    for (Buffer& chunk : ready_) {
        lane_->give(chunk.capacity());
        share_.keep_buffer(std::move(chunk));
    }
    lane_->give(chunk_.capacity());
    share_.keep_buffer(std::move(chunk_));
    share_.changed.notify_all();
}

void BlockAhead::take_over() {
    {
        std::lock_guard lock(share_.mutex);
        // The change is made under the mutex so that run's wait sees it, and the notify makes
        // every waiter check its predicate again.
        lane_->make_current();
    }
    share_.changed.notify_all();
}

void BlockAhead::run() {
    // Waits for room for `n` more bytes; false when stopped.
    auto reserve = [&](std::uint64_t n, Buffer* buffer = nullptr) {
        std::unique_lock lock(share_.mutex);
        share_.changed.wait(lock, [&] {
            // Goes on when the lane fits n, or when the lane is no longer ahead and has nothing
            // queued; in that case the bytes are taken even past the budget, so the block being
            // read can always progress.
            return lane_->stopped || lane_->fits(n) || (!lane_->ahead && ready_.empty());
        });
        if (lane_->stopped) return false;
        lane_->take(n);
        // take_buffer may throw bad_alloc after take(n) has already charged the lane, which is why
        // the caller gives back CHUNK.
        if (buffer) *buffer = share_.take_buffer(std::size_t(n));
        return true;
    };
    auto give_back = [&](std::uint64_t n) {
        {
            std::lock_guard lock(share_.mutex);
            lane_->give(n);
        }
        share_.changed.notify_all();
    };
    // The decoder's estimated memory is charged first; if the thread is stopped before that,
    // nothing was taken and nothing is given back.
    if (!reserve(memory_)) return;
    std::optional<Error> failure;
    bool ended = false;
    for (const std::uint64_t entry : entry_sizes_) {
        std::uint64_t left = entry;
        while (left > 0 && !failure && !ended) {
            // Chunks end at entry boundaries: entries of 1.5 MiB and 300 bytes yield chunks of 1
            // MiB, 0.5 MiB and 300 bytes.
            const std::size_t n = std::size_t(std::min<std::uint64_t>(CHUNK, left));
            Buffer chunk;
            try {
                if (!reserve(CHUNK, &chunk)) {
                    give_back(memory_);
                    return;
                }
            } catch (const std::bad_alloc&) {
                give_back(CHUNK);
                failure = Error("out of memory for the data decoded ahead");
                break;
            }
            std::size_t filled = 0;
            try {
                while (filled < n) {
                    auto got = decoder_->output().read(chunk.data() + filled, n - filled);
                    if (!got) {
                        failure = std::move(got).error();
                        break;
                    }
                    // A 0-byte read means the decoder has no more output, and decoding stops there
                    // even if later entries stay short.
                    if (*got == 0) {
                        ended = true;
                        break;
                    }
                    filled += *got;
                }
            } catch (const std::bad_alloc&) {
                failure = Error("out of memory for the data decoded ahead");
            }
            // Bytes read before a failure or the end are still queued, so the walk gets them
            // before the error.
            chunk.resize(filled);
            left -= filled;
            {
                std::lock_guard lock(share_.mutex);
                if (filled > 0) {
                    ready_.push_back(std::move(chunk));
                } else {
                    // An empty chunk is not queued, because read would hand it out as a 0-byte
                    // read, which the walk takes as the end of data.
                    lane_->give(CHUNK);
                    share_.keep_buffer(std::move(chunk));
                }
            }
            share_.changed.notify_all();
        }
        if (failure || ended) break;
    }
    give_back(memory_);
    {
        std::lock_guard lock(share_.mutex);
        ended_ = true;
        // error_ is set together with ended_ under one lock, so read sees both at once after the
        // last queued chunk.
        error_ = std::move(failure);
    }
    share_.changed.notify_all();
}

void BlockAhead::release_chunk() {
    if (chunk_.capacity() == 0) return;
    {
        std::lock_guard lock(share_.mutex);
        lane_->give(chunk_.capacity());
        share_.keep_buffer(std::move(chunk_));
    }
    // Reassigning after the move leaves chunk_ empty with zero capacity, so a second call returns
    // early and the destructor gives back nothing more.
    chunk_ = Buffer();
    chunk_pos_ = 0;
    share_.changed.notify_all();
}

Result<std::size_t> BlockAhead::read(std::uint8_t* out, std::size_t size) {
    if (size == 0) return std::size_t(0);
    if (chunk_pos_ == chunk_.size()) {
        release_chunk();
        std::unique_lock lock(share_.mutex);
        // Queued chunks are drained before ended_ is looked at, so an error shows only after every
        // byte decoded ahead of it.
        share_.changed.wait(lock, [&] { return !ready_.empty() || ended_; });
        if (ready_.empty()) {
            if (error_) return *error_;
            return std::size_t(0);
        }
        chunk_ = std::move(ready_.front());
        ready_.pop_front();
        chunk_pos_ = 0;
    }
    // A call never spans two chunks; callers keep reading until they get 0.
    const std::size_t k = std::min(size, chunk_.size() - chunk_pos_);
    std::memcpy(out, chunk_.data() + chunk_pos_, k);
    chunk_pos_ += k;
    return k;
}

}  // namespace vorn::sevenz::detail
