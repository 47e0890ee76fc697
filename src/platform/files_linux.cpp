#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorn::platform {
namespace {

std::string shown(const std::filesystem::path& path) { return path.string(); }

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The system's own text; the caller says which path it was about.
Error os_error(int err) { return Error::from_errno(err); }

bool is_link_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Error link_refused(const std::filesystem::path& path) {
    return Error(fmt::format(THROUGH_LINK_REFUSED, shown(path)), std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// Opens (making it when missing) the folder `name` inside `dir`, refusing a
// link in its place.
Result<Fd> open_subdir(int dir, const std::string& name, const std::filesystem::path& shown_path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        const int err = errno;
        if (err == ENOENT && attempt == 0) {
            if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
                return os_error(errno);
            continue;
        }
        if ((err == ELOOP || err == ENOTDIR) && is_link_at(dir, name)) return link_refused(shown_path);
        return os_error(err);
    }
    return os_error(ENOENT);
}

Result<Fd> open_root(const std::filesystem::path& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return Fd(fd);
}

// Walks `components` below `root`, making each folder; answers the last folder.
Result<Fd> walk_dirs(const std::filesystem::path& root, const std::vector<std::string>& components, std::size_t count,
                     std::filesystem::path& shown_path) {
    auto dir = open_root(root);
    if (!dir) return std::move(dir).error();
    Fd current = std::move(*dir);
    for (std::size_t i = 0; i < count; ++i) {
        shown_path /= components[i];
        auto next = open_subdir(current.get(), components[i], shown_path);
        if (!next) return std::move(next).error();
        current = std::move(*next);
    }
    return current;
}

}  // namespace

Result<InputFile> InputFile::open_sequential(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::last_errno();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return InputFile(fd);
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

Result<std::size_t> InputFile::read(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::last_errno();
    }
}

void InputFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

OutputFile::OutputFile(std::intptr_t handle) : handle_(handle) { buffer_.reserve(BUFFER_SIZE); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

OutputFile::~OutputFile() { (void)close(); }

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::last_errno();
    return OutputFile(fd);
}

Result<void> OutputFile::write_all(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_errno();
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return ok();
}

Result<void> OutputFile::write(std::span<const char> data) {
    if (handle_ < 0) return Error::from_errno(EBADF);
    if (buffer_.size() + data.size() <= BUFFER_SIZE) {
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        return ok();
    }
    if (auto flushed = flush(); !flushed) return flushed;
    if (data.size() >= BUFFER_SIZE) return write_all(data.data(), data.size());
    buffer_.assign(data.begin(), data.end());
    return ok();
}

Result<void> OutputFile::flush() {
    if (buffer_.empty()) return ok();
    if (handle_ < 0) return Error::from_errno(EBADF);
    auto written = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return written;
}

Result<void> OutputFile::close() {
    if (handle_ < 0) return ok();
    Result<void> result = flush();
    if (::close(static_cast<int>(handle_)) != 0 && result) result = Error::last_errno();
    handle_ = -1;
    return result;
}

Result<void> create_dirs_beneath(const std::filesystem::path& root, const std::vector<std::string>& components) {
    std::filesystem::path shown_path = root;
    auto dir = walk_dirs(root, components, components.size(), shown_path);
    if (!dir) return std::move(dir).error();
    return ok();
}

Result<OutputFile> create_file_beneath(const std::filesystem::path& root, const std::vector<std::string>& components) {
    if (components.empty()) return os_error(EINVAL);
    std::filesystem::path shown_path = root;
    auto dir = walk_dirs(root, components, components.size() - 1, shown_path);
    if (!dir) return std::move(dir).error();
    const std::string& name = components.back();
    shown_path /= name;
    // Non-blocking so that a pipe already in its place cannot hold the job up;
    // the flag is cleared once the file is known to be a regular one.
    int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP && is_link_at(dir->get(), name)) return link_refused(shown_path);
        return os_error(err);
    }
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode))
        return Error(fmt::format(NOT_A_REGULAR_FILE, shown(shown_path)), std::make_error_code(std::errc::invalid_argument));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
    return OutputFile(file.release());
}

}  // namespace vorn::platform
