#pragma once

#include "sevenz/decoder.h"
#include "sevenz/lzma2_parallel.h"

#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

// A block (folder) decoded on a thread of its own while the walk still reads
// the blocks before it. Its bytes wait in the walk's shared budget and are
// read in order; a failure shows where the block's own decoder gave it.
namespace vorn::sevenz::detail {

class BlockAhead final : public Stream {
public:
    // `entry_sizes` are the sizes of the block's entries: the decoder is read
    // up to each entry's end and no further in one go, so that a failure
    // falls into the entry it falls into when the walk reads the decoder.
    BlockAhead(std::unique_ptr<FolderDecoder> decoder, std::unique_ptr<Lane> lane, std::uint64_t memory,
               std::vector<std::uint64_t> entry_sizes);
    ~BlockAhead() override;
    BlockAhead(const BlockAhead&) = delete;
    BlockAhead& operator=(const BlockAhead&) = delete;

    // The walk has come to this block: it may fill the whole budget now.
    void take_over();
    Result<std::size_t> read(std::uint8_t* out, std::size_t size) override;

private:
    void run();
    void release_chunk();

    std::unique_ptr<Lane> lane_;
    DecodeShare& share_;
    std::unique_ptr<FolderDecoder> decoder_;
    const std::uint64_t memory_;
    const std::vector<std::uint64_t> entry_sizes_;

    std::deque<Buffer> ready_;                     // guarded by the share's mutex; each charged with its capacity
    bool ended_ = false;                           // guarded
    std::optional<Error> error_;                   // guarded: how the decoder failed after the bytes in `ready_`

    Buffer chunk_;  // the walk's
    std::size_t chunk_pos_ = 0;
    std::thread thread_;
};

}  // namespace vorn::sevenz::detail
