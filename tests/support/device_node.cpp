/*
 * Tries a character device through mknod, then a FIFO when mknod fails; true if either call
 * succeeds.
 */
#include "support/device_node.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace vorn::test {

bool make_device_node(const std::filesystem::path& path) {
    if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return true;
    return ::mkfifo(path.c_str(), 0600) == 0;
}

}  // namespace vorn::test
