#pragma once

#include "core/http.h"
#include "core/progress.h"
#include "core/result.h"
#include "sevenz/archive.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Downloading the client or patch archive into the install folder's cache and
// unpacking it over the install folder.
namespace vorn {

inline constexpr std::string_view CACHE_DIR_NAME = ".launcher-cache";
inline constexpr std::string_view ARCHIVE_FILE_NAME = "client.7z";
inline constexpr std::size_t COPY_BUFFER_SIZE = 1024 * 1024;
inline constexpr std::uint64_t PROGRESS_STEP = 4 * 1024 * 1024;

// The final message of an install that was cancelled.
inline constexpr std::string_view INSTALL_CANCELLED_MESSAGE = "Cancelled";

// What the per-entry step of one unpacking works with.
struct ExtractContext {
    CancelFlag cancel_flag;
    const std::filesystem::path& install_dir;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_reported = 0;
    const ProgressReporter& reporter;
    std::uint64_t total = 0;
};

// The components below the install folder that an entry name leads to, or
// none when it would leave the folder or names nothing: "\" reads as "/",
// "." is dropped, and a root, a drive ("C:" at the start of any component),
// a share ("//") or ".." rejects the whole name.
std::optional<std::vector<std::string>> entry_target_components(std::string_view name);

// One entry of the walk: skipped with a warning when it is an anti-item (an
// update archive's deletion marker: nothing is written or deleted) or its
// name leads out of the install folder, made as a folder, or written as a regular file (links and
// other special entries too: their stored data becomes the file's content, so
// nothing but plain files and folders is ever created). A folder or file that
// exists as a symbolic link is never written through.
Result<sevenz::WalkAction> extract_entry(ExtractContext& context, const sevenz::Entry& entry,
                                         sevenz::EntryStream& stream);

// "unpacking failed: <the reader's description>", one message.
Error wrap_unpack_error(const Error& failure);

// Unpacks `archive` over `install_dir`, reporting `Unpacking` at the start,
// at most once per 4 MiB written and at the end.
Result<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                            const CancelFlag& cancel, const ProgressReporter& reporter);

// Downloads `request.archive_url` to <install_dir>/.launcher-cache/client.7z
// from byte 0, unpacks it and removes it; the job's last message, `Ready` or
// `Error`, is sent here. `settings` is for tests; the install's own time-outs
// are the default.
void install_archive(InstallRequest request, ProgressReporter reporter,
                     const http::ClientSettings& settings = http::INSTALL_CLIENT);

}  // namespace vorn
