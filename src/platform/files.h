#pragma once

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// File access for the game-file work: one-pass reading for digests, and
// writing inside the install folder without ever being led out of it by a
// link already on disk. Nothing here exposes a type of one particular system.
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

// A file being written, with an 8 KiB buffer in front of it: small writes are
// gathered, a write at least as large as the buffer goes straight through.
class OutputFile {
public:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    // Creates or truncates `path` (the parents must exist); links are followed.
    // The operating system's error unchanged on failure.
    static Result<OutputFile> create(const std::filesystem::path& path);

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
    friend Result<OutputFile> create_file_beneath(const std::filesystem::path&, const std::vector<std::string>&);
    explicit OutputFile(std::intptr_t handle);
    Result<void> write_all(const char* data, std::size_t size);

    std::intptr_t handle_ = -1;
    std::vector<char> buffer_;
};

// Why a write beneath a folder was refused before anything was written.
inline constexpr char THROUGH_LINK_REFUSED[] = "refusing to write through the symbolic link {}";
inline constexpr char NOT_A_REGULAR_FILE[] = "{} exists and is not a regular file";

// Makes every folder of `components` below `root`, each one a real folder:
// a component that exists as a symbolic link is refused, never followed.
// `root` itself may be a link (the user's choice of install folder).
Result<void> create_dirs_beneath(const std::filesystem::path& root, const std::vector<std::string>& components);

// Creates the folders of every component but the last as above, then creates
// the last as a regular file, or truncates it when it exists. A symbolic link
// in its place is refused, and so is anything else but a regular file
// (a pipe, a device). Failures of the system are its own text and code; the
// two refusals above name the path.
Result<OutputFile> create_file_beneath(const std::filesystem::path& root, const std::vector<std::string>& components);

}  // namespace vorn::platform
