#pragma once

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// File access for the game-file work: one-pass reading for digests, and
// writing inside the install folder, where no write ever creates a link or
// creates anything at the far end of one. Nothing here exposes a type of one
// particular system.
namespace vorn::platform {

// A file opened for one pass from start to end. The system is told so, so
// that read-ahead suits a digest over a large file.
class InputFile {
public:
    // The operating system's error unchanged when the file cannot be opened.
    static Result<InputFile> open_sequential(const std::filesystem::path& path);

    InputFile(InputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { close(); }

    // Up to `buffer.size()` bytes; 0 at the end of the file.
    Result<std::size_t> read(std::span<char> buffer);
    void close();

private:
    explicit InputFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// The execute permissions of a file where the system has them, as the bits
// 0100 (owner), 0010 (group) and 0001 (others) of a Unix mode; ignored where
// files carry no such permission.
using ExecuteBits = std::uint32_t;
inline constexpr ExecuteBits ALL_EXECUTE_BITS = 0111;

// A file being written, with an 8 KiB buffer in front of it: small writes are
// gathered, a write at least as large as the buffer goes straight through.
class OutputFile {
public:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    // Creates or truncates `path` (the parents must exist); links are followed.
    // The operating system's error unchanged on failure.
    static Result<OutputFile> create(const std::filesystem::path& path);
    // Creates `path` as a new file; anything already there under that name,
    // a link included, is an error ("file exists").
    static Result<OutputFile> create_new(const std::filesystem::path& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Writes out what is buffered, ignoring a failure, and closes.
    ~OutputFile();

    Result<void> write(std::span<const char> data);
    // Writes out what the buffer holds.
    Result<void> flush();
    // Flushes, then closes; the first failure of the two is returned.
    Result<void> close();

private:
    friend Result<OutputFile> create_file_beneath(const std::filesystem::path&, const std::vector<std::string>&,
                                                  ExecuteBits);
    explicit OutputFile(std::intptr_t handle);
    Result<void> write_all(const char* data, std::size_t size);

    std::intptr_t handle_ = -1;
    std::vector<char> buffer_;
};

// Why a write beneath a folder was refused before anything was written.
inline constexpr char DANGLING_LINK[] = "{} is a symbolic link to nothing";
inline constexpr char NOT_A_REGULAR_FILE[] = "{} exists and is not a regular file";

// Makes every folder of `components` below `root`. What is already there is
// used as it is, links included: a folder the user moved elsewhere and
// replaced by a link is written into where it now lies. A link that leads
// nowhere is refused, never given a folder at its far end.
Result<void> create_dirs_beneath(const std::filesystem::path& root, const std::vector<std::string>& components);

// Makes the folders of every component but the last as above, then opens the
// last: an existing regular file (or a link to one) is truncated and written
// in place; a missing one is created as a new regular file, never through a
// link that leads nowhere. Anything else in its place (a folder, a pipe, a
// device) is refused without waiting. Failures of the system are its own text
// and code; the two refusals above name the path.
//
// `execute` (other bits are ignored) makes the file executable for those
// classes, as far as the process's file-creation mask allows: a new file gets
// them on creation; an existing one keeps its permissions and gains them for
// the classes that may read it. A file whose permissions this process may not
// change is written all the same.
Result<OutputFile> create_file_beneath(const std::filesystem::path& root, const std::vector<std::string>& components,
                                       ExecuteBits execute = 0);

// The room left on the file system that holds `path` (which must exist;
// links are followed), as an ordinary user may fill it.
struct VolumeSpace {
    // Equal for two paths on the same file system.
    std::uint64_t volume = 0;
    std::uint64_t available = 0;
};
Result<VolumeSpace> volume_space(const std::filesystem::path& path);

}  // namespace vorn::platform
