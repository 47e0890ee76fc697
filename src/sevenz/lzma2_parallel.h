#pragma once

#include "sevenz/decoder.h"

#include <lzma.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

// LZMA2 streams whose runs start with a dictionary reset (what 7-Zip's
// multi-threaded compressor writes) decode those runs on threads of their
// own and hand the bytes on in order. Pack data is read only on the thread
// that reads the stream; that thread is the walk's or that of a block
// decoded ahead, so the archive's source locks its reads.
namespace vorn::sevenz::detail {

struct ParallelSettings {
    unsigned threads = 1;        // decoder threads; 0 keeps every stream on the reading thread
    std::uint64_t budget = 0;    // decoded-ahead bytes plus the decoders' own memory
    std::uint64_t min_piece = 0;  // runs are joined until a piece yields at least this much; no block
                                  // smaller is decoded ahead
    unsigned blocks_ahead = 2;    // blocks decoded ahead of the walk, with two threads or more
};

// What every decoder of one walk shares: one budget, the count of busy
// decoder threads, and one lock and signal for all of them.
struct DecodeShare {
    explicit DecodeShare(ParallelSettings s) : settings(s) {}
    const ParallelSettings settings;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t used = 0;        // guarded
    std::uint64_t ahead_used = 0;  // guarded: the part that blocks ahead of the walk hold
    unsigned busy = 0;             // guarded
};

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
