#pragma once

#include "core/result.h"
#include "sevenz/filters.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorn::sevenz::detail {

// Random access to the archive's bytes, from any thread.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly `out.size()` bytes at `offset`.
    virtual Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

Result<std::unique_ptr<Source>> open_file_source(const std::filesystem::path& path);
std::unique_ptr<Source> memory_source(std::vector<std::uint8_t> bytes);

// A forward-only byte stream. A read returns 0 only at the stream's end.
class Stream {
public:
    virtual ~Stream() = default;
    virtual Result<std::size_t> read(std::uint8_t* out, std::size_t size) = 0;
};

enum class Method {
    Copy,
    Lzma,
    Lzma2,
    Bcj2,
    Delta,
    X86,
    Ppc,
    Ia64,
    Arm,
    ArmThumb,
    Sparc,
    Arm64,
    RiscV,
};

struct Coder {
    Method method = Method::Copy;
    std::uint32_t num_in = 1;  // every supported coder has one output
    std::vector<std::uint8_t> props;
};

// In the folder's numbering: every coder's input streams one after the
// other, and its output stream by the coder's index.
struct BindPair {
    std::uint32_t in_index = 0;
    std::uint32_t out_index = 0;
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> bind_pairs;
    std::vector<std::uint32_t> packed_streams;  // input index of each pack stream, in pack order
    std::vector<std::uint64_t> unpack_sizes;    // output size of each coder
    std::uint32_t main_coder = 0;               // the coder whose output is the folder's data
    std::optional<std::uint32_t> crc;

    std::uint64_t unpack_size() const { return unpack_sizes[main_coder]; }
};

struct PackRange {
    std::uint64_t offset = 0;  // from the start of the file
    std::uint64_t size = 0;
};

// What the coder with this id is, or an error naming it (AES gets its own).
Result<Method> method_from_id(std::span<const std::uint8_t> id);
std::uint32_t method_inputs(Method method);

// Checks the coder graph (one tree that uses every coder and pack stream
// once) and each coder's properties, and fills in `main_coder`.
Result<void> check_folder(Folder& folder);

struct Lane;

// Every decoder of one folder, wired to its pack streams; reading the output
// stream decodes the folder's data in order. `packs` are the folder's own
// pack streams, in pack order. Decoder threads work within `lane`'s budget
// (one of their own without it), which must outlive the decoder.
class FolderDecoder {
public:
    static Result<std::unique_ptr<FolderDecoder>> create(Source& source, const Folder& folder,
                                                         std::span<const PackRange> packs, Lane* lane = nullptr);
    Stream& output() { return *output_; }
    // What the decoders hold for themselves: dictionaries and buffers. Split
    // LZMA2 streams hold theirs in the lane's budget as they go.
    std::uint64_t memory() const { return memory_; }

private:
    FolderDecoder() = default;
    Result<Stream*> build(Source& source, const Folder& folder, std::span<const PackRange> packs,
                          std::uint32_t coder, int depth, Lane* lane);

    std::vector<std::unique_ptr<Stream>> streams_;
    Stream* output_ = nullptr;
    std::uint64_t memory_ = 0;
};

}  // namespace vorn::sevenz::detail
