#include "core/jobs.h"

#include "core/ascii.h"
#include "core/install.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/verify.h"
#include "platform/memory.h"

#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {
namespace {

constexpr char PRELAUNCH_DIFFERS[] = "перед запуском не совпадают файлы: {}; загружаю обновление";
constexpr char PRELAUNCH_SKIPPED[] = "предзапусковая проверка пропущена (сайт недоступен?): {:#}";
constexpr char UPDATE_UP_TO_DATE[] = "Все {} файлов актуальны, обновление не требуется.";
constexpr char UPDATE_VERIFY_FAILED[] = "Ошибка проверки манифеста: {:#}. Загрузка обновления напрямую...";
constexpr char UPDATE_DAMAGED[] = "Найдено поврежденных/отсутствующих файлов: {} из {}. Загрузка обновления...";
constexpr char VERIFY_ALL_GOOD[] = "Все {} файлов проверены успешно.";
constexpr char VERIFY_FAILED[] = "Ошибка проверки: {:#}";
constexpr char VERIFY_DAMAGED[] = "Найдено поврежденных файлов: {} из {}. Нажмите 'Обновить' для загрузки.";
constexpr char JOB_NOT_STARTED[] = "cannot start a job thread: {}";
constexpr char JOB_FAILED[] = "job failed: {}";
constexpr char OUT_OF_MEMORY[] = "out of memory";

void install_from(JobContext& context, const JobClients& clients) {
    InstallRequest request{std::move(context.install_dir), context.archive_url.value_or(std::string()),
                           std::move(context.cancel_flag), std::move(context.site)};
    install_archive(std::move(request), std::move(context.reporter), clients.install);
}

bool differs(const std::filesystem::path& target, const FileEntry& entry, const CancelFlag& cancel) {
    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    if (ec || !std::filesystem::exists(status)) return true;
    if (!std::filesystem::is_regular_file(status)) return true;
    const std::uint64_t size = std::filesystem::file_size(target, ec);
    if (ec || size != entry.size) return true;
    auto hash = sha256_file(target, cancel);
    return !hash || !equal_ignoring_ascii_case(*hash, entry.sha256);
}

std::string quoted_list(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"' + paths[i] + '"';
    }
    return out + "]";
}

void report_cancelled(const JobContext& context) {
    context.reporter.report(Phase::error(std::string(INSTALL_CANCELLED_MESSAGE)));
}

// Ends the Play check: a cancelled one must not let the game start.
void finish_check(const JobContext& context) {
    if (is_cancelled(context.cancel_flag)) report_cancelled(context);
    else context.reporter.report(Phase::ready());
}

// What a job body let escape becomes the job's final message: the thread must
// never end the launcher, and the window must never wait for a message that
// does not come.
void run_body(const JobBody& body, JobContext context, const ProgressReporter& reporter) {
    std::string reason;
    try {
        body(std::move(context));
        return;
    } catch (const std::bad_alloc&) {
        reason = OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown failure";
    }
    try {
        log::app().error(JOB_FAILED, reason);
        reporter.report(Phase::error(fmt::format(JOB_FAILED, reason)));
    } catch (...) {
        // Nothing is left to report with; the thread ends quietly.
    }
}

void run_guarded(const JobBody& body, JobContext context) {
    ProgressReporter reporter = context.reporter;
    run_body(body, std::move(context), reporter);
    // The launcher stays open beside the game: what the job held (the
    // reader's buffers and dictionaries, the download's) goes back to the
    // system now, not at the next job.
    platform::release_free_memory();
}

}  // namespace

void prelaunch_check(JobContext context, const JobClients& clients) {
    Result<Manifest> manifest = Error("");
    {
        auto client = http::build_client(clients.prelaunch, context.site, context.cancel_flag);
        if (client) manifest = fetch_manifest(*client, context.site);
        else manifest = std::move(client).error();
    }
    // A fetch that "Отмена" cut short says nothing about the site.
    if (!manifest && is_cancelled(context.cancel_flag)) return report_cancelled(context);
    if (!manifest) {
        log::app().warn(PRELAUNCH_SKIPPED, log::escaped(manifest.error()));
        finish_check(context);
        return;
    }
    // "Отмена" during the fetch or a digest ends the check at once: a digest
    // cut short is no mismatch, and nothing may be downloaded for it.
    if (is_cancelled(context.cancel_flag)) return report_cancelled(context);
    std::vector<std::string> differing;
    for (std::string_view path : PRELAUNCH_FILES) {
        auto it = manifest->files.find(std::string(path));
        if (it == manifest->files.end()) continue;
        const bool differing_file = differs(context.install_dir / path, it->second, context.cancel_flag);
        if (is_cancelled(context.cancel_flag)) return report_cancelled(context);
        if (differing_file) differing.emplace_back(path);
    }
    if (!differing.empty()) {
        log::app().info(PRELAUNCH_DIFFERS, log::escaped(quoted_list(differing)));
        install_from(context, clients);
        return;
    }
    finish_check(context);
}

void install_patch_job(JobContext context, const JobClients& clients) { install_from(context, clients); }

void verify_and_update_job(JobContext context, const JobClients& clients) {
    auto report = verify_files(context.install_dir, context.site, context.cancel_flag, context.reporter, clients.verify);
    if (!report) {
        log::app().warn(UPDATE_VERIFY_FAILED, log::escaped(report.error()));
        install_from(context, clients);
        return;
    }
    if (report->damaged.empty()) {
        log::app().info(UPDATE_UP_TO_DATE, report->checked_count);
        context.reporter.report(Phase::ready());
        return;
    }
    log::app().info(UPDATE_DAMAGED, report->damaged.size(), report->checked_count);
    install_from(context, clients);
}

void verify_only_job(JobContext context, const JobClients& clients) {
    auto report = verify_files(context.install_dir, context.site, context.cancel_flag, context.reporter, clients.verify);
    if (!report) {
        context.reporter.report(Phase::error(fmt::format(VERIFY_FAILED, report.error())));
        return;
    }
    if (report->damaged.empty()) {
        log::app().info(VERIFY_ALL_GOOD, report->checked_count);
        context.reporter.report(Phase::ready());
        return;
    }
    context.reporter.report(Phase::error(fmt::format(VERIFY_DAMAGED, report->damaged.size(), report->checked_count)));
}

void start_job(JobBody body, JobContext context) {
    // The reporter stays reachable so that a thread that cannot be made still
    // gives the window its final message.
    ProgressReporter reporter = context.reporter;
    try {
        std::thread(run_guarded, std::move(body), std::move(context)).detach();
    } catch (const std::system_error& e) {
        log::app().error(JOB_NOT_STARTED, e.what());
        reporter.report(Phase::error(fmt::format(JOB_NOT_STARTED, e.what())));
    }
}

}  // namespace vorn
