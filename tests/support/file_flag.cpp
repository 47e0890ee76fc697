/*
 * Turns one inode attribute flag on for the life of a ScopedFileFlag through the FS_IOC_GETFLAGS
 * and FS_IOC_SETFLAGS ioctls, and keeps the process's working folder for the life of a
 * ScopedWorkingDir. change_flag reads the current flags, changes only the requested bit and writes
 * them back, so other flags are kept. The destructor clears the bit only when the constructor set
 * it, and it ignores any error.
 */
#include "support/file_flag.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::test {
namespace {

// 0 on success, else the errno of the failed step.
int change_flag(const std::filesystem::path& path, int flag, bool on) {
    // O_NOFOLLOW makes a symlink fail to open rather than flagging its target. O_NONBLOCK lets a
    // FIFO open without waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int err = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = errno;
    } else {
        flags = on ? (flags | flag) : (flags & ~flag);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
    }
    ::close(fd);
    return err;
}

}  // namespace

ScopedFileFlag::ScopedFileFlag(std::filesystem::path path, int flag) : path_(std::move(path)), flag_(flag) {
    const int err = change_flag(path_, flag_, true);
    set_ = err == 0;
    if (!set_) why_not_ = "cannot set the file attribute flag on " + path_.string() + ": " + std::strerror(err);
}

ScopedFileFlag::~ScopedFileFlag() {
    if (set_) change_flag(path_, flag_, false);
}

ScopedWorkingDir::ScopedWorkingDir(const std::filesystem::path& path) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
}

ScopedWorkingDir::~ScopedWorkingDir() {
    std::error_code ec;
    std::filesystem::current_path(before_, ec);
}

}  // namespace vorn::test
