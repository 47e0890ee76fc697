#pragma once

#include <gtest/gtest.h>

// Skips a case under the Windows build with its reason: what Windows folders
// cannot hold (names that differ only in letter case, names that are no
// Unicode) or give only with a privilege (symbolic links).
#ifdef _WIN32
#define VORN_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
#else
#define VORN_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif

namespace vorn::test {
inline constexpr const char* CASE_ONLY_NAMES = "Windows folders ignore letter case: no second name of another case";
inline constexpr const char* NON_UNICODE_NAMES = "Windows names are UTF-16: no byte names that are no Unicode";
inline constexpr const char* LINKS_NEED_PRIVILEGE = "symbolic links need a privilege on Windows (and wine has none)";
}  // namespace vorn::test
