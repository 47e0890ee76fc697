/*
 * Turns one block's coder graph into a chain of pull streams that yields the block's unpacked
 * bytes. A Source reads byte ranges of the archive from a file or from memory, and a PackStream
 * walks one packed range. Each coder becomes a Stream that reads its inputs on demand, stops at
 * the coder's declared unpacked size and reports truncation when an input ends early. check_folder
 * validates the bindings, records the main coder and bounds the dictionaries. FolderDecoder::build
 * then builds the chain recursively from the main coder down to the packed streams, owning every
 * stream and summing their memory estimate.
 */
#include "sevenz/decoder.h"

#include "sevenz/lzma2_parallel.h"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace vorn::sevenz::detail {
namespace {

// Big enough that the per-call overhead of every layer disappears, small
// enough that a chain of a few coders stays within a few MiB beside the
// dictionaries.
constexpr std::size_t LZMA_INPUT_BUFFER = 1 << 20;
// Working buffer of a branch or delta filter, which also holds an unfinished instruction until the
// next input arrives.
constexpr std::size_t FILTER_BUFFER = 1 << 20;
// BCJ2's main stream carries most of the bytes; the call, jump and range coder streams get the
// smaller side buffer.
constexpr std::size_t BCJ2_MAIN_BUFFER = 1 << 20;
constexpr std::size_t BCJ2_SIDE_BUFFER = 1 << 16;
// The largest dictionary 7-Zip writes; more is taken for a damaged header.
constexpr std::uint64_t MAX_DICTIONARY = std::uint64_t(1536) << 20;
// Coders that mainly buffer (BCJ2's side streams) need far less.
constexpr std::uint64_t MAX_FOLDER_DICTIONARIES = std::uint64_t(2048) << 20;
// Bounds build's recursion, so a chain deeper than this fails instead of growing the stack.
constexpr int MAX_CHAIN_DEPTH = 32;

// A stream's buffer: no larger than the data it can ever hold.
std::size_t buffer_for(std::uint64_t data_size, std::size_t cap) {
    // Sixteen bytes of slack over the data, at least 64 and at most cap: 100 bytes of data give
    // 116, 10 bytes give 64, and 5 MiB give cap.
    return std::size_t(std::clamp<std::uint64_t>(data_size + 16, 64, cap));
}

class FileSource final : public Source {
public:
    FileSource(std::ifstream file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

    std::uint64_t size() const override { return size_; }

    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // The check uses subtraction so that offset plus size cannot overflow; a range that ends
        // exactly at size_ passes.
        if (offset > size_ || out.size() > size_ - offset) return Error("read beyond the end of the archive");
        // The mutex keeps each seek together with its read when several threads read one file.
        std::lock_guard lock(mutex_);
        // Seeks only when this read does not continue the previous one, so sequential reads skip
        // the seek; clear drops the eof and fail flags that an earlier short read left.
        if (offset != position_) {
            file_.clear();
            file_.seekg(std::streamoff(offset));
            if (!file_) return failure();
            position_ = offset;
        }
        file_.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
        const auto got = std::uint64_t(file_.gcount());
        position_ += got;
        if (got != out.size()) return failure();
        return ok();
    }

private:
    Result<void> failure() {
        // errno is captured before anything else can change it; when it is zero, EIO is reported.
        const int err = errno;
        // Forgets the position, so the next read seeks again instead of trusting a stream in a
        // failed state.
        position_ = UINT64_MAX;
        if (file_.eof()) return Error("the archive file ended early (was it changed while reading?)");
        return Error::from_errno(err ? err : EIO).context("cannot read the archive file");
    }

    std::mutex mutex_;
    std::ifstream file_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
            return Error("read beyond the end of the archive");
        // memcpy is skipped for an empty span, whose data pointer may be null.
        if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return ok();
    }

private:
    std::vector<std::uint8_t> bytes_;
};

Error truncated(const char* what) { return Error::format("{} ends before its declared size", what); }

class PackStream final : public Stream {
public:
    PackStream(Source& source, PackRange range) : source_(source), offset_(range.offset), remaining_(range.size) {}

    Result<std::size_t> read(std::uint8_t* out, std::size_t size) override {
        // Hands out the range in order and returns 0 once all of it is read; the source's errors
        // pass through unchanged.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(size, remaining_));
        if (n == 0) return std::size_t(0);
        auto done = source_.read_at(offset_, {out, n});
        if (!done) return std::move(done).error();
        offset_ += n;
        remaining_ -= n;
        return n;
    }

private:
    Source& source_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
};

// Copy, and the cap that keeps every coder's output at its declared size.
class CopyStream final : public Stream {
public:
    CopyStream(Stream& in, std::uint64_t size) : in_(in), remaining_(size) {}

    Result<std::size_t> read(std::uint8_t* out, std::size_t size) override {
        // Returns 0 once the declared size has been delivered, even if the input holds more; an
        // input that ends before that is a truncation error.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(size, remaining_));
        if (n == 0) return std::size_t(0);
        auto got = in_.read(out, n);
        if (!got) return got;
        if (*got == 0) return truncated("stored data");
        remaining_ -= *got;
        return got;
    }

private:
    Stream& in_;
    std::uint64_t remaining_;
};

// The properties as liblzma reads them, with the dictionary cut down to what
// the output can ever refer back to. The caller frees `options`.
Result<lzma_filter> lzma_filter_for(Method method, std::span<const std::uint8_t> props, std::uint64_t out_size) {
    lzma_filter filter{};
    filter.id = method == Method::Lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
    if (method == Method::Lzma && props.size() != 5)
        return Error::format("LZMA properties have {} bytes, expected 5", props.size());
    if (method == Method::Lzma2 && props.size() != 1)
        return Error::format("LZMA2 properties have {} bytes, expected 1", props.size());
    // LZMA allows lc up to 8 and lp up to 4, and 7-Zip writes and reads any
    // of them (-m0=LZMA:lc=5). liblzma's raw LZMA1 decoder takes only
    // lc + lp <= 4, the limit that LZMA2 makes part of its format, and no
    // pb above 4. So a valid LZMA stream with lc + lp of 5 to 12 is one we
    // cannot decode: unsupported, not damaged. LZMA2's byte is only the
    // dictionary size; its lc and lp come in the data and are checked there.
    if (method == Method::Lzma) {
        // The byte packs (pb * 5 + lp) * 9 + lc, so values of 225 and above decode to nothing;
        // byte 93 gives lc 3, lp 0 and pb 2.
        unsigned d = props[0];
        if (d >= 9 * 5 * 5) return Error::format("unsupported LZMA properties: byte {} stands for no lc, lp and pb", d);
        const unsigned lc = d % 9;
        d /= 9;
        const unsigned lp = d % 5, pb = d / 5;
        if (lc + lp > 4)
            return Error::format("unsupported LZMA properties lc={} lp={} pb={}: only lc + lp up to 4 can be decoded",
                                 lc, lp, pb);
    }
    // liblzma allocates filter.options here; every later path either frees it or hands it to the
    // caller.
    if (lzma_properties_decode(&filter, nullptr, props.data(), props.size()) != LZMA_OK)
        return Error(method == Method::Lzma ? "unsupported LZMA properties" : "unsupported LZMA2 properties");
    auto* options = static_cast<lzma_options_lzma*>(filter.options);
    // The dictionary never needs to exceed the output size, and liblzma takes no less than
    // LZMA_DICT_SIZE_MIN: a 64 MiB dictionary over 10000 bytes of output becomes 10000, and over
    // 100 bytes it becomes 4096.
    const std::uint64_t needed = std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(options->dict_size, out_size));
    // Only the cut-down size is checked, so a huge declared dictionary over small output still
    // decodes.
    if (needed > MAX_DICTIONARY) {
        const std::uint32_t asked = options->dict_size;
        std::free(options);
        return Error::format("the LZMA dictionary of {} bytes is too large", asked);
    }
    options->dict_size = std::uint32_t(needed);
    return filter;
}

std::uint64_t lzma_memory(const lzma_filter& filter) {
    std::array<lzma_filter, 2> chain{filter, lzma_filter{LZMA_VLI_UNKNOWN, nullptr}};
    const std::uint64_t usage = lzma_raw_decoder_memusage(chain.data());
    // UINT64_MAX is liblzma's sign that it could not compute the usage; the dictionary plus 1 MiB
    // is used instead.
    if (usage != UINT64_MAX) return usage;
    return std::uint64_t(static_cast<const lzma_options_lzma*>(filter.options)->dict_size) + (1 << 20);
}

class LzmaStream final : public Stream {
public:
    LzmaStream(Stream& in, std::uint64_t in_size, std::uint64_t size)
        : in_(in), remaining_(size), input_(buffer_for(in_size, LZMA_INPUT_BUFFER)) {}
    ~LzmaStream() override { lzma_end(&lzma_); }
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;

    Result<void> init(const lzma_filter& filter) {
        std::array<lzma_filter, 2> chain{filter, lzma_filter{LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret ret = lzma_raw_decoder(&lzma_, chain.data());
        if (ret != LZMA_OK) return Error(lzma_failure(ret));
        return ok();
    }

    Result<std::size_t> read(std::uint8_t* out, std::size_t size) override {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(size, remaining_));
        if (n == 0) return std::size_t(0);
        // The end marker came before the declared size was reached, so any further request counts
        // as truncation.
        if (ended_) return truncated("LZMA data");
        lzma_.next_out = out;
        lzma_.avail_out = n;
        while (lzma_.avail_out > 0) {
            // Refills only after liblzma has consumed the whole input buffer; a 0-byte read marks
            // the input's end and leaves avail_in at 0.
            if (lzma_.avail_in == 0 && !input_end_) {
                auto got = in_.read(input_.data(), input_.size());
                if (!got) return std::move(got).error();
                if (*got == 0) input_end_ = true;
                lzma_.next_in = input_.data();
                lzma_.avail_in = *got;
            }
            const std::size_t in_before = lzma_.avail_in;
            const std::size_t out_before = lzma_.avail_out;
            const lzma_ret ret = lzma_code(&lzma_, LZMA_RUN);
            if (ret == LZMA_STREAM_END) {
                ended_ = true;
                break;
            }
            if (ret != LZMA_OK) return Error(lzma_failure(ret));
            // Stops only when a call made no progress with no input left and none to come; until
            // then liblzma gets more calls at the input's end to flush what it holds.
            if (lzma_.avail_in == in_before && lzma_.avail_out == out_before && lzma_.avail_in == 0 && input_end_)
                break;
        }
        const std::size_t produced = n - lzma_.avail_out;
        // Producing nothing while output is still owed means the packed data ran out.
        if (produced == 0) return truncated("LZMA data");
        remaining_ -= produced;
        return produced;
    }

private:
    Stream& in_;
    std::uint64_t remaining_;
    std::vector<std::uint8_t> input_;
    lzma_stream lzma_ = LZMA_STREAM_INIT;
    bool input_end_ = false;
    bool ended_ = false;
};

// Decodes in its own buffer: a converter may need to see the first bytes
// of the next chunk before it can finish the last ones of this.
class FilterStream final : public Stream {
public:
    FilterStream(Stream& in, std::unique_ptr<Filter> filter, std::uint64_t size)
        : in_(in), filter_(std::move(filter)), remaining_(size), buffer_(buffer_for(size, FILTER_BUFFER)) {}

    Result<std::size_t> read(std::uint8_t* out, std::size_t size) override {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(size, remaining_));
        if (n == 0) return std::size_t(0);
        if (ready_begin_ == ready_end_) {
            auto refilled = refill();
            if (!refilled) return std::move(refilled).error();
            // Nothing is ready even after a refill, so the input ended before the declared size.
            if (ready_begin_ == ready_end_) return truncated("filtered data");
        }
        const std::size_t k = std::min(n, ready_end_ - ready_begin_);
        std::memcpy(out, buffer_.data() + ready_begin_, k);
        ready_begin_ += k;
        remaining_ -= k;
        return k;
    }

private:
    Result<void> refill() {
        // Bytes past ready_end_ were read but left unconverted last time; they move to the front
        // so they are converted together with the new input.
        const std::size_t tail = filled_ - ready_end_;
        std::memmove(buffer_.data(), buffer_.data() + ready_end_, tail);
        filled_ = tail;
        while (filled_ < buffer_.size() && !input_end_) {
            auto got = in_.read(buffer_.data() + filled_, buffer_.size() - filled_);
            if (!got) return std::move(got).error();
            if (*got == 0) input_end_ = true;
            filled_ += *got;
        }
        // decode converts in place and returns how many leading bytes are final, and the rest
        // waits for more input; at the input's end every byte is final, since nothing can complete
        // a partial instruction.
        std::size_t done = filter_->decode(buffer_.data(), filled_);
        if (input_end_) done = filled_;
        ready_begin_ = 0;
        ready_end_ = done;
        return ok();
    }

    Stream& in_;
    std::unique_ptr<Filter> filter_;
    std::uint64_t remaining_;
    std::vector<std::uint8_t> buffer_;
    std::size_t ready_begin_ = 0;
    std::size_t ready_end_ = 0;
    std::size_t filled_ = 0;
    bool input_end_ = false;
};

class BufferedInput {
public:
    BufferedInput(Stream& in, std::size_t capacity) : in_(in), buffer_(capacity) {}

    // False at the end of the stream.
    Result<bool> fill() {
        // Reads again only once every buffered byte has been consumed.
        if (pos_ < end_) return true;
        auto got = in_.read(buffer_.data(), buffer_.size());
        if (!got) return std::move(got).error();
        pos_ = 0;
        end_ = *got;
        return end_ > 0;
    }

    Result<bool> next_byte(std::uint8_t& byte) {
        auto more = fill();
        // Passes on both a read error and the end of the stream without writing byte.
        if (!more || !*more) return more;
        byte = buffer_[pos_++];
        return true;
    }

    const std::uint8_t* data() const { return buffer_.data() + pos_; }
    std::size_t available() const { return end_ - pos_; }
    void consume(std::size_t n) { pos_ += n; }

private:
    Stream& in_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// x86 calls and jumps split out of the code: the main stream holds the code
// with the operands of converted E8 (call), E9 (jmp) and 0F 8x (jcc) taken
// out; a range-coded bit per candidate opcode says whether its operand was
// taken; the absolute big-endian targets follow in the call and jump streams.
class Bcj2Stream final : public Stream {
public:
    Bcj2Stream(std::span<Stream* const> in, std::span<const std::uint64_t> in_sizes, std::uint64_t size)
        : main_(*in[0], buffer_for(in_sizes[0], BCJ2_MAIN_BUFFER)),
          call_(*in[1], buffer_for(in_sizes[1], BCJ2_SIDE_BUFFER)),
          jump_(*in[2], buffer_for(in_sizes[2], BCJ2_SIDE_BUFFER)),
          rc_(*in[3], buffer_for(in_sizes[3], BCJ2_SIDE_BUFFER)), size_(size) {
        // Each probability starts at 1024, half of 2048, which is an even chance.
        probs_.fill(PROB_INIT);
    }

    Result<std::size_t> read(std::uint8_t* out, std::size_t size) override {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(size, size_ - position_));
        if (n == 0) return std::size_t(0);
        // The range coder's first five bytes form the starting code, and the first of them is
        // shifted out of the 32-bit code_.
        if (!rc_started_) {
            for (int i = 0; i < 5; ++i) {
                auto byte = rc_byte();
                if (!byte) return std::move(byte).error();
                code_ = (code_ << 8) | *byte;
            }
            rc_started_ = true;
        }
        std::size_t done = 0;
        while (done < n) {
            // Operand bytes converted for the previous candidate are delivered before any more of
            // the main stream.
            if (pending_begin_ < pending_end_) {
                const std::size_t k = std::min(n - done, pending_end_ - pending_begin_);
                std::memcpy(out + done, pending_.data() + pending_begin_, k);
                pending_begin_ += k;
                done += k;
                position_ += k;
                continue;
            }
            auto more = main_.fill();
            if (!more) return std::move(more).error();
            if (!*more) break;
            const std::uint8_t* src = main_.data();
            const std::size_t avail = std::min(main_.available(), n - done);
            std::uint8_t* dst = out + done;
            std::uint32_t prev = prev_;
            std::size_t k = 0;
            bool candidate = false;
            std::uint32_t before = 0;
            while (k < avail) {
                const std::uint32_t b = src[k];
                dst[k] = std::uint8_t(b);
                ++k;
                // E8 and E9 both match the first test, and 0F followed by 80 to 8F is a
                // conditional jump; the copy stops right after such an opcode so that its bit is
                // decoded before the bytes that follow.
                if ((b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80)) {
                    candidate = true;
                    before = prev;
                    prev = b;
                    break;
                }
                prev = b;
            }
            main_.consume(k);
            done += k;
            position_ += k;
            prev_ = prev;
            // A candidate that ends the output has no operand, so no bit is decoded for it.
            if (!candidate || position_ == size_) continue;
            // E8 uses one probability per preceding byte (0 to 255), E9 uses 256 and conditional
            // jumps use 257.
            const std::size_t index = prev == 0xE8 ? before : prev == 0xE9 ? 256 : 257;
            auto bit = decode_bit(probs_[index]);
            if (!bit) return std::move(bit).error();
            if (!*bit) continue;
            // Calls take their targets from the call stream; E9 and conditional jumps take theirs
            // from the jump stream.
            BufferedInput& side = prev == 0xE8 ? call_ : jump_;
            std::uint32_t target = 0;
            for (int i = 0; i < 4; ++i) {
                std::uint8_t byte = 0;
                auto got = side.next_byte(byte);
                if (!got) return std::move(got).error();
                if (!*got) return truncated("BCJ2 call or jump data");
                target = (target << 8) | byte;
            }
            // position_ is the offset just after the opcode, and the relative operand counts from
            // the end of its four bytes: with position_ 0x1000 and target 0x2000, dest is 0xFFC,
            // which is written as FC 0F 00 00.
            const std::uint32_t dest = target - std::uint32_t(position_ + 4);
            for (int i = 0; i < 4; ++i) pending_[std::size_t(i)] = std::uint8_t(dest >> (8 * i));
            pending_begin_ = 0;
            pending_end_ = 4;
            // The operand's last byte becomes the previous byte for the next opcode test, just as
            // the copy loop would have set it.
            prev_ = dest >> 24;
        }
        // Output is still owed but the main stream has ended.
        if (done == 0) return truncated("BCJ2 main data");
        return done;
    }

private:
    static constexpr std::uint32_t PROB_BITS = 11;
    static constexpr std::uint16_t PROB_INIT = 1 << (PROB_BITS - 1);
    static constexpr std::uint32_t MOVE_BITS = 5;
    static constexpr std::uint32_t TOP = 1U << 24;

    Result<std::uint32_t> rc_byte() {
        std::uint8_t byte = 0;
        auto got = rc_.next_byte(byte);
        if (!got) return std::move(got).error();
        if (!*got) return truncated("BCJ2 range coder data");
        return std::uint32_t(byte);
    }

    Result<bool> decode_bit(std::uint16_t& prob) {
        // Normalizes before decoding: once range_ drops below 2^24, one more byte is shifted in.
        if (range_ < TOP) {
            auto byte = rc_byte();
            if (!byte) return std::move(byte).error();
            range_ <<= 8;
            code_ = (code_ << 8) | *byte;
        }
        // At the start, range 0xFFFFFFFF and prob 1024 give a bound of 0x7FFFFC00; a 0 bit raises
        // prob to 1056 and a 1 bit lowers it to 992.
        const std::uint32_t bound = (range_ >> PROB_BITS) * prob;
        if (code_ < bound) {
            range_ = bound;
            prob = std::uint16_t(prob + (((1U << PROB_BITS) - prob) >> MOVE_BITS));
            return false;
        }
        range_ -= bound;
        code_ -= bound;
        prob = std::uint16_t(prob - (prob >> MOVE_BITS));
        return true;
    }

    BufferedInput main_;
    BufferedInput call_;
    BufferedInput jump_;
    BufferedInput rc_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::array<std::uint16_t, 258> probs_{};
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint32_t code_ = 0;
    bool rc_started_ = false;
    std::uint32_t prev_ = 0;
    std::array<std::uint8_t, 4> pending_{};
    std::size_t pending_begin_ = 0;
    std::size_t pending_end_ = 0;
};

// Only methods built as a FilterStream get a kind, so nullopt here marks Copy, LZMA, LZMA2 and
// BCJ2.
std::optional<FilterKind> filter_kind(Method method) {
    switch (method) {
        case Method::Delta: return FilterKind::Delta;
        case Method::X86: return FilterKind::X86;
        case Method::Ppc: return FilterKind::Ppc;
        case Method::Ia64: return FilterKind::Ia64;
        case Method::Arm: return FilterKind::Arm;
        case Method::ArmThumb: return FilterKind::ArmThumb;
        case Method::Sparc: return FilterKind::Sparc;
        case Method::Arm64: return FilterKind::Arm64;
        case Method::RiscV: return FilterKind::RiscV;
        case Method::Copy:
        case Method::Lzma:
        case Method::Lzma2:
        case Method::Bcj2: break;
    }
    return std::nullopt;
}

// Coder i's inputs are numbered from the sum of num_in over the coders before it: num_in of 1, 4
// and 1 gives 0, 1 and 5.
std::vector<std::uint32_t> first_inputs(const Folder& folder) {
    std::vector<std::uint32_t> first(folder.coders.size());
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < folder.coders.size(); ++i) {
        first[i] = next;
        next += folder.coders[i].num_in;
    }
    return first;
}

}  // namespace

Result<std::unique_ptr<Source>> open_file_source(const std::filesystem::path& path) {
    std::error_code ec;
    // A directory is rejected before opening, with the standard is_a_directory error.
    const auto status = std::filesystem::status(path, ec);
    if (ec) return Error::from_code(ec);
    if (std::filesystem::is_directory(status)) return Error::from_code(std::make_error_code(std::errc::is_a_directory));
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return Error::from_code(ec);
    std::ifstream file;
    // Reads are large and positioned: the stream's own buffer would only copy.
    file.rdbuf()->pubsetbuf(nullptr, 0);
    // errno is reset so that a value left by earlier calls is not reported for a failed open; EIO
    // covers an open that sets none.
    errno = 0;
    file.open(path, std::ios::binary | std::ios::in);
    if (!file) return Error::from_errno(errno ? errno : EIO);
    return std::unique_ptr<Source>(std::make_unique<FileSource>(std::move(file), size));
}

std::unique_ptr<Source> memory_source(std::vector<std::uint8_t> bytes) {
    return std::make_unique<MemorySource>(std::move(bytes));
}

Result<Method> method_from_id(std::span<const std::uint8_t> id) {
    // More than eight bytes would not fit the 64-bit value that the id is folded into, big-endian.
    if (id.size() > 8) return Error("unsupported coder with an id longer than 8 bytes");
    std::uint64_t value = 0;
    for (std::uint8_t b : id) value = (value << 8) | b;
    switch (value) {
        case 0x00: return Method::Copy;
        case 0x21: return Method::Lzma2;
        case 0x030101: return Method::Lzma;
        case 0x0303011B: return Method::Bcj2;
        case 0x03: return Method::Delta;
        // Each of these branch converters is accepted under either of two ids.
        case 0x04:
        case 0x03030103: return Method::X86;
        case 0x05:
        case 0x03030205: return Method::Ppc;
        case 0x06:
        case 0x03030401: return Method::Ia64;
        case 0x07:
        case 0x03030501: return Method::Arm;
        case 0x08:
        case 0x03030701: return Method::ArmThumb;
        case 0x09:
        case 0x03030805: return Method::Sparc;
        case 0x0A: return Method::Arm64;
        case 0x0B: return Method::RiscV;
        case 0x06F10701: return Error("the archive is encrypted (7zAES); passwords are not supported");
        default: break;
    }
    // Ids of known coders this reader lacks are named in the error; any other id is shown in hex.
    const char* name = nullptr;
    switch (value) {
        case 0x030401: name = "PPMd"; break;
        case 0x040108: name = "Deflate"; break;
        case 0x040109: name = "Deflate64"; break;
        case 0x040202: name = "BZip2"; break;
        case 0x04F71101: name = "Zstandard"; break;
        case 0x020302: name = "Swap2"; break;
        case 0x020304: name = "Swap4"; break;
        default: break;
    }
    std::string hex;
    for (std::uint8_t b : id) hex += fmt::format("{:02X}", b);
    if (hex.empty()) hex = "(empty)";
    if (name) return Error::format("unsupported coder {} (id {})", name, hex);
    return Error::format("unsupported coder with id {}", hex);
}

// BCJ2 reads four streams and every other method reads one.
std::uint32_t method_inputs(Method method) { return method == Method::Bcj2 ? 4 : 1; }

Result<void> check_folder(Folder& folder) {
    const std::size_t coders = folder.coders.size();
    const std::vector<std::uint32_t> first = first_inputs(folder);
    // Total inputs across all coders, guarded because the coder count may still be zero before the
    // check below.
    const std::uint32_t total_in = coders ? first.back() + folder.coders.back().num_in : 0;
    if (coders == 0) return Error("a block has no coders");
    // Each bind pair joins one coder's output to another's input, so one chain of n coders has n -
    // 1 pairs, and the inputs left over must be exactly the packed streams.
    if (folder.bind_pairs.size() != coders - 1) return Error("a block's coders are not bound into one chain");
    if (folder.packed_streams.size() + folder.bind_pairs.size() != total_in)
        return Error("a block's coder inputs do not match its packed streams");
    if (folder.unpack_sizes.size() != coders) return Error("a block lacks unpacked sizes");

    // Every input is fed once, by a pack stream or by another coder's output;
    // every output but the main one feeds exactly one input.
    std::vector<int> input_uses(total_in, 0);
    std::vector<int> output_uses(coders, 0);
    for (const BindPair& pair : folder.bind_pairs) {
        if (pair.in_index >= total_in || pair.out_index >= coders) return Error("a block has a bad bind pair");
        ++input_uses[pair.in_index];
        ++output_uses[pair.out_index];
    }
    for (std::uint32_t in : folder.packed_streams) {
        if (in >= total_in) return Error("a block has a bad packed stream index");
        ++input_uses[in];
    }
    // A count of 0 fails here as well, for an input that nothing feeds.
    if (std::any_of(input_uses.begin(), input_uses.end(), [](int n) { return n != 1; }))
        return Error("a block's coder inputs are bound more than once");
    std::size_t mains = 0;
    for (std::size_t i = 0; i < coders; ++i) {
        if (output_uses[i] > 1) return Error("a block's coder output is bound more than once");
        // The one output that feeds nothing is the block's final output; main_coder is recorded
        // here, which is why folder is taken by non-const reference.
        if (output_uses[i] == 0) {
            folder.main_coder = std::uint32_t(i);
            ++mains;
        }
    }
    if (mains != 1) return Error("a block's coders do not form one chain");

    // With each input fed once, a walk from the main coder meets every coder
    // exactly once unless the bindings hold a loop.
    std::vector<bool> seen(coders, false);
    std::vector<std::uint32_t> todo{folder.main_coder};
    std::size_t visited = 0;
    // Walks depth-first from the main coder through the coders that feed its inputs.
    while (!todo.empty()) {
        const std::uint32_t c = todo.back();
        todo.pop_back();
        if (seen[c]) return Error("a block's coders are bound in a loop");
        seen[c] = true;
        ++visited;
        for (const BindPair& pair : folder.bind_pairs)
            if (pair.in_index >= first[c] && pair.in_index < first[c] + folder.coders[c].num_in)
                todo.push_back(pair.out_index);
    }
    // A coder not reached from the main coder feeds another unreached coder, so the unreached
    // coders are bound in a cycle.
    if (visited != coders) return Error("a block's coders are bound in a loop");

    std::uint64_t dictionaries = 0;
    for (std::size_t i = 0; i < coders; ++i) {
        const Coder& coder = folder.coders[i];
        if (coder.num_in != method_inputs(coder.method)) return Error("a coder has the wrong number of inputs");
        if (coder.method == Method::Lzma || coder.method == Method::Lzma2) {
            // Sums the dictionaries as they will be cut down to each coder's output size, then
            // frees the options liblzma allocated.
            auto filter = lzma_filter_for(coder.method, coder.props, folder.unpack_sizes[i]);
            if (!filter) return std::move(filter).error();
            dictionaries += static_cast<lzma_options_lzma*>(filter->options)->dict_size;
            std::free(filter->options);
            if (dictionaries > MAX_FOLDER_DICTIONARIES) return Error("a block's LZMA dictionaries are too large");
        } else if (auto kind = filter_kind(coder.method)) {
            // The filter is built only to check its properties and is dropped at once.
            auto made = make_filter(*kind, coder.props);
            if (!made) return std::move(made).error();
        }
    }
    return ok();
}

Result<std::unique_ptr<FolderDecoder>> FolderDecoder::create(Source& source, const Folder& folder,
                                                             std::span<const PackRange> packs, Lane* lane) {
    // One range per packed stream, in the same order as folder.packed_streams.
    if (packs.size() != folder.packed_streams.size()) return Error("a block's packed streams are missing");
    std::unique_ptr<FolderDecoder> decoder(new FolderDecoder());
    // Starts from main_coder, which check_folder records.
    auto output = decoder->build(source, folder, packs, folder.main_coder, 0, lane);
    if (!output) return std::move(output).error();
    // output_ points into streams_, which owns every stream of the chain.
    decoder->output_ = *output;
    return decoder;
}

Result<Stream*> FolderDecoder::build(Source& source, const Folder& folder, std::span<const PackRange> packs,
                                     std::uint32_t coder_index, int depth, Lane* lane) {
    if (depth > MAX_CHAIN_DEPTH) return Error("a block's coder chain is too deep");
    const Coder& coder = folder.coders.at(coder_index);
    const std::uint32_t first = first_inputs(folder)[coder_index];
    std::vector<Stream*> inputs;
    std::vector<std::uint64_t> input_sizes;
    std::optional<PackRange> packed_input;  // the first input, when it comes straight from the archive
    for (std::uint32_t k = 0; k < coder.num_in; ++k) {
        const std::uint32_t in = first + k;
        Stream* input = nullptr;
        // An input fed by another coder is that coder's output, built recursively, and its size is
        // that coder's unpacked size.
        for (const BindPair& pair : folder.bind_pairs) {
            if (pair.in_index != in) continue;
            auto built = build(source, folder, packs, pair.out_index, depth + 1, lane);
            if (!built) return built;
            input = *built;
            input_sizes.push_back(folder.unpack_sizes.at(pair.out_index));
        }
        // Otherwise the input reads a packed range straight from the archive, and its size is the
        // range's size.
        for (std::size_t p = 0; !input && p < folder.packed_streams.size(); ++p) {
            if (folder.packed_streams[p] != in) continue;
            streams_.push_back(std::make_unique<PackStream>(source, packs[p]));
            input = streams_.back().get();
            // Only a first input read straight from the archive is remembered, for the LZMA2 split
            // below.
            if (k == 0) packed_input = packs[p];
            input_sizes.push_back(packs[p].size);
        }
        if (!input) return Error("a coder input is not connected");
        inputs.push_back(input);
    }

    const std::uint64_t size = folder.unpack_sizes.at(coder_index);
    std::unique_ptr<Stream> stream;
    switch (coder.method) {
        case Method::Copy: stream = std::make_unique<CopyStream>(*inputs[0], size); break;
        case Method::Lzma:
        case Method::Lzma2: {
            auto filter = lzma_filter_for(coder.method, coder.props, size);
            if (!filter) return std::move(filter).error();
            // When lzma2_may_split allows it, an LZMA2 coder that reads the archive directly is
            // handed to make_split_lzma2_stream; if no stream comes back, the plain LzmaStream is
            // built.
            if (coder.method == Method::Lzma2 && packed_input && lzma2_may_split(folder, coder_index))
                stream = make_split_lzma2_stream(source, *packed_input, *filter, size, lane);
            if (stream) {
                std::free(filter->options);
                break;
            }
            // The estimate is liblzma's usage plus the input buffer; a split stream adds nothing
            // to memory_ here.
            memory_ += lzma_memory(*filter) + buffer_for(input_sizes[0], LZMA_INPUT_BUFFER);
            auto lzma = std::make_unique<LzmaStream>(*inputs[0], input_sizes[0], size);
            auto started = lzma->init(*filter);
            std::free(filter->options);
            if (!started) return std::move(started).error();
            stream = std::move(lzma);
            break;
        }
        case Method::Bcj2:
            stream = std::make_unique<Bcj2Stream>(inputs, input_sizes, size);
            // Counts the main buffer and three side buffers at the side buffer's cap.
            memory_ += buffer_for(input_sizes[0], BCJ2_MAIN_BUFFER) + 3 * BCJ2_SIDE_BUFFER;
            break;
        default: {
            // filter_kind has a value here because every other method has its own case.
            auto filter = make_filter(*filter_kind(coder.method), coder.props);
            if (!filter) return std::move(filter).error();
            stream = std::make_unique<FilterStream>(*inputs[0], std::move(*filter), size);
            memory_ += buffer_for(size, FILTER_BUFFER);
            break;
        }
    }
    // Pushed after its inputs, so each stream in streams_ comes after the streams it reads.
    streams_.push_back(std::move(stream));
    return streams_.back().get();
}

}  // namespace vorn::sevenz::detail
