#pragma once

#include "sevenz/decoder.h"

#include <lzma.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// LZMA2 streams whose runs start with a dictionary reset (what 7-Zip's
// multi-threaded compressor writes) decode those runs on threads of their
// own and hand the bytes on in order. Pack data is read on the thread that
// reads the stream (the walk's or that of a block decoded ahead), except a
// stretch of stored chunks, which its decoder thread reads itself; so the
// archive's source locks its reads.
namespace vorn::sevenz::detail {

struct ParallelSettings {
    unsigned threads = 1;        // decoder threads; 0 keeps every stream on the reading thread
    std::uint64_t budget = 0;    // decoded-ahead bytes plus the decoders' own memory
    std::uint64_t min_piece = 0;  // runs are joined until a piece yields at least this much; no block
                                  // smaller is decoded ahead
    unsigned blocks_ahead = 2;    // blocks decoded ahead of the walk, with two threads or more
};

// Bytes that a decoder fills: unlike a vector's they are never cleared
// first, and the size may shrink below the capacity and grow back to it.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t capacity) : bytes_(new std::uint8_t[capacity]), capacity_(capacity), size_(capacity) {}
    Buffer(Buffer&& other) noexcept
        : bytes_(std::move(other.bytes_)), capacity_(std::exchange(other.capacity_, 0)), size_(std::exchange(other.size_, 0)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        bytes_ = std::move(other.bytes_);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    void resize(std::size_t n) { size_ = std::min(n, capacity_); }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// What every decoder of one walk shares: one budget, the count of busy
// decoder threads, the buffers they pass on, and one lock and signal for
// all of them.
struct DecodeShare {
    explicit DecodeShare(ParallelSettings s) : settings(s) {}
    ~DecodeShare();
    DecodeShare(const DecodeShare&) = delete;
    DecodeShare& operator=(const DecodeShare&) = delete;

    const ParallelSettings settings;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t used = 0;        // guarded
    std::uint64_t ahead_used = 0;  // guarded: the part that blocks ahead of the walk hold
    unsigned busy = 0;             // guarded

    // With the mutex held. Buffers come back here once their charge is given
    // back and are handed out again, so that the walk's memory stays where
    // the budget puts it: freed to the allocator, the buffers of threads that
    // come and go pile up in its arenas, far beyond the budget.
    Buffer take_buffer(std::size_t capacity);
    void keep_buffer(Buffer buffer);

private:
    std::vector<Buffer> spare_;    // guarded
    std::uint64_t spare_bytes_ = 0;  // guarded
};

// What a walk's share still held when it went: with every charge given
// back, all of it is 0. The last one is kept for tests.
struct ShareTally {
    std::uint64_t used = 0;
    std::uint64_t ahead_used = 0;
    unsigned busy = 0;
};
ShareTally last_share_tally();

// One block's claim on the share, under the share's mutex. The blocks
// decoded ahead of the walk hold at most half the budget between them and
// wait for room; the block the walk reads may fill all of it and goes past
// it by what it needs to move on.
struct Lane {
    explicit Lane(std::shared_ptr<DecodeShare> s, bool is_ahead = false) : share(std::move(s)), ahead(is_ahead) {}
    std::shared_ptr<DecodeShare> share;
    bool ahead;
    bool stopped = false;  // every wait for this block gives up
    std::uint64_t used = 0;

    bool fits(std::uint64_t n) const {
        const std::uint64_t budget = share->settings.budget;
        return share->used + n <= budget && (!ahead || share->ahead_used + n <= budget / 2);
    }
    void take(std::uint64_t n) {
        used += n;
        share->used += n;
        if (ahead) share->ahead_used += n;
    }
    void give(std::uint64_t n) {
        used -= n;
        share->used -= n;
        if (ahead) share->ahead_used -= n;
    }
    void make_current() {
        if (ahead) share->ahead_used -= used;
        ahead = false;
    }
};

// Hardware concurrency, and a budget of 1 GiB or an eighth of the machine's
// memory when that is less.
ParallelSettings default_parallel_settings();
ParallelSettings parallel_settings();
// Replaces the defaults for streams made afterwards; nullopt restores them.
void set_parallel_settings(std::optional<ParallelSettings> settings);

const char* lzma_failure(lzma_ret ret);

// False for the stream BCJ2 reads as its main input: it stays on one thread.
bool lzma2_may_split(const Folder& folder, std::uint32_t coder);

// Decodes the LZMA2 data in `pack`, of `size` bytes, with the options in
// `filter`, within the budget of `lane` (one of its own without it). Null
// when the settings keep it on the reading thread.
std::unique_ptr<Stream> make_split_lzma2_stream(Source& source, PackRange pack, const lzma_filter& filter,
                                                std::uint64_t size, Lane* lane);

}  // namespace vorn::sevenz::detail
