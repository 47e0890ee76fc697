#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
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

// The process's file-creation mask, read without changing it (umask(2) can
// only set it, which would race with files other threads create); the usual
// 022 where /proc cannot tell.
mode_t file_creation_mask() {
    constexpr mode_t USUAL_MASK = 022;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        char* end = nullptr;
        const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
        return end != line.c_str() + 6 ? static_cast<mode_t>(mask & 0777) : USUAL_MASK;
    }
    return USUAL_MASK;
}

bool is_link_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Error dangling_link(const std::filesystem::path& path) {
    return Error(fmt::format(DANGLING_LINK, shown(path)), std::make_error_code(std::errc::no_such_file_or_directory));
}

// Opens (making it when missing) the folder `name` inside `dir`. A link to a
// folder is followed: the user may have moved a folder elsewhere and left a
// link in its place.
Result<Fd> open_subdir(int dir, const std::string& name, const std::filesystem::path& shown_path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        const int err = errno;
        if (err != ENOENT) return os_error(err);
        if (is_link_at(dir, name)) return dangling_link(shown_path);
        if (attempt == 0 && ::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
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

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::last_errno();
    return OutputFile(fd);
}

Result<OutputFile> OutputFile::create_new(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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

Result<OutputFile> create_file_beneath(const std::filesystem::path& root, const std::vector<std::string>& components,
                                       ExecuteBits execute) {
    execute &= ALL_EXECUTE_BITS;
    if (components.empty()) return os_error(EINVAL);
    std::filesystem::path shown_path = root;
    auto dir = walk_dirs(root, components, components.size() - 1, shown_path);
    if (!dir) return std::move(dir).error();
    const std::string& name = components.back();
    shown_path /= name;
    // Non-blocking so that a pipe already in its place cannot hold the job up;
    // the flag is cleared once the file is known to be a regular one. An
    // existing file, or a link to one, is truncated and written in place; a
    // new one is made exclusively, so that nothing is ever created at the far
    // end of a link.
    constexpr int FLAGS = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    int err = 0;
    for (int attempt = 0; fd < 0 && attempt < 2; ++attempt) {
        fd = ::openat(dir->get(), name.c_str(), FLAGS | O_TRUNC);
        err = errno;
        if (fd >= 0 || err != ENOENT) break;
        fd = ::openat(dir->get(), name.c_str(), FLAGS | O_CREAT | O_EXCL, 0666 | execute);
        err = errno;
        if (fd >= 0 || err != EEXIST) break;
        if (is_link_at(dir->get(), name)) return dangling_link(shown_path);
    }
    if (fd < 0) return os_error(err);
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode))
        return Error(fmt::format(NOT_A_REGULAR_FILE, shown(shown_path)), std::make_error_code(std::errc::invalid_argument));
    // A file made just now got the bits on creation; one that was there before
    // gains them where its class may read it.
    const mode_t permissions = st.st_mode & 07777;
    mode_t gained = execute & ((permissions & 0444) >> 2) & ~permissions;
    if (gained != 0) gained &= ~file_creation_mask();
    if (gained != 0 && ::fchmod(fd, permissions | gained) != 0 && errno != EPERM) return os_error(errno);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
    return OutputFile(file.release());
}

Result<VolumeSpace> volume_space(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error(errno);
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return os_error(errno);
    return VolumeSpace{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize)};
}

}  // namespace vorn::platform
