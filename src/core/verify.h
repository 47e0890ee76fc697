#pragma once

#include "core/http.h"
#include "core/manifest.h"
#include "core/progress.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Comparing the client folder with the site's manifest, file by file. It only
// looks: nothing is repaired here.
namespace vorn {

// The answer of a verification that ran to its end.
struct VerifyReport {
    // Manifest paths, as the manifest writes them, of the files found missing
    // or different, in the order the walk met them.
    std::vector<std::string> damaged;
    // Every entry handled, all but the ones skipped as unsafe.
    std::uint64_t checked_count = 0;
};

inline constexpr std::size_t HASH_READ_SIZE = 1024 * 1024;

// A manifest path that could lead out of the install folder: empty, rooted,
// holding a ":" or a ".." component, or beginning with a "." component.
bool is_unsafe_manifest_path(std::string_view path);

// The install folder joined with a manifest path, "/" and "\" both read as
// separators, as they are on the client's own system.
std::filesystem::path manifest_target(const std::filesystem::path& install_dir, std::string_view path);

// The SHA-256 of the file's whole content as 64 lower-case hex digits. The
// cancel flag is tested before every read of up to 1 MiB; opening and reading
// failures are the operating system's errors with no context.
Result<std::string> sha256_file(const std::filesystem::path& path, const CancelFlag& cancel);

// Whether `hash` equals the manifest's variant of this language-switched file
// under "system/lang/ru/<name>" or "system/lang/en/<name>". An error answers false.
bool matches_language_variant(Result<std::string> hash, const std::unordered_map<std::string, FileEntry>& files,
                              std::string_view path);

// Fetches the manifest of `site` and examines every safe entry under
// `install_dir`, reporting `Connecting`, then `Checking` before each entry.
// Fails with "cancelled" when the flag is seen set between entries, or with
// the client's or the manifest fetch's error. `settings` is for tests; the
// verification's own time-outs are the default.
Result<VerifyReport> verify_files(const std::filesystem::path& install_dir, const Site& site, const CancelFlag& cancel,
                                  const ProgressReporter& reporter,
                                  const http::ClientSettings& settings = http::VERIFY_CLIENT);

}  // namespace vorn
