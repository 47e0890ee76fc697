/*
 * Drives LauncherApp through real temporary folders to check its startup settings, game launch,
 * job start and job polling. The AppState fixture points HOME and the XDG folders into a TempDir
 * and plants a fake launcher file. Its clients hold a game script that records the folder it ran
 * in and its argument count. Jobs run through run_job, which lets the worker thread send every
 * phase before the test polls once, so the test sees how poll_jobs acts on the newest report:
 * Ready refreshes the client, moves the launcher, applies the language and saves, while Error
 * drops the pending launch and language. Whether the game is running is judged by process name,
 * using renamed copies of /bin/sleep.
 */
#include "ui/launcher_app.h"

#include "core/config.h"
#include "platform/platform.h"
#include "support/file_flag.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vorn::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
using test::make_executable;
using test::read_file;
using test::record_in_one_step;
using test::wait_for_file;
using test::write_file;
using test::write_script;

// The two localization texts differ, so comparing the active file byte for byte shows which
// variant is in place.
constexpr char RU_LOCALIZATION[] = "[Language]\nru\n";
constexpr char EN_LOCALIZATION[] = "[Language]\nen-English\n";
constexpr char RU_GAME_DATA[] = "ru game data";
// Longer than the Russian data, so a copy that kept the old size or content would not compare
// equal.
constexpr char EN_GAME_DATA[] = "en game data, longer";

// Builds the exact text the tests expect in the saved settings file: two-space indent, game_exe as
// a quoted path or the bare word null. Paths are pasted in unescaped, so this only matches paths
// without quotes or backslashes. For example, json("/g", std::nullopt, "ru") gives {, then
// "install_dir": "/g",   "game_exe": null,   "language": "ru" on their own lines, then }.
std::string json(const fs::path& install_dir, const std::optional<fs::path>& game_exe, const std::string& language) {
    return "{\n  \"install_dir\": \"" + install_dir.string() + "\",\n  \"game_exe\": " +
           (game_exe ? "\"" + game_exe->string() + "\"" : std::string("null")) + ",\n  \"language\": \"" + language +
           "\"\n}";
}

// Returns the device number that stat reports for a path, or nullopt when stat fails. Comparing
// two results tells whether two folders lie on different file systems.
std::optional<dev_t> device_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

// Real folders for the settings, a client and a launcher file of the test's
// own: nothing here moves the test program or looks for the real game.
class AppState : public ::testing::Test {
protected:
    // Declared before the ScopedEnv and path members because members are built in declaration
    // order, and those members read root.
    TempDir root{"vorn-app"};
    ScopedEnv home{"HOME", (root / "home").c_str()};
    ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").c_str()};
    ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").c_str()};
    // Where the tests expect the settings file under the redirected XDG_CONFIG_HOME; reading it
    // shows whether and what the app saved.
    fs::path config_file = root / "config" / "VORN" / "config" / "launcher.json";
    // A fake launcher outside the install folder, so a Ready phase has a file to move into the
    // game folder.
    fs::path launcher = root / "Downloads" / "launcher";
    fs::path install_dir = root / "Games" / "VORN";
    fs::path system_dir = install_dir / "system";
    fs::path game_exe = system_dir / "l2.exe";
    fs::path record = root / "game-started";
    // Counts calls to the repaint callback. It is shared so that every copy of the lambda built by
    // services() adds to one counter the test can read.
    std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
    // A name no process carries, unless a test starts one under it.
    std::string game_process = "vorn-game-" + std::to_string(::getpid()) + ".exe";

    void SetUp() override {
        write_file(launcher, "launcher program");
        make_executable(launcher);
    }

    // Builds the services each app gets; every call makes a fresh set, so a test may change
    // app->services without touching other apps.
    AppServices services() {
        AppServices s;
        // A local address on port 9, which nothing in these tests listens on, so any request to
        // the site fails; the app builds archive_url from this base.
        s.site = Site{"https://127.0.0.1:9", ""};
        s.repaint = [counter = repaints] { ++*counter; };
        s.launcher_file = launcher;
        s.game_process = game_process;
        return s;
    }

    // A client whose game records its working folder and argument count, with
    // Russian files active and both variants stored.
    void make_client(const fs::path& dir, bool with_english = true) {
        const fs::path system = dir / "system";
        // The game is a script that writes its working folder and then its argument count to
        // record, one per line. Tests compare the record with the system folder followed by
        // "\n0\n", meaning the game ran in its system folder with no arguments.
        write_script(system / "l2.exe", record_in_one_step(record, {"$(pwd)", "$#"}));
        write_file(system / "Localization.ini", RU_LOCALIZATION);
        write_file(system / "L2GameDataName.dat", RU_GAME_DATA);
        write_file(system / "lang" / "ru" / "Localization.ini", RU_LOCALIZATION);
        write_file(system / "lang" / "ru" / "L2GameDataName.dat", RU_GAME_DATA);
        if (with_english) {
            write_file(system / "lang" / "en" / "Localization.ini", EN_LOCALIZATION);
            write_file(system / "lang" / "en" / "L2GameDataName.dat", EN_GAME_DATA);
        }
    }

    // Builds the app straight from a Config, skipping the reconciliation that LauncherApp::start
    // does, so each test sets exactly the settings it needs. Nothing is saved here, which is why
    // config_file may not exist afterwards.
    std::unique_ptr<LauncherApp> make_app(std::optional<fs::path> exe = std::nullopt, std::string language = "ru") {
        return std::make_unique<LauncherApp>(Config{install_dir, std::move(exe), std::move(language)}, services());
    }

    // Runs a job that sends `phases` and waits until its thread is done with
    // the channel, so that all of it lies waiting for one poll.
    void run_job(LauncherApp& app, std::vector<Phase> phases) {
        // The promise is fulfilled by the job thread after its last report. The test waits on it,
        // so every phase is already queued when the test polls.
        std::promise<void> sent;
        auto done = sent.get_future();
        // The promise moves into a shared_ptr because a lambda that holds a promise by value can
        // only be moved, not copied.
        app.start_job(
            [phases = std::move(phases), sent = std::make_shared<std::promise<void>>(std::move(sent))](
                JobContext context) {
                for (const auto& phase : phases) context.reporter.report(phase);
                sent->set_value();
            },
            app.archive_url());
        // ASSERT_EQ inside a void helper only returns from the helper; the calling test goes on
        // and then fails on its own checks.
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    }

    // Polls as the window does until the job is no longer listened to.
    void poll_until_idle(LauncherApp& app) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Stops once the app drops job_receiver, which happens when a job's final phase or the
        // closing of its channel is handled. The 60 second deadline keeps a stuck job from hanging
        // the run.
        while (app.job_receiver && std::chrono::steady_clock::now() < deadline) {
            app.poll_jobs();
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(app.job_receiver) << "the job never ended";
    }

    std::unique_ptr<ChildProcess> run_process_named(const std::string& name) {
        // Copies /bin/sleep under the wanted name so the process list shows that name. copy_file
        // throws if the file already exists in root, so each name can be used once per test.
        fs::copy_file("/bin/sleep", root / name);
        auto child = std::make_unique<ChildProcess>(std::vector<std::string>{(root / name).string(), "60"},
                                                    test::EnvChanges{}, root.path());
        // The child may take a moment to show up in the process list, so the helper polls for up
        // to 10 seconds before returning.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!platform::process_running(name) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return child;
    }
};

// A folder given at start becomes the install folder, and the game is looked for there. Of the
// stored settings only the language survives in the file; the stored folder and executable are
// replaced.
TEST_F(AppState, PortableLauncherTakesItsClientFolderAndKeepsOnlyTheLanguage) {
    const fs::path portable = root / "Portable";
    struct Case {
        const char* name;
        std::string stored;
        bool with_game;
        std::string language;
    };
    const Case cases[] = {
        {"other_install_folder", json(root / "Elsewhere", root / "Elsewhere" / "system" / "l2.exe", "en"), true, "en"},
        {"malformed_file_is_silent", "{ not json", true, "ru"},
        {"no_game_anywhere", json(root / "Elsewhere", std::nullopt, "en"), false, "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(portable);
        // The system subfolder is created even in the case without a game, so the folder still
        // counts as this client's folder.
        fs::create_directories(portable / "system");
        if (c.with_game) make_client(portable);
        write_file(config_file, c.stored);

        LogCapture logs;
        // Starts as if the launcher had been run from inside the portable folder.
        auto app = LauncherApp::start(portable, services());
        const std::optional<fs::path> expected_exe =
            c.with_game ? std::optional(portable / "system" / "l2.exe") : std::nullopt;
        // The client's active files are the Russian ones, which the language in memory follows.
        EXPECT_EQ(app->settings, (Config{portable, expected_exe, c.with_game ? "ru" : c.language}));
        // In the malformed case nothing can be read from the file, so it is rewritten with the
        // default language ru.
        EXPECT_EQ(read_file(config_file), json(portable, expected_exe, c.language));
        // Neither a foreign install folder nor an unparsable file produces a log record.
        EXPECT_TRUE(logs.records().empty()) << logs.dump();
    }
}

// A stored executable is kept only when it is the regular file l2.exe in the install folder. A
// capitalised L2_BIN.EXE, a folder carrying that name, or a missing file are each replaced by the
// game found in the install folder. In every one of those cases the file is rewritten, while the
// genuine entry leaves the file byte for byte unchanged.
TEST_F(AppState, StoredGameExecutableIsKeptOnlyWhenItIsTheRealOne) {
    make_client(install_dir);
    // A folder whose name looks like a game executable, so a check that only compares names would
    // wrongly accept it.
    fs::create_directories(root / "old" / "system" / "L2_Bin.EXE");
    write_file(root / "old" / "L2_BIN.EXE", "stale");
    struct Case {
        const char* name;
        std::optional<fs::path> stored_exe;
        bool saved;
    };
    const Case cases[] = {
        {"absent", std::nullopt, true},
        {"named_l2_bin_in_capitals", root / "old" / "L2_BIN.EXE", true},
        {"a_directory", root / "old" / "system" / "L2_Bin.EXE", true},
        {"gone", root / "old" / "missing.exe", true},
        {"a_regular_l2_exe", game_exe, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Formatted unlike a saved file, so that a rewrite shows.
        const std::string stored = "{\"install_dir\": \"" + install_dir.string() + "\", \"game_exe\": " +
                                   (c.stored_exe ? "\"" + c.stored_exe->string() + "\"" : std::string("null")) +
                                   ", \"language\": \"ru\"}";
        write_file(config_file, stored);
        // The Downloads folder holds only the launcher and no client, so the settings keep the
        // install folder from the stored file.
        auto app = LauncherApp::start(root / "Downloads", services());
        EXPECT_EQ(app->settings, (Config{install_dir, game_exe, "ru"}));
        EXPECT_EQ(read_file(config_file), c.saved ? json(install_dir, game_exe, "ru") : stored);
    }
}

// With no folder given and no settings file, the install folder defaults to HOME/VORN and the
// settings file is created whether or not a client lies there. A fresh app has no job, phase,
// notice, pending launch or pending language, and a cancel flag that is present but not set.
TEST_F(AppState, FirstStartSearchesTheDefaultFolderAndCreatesTheSettingsFile) {
    for (bool with_client : {false, true}) {
        SCOPED_TRACE(with_client ? "client in the default folder" : "no client");
        // Removed each time so the second pass is again a first start.
        fs::remove(config_file);
        const fs::path default_dir = root / "home" / "VORN";
        if (with_client) make_client(default_dir);
        auto app = LauncherApp::start(std::nullopt, services());
        const std::optional<fs::path> exe =
            with_client ? std::optional(default_dir / "system" / "l2.exe") : std::nullopt;
        EXPECT_EQ(app->settings, (Config{default_dir, exe, "ru"}));
        EXPECT_EQ(read_file(config_file), json(default_dir, exe, "ru"));
        EXPECT_FALSE(app->job_receiver);
        EXPECT_FALSE(app->phase);
        EXPECT_FALSE(app->notice);
        EXPECT_FALSE(app->launch_pending);
        EXPECT_FALSE(app->pending_language);
        ASSERT_TRUE(app->cancel_flag);
        EXPECT_FALSE(is_cancelled(app->cancel_flag));
    }
}

// The in-memory language follows a comparison of the active Localization.ini with the stored
// variants; the file is never rewritten by this. When the active file equals both variants the
// result is Ru. A file one byte longer than the English variant matches neither, so detection
// gives nullopt and the loaded language stays.
TEST_F(AppState, ClientLanguageIsReadFromItsFilesAndNotSaved) {
    make_client(install_dir);
    struct Case {
        const char* name;
        std::string active;
        std::string english_variant;
        std::string loaded;
        std::string expected;
        std::optional<GameLanguage> detected;
    };
    const Case cases[] = {
        {"equal_to_both_variants", RU_LOCALIZATION, RU_LOCALIZATION, "en", "ru", GameLanguage::Ru},
        {"english_only", EN_LOCALIZATION, EN_LOCALIZATION, "ru", "en", GameLanguage::En},
        {"one_byte_longer", std::string(EN_LOCALIZATION) + "x", EN_LOCALIZATION, "en", "en", std::nullopt},
        {"unreadable_active_file", "", EN_LOCALIZATION, "en", "en", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(system_dir / "Localization.ini");
        // An empty active text stands for a file that cannot be read; a folder put in its place
        // gives that.
        if (c.active.empty()) fs::create_directories(system_dir / "Localization.ini");
        else write_file(system_dir / "Localization.ini", c.active);
        write_file(system_dir / "lang" / "en" / "Localization.ini", c.english_variant);
        const std::string stored = json(install_dir, game_exe, c.loaded);
        write_file(config_file, stored);

        auto app = LauncherApp::start(root / "Downloads", services());
        EXPECT_EQ(app->settings.language, c.expected);
        EXPECT_EQ(app->detected_language, c.detected);
        EXPECT_EQ(read_file(config_file), stored) << "detection alone saves nothing";
    }
}

// Only the "running" answer is checked: another test may start a game of its own at any time.
TEST_F(AppState, GameCountsAsRunningByItsExecutableNameInAnyCase) {
    // The copy is named in capitals, while the app looks for its own game name, so this shows that
    // matching ignores case.
    auto game = run_process_named("L2.EXE");
    EXPECT_TRUE(is_game_running());
    game->kill_now();
}

// Launch puts the configured language's files in place before starting. It fills in game_exe from
// the install folder and clears an earlier notice.
TEST_F(AppState, LaunchStartsTheGameInItsFolderWithTheConfiguredLanguage) {
    make_client(install_dir);
    auto app = make_app(std::nullopt, "en");
    app->notice = "an older notice";
    app->launch_game();
    EXPECT_FALSE(app->notice) << *app->notice;
    EXPECT_EQ(app->settings.game_exe, game_exe);
    auto started = wait_for_file(record);
    ASSERT_TRUE(started) << "the game did not start";
    EXPECT_EQ(*started, system_dir.string() + "\n0\n");
    EXPECT_EQ(read_file(system_dir / "Localization.ini"), EN_LOCALIZATION);
    EXPECT_EQ(read_file(system_dir / "L2GameDataName.dat"), EN_GAME_DATA);
}

// Each refusal leaves a notice and no started game. game_exe_after shows how far each attempt got:
// the stored value stays when the game is already running, and it becomes nullopt when no client
// is found.
TEST_F(AppState, LaunchRefusalsGoToTheNoticeLine) {
    const fs::path windows_only = root / "WinOnly";
    // Four bytes that the windows_program_without_wine case relies on being taken as a Windows
    // program.
    write_file(windows_only / "system" / "l2.exe", std::string("MZ\x90\0", 4));
    struct Case {
        const char* name;
        std::function<void()> prepare;
        fs::path install;
        std::string language;
        std::string notice;  // a closing "*" matches any rest
        std::optional<fs::path> game_exe_after;
        bool starts;
    };
    // A stored executable that no case creates. Seeing it unchanged afterwards proves the launch
    // stopped before looking for the game.
    const fs::path sentinel = root / "sentinel.exe";
    std::unique_ptr<ChildProcess> running;
    const Case cases[] = {
        {"game_already_running", [&] { running = run_process_named(game_process); }, install_dir, "ru",
         GAME_ALREADY_RUNNING, sentinel, false},
        {"no_client", [] {}, root / "Empty", "ru", GAME_EXE_MISSING, std::nullopt, false},
        {"english_files_missing_still_starts", [&] { make_client(install_dir, false); }, install_dir, "en", "",
         game_exe, true},
        {"language_files_cannot_be_replaced",
         [&] {
             make_client(install_dir);
             fs::remove(system_dir / "Localization.ini");
             // Localization.ini becomes a folder that is not empty, so the language files cannot
             // be swapped in and the game must not start.
             write_file(system_dir / "Localization.ini" / "held", "x");
         },
         install_dir, "en", "Не удалось применить язык игры: *", game_exe, false},
        {"windows_program_without_wine", [] {}, windows_only, "ru",
         "failed to start " + (windows_only / "system" / "l2.exe").string() + ": " +
             (windows_only / "system" / "l2.exe").string() +
             " is a Windows program, and wine, which Linux needs to run it, is not on PATH",
         windows_only / "system" / "l2.exe", false},
    };
    // PATH names a folder that does not exist, so no helper program can be found on it, as the
    // Windows case needs.
    ScopedEnv path("PATH", (root / "no-bin").c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no install folder and no record, so a game started by an earlier
        // case cannot pass this one.
        fs::remove_all(install_dir);
        fs::remove(record);
        c.prepare();
        auto app = make_app(sentinel, c.language);
        app->settings.install_dir = c.install;
        app->launch_game();
        if (c.notice.empty()) {
            EXPECT_FALSE(app->notice) << *app->notice;
        } else if (c.notice.back() == '*') {
            ASSERT_TRUE(app->notice);
            // Only the text before the closing "*" must match; the error text that follows varies
            // by system.
            EXPECT_EQ(app->notice->substr(0, c.notice.size() - 1), c.notice.substr(0, c.notice.size() - 1)) << *app->notice;
            EXPECT_GT(app->notice->size(), c.notice.size()) << "the error's text follows";
        } else {
            EXPECT_EQ(app->notice, c.notice);
        }
        EXPECT_EQ(app->settings.game_exe, c.game_exe_after);
        // A case that should start the game gets 20 seconds to do so; the others get 300 ms to
        // show that no record appears.
        EXPECT_EQ(wait_for_file(record, c.starts ? 20s : 300ms).has_value(), c.starts);
        // Releases the process that only the first case started, so later cases run without it.
        running.reset();
    }
}

// A new job gets a new, uncancelled flag, even when the old one was cancelled. The phase becomes
// connecting, the notice clears, and the job's context carries the install folder, the archive URL
// passed in and the site base.
TEST_F(AppState, JobStartGivesAFreshChannelFlagAndContext) {
    auto app = make_app();
    app->notice = "old";
    app->phase = Phase::error("old");
    const CancelFlag old_flag = app->cancel_flag;
    request_cancel(old_flag);

    struct Seen {
        fs::path install_dir;
        std::optional<std::string> archive_url;
        std::string site;
        bool cancelled = true;
    };
    auto seen = std::make_shared<std::promise<Seen>>();
    auto future = seen->get_future();
    app->start_job(
        [seen](JobContext context) {
            seen->set_value({context.install_dir, context.archive_url, context.site.base, is_cancelled(context.cancel_flag)});
            // Reported after the promise is set; no check here depends on it.
            context.reporter.report(Phase::checking("a", 0, 1));
        },
        std::nullopt);
    EXPECT_EQ(app->phase, Phase::connecting());
    EXPECT_FALSE(app->notice);
    EXPECT_NE(app->cancel_flag, old_flag);
    EXPECT_FALSE(is_cancelled(app->cancel_flag));
    EXPECT_FALSE(app->launch_pending);
    ASSERT_TRUE(app->job_receiver);

    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    Seen got = future.get();
    EXPECT_EQ(got.install_dir, install_dir);
    EXPECT_EQ(got.archive_url, std::nullopt);
    EXPECT_EQ(got.site, "https://127.0.0.1:9");
    EXPECT_FALSE(got.cancelled);
    // The archive URL is the site base with /downloads/patch.7z added.
    EXPECT_EQ(app->archive_url(), "https://127.0.0.1:9/downloads/patch.7z");

    // Cancelling the new flag is seen through is_cancelled, so the job's flag and the app's field
    // are one flag.
    request_cancel(app->cancel_flag);
    EXPECT_TRUE(is_cancelled(app->cancel_flag));
}

// Each of the four job starts is refused while the game runs, each with its own notice. The
// refusal leaves the earlier phase, the cancel flag and launch_pending as they were, and opens no
// channel.
TEST_F(AppState, EveryJobStartIsRefusedWhileTheGameRuns) {
    auto running = run_process_named(game_process);
    struct Case {
        const char* name;
        void (LauncherApp::*start)();
        const char* notice;
    };
    const Case cases[] = {
        {"play", &LauncherApp::start_play_job, GAME_ALREADY_RUNNING},
        {"verify", &LauncherApp::start_verify_job, GAME_RUNNING_BEFORE_VERIFY},
        {"update", &LauncherApp::start_update_job, GAME_RUNNING_BEFORE_UPDATE},
        {"install", &LauncherApp::start_install_job, GAME_RUNNING_BEFORE_UPDATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = make_app();
        app->phase = Phase::error("the last job failed");
        app->notice = "the last job failed";
        const CancelFlag flag = app->cancel_flag;
        (app.get()->*c.start)();
        EXPECT_EQ(app->notice, c.notice);
        EXPECT_EQ(app->phase, Phase::error("the last job failed"));
        EXPECT_FALSE(app->job_receiver);
        EXPECT_EQ(app->cancel_flag, flag);
        EXPECT_FALSE(app->launch_pending);
    }
}

// Five hundred checking reports and a final Ready are all queued before one poll, which acts only
// on the newest. Ready refreshes game_exe, moves the launcher into the install folder, restores
// the configured language's files, saves the settings and repaints, but starts no game.
TEST_F(AppState, OnlyTheNewestOfManyReportsIsActedOnAndReadyRefreshesMovesAndSaves) {
    make_client(install_dir);
    // The archive brought the English files back; the configured language wins.
    write_file(system_dir / "Localization.ini", EN_LOCALIZATION);
    auto app = make_app(std::nullopt, "ru");
    LogCapture logs;

    // With no job, polling leaves phase empty.
    app->poll_jobs();
    EXPECT_FALSE(app->phase) << "no job, nothing changes";

    std::vector<Phase> phases;
    // Each report is checking file i of 500, so a poll that acted on every report would pass
    // through 500 states first.
    for (std::uint64_t i = 0; i < 500; ++i) phases.push_back(Phase::checking("file" + std::to_string(i), i, 500));
    phases.push_back(Phase::ready());
    run_job(*app, std::move(phases));
    app->poll_jobs();

    EXPECT_EQ(app->phase, Phase::ready());
    EXPECT_FALSE(app->job_receiver);
    EXPECT_EQ(app->settings.game_exe, game_exe);
    EXPECT_EQ(app->notice, RELOCATION_MOVED);
    EXPECT_TRUE(logs.has(spdlog::level::info, "launcher::app", "launcher moved to " + (install_dir / "launcher").string()))
        << logs.dump();
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_EQ(read_file(install_dir / "launcher"), "launcher program");
    // Later relocation checks use the new location, which lets the second Ready report that no
    // move was needed.
    EXPECT_EQ(app->services.launcher_file, install_dir / "launcher");
    EXPECT_EQ(read_file(system_dir / "Localization.ini"), RU_LOCALIZATION);
    EXPECT_EQ(read_file(config_file), json(install_dir, game_exe, "ru"));
    EXPECT_FALSE(wait_for_file(record, 300ms)) << "a job not started by Play starts no game";
    EXPECT_GT(repaints->load(), 0);

    // The launcher now lies in the install folder: the next Ready finds it there.
    run_job(*app, {Phase::ready()});
    app->poll_jobs();
    EXPECT_EQ(app->notice, RELOCATION_NOT_NEEDED);
}

// Play sets launch_pending and opens a job even though the site cannot be reached. The job still
// ends in Ready, which starts the game in its system folder with no arguments and clears the older
// notice.
TEST_F(AppState, PlayWhoseSiteIsUnreachableStillStartsTheGame) {
    make_client(install_dir);
    auto app = make_app(game_exe);
    app->notice = "older";
    app->start_play_job();
    EXPECT_TRUE(app->launch_pending);
    EXPECT_EQ(app->phase, Phase::connecting());
    poll_until_idle(*app);
    EXPECT_EQ(app->phase, Phase::ready());
    EXPECT_FALSE(app->launch_pending);
    EXPECT_FALSE(app->notice) << "a started game clears the notice: " << *app->notice;
    auto started = wait_for_file(record);
    ASSERT_TRUE(started) << "the game did not start";
    EXPECT_EQ(*started, system_dir.string() + "\n0\n");
}

// An Error report puts its message in the notice and cancels both the pending launch and the
// pending language switch. It also saves nothing, moves nothing and starts nothing.
TEST_F(AppState, ErrorDropsTheLaunchAndThePendingLanguageAndShowsTheMessage) {
    make_client(install_dir);
    auto app = make_app(game_exe);
    app->launch_pending = true;
    app->pending_language = GameLanguage::En;
    run_job(*app, {Phase::downloading(100, 10), Phase::error("Cancelled")});
    app->poll_jobs();
    EXPECT_EQ(app->phase, Phase::error("Cancelled"));
    EXPECT_EQ(app->notice, "Cancelled");
    EXPECT_FALSE(app->job_receiver);
    EXPECT_FALSE(app->launch_pending);
    EXPECT_FALSE(app->pending_language);
    EXPECT_EQ(app->settings.language, "ru");
    EXPECT_EQ(read_file(system_dir / "Localization.ini"), RU_LOCALIZATION);
    // make_app never writes the settings file, so its absence shows that Error did not save.
    EXPECT_FALSE(fs::exists(config_file));
    EXPECT_TRUE(fs::exists(launcher)) << "only Ready moves the launcher";
    EXPECT_FALSE(wait_for_file(record, 300ms));
}

// A pending language is applied on Ready and saved, even when the switch cannot take place.
// Without a client the notice says so. When the English variant is missing, the notice starts with
// its reason and a warning with the same reason is logged.
TEST_F(AppState, PendingLanguageIsSwitchedAfterReady) {
    struct Case {
        const char* name;
        bool client;
        bool english_files;
        std::string notice;  // a closing "*" matches any rest
        std::optional<std::string> warning_prefix;
    };
    const Case cases[] = {
        {"switched", true, true, "Язык игры: English. Он вступит в силу при следующем запуске игры.", std::nullopt},
        {"no_client", false, true, CLIENT_NOT_INSTALLED, std::nullopt},
        {"variant_missing", true, false, "Не удалось сменить язык: нет файла *", "language switch failed: нет файла "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_dir);
        if (c.client) make_client(install_dir, c.english_files);
        auto app = make_app();
        app->pending_language = GameLanguage::En;
        LogCapture logs;
        run_job(*app, {Phase::ready()});
        app->poll_jobs();

        EXPECT_FALSE(app->pending_language);
        EXPECT_EQ(app->settings.language, "en");
        ASSERT_TRUE(app->notice);
        // rfind with a start position of 0 is zero only when the notice begins with the given
        // text.
        if (c.notice.back() == '*') EXPECT_EQ(app->notice->rfind(c.notice.substr(0, c.notice.size() - 1), 0), 0u) << *app->notice;
        else EXPECT_EQ(app->notice, c.notice);
        if (c.client && c.english_files) {
            EXPECT_EQ(read_file(system_dir / "Localization.ini"), EN_LOCALIZATION);
            EXPECT_EQ(read_file(system_dir / "L2GameDataName.dat"), EN_GAME_DATA);
        }
        if (c.warning_prefix) {
            bool found = false;
            for (const auto& r : logs.records())
                found |= r.level == spdlog::level::warn && r.target == "launcher::app" && r.message.rfind(*c.warning_prefix, 0) == 0;
            EXPECT_TRUE(found) << logs.dump();
        }
        // The saved language is en in every case; game_exe is saved only when a client exists.
        EXPECT_EQ(read_file(config_file), json(install_dir, c.client ? std::optional(game_exe) : std::nullopt, "en"));
        // Put the launcher back for the next case.
        if (!fs::exists(launcher)) fs::rename(install_dir / "launcher", launcher);
        // The app also records where the launcher now lies, so it is reset for the next case.
        app->services.launcher_file = launcher;
    }
}

// A job thread that ends after a checking report, without a final phase, is turned into an error
// once the closed channel is seen. That error drops the pending launch and logs a warning.
TEST_F(AppState, JobThatEndsWithoutItsLastReportBecomesAnError) {
    auto app = make_app();
    app->launch_pending = true;
    LogCapture logs;
    run_job(*app, {Phase::checking("a", 0, 2)});
    // poll_until_idle is used because the channel may close only after the thread ends, later than
    // run_job returns.
    poll_until_idle(*app);
    EXPECT_EQ(app->phase, Phase::error(JOB_ENDED_WITHOUT_RESULT));
    EXPECT_EQ(app->notice, JOB_ENDED_WITHOUT_RESULT);
    EXPECT_FALSE(app->launch_pending);
    EXPECT_TRUE(logs.has(spdlog::level::warn, "launcher::app", "the job ended without reporting its outcome"))
        << logs.dump();
}

TEST_F(AppState, RelocationOutcomesAreLoggedAndShown) {
    // This TempDir is made with TMPDIR set to /dev/shm, which usually lies on another file system
    // than the fixture's folder. The ScopedEnv lives only inside the lambda, so only this TempDir
    // is affected.
    auto shm_holder = [] {
        ScopedEnv tmp("TMPDIR", "/dev/shm");
        return std::make_unique<TempDir>("vorn-app");
    }();
    write_file(root / "a-file", "x");
    struct Case {
        const char* name;
        fs::path launcher_at;
        fs::path install;
        std::string notice;
        std::optional<std::pair<spdlog::level::level_enum, std::string>> log;
        bool needs_other_file_system;
    };
    const fs::path shm_launcher = shm_holder->path() / "launcher";
    const Case cases[] = {
        {"already_in_the_install_folder", install_dir / "launcher", install_dir, RELOCATION_NOT_NEEDED, std::nullopt,
         false},
        {"across_file_systems", shm_launcher, install_dir, RELOCATION_MOVED,
         std::pair(spdlog::level::info, "launcher moved to " + (install_dir / "launcher").string()), true},
        {"install_folder_cannot_be_made", launcher, root / "a-file" / "VORN", RELOCATION_FAILED,
         std::pair(spdlog::level::warn, "could not move launcher into the game folder: cannot create " +
                                            (root / "a-file" / "VORN").string() + ": Not a directory"),
         false},
    };
    // When both folders report the same device, the cross-file-system case is skipped and the
    // whole test is reported as skipped at its end.
    const bool other_file_system = device_of(shm_holder->path()) != device_of(root.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_other_file_system && !other_file_system) continue;
        fs::remove_all(install_dir);
        // The launcher file is written where each case needs it.
        write_file(c.launcher_at, "launcher program");
        auto app = make_app();
        // In the third case the install folder lies below a regular file, so creating it fails
        // with "Not a directory".
        app->settings.install_dir = c.install;
        app->services.launcher_file = c.launcher_at;
        LogCapture logs;
        run_job(*app, {Phase::ready()});
        app->poll_jobs();
        EXPECT_EQ(app->notice, c.notice);
        if (c.log) EXPECT_TRUE(logs.has(c.log->first, "launcher::app", c.log->second)) << logs.dump();
        else EXPECT_TRUE(logs.records().empty()) << logs.dump();
        EXPECT_EQ(read_file(config_file), json(c.install, std::nullopt, "ru")) << "the save runs after any outcome";

        if (c.needs_other_file_system) {
            EXPECT_FALSE(fs::exists(shm_launcher));
            // The system now names a deleted file; the next Ready still knows where the launcher is.
            EXPECT_EQ(app->services.launcher_file, install_dir / "launcher");
            // A second Ready, run after the launcher left /dev/shm, checks that the app looks for
            // it at its new path.
            run_job(*app, {Phase::ready()});
            app->poll_jobs();
            EXPECT_EQ(app->notice, RELOCATION_NOT_NEEDED);
        }
    }
    if (!other_file_system) GTEST_SKIP() << "the move across file systems: /dev/shm and the temporary folder are one here";
}

// A folder that may only grow keeps the old launcher even from root: the
// launcher is copied into the game folder and the window says so.
TEST_F(AppState, UndeletableOriginalIsShownAsCopied) {
    // Sets the append-only flag on the launcher's folder, so no entry can be removed from it and
    // the move becomes a copy. Setting the flag can fail without privileges, in which case the
    // test is skipped with the reason.
    test::ScopedFileFlag append_only(launcher.parent_path(), FS_APPEND_FL);
    if (!append_only.set()) GTEST_SKIP() << append_only.why_not();
    auto app = make_app();
    LogCapture logs;
    run_job(*app, {Phase::ready()});
    app->poll_jobs();
    EXPECT_EQ(app->phase, Phase::ready());
    EXPECT_EQ(app->notice, RELOCATION_COPIED);
    EXPECT_TRUE(logs.has(spdlog::level::info, "launcher::app",
                         "launcher copied to " + (install_dir / "launcher").string() + ", original left behind"))
        << logs.dump();
    EXPECT_EQ(read_file(launcher), "launcher program");
    EXPECT_EQ(read_file(install_dir / "launcher"), "launcher program");
    EXPECT_EQ(app->services.launcher_file, launcher) << "the launcher still runs from its old file";
}

// launcher.json written by hand with a relative install folder: it means the
// folder below the one the launcher was started in, for the game too, which
// starts in a folder of its own.
TEST_F(AppState, RelativeInstallFolderIsTakenFromTheWorkingFolderAndTheGameStarts) {
    const fs::path work = root / "work";
    make_client(work / "game");
    // The stored install folder is relative, and the stored language is en.
    write_file(config_file, R"({"install_dir": "game", "game_exe": null, "language": "en"})");
    // The working folder becomes work, so the relative folder game refers to work/game.
    test::ScopedWorkingDir cwd(work);
    auto app = LauncherApp::start(root / "Downloads", services());
    // The found executable stays relative, like the folder it was found in.
    EXPECT_EQ(app->settings.game_exe, fs::path("game") / "system" / "l2.exe");
    EXPECT_EQ(app->detected_language, GameLanguage::Ru);
    // Detection replaced the loaded en with ru, so the test sets en again to have launch swap in
    // the English files.
    app->settings.language = "en";
    app->launch_game();
    EXPECT_FALSE(app->notice) << *app->notice;
    auto started = wait_for_file(record);
    ASSERT_TRUE(started) << "the game did not start";
    // The record holds the absolute system folder, showing that the game ran inside
    // work/game/system.
    EXPECT_EQ(*started, (work / "game" / "system").string() + "\n0\n");
    EXPECT_EQ(read_file(work / "game" / "system" / "Localization.ini"), EN_LOCALIZATION);
}

// A failing save after Ready is only logged. The phase still becomes Ready and the relocation
// notice is shown.
TEST_F(AppState, FailedSaveAfterReadyIsOnlyLogged) {
    write_file(root / "config-is-a-file", "x");
    // XDG_CONFIG_HOME now names a regular file, so the settings folder cannot be created below it
    // and the save fails.
    ScopedEnv broken("XDG_CONFIG_HOME", (root / "config-is-a-file").c_str());
    auto app = make_app();
    // The launcher already lies in the install folder, so relocation has nothing to do and the
    // save is the only thing that can go wrong.
    app->services.launcher_file = install_dir / "launcher";
    write_file(install_dir / "launcher", "launcher program");
    LogCapture logs;
    run_job(*app, {Phase::ready()});
    app->poll_jobs();
    EXPECT_EQ(app->phase, Phase::ready());
    EXPECT_EQ(app->notice, RELOCATION_NOT_NEEDED);
    bool found = false;
    for (const auto& r : logs.records())
        found |= r.level == spdlog::level::warn && r.target == "launcher::app" &&
                 r.message.rfind("could not persist config: ", 0) == 0 && r.message.size() > 27;
    EXPECT_TRUE(found) << logs.dump();
}

}  // namespace
}  // namespace vorn::ui
