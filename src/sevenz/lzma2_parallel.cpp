#include "sevenz/lzma2_parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>


namespace vorn::sevenz::detail {
namespace {

// 7-Zip's compressor restarts its dictionary every four dictionaries of
// output: 128 MiB runs with the 32 MiB dictionary of -mx=5. A run decoded
// ahead of the walk is held whole until the walk reaches it, so 512 MiB let
// only three of them decode at once and left most cores idle; 1 GiB keeps six
// going, and the process stays well below it (the walk frees runs as it goes).
constexpr std::uint64_t MAX_BUDGET = std::uint64_t(1) << 30;
constexpr std::uint64_t MIN_BUDGET = std::uint64_t(32) << 20;
// Below this a piece's hand-over costs more than its thread gains.
constexpr std::uint64_t DEFAULT_MIN_PIECE = std::uint64_t(4) << 20;
constexpr std::size_t INPUT_CHUNK = 1 << 20;
constexpr std::size_t INPUT_AHEAD = 2;  // chunks of pack data queued for each decoding piece
constexpr std::size_t OUTPUT_CHUNK = 2 << 20;
// Output chunks a stored piece holds before the reading thread takes them.
constexpr std::size_t STORED_AHEAD = 2;
// How much a decoder thread produces between two looks at the stop flag.
constexpr std::size_t DECODE_STEP = 256 << 10;
constexpr std::uint64_t UNKNOWN = UINT64_MAX;

std::mutex settings_mutex;
std::optional<ParallelSettings> settings_override;

Error truncated() { return Error("LZMA data ends before its declared size"); }

struct ChunkHeader {
    std::uint8_t control = 0;
    std::uint64_t size = 0;  // header and data
    std::uint64_t unpacked = 0;
};

bool resets_dictionary(std::uint8_t control) { return control == 0x01 || control >= 0xE0; }

// Reads LZMA2 chunk headers through a window of the pack data: headers that
// lie close together (short chunks, data that packs tightly) cost one read
// of the archive between them, never one each.
class HeaderCursor {
public:
    HeaderCursor(Source& source, std::uint64_t pack_end) : source_(source), pack_end_(pack_end) {}

    // None where no header can be read or it does not parse.
    std::optional<ChunkHeader> at(std::uint64_t pos) {
        if (pos >= pack_end_) return std::nullopt;
        const std::size_t have = std::size_t(std::min<std::uint64_t>(MAX_HEADER, pack_end_ - pos));
        if (pos < start_ || pos + have > start_ + filled_) {
            const std::size_t k = std::size_t(std::min<std::uint64_t>(WINDOW, pack_end_ - pos));
            filled_ = 0;
            if (!source_.read_at(pos, {window_.data(), k})) return std::nullopt;
            start_ = pos;
            filled_ = k;
        }
        const std::uint8_t* bytes = window_.data() + (pos - start_);
        ChunkHeader h;
        h.control = bytes[0];
        std::size_t header = 1;
        std::uint64_t data = 0;
        if (h.control == 0x00) {
            h.size = 1;
            return h;
        }
        if (h.control <= 0x02) {
            header = 3;
            if (have < header) return std::nullopt;
            data = ((std::uint64_t(bytes[1]) << 8) | bytes[2]) + 1;
            h.unpacked = data;
        } else if (h.control >= 0x80) {
            header = h.control >= 0xC0 ? 6 : 5;
            if (have < header) return std::nullopt;
            h.unpacked = ((std::uint64_t(h.control & 0x1F) << 16) | (std::uint64_t(bytes[1]) << 8) | bytes[2]) + 1;
            data = ((std::uint64_t(bytes[3]) << 8) | bytes[4]) + 1;
        } else {
            return std::nullopt;
        }
        h.size = header + data;
        if (h.size > pack_end_ - pos) return std::nullopt;
        return h;
    }

private:
    static constexpr std::size_t MAX_HEADER = 6;
    static constexpr std::size_t WINDOW = 512;

    Source& source_;
    const std::uint64_t pack_end_;
    std::array<std::uint8_t, WINDOW> window_{};
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// A raw LZMA2 decoder over input handed in by `refill`, which gives an empty
// span at the end of the input.
class RunDecoder {
public:
    RunDecoder() = default;
    RunDecoder(const RunDecoder&) = delete;
    RunDecoder& operator=(const RunDecoder&) = delete;
    ~RunDecoder() { lzma_end(&lzma_); }

    Result<void> start(lzma_options_lzma options, std::uint64_t unpacked) {
        options.dict_size =
            std::uint32_t(std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(options.dict_size, unpacked)));
        std::array<lzma_filter, 2> chain{lzma_filter{LZMA_FILTER_LZMA2, &options}, lzma_filter{LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret ret = lzma_raw_decoder(&lzma_, chain.data());
        if (ret != LZMA_OK) return Error(lzma_failure(ret));
        lzma_.avail_in = 0;
        input_end_ = false;
        return ok();
    }

    // Gives the dictionary back between pieces, so that only decoding pieces hold one.
    void finish() {
        lzma_end(&lzma_);
        lzma_ = LZMA_STREAM_INIT;
    }

    // `produced` is what came out, also when it fails: those bytes are good,
    // and the entry they end in is the one whose data is damaged.
    template <typename Refill>
    Result<void> decode(std::uint8_t* out, std::size_t n, Refill&& refill, std::size_t& produced) {
        lzma_.next_out = out;
        lzma_.avail_out = n;
        Result<void> outcome = ok();
        while (lzma_.avail_out > 0) {
            if (lzma_.avail_in == 0 && !input_end_) {
                auto got = refill();
                if (!got) {
                    outcome = std::move(got).error();
                    break;
                }
                if (got->empty()) input_end_ = true;
                lzma_.next_in = got->data();
                lzma_.avail_in = got->size();
            }
            const std::size_t in_before = lzma_.avail_in;
            const std::size_t out_before = lzma_.avail_out;
            const lzma_ret ret = lzma_code(&lzma_, LZMA_RUN);
            if (ret == LZMA_STREAM_END) break;
            if (ret != LZMA_OK) {
                outcome = Error(lzma_failure(ret));
                break;
            }
            if (lzma_.avail_in == in_before && lzma_.avail_out == out_before && lzma_.avail_in == 0 && input_end_)
                break;
        }
        produced = n - lzma_.avail_out;
        return outcome;
    }

private:
    lzma_stream lzma_ = LZMA_STREAM_INIT;
    bool input_end_ = false;
};

std::uint64_t decoder_memory(lzma_options_lzma options, std::uint64_t unpacked) {
    options.dict_size =
        std::uint32_t(std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(options.dict_size, unpacked)));
    std::array<lzma_filter, 2> chain{lzma_filter{LZMA_FILTER_LZMA2, &options}, lzma_filter{LZMA_VLI_UNKNOWN, nullptr}};
    const std::uint64_t usage = lzma_raw_decoder_memusage(chain.data());
    return usage == UINT64_MAX ? std::uint64_t(options.dict_size) + (1 << 20) : usage;
}

// A stretch of chunks that a fresh decoder can start on. Fields marked
// "shared" are guarded by the stream's mutex; the rest belong to the thread
// that reads the stream.
struct Piece {
    std::uint64_t offset = 0;  // of its first chunk in the archive file
    std::uint64_t end = 0;     // after its last chunk, not counting the end marker
    std::uint64_t unpacked = 0;  // UNKNOWN: the rest of a stream whose chunks did not parse
    bool on_reader = false;    // decoded by the reading thread, from the archive as it goes
    bool stored = false;       // only stored chunks: its decoder thread reads its pack data itself
    std::uint64_t reserved = 0;  // budget held while a thread decodes it
    std::uint64_t input_next = 0;

    std::deque<Buffer> input;          // shared
    bool input_complete = false;       // shared
    std::optional<Error> input_error;  // shared
    std::deque<Buffer> output;         // shared; each charged with its capacity
    bool assigned = false;                         // shared
    bool finished = false;                         // shared
    std::optional<Error> error;                    // shared
};

class SplitLzma2Stream final : public Stream {
public:
    SplitLzma2Stream(Source& source, PackRange pack, const lzma_options_lzma& options, std::uint64_t size,
                     std::unique_ptr<Lane> own_lane, Lane& lane)
        : own_lane_(std::move(own_lane)),
          lane_(lane),
          share_(*lane.share),
          mutex_(share_.mutex),
          changed_(share_.changed),
          source_(source),
          pack_end_(pack.offset + pack.size),
          options_(options),
          size_(size),
          remaining_(size),
          settings_(share_.settings),
          scan_pos_(pack.offset),
          stream_start_(pack.offset),
          headers_(source, pack.offset + pack.size),
          lookahead_(source, pack.offset + pack.size) {
        settings_.threads = std::max(1u, settings_.threads);
    }

    SplitLzma2Stream(const SplitLzma2Stream&) = delete;
    SplitLzma2Stream& operator=(const SplitLzma2Stream&) = delete;

    ~SplitLzma2Stream() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        // Whatever the walk's end (the last entry, a stop, a failure), what
        // this stream still holds goes back: the decoder of the reading
        // thread, the chunk it reads, and every queued piece's reservation
        // and output.
        {
            std::lock_guard lock(mutex_);
            lane_.give(reader_charged_);
            lane_.give(chunk_.capacity());
            share_.keep_buffer(std::move(chunk_));
            for (const auto& entry : pieces_) {
                Piece& piece = *entry;
                if (!piece.on_reader && !piece.finished) {
                    lane_.give(piece.reserved);
                    --share_.busy;
                }
                for (Buffer& out : piece.output) {
                    lane_.give(out.capacity());
                    share_.keep_buffer(std::move(out));
                }
                for (Buffer& in : piece.input) share_.keep_buffer(std::move(in));
            }
        }
        changed_.notify_all();
    }

    Result<std::size_t> read(std::uint8_t* out, std::size_t size) override {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(size, remaining_));
        if (n == 0) return std::size_t(0);
        if (failure_) return *failure_;
        std::size_t done = 0;
        while (done < n) {
            if (chunk_pos_ < chunk_.size()) {
                const std::size_t k = std::min(n - done, chunk_.size() - chunk_pos_);
                std::memcpy(out + done, chunk_.data() + chunk_pos_, k);
                chunk_pos_ += k;
                done += k;
                continue;
            }
            release_chunk();
            dispatch();
            feed_inputs();
            if (pieces_.empty()) break;
            Piece& piece = *pieces_.front();
            if (piece.on_reader) {
                auto got = read_on_reader(piece, out + done, n - done);
                if (!got) return fail(std::move(got).error());
                done += *got;
                continue;
            }
            std::unique_lock lock(mutex_);
            for (;;) {
                if (!piece.output.empty()) {
                    chunk_ = std::move(piece.output.front());
                    piece.output.pop_front();
                    chunk_pos_ = 0;
                    break;
                }
                if (piece.finished) break;
                if (input_requests_ != requests_seen_) {
                    lock.unlock();
                    feed_inputs();
                    lock.lock();
                    continue;
                }
                changed_.wait(lock);
            }
            if (!chunk_.empty()) continue;
            if (piece.error) return fail(*piece.error);
            pieces_.pop_front();
            lock.unlock();
            changed_.notify_all();
        }
        if (done == 0) return truncated();
        remaining_ -= done;
        return done;
    }

private:
    Result<std::size_t> fail(Error error) {
        failure_ = error;
        return error;
    }

    void release_chunk() {
        if (chunk_.capacity() == 0) return;
        {
            std::lock_guard lock(mutex_);
            lane_.give(chunk_.capacity());
            share_.keep_buffer(std::move(chunk_));
        }
        chunk_ = Buffer();
        chunk_pos_ = 0;
        changed_.notify_all();
    }

    // Whether a decoder that starts at this dictionary reset gets the
    // properties it needs: after an uncompressed reset the stream may go on
    // with the properties of the run before. That is told by the first
    // compressed chunk after it, the same for every stored chunk on the way
    // there: the answer is kept for them, so that a stream of stored chunks
    // (data that does not compress) is looked through once, not once for
    // every place a piece could begin.
    bool fresh_start_at(std::uint64_t pos) {
        if (pos >= fresh_from_ && pos <= fresh_until_) return fresh_answer_;
        std::uint64_t at = pos;
        std::uint64_t stored = 0;
        bool answer = false;
        for (;;) {
            auto h = lookahead_.at(at);
            if (!h) break;
            if (h->control >= 0x80) {
                answer = h->control >= 0xC0;
                break;
            }
            if (h->control == 0x00) {
                answer = true;
                break;
            }
            stored += h->unpacked;
            at += h->size;
        }
        fresh_from_ = pos;
        fresh_until_ = at;
        fresh_stored_ = stored;
        fresh_answer_ = answer;
        return answer;
    }

    // Reads chunk headers up to the next place a piece can begin.
    std::unique_ptr<Piece> plan_next() {
        auto piece = std::make_unique<Piece>();
        piece->offset = scan_pos_;
        std::uint64_t pos = scan_pos_;
        std::uint64_t unpacked = 0;
        bool compressed = false;
        for (bool first = true;; first = false) {
            auto h = headers_.at(pos);
            if (!h || (first && scan_pos_ == stream_start_ && !resets_dictionary(h->control))) {
                // The decoder finds what is wrong here and says so as it always has.
                piece->unpacked = UNKNOWN;
                piece->on_reader = true;
                scan_done_ = true;
                return piece;
            }
            if (h->control == 0x00) {
                scan_done_ = true;
                break;
            }
            if (!first && resets_dictionary(h->control) && unpacked >= settings_.min_piece && fresh_start_at(pos)) {
                scan_pos_ = pos;
                break;
            }
            // A piece that has only stored chunks so far takes the stretch
            // of them that the look for a fresh start went through whole:
            // it goes to the reading thread anyway, and its headers are
            // not read twice.
            if (!compressed && pos == fresh_from_ && fresh_until_ > pos && h->control <= 0x02) {
                unpacked += fresh_stored_;
                pos = fresh_until_;
                continue;
            }
            unpacked += h->unpacked;
            compressed = compressed || h->control >= 0x80;
            pos += h->size;
        }
        piece->end = pos;
        piece->unpacked = unpacked;
        piece->input_next = piece->offset;
        piece->reserved = decoder_memory(options_, unpacked) + INPUT_CHUNK * (INPUT_AHEAD + 1);
        const bool whole_stream = piece->offset == stream_start_ && scan_done_;
        // Stored chunks (data that did not compress) are only copied. Read
        // for a decoder thread by the reading thread, they would cost that
        // thread as much as decoding them itself; read by the decoder
        // thread, only the copy out of its output is left to the reading
        // thread, and that output is kept short so that it is still in the
        // processor's cache when the reading thread gets to it.
        piece->stored = !compressed;
        piece->on_reader = whole_stream || piece->reserved + 2 * OUTPUT_CHUNK > settings_.budget;
        return piece;
    }

    // Queues pieces while threads and budget allow.
    void dispatch() {
        for (;;) {
            if (!next_) {
                if (scan_done_ || planned_ >= size_) return;
                next_ = plan_next();
            }
            Piece& piece = *next_;
            std::unique_lock lock(mutex_);
            if (lane_.stopped || pieces_.size() >= 4 * std::size_t(settings_.threads) + 4) return;
            if (!piece.on_reader) {
                // With nothing queued it goes in the block the walk reads (its
                // cost fits the budget); a block ahead waits for room.
                const bool room =
                    share_.busy < settings_.threads && lane_.fits(piece.reserved + 2 * OUTPUT_CHUNK);
                if (!room && !pieces_.empty()) return;
                if (!room && lane_.ahead) {
                    changed_.wait(lock);
                    continue;
                }
                if (idle_ == 0 && workers_.size() < settings_.threads) {
                    try {
                        workers_.emplace_back([this] { work(); });
                    } catch (const std::system_error&) {
                        if (workers_.empty()) piece.on_reader = true;
                    }
                }
            }
            if (!piece.on_reader) {
                lane_.take(piece.reserved);
                ++share_.busy;
                ++input_requests_;
            }
            planned_ = piece.unpacked == UNKNOWN ? UNKNOWN : planned_ + piece.unpacked;
            pieces_.push_back(std::move(next_));
            lock.unlock();
            changed_.notify_all();
        }
    }

    // Reads pack data ahead for the pieces that threads decode; the archive
    // is read on this thread only.
    void feed_inputs() {
        {
            std::lock_guard lock(mutex_);
            if (input_requests_ == requests_seen_) return;
            requests_seen_ = input_requests_;
        }
        for (const auto& entry : pieces_) {
            Piece& piece = *entry;
            if (piece.on_reader || piece.stored) continue;
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (piece.input_complete || piece.finished || piece.input.size() >= INPUT_AHEAD) break;
                }
                const std::size_t k = std::size_t(std::min<std::uint64_t>(INPUT_CHUNK, piece.end - piece.input_next));
                Buffer bytes;
                {
                    std::lock_guard lock(mutex_);
                    bytes = share_.take_buffer(INPUT_CHUNK);
                }
                bytes.resize(k);
                auto read = source_.read_at(piece.input_next, {bytes.data(), k});
                {
                    std::lock_guard lock(mutex_);
                    if (!read) {
                        piece.input_error = std::move(read).error();
                        piece.input_complete = true;
                        share_.keep_buffer(std::move(bytes));
                    } else {
                        piece.input_next += k;
                        piece.input.push_back(std::move(bytes));
                        piece.input_complete = piece.input_next == piece.end;
                    }
                }
                changed_.notify_all();
            }
        }
    }

    // The reading thread's decoder holds its memory in the budget while it
    // decodes: a block ahead waits for room first.
    Result<std::size_t> read_on_reader(Piece& piece, std::uint8_t* out, std::size_t n) {
        if (!reader_started_) {
            const std::uint64_t cost = decoder_memory(options_, piece.unpacked) + INPUT_CHUNK;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return lane_.stopped || !lane_.ahead || lane_.fits(cost); });
                if (lane_.stopped) return Error("stopped");
                lane_.take(cost);
                reader_charged_ = cost;
            }
            auto started = reader_decoder_.start(options_, piece.unpacked);
            if (!started) return std::move(started).error();
            reader_started_ = true;
            reader_next_ = piece.offset;
            reader_produced_ = 0;
            if (reader_input_.empty())
                reader_input_.resize(std::size_t(std::clamp<std::uint64_t>(pack_end_ - piece.offset + 16, 64, INPUT_CHUNK)));
        }
        const std::size_t want = std::size_t(std::min<std::uint64_t>(n, piece.unpacked - reader_produced_));
        std::size_t got = 0;
        auto decoded = reader_decoder_.decode(out, want, [&]() -> Result<std::span<const std::uint8_t>> {
            const std::size_t k = std::size_t(std::min<std::uint64_t>(reader_input_.size(), pack_end_ - reader_next_));
            if (k == 0) return std::span<const std::uint8_t>();
            auto read = source_.read_at(reader_next_, {reader_input_.data(), k});
            if (!read) return std::move(read).error();
            reader_next_ += k;
            return std::span<const std::uint8_t>(reader_input_.data(), k);
        }, got);
        // As on one thread: what this read decoded before a failure goes with it.
        if (!decoded) return std::move(decoded).error();
        reader_produced_ += got;
        const bool complete = reader_produced_ == piece.unpacked;
        if (!complete && got == 0 && piece.unpacked != UNKNOWN) return truncated();
        if (complete || got == 0) {
            reader_decoder_.finish();
            reader_started_ = false;
            {
                std::lock_guard lock(mutex_);
                pieces_.pop_front();
                lane_.give(reader_charged_);
                reader_charged_ = 0;
            }
            changed_.notify_all();
        }
        return got;
    }

    void work() {
        RunDecoder decoder;
        Buffer input;
        std::unique_lock lock(mutex_);
        for (;;) {
            Piece* piece = nullptr;
            for (;;) {
                if (stop_) return;
                for (const auto& entry : pieces_)
                    if (!entry->on_reader && !entry->assigned) {
                        piece = entry.get();
                        break;
                    }
                if (piece) break;
                ++idle_;
                changed_.wait(lock);
                --idle_;
            }
            piece->assigned = true;
            lock.unlock();
            Result<void> decoded = ok();
            try {
                decoded = decode_piece(*piece, decoder, input);
            } catch (const std::bad_alloc&) {
                decoded = Error(lzma_failure(LZMA_MEM_ERROR));
            }
            decoder.finish();
            lock.lock();
            // Also when stopped: the reservation goes back before the thread ends.
            if (!decoded) piece->error = std::move(decoded).error();
            piece->finished = true;
            share_.keep_buffer(std::move(input));
            for (Buffer& bytes : piece->input) share_.keep_buffer(std::move(bytes));
            piece->input.clear();
            lane_.give(piece->reserved);
            --share_.busy;
            changed_.notify_all();
        }
    }

    // Ends early, with success, when the stream is being destroyed.
    Result<void> decode_piece(Piece& piece, RunDecoder& decoder, Buffer& input) {
        static constexpr std::uint8_t END_MARKER = 0x00;
        if (auto started = decoder.start(options_, piece.unpacked); !started) return started;
        bool marker_given = false;
        auto refill = [&]() -> Result<std::span<const std::uint8_t>> {
            if (piece.stored) return read_stored(piece, input, marker_given);
            std::unique_lock lock(mutex_);
            for (;;) {
                if (stop_ || lane_.stopped) return Error("stopped");
                if (!piece.input.empty()) {
                    share_.keep_buffer(std::move(input));
                    input = std::move(piece.input.front());
                    piece.input.pop_front();
                    ++input_requests_;
                    changed_.notify_all();
                    return std::span<const std::uint8_t>(input.data(), input.size());
                }
                if (piece.input_complete) {
                    if (piece.input_error) return *piece.input_error;
                    if (marker_given) return std::span<const std::uint8_t>();
                    marker_given = true;
                    return std::span<const std::uint8_t>(&END_MARKER, 1);
                }
                ++input_requests_;
                changed_.notify_all();
                changed_.wait(lock);
            }
        };
        std::uint64_t produced = 0;
        while (produced < piece.unpacked) {
            const std::size_t want = std::size_t(std::min<std::uint64_t>(OUTPUT_CHUNK, piece.unpacked - produced));
            Buffer chunk;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    return stop_ || lane_.stopped ||
                           (lane_.fits(OUTPUT_CHUNK) && (!piece.stored || piece.output.size() < STORED_AHEAD)) ||
                           (!lane_.ahead && pieces_.front().get() == &piece && piece.output.size() < 2);
                });
                if (stop_) return ok();
                if (lane_.stopped) return Error("stopped");
                lane_.take(OUTPUT_CHUNK);
                chunk = share_.take_buffer(OUTPUT_CHUNK);
            }
            std::size_t filled = 0;
            Result<void> outcome = ok();
            while (filled < want) {
                const std::size_t step = std::min(DECODE_STEP, want - filled);
                std::size_t got = 0;
                outcome = decoder.decode(chunk.data() + filled, step, refill, got);
                filled += got;
                if (!outcome) break;
                if (got < step) {
                    outcome = truncated();
                    break;
                }
                if (stopping()) break;
            }
            std::lock_guard lock(mutex_);
            if (stop_ || lane_.stopped || filled == 0) {
                lane_.give(OUTPUT_CHUNK);
                share_.keep_buffer(std::move(chunk));
                if (stop_) return ok();
                if (lane_.stopped) return Error("stopped");
                return outcome;
            }
            // The bytes before a failure are handed on too: they may complete
            // an entry that the damage comes after.
            chunk.resize(filled);
            piece.output.push_back(std::move(chunk));
            produced += filled;
            changed_.notify_all();
            if (!outcome) return outcome;
        }
        return ok();
    }

    // The pack data of a stored piece, read on its decoder thread.
    Result<std::span<const std::uint8_t>> read_stored(Piece& piece, Buffer& input, bool& marker_given) {
        static constexpr std::uint8_t END_MARKER = 0x00;
        {
            std::lock_guard lock(mutex_);
            if (stop_ || lane_.stopped) return Error("stopped");
            if (input.capacity() == 0) input = share_.take_buffer(INPUT_CHUNK);
        }
        const std::size_t k = std::size_t(std::min<std::uint64_t>(INPUT_CHUNK, piece.end - piece.input_next));
        if (k == 0) {
            if (marker_given) return std::span<const std::uint8_t>();
            marker_given = true;
            return std::span<const std::uint8_t>(&END_MARKER, 1);
        }
        input.resize(k);
        if (auto read = source_.read_at(piece.input_next, {input.data(), k}); !read) return std::move(read).error();
        piece.input_next += k;
        return std::span<const std::uint8_t>(input.data(), k);
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stop_ || lane_.stopped;
    }

    std::unique_ptr<Lane> own_lane_;
    Lane& lane_;
    DecodeShare& share_;
    std::mutex& mutex_;
    std::condition_variable& changed_;
    Source& source_;
    const std::uint64_t pack_end_;
    const lzma_options_lzma options_;
    const std::uint64_t size_;
    std::uint64_t remaining_;
    ParallelSettings settings_;

    // The reading thread's own.
    std::uint64_t scan_pos_;
    const std::uint64_t stream_start_;
    HeaderCursor headers_;
    HeaderCursor lookahead_;
    std::uint64_t fresh_from_ = 1;  // fresh_start_at's answer for the chunks from here to `fresh_until_`
    std::uint64_t fresh_until_ = 0;
    std::uint64_t fresh_stored_ = 0;  // the data of the stored chunks from `fresh_from_` to `fresh_until_`
    bool fresh_answer_ = false;
    bool scan_done_ = false;
    std::uint64_t planned_ = 0;
    std::unique_ptr<Piece> next_;
    Buffer chunk_;
    std::size_t chunk_pos_ = 0;
    std::optional<Error> failure_;
    RunDecoder reader_decoder_;
    bool reader_started_ = false;
    std::uint64_t reader_charged_ = 0;
    std::uint64_t reader_next_ = 0;
    std::uint64_t reader_produced_ = 0;
    std::vector<std::uint8_t> reader_input_;

    // The queue changes on the reading thread only, under the share's mutex,
    // so that thread may look at it without the lock.
    std::deque<std::unique_ptr<Piece>> pieces_;
    std::vector<std::thread> workers_;
    unsigned idle_ = 0;
    std::uint64_t input_requests_ = 0;
    std::uint64_t requests_seen_ = 0;
    bool stop_ = false;
};

std::mutex tally_mutex;
ShareTally tally;  // guarded by tally_mutex

}  // namespace

DecodeShare::~DecodeShare() {
    std::lock_guard lock(tally_mutex);
    tally = ShareTally{used, ahead_used, busy};
}

Buffer DecodeShare::take_buffer(std::size_t capacity) {
    for (std::size_t i = spare_.size(); i-- > 0;) {
        if (spare_[i].capacity() != capacity) continue;
        Buffer buffer = std::move(spare_[i]);
        spare_[i] = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= capacity;
        buffer.resize(capacity);
        return buffer;
    }
    return Buffer(capacity);
}

void DecodeShare::keep_buffer(Buffer buffer) {
    const std::uint64_t capacity = buffer.capacity();
    if (capacity == 0 || used + spare_bytes_ + capacity > settings.budget) return;
    try {
        spare_.push_back(std::move(buffer));
        spare_bytes_ += capacity;
    } catch (const std::bad_alloc&) {
        // Then the buffer goes back to the allocator instead.
    }
}

ShareTally last_share_tally() {
    std::lock_guard lock(tally_mutex);
    return tally;
}

ParallelSettings default_parallel_settings() {
    ParallelSettings settings;
    settings.threads = std::max(1u, std::thread::hardware_concurrency());
    settings.budget = MAX_BUDGET;
    // liblzma knows the machine's memory on every system; 0 when it cannot tell.
    if (const std::uint64_t memory = lzma_physmem(); memory > 0)
        settings.budget = std::clamp<std::uint64_t>(memory / 8, MIN_BUDGET, MAX_BUDGET);
    settings.min_piece = DEFAULT_MIN_PIECE;
    return settings;
}

ParallelSettings parallel_settings() {
    std::lock_guard lock(settings_mutex);
    return settings_override ? *settings_override : default_parallel_settings();
}

void set_parallel_settings(std::optional<ParallelSettings> settings) {
    std::lock_guard lock(settings_mutex);
    settings_override = settings;
}

const char* lzma_failure(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEM_ERROR: return "out of memory for the LZMA decoder";
        case LZMA_MEMLIMIT_ERROR: return "the LZMA decoder needs too much memory";
        case LZMA_OPTIONS_ERROR: return "unsupported LZMA properties";
        case LZMA_DATA_ERROR: return "LZMA data is corrupt";
        case LZMA_BUF_ERROR: return "LZMA data is truncated";
        default: return "LZMA decoder failed";
    }
}

bool lzma2_may_split(const Folder& folder, std::uint32_t coder) {
    for (const BindPair& pair : folder.bind_pairs) {
        if (pair.out_index != coder) continue;
        std::uint32_t first = 0;
        for (const Coder& consumer : folder.coders) {
            if (pair.in_index == first) return consumer.method != Method::Bcj2;
            first += consumer.num_in;
        }
    }
    return true;
}

std::unique_ptr<Stream> make_split_lzma2_stream(Source& source, PackRange pack, const lzma_filter& filter,
                                                std::uint64_t size, Lane* lane) {
    std::unique_ptr<Lane> own;
    if (!lane) {
        own = std::make_unique<Lane>(std::make_shared<DecodeShare>(parallel_settings()));
        lane = own.get();
    }
    if (lane->share->settings.threads == 0 || filter.id != LZMA_FILTER_LZMA2) return nullptr;
    return std::make_unique<SplitLzma2Stream>(source, pack, *static_cast<const lzma_options_lzma*>(filter.options),
                                              size, std::move(own), *lane);
}

}  // namespace vorn::sevenz::detail
