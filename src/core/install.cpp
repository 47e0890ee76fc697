#include "core/install.h"

#include "core/log.h"
#include "core/utf8_path.h"
#include "platform/files.h"

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace vorn {
namespace {

constexpr char SKIPPING_ENTRY[] = "skipping entry outside the install dir: {}";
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

bool is_drive_component(std::string_view component) {
    const char c = component.size() >= 2 ? component[0] : '\0';
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && component[1] == ':';
}

std::filesystem::path joined(const std::filesystem::path& root, const std::vector<std::string>& components) {
    std::filesystem::path out = root;
    for (const auto& c : components) out /= c;
    return out;
}

Result<void> download_and_unpack(const InstallRequest& request, const ProgressReporter& reporter,
                                 const http::ClientSettings& settings) {
    const auto& install_dir = request.install_dir;
    const auto& url = request.archive_url;
    std::error_code ec;
    std::filesystem::create_directories(install_dir, ec);
    if (ec) return Error::from_code(ec).context(CANNOT_CREATE, path_display(install_dir));
    const std::filesystem::path cache_dir = install_dir / std::string(CACHE_DIR_NAME);
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) return Error::from_code(ec);
    const std::filesystem::path archive = cache_dir / std::string(ARCHIVE_FILE_NAME);

    {
        auto client = http::build_client(settings, request.site);
        if (!client) return std::move(client).error();
        auto sent = client->get(url).send();
        if (!sent) return std::move(sent).error().context(REQUESTING, url);
        auto response = std::move(*sent).error_for_status();
        if (!response) return std::move(response).error().context(BAD_STATUS, url);

        const std::optional<std::uint64_t> announced = response->content_length();
        log::install().info(DOWNLOADING, url,
                            announced ? fmt::format(LENGTH_BYTES, *announced) : std::string(SIZE_UNKNOWN));

        // Through the install folder without following a link planted in it,
        // truncating whatever an earlier attempt left.
        auto file = platform::create_file_beneath(install_dir, {std::string(CACHE_DIR_NAME), std::string(ARCHIVE_FILE_NAME)});
        if (!file) return std::move(file).error().context(CANNOT_WRITE, path_display(archive));

        std::unique_ptr<char[]> buffer(new char[COPY_BUFFER_SIZE]);
        std::uint64_t downloaded = 0;
        std::uint64_t reported = 0;
        for (;;) {
            if (is_cancelled(request.cancel_flag)) return cancelled_error();
            auto n = response->read(buffer.get(), COPY_BUFFER_SIZE);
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
    auto components = entry_target_components(entry.name);
    if (!components) {
        log::install().warn(SKIPPING_ENTRY, entry.name);
        return sevenz::WalkAction::Continue;
    }
    const std::filesystem::path target = joined(context.install_dir, *components);
    if (entry.is_directory) {
        if (auto made = platform::create_dirs_beneath(context.install_dir, *components); !made)
            return std::move(made).error().context(CANNOT_CREATE, path_display(target));
        return sevenz::WalkAction::Continue;
    }

    auto file = platform::create_file_beneath(context.install_dir, *components);
    if (!file) return std::move(file).error().context(CANNOT_WRITE, path_display(target));
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[COPY_BUFFER_SIZE]);
    for (;;) {
        if (is_cancelled(context.cancel_flag)) return sevenz::WalkAction::Stop;
        auto n = stream.read({buffer.get(), COPY_BUFFER_SIZE});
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
        log::install().info(INSTALL_CANCELLED, error);
        reporter.report(Phase::error(std::string(INSTALL_CANCELLED_MESSAGE)));
        return;
    }
    log::install().error(INSTALL_FAILED, error);
    reporter.report(Phase::error(error.full()));
}

}  // namespace vorn
