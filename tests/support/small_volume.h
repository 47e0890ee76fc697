#pragma once

#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorn::test {

// A file system of its own, `bytes` large, on a fresh temporary folder, for
// the cases of a disk that fills up. It is a tmpfs, which needs the right to
// mount (root here); without it `mounted` is false and `why_not` says why,
// so a test can skip with that reason.
class SmallVolume {
public:
    explicit SmallVolume(std::uint64_t bytes);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return mount_point_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return mount_point_ / child; }

private:
    TempDir holder_{"vorn-volume"};
    std::filesystem::path mount_point_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace vorn::test
