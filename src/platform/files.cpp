/*
 * Moving and buffered writing for the file handles, shared by every system's backend. A handle is
 * kept as an integer, with -1 meaning closed or moved from. write gathers small pieces in buffer_
 * and hands them to the backend's write_all through flush, so the bytes reach the file in the
 * order they were written.
 */
#include "platform/files.h"

#include <system_error>
#include <utility>

// What the file handles of every system share: moving, the write buffer.
namespace vorn::platform {
namespace {

// The error for any write or flush attempted after close or after a move.
Error closed_file() { return Error::from_code(std::make_error_code(std::errc::bad_file_descriptor)); }

}  // namespace

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        // Closing first keeps the old handle from leaking, and the self-move check keeps a file
        // from closing its own handle.
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

OutputFile::OutputFile(std::intptr_t handle) : handle_(handle) { buffer_.reserve(BUFFER_SIZE); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    // close flushes what this file still buffers before it takes the other's handle; a failure is
    // dropped because the operator is noexcept.
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

OutputFile::~OutputFile() { (void)close(); }

Result<void> OutputFile::write(std::span<const char> data) {
    if (handle_ < 0) return closed_file();
    // For example, 8000 bytes buffered plus 100 new ones make 8100, which is no more than 8192, so
    // they are appended.
    if (buffer_.size() + data.size() <= BUFFER_SIZE) {
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        return ok();
    }
    if (auto flushed = flush(); !flushed) return flushed;
    if (data.size() >= BUFFER_SIZE) return write_all(data.data(), data.size());
    // For example, 8000 bytes buffered plus 500 new ones: the 8000 are flushed and the 500 begin a
    // new buffer.
    buffer_.assign(data.begin(), data.end());
    return ok();
}

Result<void> OutputFile::flush() {
    if (buffer_.empty()) return ok();
    if (handle_ < 0) return closed_file();
    auto written = write_all(buffer_.data(), buffer_.size());
    // Cleared whether or not the write succeeded, so later calls never write those bytes again.
    buffer_.clear();
    return written;
}
}  // namespace vorn::platform
