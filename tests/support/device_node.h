#pragma once

#include <filesystem>

namespace vorn::test {

// Makes a character device node of the system's null device at `path`, a node
// of the test's own, so that nothing under test can ever reach the real one.
// Where the system refuses to make it (not root), a FIFO stands in: neither
// is a regular file. False when neither can be made.
bool make_device_node(const std::filesystem::path& path);

}  // namespace vorn::test
