#pragma once

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A reader of 7z archives that streams every entry's data through a bounded
// chain of decoders: memory stays near the largest dictionary whatever the
// archive's size. Coders: Copy, LZMA, LZMA2, Delta, BCJ2 and the branch
// converters for x86, PPC, IA64, ARM, ARM Thumb, SPARC, ARM64 and RISC-V.
// No password support: encrypted archives fail with a description.
namespace vorn::sevenz {

struct Entry {
    std::string name;     // UTF-8, as stored ("/" or "\" may separate parts)
    bool has_data = false;  // the entry owns a data stream in the archive
    bool is_directory = false;
    bool is_anti = false;  // an update archive's "delete this item" marker
    std::uint64_t size = 0;  // declared unpacked size; 0 without data
    std::optional<std::uint32_t> attributes;  // Windows attributes, Unix mode in the high 16 bits
    std::optional<std::uint32_t> crc;         // CRC-32 of the data when the archive records one

    // The Unix mode (type and permission bits) when the archive carries one.
    std::optional<std::uint32_t> unix_mode() const;
    bool is_symlink() const;
    // Anything that is neither a plain file nor a folder: symbolic links,
    // reparse points, devices, pipes, sockets.
    bool is_special() const;
};

enum class WalkAction {
    Continue,
    Stop,
};

namespace detail {
class Stream;
}

// The data of one entry during a walk: exactly the entry's declared size,
// then reads of 0 bytes. The read that would complete a damaged entry (its
// CRC-32 does not match) fails instead, so its last part is never handed out.
class EntryStream {
public:
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    // Fills at most `buffer.size()` bytes; 0 means the entry's end.
    Result<std::size_t> read(std::span<std::uint8_t> buffer);
    std::uint64_t remaining() const { return remaining_; }

private:
    friend class Archive;
    EntryStream(const Entry& entry, detail::Stream* source);

    Result<void> fail(Error error);

    const Entry* entry_;
    detail::Stream* source_;
    std::uint64_t remaining_;
    std::uint32_t crc_ = 0;
    bool failed_ = false;
    bool broken_ = false;  // the decoder behind it can give no more
    std::optional<Error> error_;
};

using WalkCallback = std::function<Result<WalkAction>(const Entry&, EntryStream&)>;

class Archive {
public:
    // Opens for reading only and reads every header. Fails with a
    // description when the file cannot be read, is no 7z archive, its headers
    // are damaged or encrypted, or it needs a coder this reader lacks.
    static Result<Archive> open(const std::filesystem::path& path);
    // The same over an archive held in memory.
    static Result<Archive> open_memory(std::vector<std::uint8_t> bytes);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    const std::vector<Entry>& entries() const;

    // Calls `callback` once per entry, in archive order, one at a time on the
    // calling thread. Bytes an entry's callback leaves unread are skipped.
    // Ends with success after the last entry or at the first Stop (later
    // entries are not offered and nothing more is decoded); with the
    // callback's error as it is; or with a decoding failure of its own.
    Result<void> walk(const WalkCallback& callback);

    struct Contents;

private:
    explicit Archive(std::unique_ptr<Contents> contents);
    std::unique_ptr<Contents> contents_;
};

}  // namespace vorn::sevenz
