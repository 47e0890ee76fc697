#pragma once

#include <filesystem>
#include <string>

namespace vorn::test {

// Sets an attribute flag of the file system on a file or folder, as chattr
// does: FS_APPEND_FL keeps a folder from losing any entry, FS_IMMUTABLE_FL
// keeps a file from every change, root included. Cleared again when the
// object goes. Where the file system or the user may not set it, `set()` is
// false and `why_not()` says why, so that a test can skip with the reason.
class ScopedFileFlag {
public:
    ScopedFileFlag(std::filesystem::path path, int flag);
    ~ScopedFileFlag();
    ScopedFileFlag(const ScopedFileFlag&) = delete;
    ScopedFileFlag& operator=(const ScopedFileFlag&) = delete;

    bool set() const { return set_; }
    const std::string& why_not() const { return why_not_; }

private:
    std::filesystem::path path_;
    int flag_;
    bool set_ = false;
    std::string why_not_;
};

// Makes `path` the process's working folder for the life of the object.
class ScopedWorkingDir {
public:
    explicit ScopedWorkingDir(const std::filesystem::path& path);
    ~ScopedWorkingDir();
    ScopedWorkingDir(const ScopedWorkingDir&) = delete;
    ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

private:
    std::filesystem::path before_;
};

}  // namespace vorn::test
