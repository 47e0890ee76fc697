#include "support/small_volume.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace vorn::test {

SmallVolume::SmallVolume(std::uint64_t bytes) : mount_point_(holder_ / "volume") {
    std::filesystem::create_directories(mount_point_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_not_ = "cannot mount a small tmpfs here: " + std::string(std::strerror(errno));
    }
}

SmallVolume::~SmallVolume() {
    // A lazy unmount, so that a file still open somewhere cannot keep the
    // mount, and the holder's removal then finds an ordinary empty folder.
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

}  // namespace vorn::test
