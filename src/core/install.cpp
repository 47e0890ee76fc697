#include "core/install.h"

#include "core/log.h"
#include "core/utf8_path.h"
#include "platform/files.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace vorn {
namespace {

constexpr char SKIPPING_ENTRY[] = "skipping entry outside the install dir: {}";
constexpr char SKIPPING_ANTI_ITEM[] = "skipping anti-item (a deletion marker of an update archive): {}";
constexpr char UNPACKING_BYTES[] = "unpacking {} bytes";
constexpr char CANNOT_OPEN[] = "cannot open {}";
constexpr char UNPACKING_FAILED[] = "unpacking failed: {:#}";
constexpr char CANNOT_CREATE[] = "cannot create {}";
constexpr char CANNOT_WRITE[] = "cannot write {}";
constexpr char REQUESTING[] = "requesting {}";
constexpr char BAD_STATUS[] = "bad status from {}";
constexpr char DOWNLOADING[] = "downloading {} ({})";
constexpr char LENGTH_BYTES[] = "{} bytes";
constexpr char SIZE_UNKNOWN[] = "size unknown";
constexpr char CONNECTION_DROPPED[] = "connection dropped mid-download";
constexpr char DOWNLOAD_INCOMPLETE[] = "download incomplete: got {} of {} bytes";
constexpr char INSTALL_COMPLETE[] = "install complete";
constexpr char INSTALL_CANCELLED[] = "install cancelled: {}";
constexpr char INSTALL_FAILED[] = "install failed: {:#}";
constexpr char NO_ROOM_FOR_DOWNLOAD[] = "not enough free space in {}: the archive needs {} bytes, {} bytes are free";
constexpr char NO_ROOM_FOR_UNPACKING[] = "not enough free space in {}: unpacking needs {} bytes, {} bytes are free";

// Entry data goes from the reader to the file in pieces that stay in the
// processor's cache between the decoding (or the archive read), the CRC-32
// and the write. Stored data unpacked at half the speed in 1 MiB pieces,
// which leave the cache before they are written; 128 KiB was the fastest.
constexpr std::size_t UNPACK_PIECE_SIZE = 128 * 1024;

bool is_drive_component(std::string_view component) {
    const char c = component.size() >= 2 ? component[0] : '\0';
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && component[1] == ':';
}

// An archive made on a Unix system carries each file's mode: its execute
// bits are kept (a native game program must stay startable), never the
// set-user, set-group or sticky bits. An archive made on Windows has none.
platform::ExecuteBits execute_bits(const sevenz::Entry& entry) {
    const auto mode = entry.unix_mode();
    return mode ? *mode & platform::ALL_EXECUTE_BITS : 0;
}

std::filesystem::path joined(const std::filesystem::path& root, const std::vector<std::string>& components) {
    std::filesystem::path out = root;
    for (const auto& c : components) out /= c;
    return out;
}

// The size of the regular file at `path` (links followed), 0 for anything else.
std::uint64_t replaced_size(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return 0;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// A download that cannot fit is refused before the leftover archive is
// truncated. A file system that cannot be asked is no reason to refuse: the
// writes report a full disk themselves.
Result<void> check_room_for_download(const std::filesystem::path& install_dir, const std::filesystem::path& cache_dir,
                                     const std::filesystem::path& archive, std::uint64_t announced) {
    auto space = platform::volume_space(cache_dir);
    if (!space) return ok();
    const std::uint64_t free = space->available + replaced_size(archive);
    if (announced > free) return Error::format(NO_ROOM_FOR_DOWNLOAD, path_display(install_dir), announced, free);
    return ok();
}

// Unpacking that would fill a file system is refused before the first entry
// is written. Entries may land on several file systems (a folder of the
// client moved to another disk and linked back), so each one is weighed
// against its own: every file counts with its size, and a file it replaces
// counts as freed.
Result<void> check_room_for_entries(const sevenz::Archive& archive, const std::filesystem::path& install_dir) {
    struct Volume {
        std::filesystem::path folder;
        std::uint64_t available = 0;
        std::uint64_t needed = 0;
        std::uint64_t freed = 0;
    };
    std::map<std::uint64_t, Volume> volumes;
    std::map<std::filesystem::path, std::optional<std::uint64_t>> volume_of_folder;
    // A name given twice is written twice over one file: its largest size counts, once.
    std::map<std::filesystem::path, std::pair<std::uint64_t, std::uint64_t>> targets;

    if (auto space = platform::volume_space(install_dir)) volumes[space->volume] = {install_dir, space->available};
    auto volume_for = [&](const std::filesystem::path& folder) -> std::optional<std::uint64_t> {
        auto known = volume_of_folder.find(folder);
        if (known != volume_of_folder.end()) return known->second;
        std::filesystem::path existing = folder;
        std::error_code ec;
        while (!std::filesystem::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
        std::optional<std::uint64_t> id;
        if (auto space = platform::volume_space(existing)) {
            id = space->volume;
            volumes.try_emplace(space->volume, Volume{existing, space->available});
        }
        volume_of_folder.emplace(folder, id);
        return id;
    };

    for (const auto& entry : archive.entries()) {
        if (entry.is_directory) continue;
        auto components = entry_target_components(entry.name);
        if (!components) continue;
        const std::filesystem::path target = joined(install_dir, *components);
        auto [found, fresh] = targets.try_emplace(target, 0, 0);
        if (fresh) found->second.second = replaced_size(target);
        found->second.first = std::max(found->second.first, entry.has_data ? entry.size : 0);
    }
    for (const auto& [target, sizes] : targets) {
        auto id = volume_for(target.parent_path());
        if (!id) continue;
        Volume& volume = volumes.at(*id);
        volume.needed += sizes.first;
        volume.freed += sizes.second;
    }
    for (const auto& [id, volume] : volumes) {
        const std::uint64_t free = volume.available + volume.freed;
        if (volume.needed > free)
            return Error::format(NO_ROOM_FOR_UNPACKING, path_display(volume.folder), volume.needed, free);
    }
    return ok();
}

Result<void> download_and_unpack(const InstallRequest& request, const ProgressReporter& reporter,
                                 const http::ClientSettings& settings) {
    const auto& install_dir = request.install_dir;
    const auto& url = request.archive_url;
    // A job cancelled before its install (during Update's verification, say)
    // asks for no archive at all.
    if (is_cancelled(request.cancel_flag)) return cancelled_error();
    std::error_code ec;
    std::filesystem::create_directories(install_dir, ec);
    if (ec) return Error::from_code(ec).context(CANNOT_CREATE, path_display(install_dir));
    const std::filesystem::path cache_dir = install_dir / std::string(CACHE_DIR_NAME);
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) return Error::from_code(ec);
    const std::filesystem::path archive = cache_dir / std::string(ARCHIVE_FILE_NAME);

    {
        auto client = http::build_client(settings, request.site, request.cancel_flag);
        if (!client) return std::move(client).error();
        auto sent = client->get(url).send();
        if (!sent && is_cancelled(request.cancel_flag)) return cancelled_error();
        if (!sent) return std::move(sent).error().context(REQUESTING, url);
        auto response = std::move(*sent).error_for_status();
        if (!response) return std::move(response).error().context(BAD_STATUS, url);

        // A body that stops short is told apart from a broken connection by
        // the count below, which names both numbers.
        response->accept_short_body();
        const std::optional<std::uint64_t> announced = response->content_length();
        log::install().info(DOWNLOADING, url,
                            announced ? fmt::format(LENGTH_BYTES, *announced) : std::string(SIZE_UNKNOWN));
        if (announced) {
            if (auto room = check_room_for_download(install_dir, cache_dir, archive, *announced); !room) return room;
        }

        // Truncating whatever an earlier attempt left; never made at the far
        // end of a link that leads nowhere.
        auto file = platform::create_file_beneath(install_dir, {std::string(CACHE_DIR_NAME), std::string(ARCHIVE_FILE_NAME)});
        if (!file) return std::move(file).error().context(CANNOT_WRITE, path_display(archive));

        std::unique_ptr<char[]> buffer(new char[COPY_BUFFER_SIZE]);
        std::uint64_t downloaded = 0;
        std::uint64_t reported = 0;
        for (;;) {
            if (is_cancelled(request.cancel_flag)) return cancelled_error();
            auto n = response->read(buffer.get(), COPY_BUFFER_SIZE);
            if (!n && is_cancelled(request.cancel_flag)) return cancelled_error();
            if (!n) return std::move(n).error().context(CONNECTION_DROPPED);
            if (*n > 0) {
                if (auto written = file->write({buffer.get(), *n}); !written) return written;
                downloaded += *n;
                if (downloaded - reported >= PROGRESS_STEP) {
                    reporter.report(Phase::downloading(announced, downloaded));
                    reported = downloaded;
                }
                continue;
            }
            if (auto flushed = file->flush(); !flushed) return flushed;
            reporter.report(Phase::downloading(announced, downloaded));
            if (announced && downloaded != *announced) return Error::format(DOWNLOAD_INCOMPLETE, downloaded, *announced);
            break;
        }
        if (auto closed = file->close(); !closed) return closed;
    }

    if (is_cancelled(request.cancel_flag)) return cancelled_error();
    if (auto unpacked = unpack_archive(archive, install_dir, request.cancel_flag, reporter); !unpacked) return unpacked;

    std::filesystem::remove(archive, ec);
    // Fails, and is meant to, when the folder still holds anything.
    std::filesystem::remove(cache_dir, ec);
    return ok();
}

}  // namespace

std::optional<std::vector<std::string>> entry_target_components(std::string_view name) {
    std::string normalised(name);
    for (char& c : normalised)
        if (c == '\\') c = '/';
    if (!normalised.empty() && normalised.front() == '/') return std::nullopt;
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= normalised.size()) {
        std::size_t end = normalised.find('/', start);
        if (end == std::string::npos) end = normalised.size();
        std::string_view component(normalised.data() + start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == ".." || is_drive_component(component)) return std::nullopt;
        components.emplace_back(component);
    }
    if (components.empty()) return std::nullopt;
    return components;
}

Error wrap_unpack_error(const Error& failure) { return Error(fmt::format(UNPACKING_FAILED, failure), failure.code()); }

Result<sevenz::WalkAction> extract_entry(ExtractContext& context, const sevenz::Entry& entry,
                                         sevenz::EntryStream& stream) {
    if (is_cancelled(context.cancel_flag)) return sevenz::WalkAction::Stop;
    // An anti-item asks for its file or folder to be deleted. Written as an
    // entry it would truncate the file; the deletion itself is not ours to
    // make, so the item changes nothing.
    if (entry.is_anti) {
        log::install().warn(SKIPPING_ANTI_ITEM, entry.name);
        return sevenz::WalkAction::Continue;
    }
    auto components = entry_target_components(entry.name);
    if (!components) {
        log::install().warn(SKIPPING_ENTRY, log::escaped(entry.name));
        return sevenz::WalkAction::Continue;
    }
    const std::filesystem::path target = joined(context.install_dir, *components);
    if (entry.is_directory) {
        if (auto made = platform::create_dirs_beneath(context.install_dir, *components); !made)
            return std::move(made).error().context(CANNOT_CREATE, path_display(target));
        return sevenz::WalkAction::Continue;
    }

    auto file = platform::create_file_beneath(context.install_dir, *components, execute_bits(entry));
    if (!file) return std::move(file).error().context(CANNOT_WRITE, path_display(target));
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[UNPACK_PIECE_SIZE]);
    for (;;) {
        if (is_cancelled(context.cancel_flag)) return sevenz::WalkAction::Stop;
        auto n = stream.read({buffer.get(), UNPACK_PIECE_SIZE});
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        if (auto written = file->write({reinterpret_cast<const char*>(buffer.get()), *n}); !written)
            return std::move(written).error().context(CANNOT_WRITE, path_display(target));
        context.bytes_done += *n;
        if (context.bytes_done - context.bytes_reported >= PROGRESS_STEP) {
            context.bytes_reported = context.bytes_done;
            context.reporter.report(Phase::unpacking(context.bytes_done, context.total));
        }
    }
    if (auto closed = file->close(); !closed) return std::move(closed).error().context(CANNOT_WRITE, path_display(target));
    return sevenz::WalkAction::Continue;
}

Result<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                            const CancelFlag& cancel, const ProgressReporter& reporter) {
    auto opened = sevenz::Archive::open(archive);
    if (!opened) return std::move(opened).error().context(CANNOT_OPEN, path_display(archive));
    std::uint64_t total = 0;
    for (const auto& entry : opened->entries())
        if (entry.has_data && !entry.is_directory) total += entry.size;
    // As an install does: the folder and its missing parents are made first.
    std::error_code ec;
    std::filesystem::create_directories(install_dir, ec);
    if (ec) return Error::from_code(ec).context(CANNOT_CREATE, path_display(install_dir));
    if (auto room = check_room_for_entries(*opened, install_dir); !room) return room;
    log::install().info(UNPACKING_BYTES, total);
    reporter.report(Phase::unpacking(0, total));

    ExtractContext context{cancel, install_dir, 0, 0, reporter, total};
    auto walked = opened->walk(
        [&context](const sevenz::Entry& entry, sevenz::EntryStream& stream) { return extract_entry(context, entry, stream); });
    if (!walked) return wrap_unpack_error(walked.error());
    if (is_cancelled(cancel)) return cancelled_error();
    reporter.report(Phase::unpacking(total, total));
    return ok();
}

void install_archive(InstallRequest request, ProgressReporter reporter, const http::ClientSettings& settings) {
    reporter.report(Phase::connecting());
    auto result = download_and_unpack(request, reporter, settings);
    if (result) {
        log::install().info(INSTALL_COMPLETE);
        reporter.report(Phase::ready());
        return;
    }
    const Error& error = result.error();
    if (is_cancelled(request.cancel_flag)) {
        log::install().info(INSTALL_CANCELLED, log::escaped(error));
        reporter.report(Phase::error(std::string(INSTALL_CANCELLED_MESSAGE)));
        return;
    }
    log::install().error(INSTALL_FAILED, log::escaped(error));
    reporter.report(Phase::error(error.full()));
}

}  // namespace vorn
