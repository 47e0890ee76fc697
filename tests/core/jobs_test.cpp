/*
 * Table-driven tests of the four job functions started through start_job against a shared local
 * HTTPS server that serves a manifest and a 7z archive. Each Scenario picks the job, how the site
 * behaves, the state of the client folder and whether a cancel comes first. run collects the
 * reporter's lines until the channel closes, and the test compares their folded shape and the log
 * records with the table. Further tests check cancels that land during a long digest or on a
 * stalled server, what a body's escaping exception becomes, that bodies run on their own thread
 * and that memory freed in a job returns to the system.
 */
#include "core/jobs.h"

#include "support/archive_builder.h"
#include "support/digest.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/phase_log.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>
#include <memory>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::ArchiveBuilder;
using test::HttpsServer;
using test::LogCapture;
using test::PhaseRecorder;
using test::Reply;
using test::read_file;
using test::TempDir;
using test::write_file;

// The phases with the counts taken out and repeated progress folded, so that one row
// holds for any walk order and any read sizes: "Checking", "Downloading", ...
std::vector<std::string> shape(const std::vector<std::string>& lines) {
    // Errors are kept whole and other lines cut to their first word; runs of Checking, Downloading
    // or Unpacking fold to one. Example: {"Connecting", "Checking 1/2", "Checking 2/2", "Ready"}
    // gives {"Connecting", "Checking", "Ready"}. Connecting never folds, so two in a row stay two,
    // as UpdateManifest404InstallsDirectly expects; a line without a space, such as "Ready", is
    // kept whole since find returns npos.
    std::vector<std::string> out;
    for (const auto& line : lines) {
        std::string kind = line.rfind("Error: ", 0) == 0 ? line : line.substr(0, line.find(' '));
        const bool repeats = kind == "Checking" || kind == "Downloading" || kind == "Unpacking";
        if (out.empty() || out.back() != kind || !repeats) out.push_back(kind);
    }
    return out;
}

enum class Job { Play, Install, Update, Verify };
// Empty lists no files, WithoutL2Ini lists only data/a.dat, NotFound answers the manifest with
// 404, Unreachable points every URL at port 1, Silent holds the manifest request and
// ArchiveNotFound answers the archive with 404.
enum class SiteMode { Good, Empty, WithoutL2Ini, NotFound, Unreachable, Silent, ArchiveNotFound };
enum class Disk { Good, DamagedIni, MissingIni, IniIsAFolder };
enum class Cancel { No, Before };

struct Scenario {
    const char* name;
    Job job;
    SiteMode site;
    Disk disk;
    Cancel cancel;
    std::vector<std::string> phases;  // the last one may end in "…": a prefix
    // Each entry must be a prefix of some record at that level; "{url}" stands for the manifest's
    // URL and is filled in by the test.
    std::vector<std::pair<spdlog::level::level_enum, std::string>> logs = {};
};

// gtest prints a parameter through this overload, so failures show the scenario's name.
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// Used both as archive contents and as manifest entries; sizeof minus one leaves out the
// terminating NUL.
constexpr char INI[] = "[l2]\nlang=ru\n";
constexpr char DATA[] = "game data";

class JobsTest : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        // The server is shared between tests, so what earlier tests set up is cleared first.
        server.reset();
        install = dir.path() / "client";
        archive = std::make_unique<ArchiveBuilder>();
        ArchiveBuilder& tree = *archive;
        // The archive holds both files with the contents the manifest describes, so an unpacked
        // install passes any check.
        tree.file("system/l2.ini", INI).file("data/a.dat", DATA);
        server.serve_file("/downloads/patch.7z", tree.build({"-mx=1"}));

    }

    std::string url(std::string_view path) const {
        // Nothing is expected to listen on port 1 of the loopback address, so every request there
        // fails.
        return GetParam().site == SiteMode::Unreachable ? "https://127.0.0.1:1" + std::string(path) : server.url(path);
    }

    void prepare() {
        const Scenario& s = GetParam();
        nlohmann::json files = nlohmann::json::object();
        if (s.site != SiteMode::Empty) {
            // Digests are written in upper case, so the jobs' comparison meets upper-case hex.
            files["data/a.dat"] = {{"size", sizeof DATA - 1}, {"sha256", test::upper_ascii(test::sha256_hex(DATA))}};
            if (s.site != SiteMode::WithoutL2Ini)
                files["system/l2.ini"] = {{"size", sizeof INI - 1}, {"sha256", test::upper_ascii(test::sha256_hex(INI))}};
        }
        server.reply("/downloads/manifest.json", 200, nlohmann::json{{"files", files}}.dump());
        // The 404 is set after the 200 for the same path, relying on the later reply taking its
        // place.
        if (s.site == SiteMode::NotFound) server.reply("/downloads/manifest.json", 404, "no");
        if (s.site == SiteMode::Silent) server.hold("/downloads/manifest.json");
        if (s.site == SiteMode::ArchiveNotFound) server.reply("/downloads/patch.7z", 404, "no");

        // data/a.dat is always good, so only system/l2.ini decides the outcome: a damaged or
        // missing one counts as 1 of 2.
        write_file(install / "data/a.dat", DATA);
        switch (s.disk) {
            case Disk::Good: write_file(install / "system/l2.ini", INI); break;
            case Disk::DamagedIni: write_file(install / "system/l2.ini", "[l2]\nlang=xx\n"); break;
            case Disk::MissingIni: break;
            case Disk::IniIsAFolder: fs::create_directories(install / "system/l2.ini"); break;
        }
    }

    std::vector<std::string> run() {
        const Scenario& s = GetParam();
        // Starts with no archive URL, a fresh cancel flag and a site with the server's base URL
        // and the test CA.
        JobContext context{recorder.reporter, install, std::nullopt, make_cancel_flag(),
                           vorn::Site{url(""), test::test_ca_pem()}};
        // Verify alone gets no archive URL, since it never installs.
        if (s.job != Job::Verify) context.archive_url = url("/downloads/patch.7z");
        // Cancelling before start_job means the job sees the flag set from its first check.
        if (s.cancel == Cancel::Before) request_cancel(context.cancel_flag);
        // Nothing but the job may hold a sending end, or the channel never closes.
        recorder.reporter = ProgressReporter{};
        JobClients clients;
        // Long enough for a loaded machine under the sanitizers; only the
        // silent site, which is meant to time out, gets a short wait.
        clients.prelaunch = {std::chrono::seconds(10), std::chrono::seconds(10)};
        if (s.site == SiteMode::Silent) clients.prelaunch.timeout = std::chrono::milliseconds(1500);
        clients.verify = {std::chrono::seconds(10), std::chrono::seconds(10)};
        clients.install = {std::chrono::seconds(10), std::chrono::seconds(10)};
        JobBody body;
        switch (s.job) {
            // Each body holds its own copy of clients, the time-outs it passes on.
            case Job::Play: body = [clients](JobContext c) { prelaunch_check(std::move(c), clients); }; break;
            case Job::Install: body = [clients](JobContext c) { install_patch_job(std::move(c), clients); }; break;
            case Job::Update: body = [clients](JobContext c) { verify_and_update_job(std::move(c), clients); }; break;
            case Job::Verify: body = [clients](JobContext c) { verify_only_job(std::move(c), clients); }; break;
        }
        start_job(std::move(body), std::move(context));
        // Returns once the job is over and its sending end has gone.
        auto lines = recorder.lines_until_closed();
        // Lets a held manifest request end, so the Silent case leaves no stalled connection on the
        // shared server.
        server.release_holds();
        return lines;
    }

    HttpsServer& server = HttpsServer::shared();
    TempDir dir;
    fs::path install;
    PhaseRecorder recorder;
    LogCapture logs;
    std::unique_ptr<ArchiveBuilder> archive;
};

// Exactly one line may be final, "Ready" or an "Error: " line; the folded shape and the listed log
// prefixes must match the scenario.
TEST_P(JobsTest, PhasesEndInExactlyOneFinalMessage) {
    const Scenario& s = GetParam();
    prepare();
    const auto lines = run();
    int finals = 0;
    for (const auto& line : lines) finals += (line == "Ready" || line.rfind("Error: ", 0) == 0);
    EXPECT_EQ(finals, 1) << ::testing::PrintToString(lines);

    std::vector<std::string> got = shape(lines);
    std::vector<std::string> want = s.phases;
    const std::string ellipsis = "…";
    // A last expected line ending in "…" is a prefix: "Error: bad status from …" becomes "Error:
    // bad status from ", and a got line beginning so is cut to it, so the two compare equal. The
    // ellipsis is several UTF-8 bytes, hence the size arithmetic.
    if (!want.empty() && want.back().size() >= ellipsis.size() &&
        want.back().compare(want.back().size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
        want.back().resize(want.back().size() - ellipsis.size());
        if (!got.empty() && got.back().rfind(want.back(), 0) == 0) got.back() = want.back();
    }
    EXPECT_EQ(got, want) << ::testing::PrintToString(lines);
    for (const auto& [level, message] : s.logs) {
        std::string expected = message;
        const auto at = expected.find("{url}");
        // Only the first "{url}" is replaced; 5 is its length.
        if (at != std::string::npos) expected.replace(at, 5, url("/downloads/manifest.json"));
        bool found = false;
        for (const auto& r : logs.records())
            found = found || (r.level == level && r.message.rfind(expected, 0) == 0);
        EXPECT_TRUE(found) << expected << "\n" << logs.dump();
    }
    // A Play cancelled before start must not download, must not create the cache folder and must
    // log nothing with the wording of the mismatch message that PlayMissingIni expects.
    if (s.job == Job::Play && s.cancel == Cancel::Before) {
        EXPECT_TRUE(server.requests_for("/downloads/patch.7z").empty());
        EXPECT_FALSE(fs::exists(install / ".launcher-cache"));
        for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("перед запуском"), std::string::npos) << r.message;
    }
    // Every install that ended well left the client as the archive has it.
    if (std::find(got.begin(), got.end(), "Unpacking") != got.end() && got.back() == "Ready") {
        EXPECT_EQ(read_file(install / "system/l2.ini"), INI);
    }
}

using L = spdlog::level::level_enum;
// Shared by the damaged and missing cases: a missing file counts like a damaged one, 1 of 2 either
// way.
const std::string VERIFY_404 = "Error: Ошибка проверки: ошибка ответа манифеста от ";
const std::string DAMAGED_1_OF_2 = "Error: Найдено поврежденных файлов: 1 из 2. Нажмите 'Обновить' для загрузки.";

// Play with a good file, an empty manifest or a failing site reports only "Ready"; a failing site
// is logged as a warning. Update still installs when the manifest fails, hence two Connecting
// lines. Any Play cancelled before start ends at "Error: Cancelled" whatever the disk holds.
INSTANTIATE_TEST_SUITE_P(
    Table, JobsTest,
    ::testing::Values(
        Scenario{"VerifyAllGood", Job::Verify, SiteMode::Good, Disk::Good, Cancel::No, {"Connecting", "Checking", "Ready"},
                 {{L::info, "Все 2 файлов проверены успешно."}}},
        Scenario{"VerifyDamaged", Job::Verify, SiteMode::Good, Disk::DamagedIni, Cancel::No,
                 {"Connecting", "Checking", DAMAGED_1_OF_2}},
        Scenario{"VerifyMissing", Job::Verify, SiteMode::Good, Disk::MissingIni, Cancel::No,
                 {"Connecting", "Checking", DAMAGED_1_OF_2}},
        Scenario{"VerifyEmptyManifest", Job::Verify, SiteMode::Empty, Disk::Good, Cancel::No, {"Connecting", "Ready"},
                 {{L::info, "Все 0 файлов проверены успешно."}}},
        Scenario{"VerifyUnreachable", Job::Verify, SiteMode::Unreachable, Disk::Good, Cancel::No,
                 {"Connecting",
                  "Error: Ошибка проверки: запрос манифеста с https://127.0.0.1:1/downloads/manifest.json: …"}},
        Scenario{"Verify404", Job::Verify, SiteMode::NotFound, Disk::Good, Cancel::No, {"Connecting", VERIFY_404 + "…"}},
        Scenario{"VerifyCancelled", Job::Verify, SiteMode::Good, Disk::Good, Cancel::Before,
                 {"Connecting", "Error: Ошибка проверки: cancelled"}},

        Scenario{"UpdateAllGood", Job::Update, SiteMode::Good, Disk::Good, Cancel::No, {"Connecting", "Checking", "Ready"},
                 {{L::info, "Все 2 файлов актуальны, обновление не требуется."}}},
        Scenario{"UpdateDamaged", Job::Update, SiteMode::Good, Disk::DamagedIni, Cancel::No,
                 {"Connecting", "Checking", "Connecting", "Downloading", "Unpacking", "Ready"},
                 {{L::info, "Найдено поврежденных/отсутствующих файлов: 1 из 2. Загрузка обновления..."}}},
        Scenario{"UpdateManifest404InstallsDirectly", Job::Update, SiteMode::NotFound, Disk::MissingIni, Cancel::No,
                 {"Connecting", "Connecting", "Downloading", "Unpacking", "Ready"},
                 {{L::warn, "Ошибка проверки манифеста: ошибка ответа манифеста от {url}: "}}},
        Scenario{"UpdateUnreachable", Job::Update, SiteMode::Unreachable, Disk::Good, Cancel::No,
                 {"Connecting", "Connecting", "Error: requesting https://127.0.0.1:1/downloads/patch.7z: …"}},
        Scenario{"UpdateCancelled", Job::Update, SiteMode::Good, Disk::DamagedIni, Cancel::Before,
                 {"Connecting", "Connecting", "Error: Cancelled"},
                 {{L::warn, "Ошибка проверки манифеста: cancelled. Загрузка обновления напрямую..."},
                  {L::info, "install cancelled: cancelled"}}},

        Scenario{"PlayGood", Job::Play, SiteMode::Good, Disk::Good, Cancel::No, {"Ready"}},
        Scenario{"PlayWithoutL2IniInTheManifest", Job::Play, SiteMode::WithoutL2Ini, Disk::MissingIni, Cancel::No,
                 {"Ready"}},
        Scenario{"PlayEmptyManifest", Job::Play, SiteMode::Empty, Disk::DamagedIni, Cancel::No, {"Ready"}},
        Scenario{"PlayMissingIni", Job::Play, SiteMode::Good, Disk::MissingIni, Cancel::No,
                 {"Connecting", "Downloading", "Unpacking", "Ready"},
                 {{L::info, "перед запуском не совпадают файлы: [\"system/l2.ini\"]; загружаю обновление"}}},
        Scenario{"PlayDamagedIni", Job::Play, SiteMode::Good, Disk::DamagedIni, Cancel::No,
                 {"Connecting", "Downloading", "Unpacking", "Ready"}},
        Scenario{"PlayIniIsAFolder", Job::Play, SiteMode::Good, Disk::IniIsAFolder, Cancel::No,
                 {"Connecting", "Downloading", "Unpacking", "Error: unpacking failed: cannot write …"},
                 {{L::info, "перед запуском не совпадают файлы: [\"system/l2.ini\"]; загружаю обновление"}}},
        Scenario{"Play404", Job::Play, SiteMode::NotFound, Disk::MissingIni, Cancel::No, {"Ready"},
                 {{L::warn, "предзапусковая проверка пропущена (сайт недоступен?): ошибка ответа манифеста от {url}: "}}},
        Scenario{"PlayUnreachable", Job::Play, SiteMode::Unreachable, Disk::MissingIni, Cancel::No, {"Ready"},
                 {{L::warn, "предзапусковая проверка пропущена (сайт недоступен?): запрос манифеста с {url}: "}}},
        Scenario{"PlaySilentSite", Job::Play, SiteMode::Silent, Disk::Good, Cancel::No, {"Ready"},
                 {{L::warn, "предзапусковая проверка пропущена (сайт недоступен?): "}}},
        // A cancelled check ends at once: nothing is downloaded, whatever the file.
        Scenario{"PlayCancelledWithAGoodFile", Job::Play, SiteMode::Good, Disk::Good, Cancel::Before,
                 {"Error: Cancelled"}},
        Scenario{"PlayCancelledWhileTheSiteIsDown", Job::Play, SiteMode::NotFound, Disk::Good, Cancel::Before,
                 {"Error: Cancelled"}},
        Scenario{"PlayCancelledWithoutL2IniInTheManifest", Job::Play, SiteMode::WithoutL2Ini, Disk::Good,
                 Cancel::Before, {"Error: Cancelled"}},
        Scenario{"PlayCancelledWithADifferingFile", Job::Play, SiteMode::Good, Disk::DamagedIni, Cancel::Before,
                 {"Error: Cancelled"}},

        Scenario{"Install", Job::Install, SiteMode::Good, Disk::MissingIni, Cancel::No,
                 {"Connecting", "Downloading", "Unpacking", "Ready"}, {{L::info, "install complete"}}},
        Scenario{"InstallArchive404", Job::Install, SiteMode::ArchiveNotFound, Disk::Good, Cancel::No,
                 {"Connecting", "Error: bad status from …"}},
        Scenario{"InstallCancelled", Job::Install, SiteMode::Good, Disk::Good, Cancel::Before,
                 {"Connecting", "Error: Cancelled"}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(PlayCancel, ACancelDuringTheCheckOfAGoodFileEndsItAtOnce) {
    // A file large enough that its digest takes a while; the cancel comes as
    // soon as the manifest is asked for, so it lands in the fetch or in the
    // digest, and either way nothing may count as differing.
    HttpsServer& server = HttpsServer::shared();
    server.reset();
    TempDir dir;
    const fs::path install = dir / "client";
    // 128 << 20 bytes, 128 MiB, of random data from seed 31; here the digest is left in lower
    // case.
    const std::string ini = test::random_bytes(128 << 20, 31);
    write_file(install / "system/l2.ini", ini);
    nlohmann::json files = {{"system/l2.ini", {{"size", ini.size()}, {"sha256", test::sha256_hex(ini)}}}};
    server.reply("/downloads/manifest.json", 200, nlohmann::json{{"files", files}}.dump());
    ArchiveBuilder tree;
    // The archive's l2.ini differs, so any install would change the file's size, which the last
    // check catches.
    tree.file("system/l2.ini", "other");
    server.serve_file("/downloads/patch.7z", tree.build({"-mx=1"}));

    PhaseRecorder recorder;
    LogCapture logs;
    JobContext context{recorder.reporter, install, server.url("/downloads/patch.7z"), make_cancel_flag(), server.site()};
    // A copy taken before the context is moved into the job; the test relies on it setting the
    // job's own flag.
    CancelFlag cancel = context.cancel_flag;
    recorder.reporter = ProgressReporter{};
    JobClients clients;
    clients.prelaunch = {std::chrono::seconds(10), std::chrono::seconds(10)};
    // Polls every 200 µs for the manifest request and cancels once it appears, or after 30 s
    // regardless.
    std::thread canceller([&server, cancel] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.requests_for("/downloads/manifest.json").empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        request_cancel(cancel);
    });
    start_job([clients](JobContext c) { prelaunch_check(std::move(c), clients); }, std::move(context));
    const auto lines = recorder.lines_until_closed();
    canceller.join();

    EXPECT_EQ(lines, std::vector<std::string>{"Error: Cancelled"});
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("перед запуском"), std::string::npos) << r.message;
    EXPECT_TRUE(server.requests_for("/downloads/patch.7z").empty());
    EXPECT_FALSE(fs::exists(install / ".launcher-cache"));
    EXPECT_EQ(read_file(install / "system/l2.ini").size(), ini.size());
}

// "Отмена" while the manifest or the archive stalls: the job ends soon after
// with the cancellation's own text, long before the clients' time-outs, and
// starts nothing after the flag is set.
TEST(CancelOnAStalledServer, EndsTheJobSoonWithItsCancelledTextAndStartsNothingMore) {
    // Silent sends no headers; AfterFirstMiB sends the first MiB of the body and then holds.
    enum class Stall { Silent, AfterFirstMiB };
    struct Case {
        const char* name;
        Job job;
        const char* stalled_path;
        Stall stall;
        std::string last_line;
        std::string install_log;  // "install cancelled: {}" as logged, or empty when no install may run
    };
    // Update stalls on the manifest before any headers; install stalls within the archive's body;
    // verify and play stall within the manifest's body.
    const Case cases[] = {
        {"verify", Job::Verify, "/downloads/manifest.json", Stall::AfterFirstMiB, "Error: Ошибка проверки: cancelled", ""},
        {"update", Job::Update, "/downloads/manifest.json", Stall::Silent, "Error: Cancelled", "install cancelled: cancelled"},
        {"install", Job::Install, "/downloads/patch.7z", Stall::AfterFirstMiB, "Error: Cancelled",
         "install cancelled: cancelled"},
        {"play", Job::Play, "/downloads/manifest.json", Stall::AfterFirstMiB, "Error: Cancelled", ""},
    };
    HttpsServer& server = HttpsServer::shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        TempDir dir;
        const fs::path install = dir / "client";
        write_file(install / "system/l2.ini", INI);
        Reply stalled;
        // 3 << 20 bytes, 3 MiB, of spaces, held after 1 << 20, the first MiB.
        stalled.body = std::string(3 << 20, ' ');
        if (c.stall == Stall::Silent) stalled.hold_before_headers = true;
        else stalled.hold_after = 1 << 20;
        server.route(c.stalled_path, stalled);

        PhaseRecorder recorder;
        LogCapture logs;
        JobContext context{recorder.reporter, install, std::nullopt, make_cancel_flag(), server.site()};
        if (c.job != Job::Verify) context.archive_url = server.url("/downloads/patch.7z");
        CancelFlag cancel = context.cancel_flag;
        recorder.reporter = ProgressReporter{};
        // Time-outs far beyond the cancel's, so that only the cancel can end the job in time.
        JobClients clients;
        // The chained assignment gives all three clients the same 20 s pair.
        clients.prelaunch = clients.verify = clients.install = {std::chrono::seconds(20), std::chrono::seconds(20)};
        JobBody body;
        switch (c.job) {
            case Job::Play: body = [clients](JobContext j) { prelaunch_check(std::move(j), clients); }; break;
            case Job::Install: body = [clients](JobContext j) { install_patch_job(std::move(j), clients); }; break;
            case Job::Update: body = [clients](JobContext j) { verify_and_update_job(std::move(j), clients); }; break;
            case Job::Verify: body = [clients](JobContext j) { verify_only_job(std::move(j), clients); }; break;
        }
        // Written by the canceller and read only after join, which orders the two.
        std::chrono::steady_clock::time_point cancelled_at;
        std::thread canceller([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (server.requests_for(c.stalled_path).empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Time for the first MiB to arrive and the wait to begin.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            cancelled_at = std::chrono::steady_clock::now();
            request_cancel(cancel);
        });
        start_job(std::move(body), std::move(context));
        const auto lines = recorder.lines_until_closed(60);
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        server.release_holds();

        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last_line) << ::testing::PrintToString(lines);
        // Measured from the cancel to the channel's close; 5 s is far below the 20 s time-outs.
        const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at);
        std::printf("%s: the job ended %lld ms after the cancel\n", c.name, static_cast<long long>(lag.count()));
        EXPECT_LT(lag, std::chrono::seconds(5)) << "the 20 s time-out, not the cancel, ended it";
        // Only the install case's stall is on the archive itself, so in every other case any
        // archive request came after the cancel.
        if (c.job != Job::Install) {
            EXPECT_TRUE(server.requests_for("/downloads/patch.7z").empty()) << "an archive asked for after the cancel";
        }
        if (!c.install_log.empty()) {
            EXPECT_TRUE(logs.has(spdlog::level::info, "launcher::install", c.install_log)) << logs.dump();
        }
        // No record may carry the skipped-check wording that Play404 expects: a cancel must not be
        // reported as a failing site.
        for (const auto& r : logs.records())
            EXPECT_EQ(r.message.find("предзапусковая проверка пропущена"), std::string::npos) << "a cancel is no failing site";
    }
}

// bad_alloc becomes "out of memory", a std::exception its what() text and anything else "unknown
// failure"; each is also logged at error level under "launcher::app" without the seven-character
// "Error: " prefix.
TEST(StartJob, WhatABodyLetsEscapeBecomesTheJobsError) {
    struct Case {
        std::function<void()> fail;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[] { throw std::bad_alloc(); }, "Error: job failed: out of memory"},
        {[] { throw std::runtime_error("broken invariant"); }, "Error: job failed: broken invariant"},
        {[] { throw 42; }, "Error: job failed: unknown failure"},
    };
    for (const auto& c : cases) {
        PhaseRecorder recorder;
        LogCapture logs;
        // The body never uses the path or the site, so placeholders do.
        JobContext context{recorder.reporter, "/nowhere", std::nullopt, make_cancel_flag(), vorn::Site{}};
        recorder.reporter = ProgressReporter{};
        start_job([fail = c.fail](JobContext) { fail(); }, std::move(context));
        EXPECT_EQ(recorder.lines_until_closed(), std::vector<std::string>{c.line});
        EXPECT_TRUE(logs.has(spdlog::level::err, "launcher::app", c.line.substr(7))) << logs.dump();
    }
}

TEST(StartJob, RunsTheBodyOnAThreadOfItsOwn) {
    PhaseRecorder recorder;
    const auto caller = std::this_thread::get_id();
    // Shared and atomic, since the job's thread writes it and this one reads it.
    auto ran_elsewhere = std::make_shared<std::atomic<bool>>(false);
    JobContext context{recorder.reporter, "/nowhere", std::nullopt, make_cancel_flag(), vorn::Site{}};
    recorder.reporter = ProgressReporter{};
    start_job(
        [caller, ran_elsewhere](JobContext c) {
            ran_elsewhere->store(std::this_thread::get_id() != caller);
            // One Ready gives the recorder a line to return once the job's end closes the channel.
            c.reporter.report(Phase::ready());
        },
        std::move(context));
    EXPECT_EQ(recorder.lines_until_closed(), std::vector<std::string>{"Ready"});
    EXPECT_TRUE(ran_elsewhere->load());
}

// VmRSS is in KiB; stoull skips the leading blanks and stops at " kB". Returns 0 when the line is
// absent.
std::uint64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// A launcher stays open beside the game: what a job's thread freed goes back
// to the system when the job ends, not kept in the heap for a job that may
// never come.
TEST(JobEnd, WhatTheJobFreedGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory their own way";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory their own way";
#endif
#endif
    constexpr std::size_t BLOCK = 64 * 1024;  // below what the heap maps on its own
    // 1024 blocks of 64 KiB make 64 MiB, all touched by the memset so they count as resident.
    constexpr int BLOCKS = 1024;
    PhaseRecorder recorder;
    auto held = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Made last, it stays after the job: the heap cannot simply shrink from its end.
    auto pin = std::make_shared<std::unique_ptr<char[]>>();
    JobContext context{recorder.reporter, "/nowhere", std::nullopt, make_cancel_flag(), vorn::Site{}};
    recorder.reporter = ProgressReporter{};
    start_job(
        [held, pin](JobContext c) {
            std::vector<std::unique_ptr<char[]>> blocks;
            for (int i = 0; i < BLOCKS; ++i) {
                blocks.emplace_back(new char[BLOCK]);
                std::memset(blocks.back().get(), 1, BLOCK);
            }
            *pin = std::make_unique<char[]>(64);
            blocks.clear();
            // Resident size right after the frees but while the job's thread still runs.
            held->store(resident_kib());
            c.reporter.report(Phase::ready());
        },
        std::move(context));
    EXPECT_EQ(recorder.lines_until_closed(), std::vector<std::string>{"Ready"});
    const std::uint64_t after = resident_kib();
    // 1024 × 64 KiB is 65536 KiB, half of it 32768 KiB: after the job, residence must have dropped
    // by more than half of what the blocks took.
    EXPECT_LT(after + BLOCKS * BLOCK / 1024 / 2, held->load()) << "resident " << held->load() << " KiB at the job's end, "
                                                               << after << " KiB after it";
}

}  // namespace
}  // namespace vorn
