/*
 * Tests the launcher's self-update from the outside: the probe program is copied into a fresh
 * temporary folder as Launcher.exe and started with posix_spawn, taking the server base, CA file,
 * time-outs and download cap as arguments. A shared HTTPS test server answers VERSION_ENDPOINT
 * with a version record and serves the new-launcher bytes, and each test shapes those replies
 * (framing, cuts, drips, held connections, sizes) to steer one path through the update. ProbeRun
 * holds the probe's exit code and log, which find() matches line by line. A hand-over is confirmed
 * by the marker the restarted launcher writes, the replaced executable and an empty folder
 * besides. A refusal is confirmed by exit code PROBE_RETURNED and an untouched executable. SetUp
 * must run first, since the server is shared between tests; each test then calls offer() before
 * run().
 */
#include "core/self_update.h"

#include "platform/platform.h"

#include "support/digest.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The test's own environment, which posix_spawn passes on to each probe.
extern char** environ;

// Each check runs in the probe program, copied beside a fresh "launcher
// folder" under the launcher's name, so that the hand-over really replaces
// and restarts a file there and ends only the probe.
namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsServer;
using test::sha256_hex;
using test::upper_ascii;
using test::Reply;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Exit code of a probe whose update check returned instead of handing over; every no-update
// expectation requires it.
constexpr int PROBE_RETURNED = 3;
// Log target that must follow the level on each matched line.
constexpr std::string_view TARGET = "launcher::self_update";

// exit_code stays -1 when the probe could not be started or was ended by a signal.
struct ProbeRun {
    int exit_code = -1;
    std::string output;
    Clock::duration took{};

    // True when one line reads "<time stamp> <level padded to 5> launcher::self_update: <message>".
    bool has(std::string_view level, std::string_view message) const { return find(level, message, true); }
    // True when a line of that level begins with `prefix`.
    bool has_prefix(std::string_view level, std::string_view prefix) const { return find(level, prefix, false); }

    // Walks output one line at a time, drops everything up to and including the first blank (the
    // time stamp), then requires the level right-aligned in five columns, a blank and
    // "launcher::self_update: ". For "INFO" that head is " INFO launcher::self_update: ", so a
    // line "<stamp>  INFO launcher::self_update: x" matches message "x". The rest must then equal
    // message when whole is set, or merely begin with it otherwise.
    bool find(std::string_view level, std::string_view message, bool whole) const {
        const std::string head = fmt::format("{:>5} {}: ", level, TARGET);
        std::size_t start = 0;
        while (start < output.size()) {
            std::size_t end = output.find('\n', start);
            // A last line without a newline still counts.
            if (end == std::string::npos) end = output.size();
            std::string_view line(output.data() + start, end - start);
            // After the last line start passes the end of output, which ends the loop.
            start = end + 1;
            auto blank = line.find(' ');
            // Lines without any blank carry no time stamp and cannot match.
            if (blank == std::string_view::npos) continue;
            line.remove_prefix(blank + 1);
            if (line.substr(0, head.size()) != head) continue;
            line.remove_prefix(head.size());
            if (whole ? line == message : line.substr(0, message.size()) == message) return true;
        }
        return false;
    }
};

class SelfUpdateHandOver : public testing::Test {
protected:
    // One server for all tests, so SetUp clears the routes and request log left by earlier tests.
    HttpsServer& server = HttpsServer::shared();
    test::TempDir root{"vorn-selfupdate"};
    fs::path folder = root / "game";
    // Each probe's working directory, set in start(); it lies outside folder, so the marker and
    // leftovers() see only what is written beside the executable.
    fs::path cwd = root / "cwd";
    fs::path ca_file = root / "ca.pem";
    // Base name only: start() appends a counter, so probes running at the same time write separate
    // files.
    fs::path output_file = root / "probe-output.txt";

    // A served "new launcher": it writes, beside itself, its argument count and its own path.
    const std::string new_launcher = test::read_file(VORN_NEW_LAUNCHER_PROBE);

    // The server is reset before anything is routed, and the probe copy and the new-launcher route
    // exist before any test body runs.
    void SetUp() override {
        server.reset();
        test::write_file(ca_file, test::test_ca_pem());
        fs::create_directories(cwd);
        use_folder(folder);
        server.serve_bytes("/files/new-launcher", new_launcher);
    }

    // Points the fixture at another folder and puts a fresh probe copy there; tests that hand over
    // more than once use a new folder each time, because a hand-over leaves the new launcher in
    // place of the probe.
    void use_folder(const fs::path& where) {
        folder = where;
        fs::create_directories(folder);
        fs::copy_file(VORN_SELF_UPDATE_PROBE, exe(), fs::copy_options::overwrite_existing);
    }

    fs::path exe() const { return folder / "Launcher.exe"; }
    // Name of an in-progress download as the clean-up test writes it.
    fs::path update_file() const { return folder / "Launcher.update.exe"; }
    // File the restarted new launcher writes; expect_hand_over reads it.
    fs::path marker() const { return folder / "started"; }

    // sha256_json goes in unquoted, so callers pass a quoted digest or any other JSON value; the
    // doubled braces are fmt's escape for literal braces. record("0.1.3", "\"ab\"") gives
    // {"version":"0.1.3","download_url":"<server>/files/new-launcher","sha256":"ab","changelog":"fixes"}.
    std::string record(std::string_view version, std::string_view sha256_json) const {
        return fmt::format(R"({{"version":"{}","download_url":"{}","sha256":{},"changelog":"fixes"}})", version,
                           server.url("/files/new-launcher"), sha256_json);
    }
    // Each call replaces the previous reply for VERSION_ENDPOINT, which lets a test change the
    // record between runs.
    void offer(std::string body, Reply::Framing framing = Reply::Framing::Length) {
        Reply reply;
        reply.body = std::move(body);
        reply.framing = framing;
        reply.headers = {{"Content-Type", "application/json"}};
        server.route(std::string(VERSION_ENDPOINT), reply);
    }

    // The per-wait time-out is generous unless a test is about it: a loaded
    // machine (sanitizers, parallel tests) can take seconds for a handshake.
    ProbeRun run(std::string base = "", int timeout_ms = 20000, int download_timeout_ms = 60000,
                 std::uint64_t max_download_bytes = MAX_UPDATE_BYTES) {
        // Blocks until the probe ends; tests that need two probes at once call start() and
        // finish() themselves.
        return finish(start(std::move(base), timeout_ms, download_timeout_ms, max_download_bytes));
    }

    // pid 0 marks a probe that could not be started; at is when it was started, used both for the
    // 90 s limit in finish() and for ProbeRun::took.
    struct Started {
        pid_t pid = 0;
        fs::path output;
        Clock::time_point at;
    };

    // Starts the probe in the launcher folder; its output goes to a file of its own.
    Started start(std::string base = "", int timeout_ms = 20000, int download_timeout_ms = 60000,
                  std::uint64_t max_download_bytes = MAX_UPDATE_BYTES) {
        if (base.empty()) base = server.base();
        // The probe reads these positionally; argv[0] is also the path spawned, so the probe's own
        // path is the launcher in folder.
        std::vector<std::string> args = {exe().string(),          base, ca_file.string(), std::to_string(timeout_ms),
                                         std::to_string(download_timeout_ms), std::to_string(max_download_bytes)};
        std::vector<char*> argv;
        // Pointers into args, which outlive the posix_spawn call below.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is /dev/null, so a probe never waits on the terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        Started started;
        started.output = output_file;
        // Appends to the file name itself, with no separator: probe-output.txt1, probe-output.txt2
        // and so on.
        started.output += std::to_string(++probes_started);
        posix_spawn_file_actions_addopen(&actions, 1, started.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error joins standard output, so every log line lands in the one file in the
        // order written.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The _np variant is a non-portable extension; it lets the child change directory without
        // touching the test's own working directory.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        started.at = Clock::now();
        // posix_spawn, unlike posix_spawnp, does no PATH search and runs argv[0] as the path
        // given.
        int rc = posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << "cannot start the probe";
        // A zero pid makes finish() return an empty ProbeRun at once.
        if (rc != 0) started.pid = 0;
        return started;
    }

    // Waits for a started probe to end.
    ProbeRun finish(const Started& started) {
        ProbeRun result;
        if (started.pid == 0) return result;
        int status = 0;
        for (;;) {
            pid_t done = waitpid(started.pid, &status, WNOHANG);
            if (done == started.pid) break;
            if (Clock::now() - started.at > 90s) {
                kill(started.pid, SIGKILL);
                waitpid(started.pid, &status, 0);
                ADD_FAILURE() << "the probe did not end";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        result.took = Clock::now() - started.at;
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read only once the probe has ended, so the file is complete.
        result.output = test::read_file(started.output);
        return result;
    }

    // What the launcher folder holds besides the launcher and the started marker.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name != "Launcher.exe" && name != "started") names.push_back(name);
        }
        return names;
    }

    // Numbers the output files in start(); being a member, it restarts for each test.
    int probes_started = 0;

    // Waits for the restarted launcher to report.
    bool wait_for_marker() const {
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until) {
            if (fs::exists(marker())) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Exit code 0 plus both log lines show the probe handed over and ended.
    void expect_hand_over(const ProbeRun& probe) {
        EXPECT_EQ(probe.exit_code, 0) << probe.output;
        EXPECT_TRUE(probe.has("INFO", "Launcher update downloaded and verified. Swapping executable and restarting..."))
            << probe.output;
        EXPECT_TRUE(probe.has("INFO", "Auto-updater helper dispatched successfully. Exiting old launcher process."))
            << probe.output;
        ASSERT_TRUE(wait_for_marker()) << probe.output;
        // Started with no arguments, from the executable's own path, now holding the new launcher.
        EXPECT_EQ(test::read_file(marker()), "0\n" + exe().string());
        EXPECT_EQ(test::read_file(exe()), new_launcher);
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }

    // Permissions are compared as well as content, so a refused update may neither replace nor
    // re-mode the launcher.
    void expect_no_update(const ProbeRun& probe) {
        EXPECT_EQ(probe.exit_code, PROBE_RETURNED) << probe.output;
        EXPECT_THAT(leftovers(), testing::IsEmpty());
        EXPECT_EQ(test::read_file(exe()), test::read_file(VORN_SELF_UPDATE_PROBE));
        EXPECT_TRUE(fs::status(exe()).permissions() == fs::status(VORN_SELF_UPDATE_PROBE).permissions());
    }

    // Counts requests for the new launcher's route only, so failed version checks do not count.
    std::size_t downloads() const { return server.requests_for("/files/new-launcher").size(); }
};

TEST_F(SelfUpdateHandOver, UpToDateInEveryBodyFraming) {
    // Reset inside the loop, so each framing's request counts start from zero.
    for (auto framing : {Reply::Framing::Length, Reply::Framing::Chunked, Reply::Framing::Close}) {
        SCOPED_TRACE(static_cast<int>(framing));
        server.reset();
        // 0.1.3 equals the probe's own version, so no download may follow.
        offer(record("0.1.3", "\"" + sha256_hex(new_launcher) + "\""), framing);
        auto probe = run();
        expect_no_update(probe);
        EXPECT_TRUE(probe.has("INFO", "Checking for launcher updates (current version: v0.1.3)...")) << probe.output;
        EXPECT_TRUE(probe.has("INFO", "Launcher is up to date (latest: v0.1.3).")) << probe.output;
        auto requests = server.requests_for(VERSION_ENDPOINT);
        ASSERT_EQ(requests.size(), 1u);
        // The version check must send the launcher's USER_AGENT.
        EXPECT_EQ(requests[0].user_agent, USER_AGENT);
        EXPECT_EQ(downloads(), 0u);
    }
}

TEST_F(SelfUpdateHandOver, NewerReleaseWithMatchingDigestIsSwappedInAndStarted) {
    const std::string digest = sha256_hex(new_launcher);
    // The exact digest, and the same in capitals with blanks around it.
    // (JSON text: the tab is written as an escape.)
    for (const std::string& sha256 : {digest, " \\t" + upper_ascii(digest) + "  "}) {
        SCOPED_TRACE(sha256);
        // A fresh folder per spelling, since the first pass leaves the new launcher there: the
        // sizes 64 and 69 give "game-64" and "game-69".
        use_folder(root / ("game-" + std::to_string(sha256.size())));
        offer(record("v0.1.4", "\"" + sha256 + "\""));
        auto probe = run();
        // The log adds a "v" to whatever the record says, so "v0.1.4" shows as "vv0.1.4".
        EXPECT_TRUE(probe.has("INFO", fmt::format("New launcher version vv0.1.4 detected (current: v0.1.3). "
                                                  "Downloading update from {}...",
                                                  server.url("/files/new-launcher"))))
            << probe.output;
        expect_hand_over(probe);
    }
    // One download per spelling.
    EXPECT_EQ(downloads(), 2u);
    for (const auto& request : server.requests()) EXPECT_EQ(request.user_agent, USER_AGENT);
}

TEST_F(SelfUpdateHandOver, DigestMismatchDeletesTheFileAndRunsNothing) {
    const std::string other = sha256_hex("another launcher");
    // The log below shows the expected digest exactly as sha256_hex spells it, so the blanks and
    // capitals in the record were removed before comparing.
    offer(record("0.2.0", "\"  " + upper_ascii(other) + " \""));
    auto probe = run();
    expect_no_update(probe);
    EXPECT_TRUE(probe.has("ERROR", fmt::format("SHA256 mismatch for launcher update! Expected {}, got {}", other,
                                               sha256_hex(new_launcher))))
        << probe.output;
    EXPECT_EQ(downloads(), 1u);
    // Gives anything that might wrongly have been started time to write the marker.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SelfUpdateHandOver, ReleaseWithoutUsableDigestIsNotDownloaded) {
    const std::string url = server.url("/files/new-launcher");
    // A missing digest, a null, one of only whitespace, and an array holding no digest; the array
    // still names 0.2.0 in the warning, so an array is read by position.
    const std::vector<std::string> records = {
        fmt::format(R"({{"version":"0.2.0","download_url":"{}"}})", url),
        fmt::format(R"({{"version":"0.2.0","download_url":"{}","sha256":null}})", url),
        fmt::format(R"({{"version":"0.2.0","download_url":"{}","sha256":" \t\n "}})", url),
        fmt::format(R"(["0.2.0","{}"])", url),
    };
    for (const auto& body : records) {
        SCOPED_TRACE(body);
        offer(body);
        auto probe = run();
        expect_no_update(probe);
        EXPECT_TRUE(probe.has("WARN", "Launcher v0.2.0 is offered without a SHA-256 digest; not downloading it."))
            << probe.output;
    }
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(SelfUpdateHandOver, FailedDownloadRequestsLeaveNoFile) {
    const std::string digest = "\"" + sha256_hex(new_launcher) + "\"";
    server.reply("/files/missing", 404, "not here");
    struct Case {
        std::string url;
        std::string level, line;
        bool whole;
    };
    // Only the 404 case has a fixed message; the others end in text from the network layer, so
    // only their prefix is checked.
    const std::vector<Case> cases = {
        {server.url("/files/missing"), "ERROR", "Failed to download launcher update: HTTP 404 Not Found", true},
        {"https://127.0.0.1:1/new-launcher", "ERROR", "Network error downloading launcher update: ", false},
        // Only https is fetched, whatever the record says.
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/files/new-launcher", "ERROR",
         "Network error downloading launcher update: ", false},
        {"not an address", "ERROR", "Network error downloading launcher update: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        offer(fmt::format(R"({{"version":"0.2.0","download_url":"{}","sha256":{}}})", c.url, digest));
        auto probe = run();
        expect_no_update(probe);
        EXPECT_TRUE(c.whole ? probe.has(c.level, c.line) : probe.has_prefix(c.level, c.line)) << probe.output;
    }
}

TEST_F(SelfUpdateHandOver, BodyBrokenOffLeavesNoFile) {
    // 300 KiB whose digest is right, so only the broken-off body can fail the download.
    const std::string payload(300 * 1024, 'x');
    const std::string digest = sha256_hex(payload);
    // Three breaks: 150 KiB sent under a correct length, a length announced at twice the real
    // size, and a chunked body cut after 200 KiB.
    Reply short_body;
    short_body.body = payload;
    short_body.cut_after = 150 * 1024;
    Reply longer_announced;
    longer_announced.body = payload;
    longer_announced.announced_length = payload.size() * 2;
    Reply chunked_cut;
    chunked_cut.body = payload;
    chunked_cut.framing = Reply::Framing::Chunked;
    chunked_cut.cut_after = 200 * 1024;
    for (const Reply& reply : {short_body, longer_announced, chunked_cut}) {
        server.route("/files/payload", reply);
        offer(fmt::format(R"({{"version":"0.2.0","download_url":"{}","sha256":"{}"}})",
                          server.url("/files/payload"), digest));
        auto probe = run();
        expect_no_update(probe);
        EXPECT_TRUE(probe.has_prefix("ERROR", "Error reading update payload: ")) << probe.output;
    }
}

TEST_F(SelfUpdateHandOver, EndpointThatHoldsTheConnectionOnlyDelaysStartUp) {
    Reply before_headers;
    // The connection is accepted but no headers are ever sent.
    before_headers.hold_before_headers = true;
    server.route(std::string(VERSION_ENDPOINT), before_headers);
    const auto started = Clock::now();
    // With a 1000 ms wait the probe must give up after at least 1 s and well within 20 s.
    auto probe = run("", 1000);
    expect_no_update(probe);
    EXPECT_TRUE(probe.has_prefix("DEBUG", "Could not reach launcher version endpoint: ")) << probe.output;
    EXPECT_GE(Clock::now() - started, 1s);
    EXPECT_LT(probe.took, 20s);
    // Frees the held connection, so the shared server does not keep it into later tests.
    server.release_holds();
}

TEST_F(SelfUpdateHandOver, RecordBodyThatBreaksOffIsAParseFailure) {
    Reply before_body;
    before_body.body = record("0.2.0", "\"" + sha256_hex(new_launcher) + "\"");
    // The body stops partway and is held until release_holds().
    before_body.hold_after = 10;
    server.route(std::string(VERSION_ENDPOINT), before_body);
    // Waits until the request has arrived, lets the probe wait on the held body for 300 ms, then
    // releases it, which ends the body short; the 30 s bound keeps the thread from waiting forever
    // if no request comes.
    std::thread closer([&] {
        const auto until = Clock::now() + 30s;
        while (server.requests_for(VERSION_ENDPOINT).empty() && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        server.release_holds();
    });
    // The default 20 s wait is far longer than the hold, so the failure comes from the broken body
    // and not from a time-out.
    auto probe = run();
    closer.join();
    expect_no_update(probe);
    EXPECT_TRUE(probe.has("WARN", fmt::format("Failed to parse launcher version response: error decoding response "
                                              "body for url ({})",
                                              server.url(VERSION_ENDPOINT))))
        << probe.output;
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(SelfUpdateHandOver, ATricklingRecordGetsOneWaitInAll) {
    // Each piece comes within the 3 s wait, but the body as a whole would take
    // a minute: the check must give up 3 s after the body began, not after
    // the first piece that comes past them.
    Reply trickle;
    trickle.body = record("0.2.0", "\"" + sha256_hex(new_launcher) + "\"");
    trickle.framing = Reply::Framing::Chunked;
    // 5 bytes every 2900 ms: each gap is under the 3000 ms wait given below, so a timer restarted
    // by each piece would never fire.
    trickle.drip_bytes = 5;
    trickle.drip_interval = 2900ms;
    server.route(std::string(VERSION_ENDPOINT), trickle);
    std::optional<Clock::time_point> asked;
    std::thread watcher([&] {
        const auto until = Clock::now() + 30s;
        while (server.requests_for(VERSION_ENDPOINT).empty() && Clock::now() < until) std::this_thread::sleep_for(1ms);
        // When the request arrived, written by the watcher and read only after join().
        asked = Clock::now();
    });
    auto probe = run("", 3000);
    const auto ended = Clock::now();
    watcher.join();
    expect_no_update(probe);
    EXPECT_TRUE(probe.has("WARN", fmt::format("Failed to parse launcher version response: error decoding response "
                                              "body for url ({})",
                                              server.url(VERSION_ENDPOINT))))
        << probe.output;
    ASSERT_TRUE(asked);
    // Ending at least 2.9 s and under 4.5 s after the request shows one 3 s wait for the whole
    // body.
    EXPECT_GE(ended - *asked, 2900ms);
    EXPECT_LT(ended - *asked, 4500ms);
}

TEST_F(SelfUpdateHandOver, BadOrHugeRecordsAreRefused) {
    const std::string valid = record("0.2.0", "\"" + sha256_hex(new_launcher) + "\"");
    // Leading blanks keep the JSON valid, so only its size, over MAX_VERSION_RECORD_BYTES, can
    // refuse it; it is tried under each of the three framings.
    const std::string padded = std::string(MAX_VERSION_RECORD_BYTES, ' ') + valid;
    struct Case {
        std::string name, body;
        Reply::Framing framing;
    };
    const std::vector<Case> cases = {
        {"not JSON", "<html>maintenance</html>", Reply::Framing::Length},
        {"empty", "", Reply::Framing::Length},
        {"duplicate version", R"({"version":"0.2.0","version":"0.3.0","download_url":"u","sha256":"ab"})",
         Reply::Framing::Length},
        {"array of one", R"(["0.2.0"])", Reply::Framing::Chunked},
        {"too large with a length", padded, Reply::Framing::Length},
        {"too large, chunked", padded, Reply::Framing::Chunked},
        {"too large, ended by closing", padded, Reply::Framing::Close},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(c.body, c.framing);
        auto probe = run();
        expect_no_update(probe);
        EXPECT_TRUE(probe.has("WARN", fmt::format("Failed to parse launcher version response: error decoding "
                                                  "response body for url ({})",
                                                  server.url(VERSION_ENDPOINT))))
            << probe.output;
    }
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(SelfUpdateHandOver, EndpointErrorStatusIsOnlyADebugLine) {
    // A 503 is logged only at DEBUG and never ends in an update.
    server.reply(std::string(VERSION_ENDPOINT), 503, "busy");
    auto probe = run();
    expect_no_update(probe);
    EXPECT_TRUE(probe.has("DEBUG", "Launcher version check endpoint returned HTTP 503 Service Unavailable"))
        << probe.output;
}

TEST_F(SelfUpdateHandOver, LeftoverUpdateFilesAreDeletedEvenWhenTheSiteIsUnreachable) {
    // Three leftovers: a plain update file, a numbered one and a numbered one ending in .old.
    test::write_file(update_file(), "half of an old download");
    test::write_file(folder / "Launcher.update.4242.exe", "a download whose launcher has ended");
    test::write_file(folder / "Launcher.update.4243.exe.old", "an old launcher kept by a hand-over that ended");
    // The site is unreachable, yet expect_no_update still demands an empty folder, so the clean-up
    // does not depend on reaching it.
    auto probe = run("https://127.0.0.1:1");
    expect_no_update(probe);
    EXPECT_TRUE(probe.has("INFO", "Checking for launcher updates (current version: v0.1.3)...")) << probe.output;
    EXPECT_TRUE(probe.has_prefix("DEBUG", "Could not reach launcher version endpoint: ")) << probe.output;
}

// Another launcher started at the same moment holds its download locked; the
// clean-up must leave it, and anything else that is not a download of ours.
TEST_F(SelfUpdateHandOver, CleanUpKeepsWhatAnotherLauncherIsWriting) {
    const fs::path writing = folder / "Launcher.update.4244.exe";
    test::write_file(writing, "the first 5 MB of a download in progress");
    // The outer value must be a success and the inner one a held lock; reset() below drops that
    // lock.
    auto lock = platform::try_lock_exclusive(writing);
    ASSERT_TRUE(lock && *lock);
    // Each differs from the deleted names: a word where the number goes, another ending, another
    // prefix, an empty number.
    const std::vector<std::string> unrelated = {"Launcher.update.notes.exe", "Launcher.update.exe.bak",
                                                "Other.update.4245.exe", "Launcher.update..exe"};
    for (const auto& name : unrelated) test::write_file(folder / name, "not ours");
    // A directory whose name fits the pattern must also stay.
    fs::create_directories(folder / "Launcher.update.4246.exe");

    auto probe = run("https://127.0.0.1:1");
    // The exit code alone, since files are meant to remain here and expect_no_update would reject
    // them.
    EXPECT_EQ(probe.exit_code, PROBE_RETURNED) << probe.output;
    EXPECT_EQ(test::read_file(writing), "the first 5 MB of a download in progress");
    for (const auto& name : unrelated) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / "Launcher.update.4246.exe"));

    // Once its writer is gone, the same file is a leftover.
    lock->reset();
    // The same name, now unlocked, is removed like any other leftover.
    run("https://127.0.0.1:1");
    EXPECT_FALSE(fs::exists(writing));
}

// What a site may publish under the right digest that this system cannot
// run: each is refused with nothing changed, and nothing is started.
TEST_F(SelfUpdateHandOver, UpdateThatIsNoProgramOfThisSystemIsRefused) {
    // 512 zero bytes with "MZ" at the start; the byte at 0x3C points to offset 0x80, where
    // "PE\0\0" and two machine bytes are written.
    std::string pe(512, '\0');
    pe.replace(0, 2, "MZ");
    pe[0x3C] = static_cast<char>(0x80);
    pe.replace(0x80, 6, std::string("PE\0\0\x64\x86", 6));
    std::string other_machine = new_launcher;
    // Bytes 18 and 19 are the ELF header's machine field; the low byte becomes one of two values,
    // always one that differs from the old low byte, and the high byte becomes 0, so the program
    // names a machine other than its own.
    other_machine[18] = static_cast<char>(other_machine[18] == 62 ? 183 : 62);
    other_machine[19] = 0;
    struct Case {
        std::string name, body, reason;
    };
    const std::vector<Case> cases = {
        {"a Windows program", pe, "the file is a PE program (Windows), not an ELF program (Linux)"},
        {"a shell script", "#!/bin/sh\ntouch \"$(dirname -- \"$0\")/started\"\n", "the file is a script, not a program"},
        {"a text file", "touch started\n", "the file is neither an ELF nor a PE program"},
        {"a program cut short", new_launcher.substr(0, 100), "the ELF file is cut short"},
        {"a program for another processor", other_machine, "the ELF program is for machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.serve_bytes("/files/new-launcher", c.body);
        offer(record("0.2.0", "\"" + sha256_hex(c.body) + "\""));
        auto probe = run();
        expect_no_update(probe);
        // Each reason is checked as a prefix of the warning; the machine case is followed by a
        // number.
        EXPECT_TRUE(probe.has_prefix("WARN", "The launcher update is no program for this system (" + c.reason))
            << probe.output;
        EXPECT_FALSE(probe.has("INFO", "Launcher update downloaded and verified. Swapping executable and restarting..."))
            << probe.output;
    }
    // Time for a wrongly started script to create the marker.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(marker()));
}

// A program of this machine whose loader does not exist: the system refuses
// to start it, which no check of the file's header can foresee.
std::string with_missing_loader(std::string program) {
    // Needs a whole 64-bit ELF header; byte 4 is the class byte of e_ident.
    if (program.size() < sizeof(Elf64_Ehdr) || program[4] != ELFCLASS64) return {};
    Elf64_Ehdr header;
    // Copied out with memcpy because the string's bytes carry no alignment for Elf64_Ehdr.
    std::memcpy(&header, program.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr entry;
        // Program headers start at e_phoff and are e_phentsize bytes apart.
        std::memcpy(&entry, program.data() + header.e_phoff + i * header.e_phentsize, sizeof entry);
        if (entry.p_type != PT_INTERP) continue;
        const std::string missing = "/nonexistent/ld.so";
        // The path must fit with at least one NUL after it: "/nonexistent/ld.so" has 18
        // characters.
        if (entry.p_filesz <= missing.size()) return {};
        // Padded with NULs to the old size so no offset in the file moves: a 28-byte entry gets
        // the 18-character path and 10 NULs.
        std::string replacement = missing + std::string(entry.p_filesz - missing.size(), '\0');
        program.replace(entry.p_offset, entry.p_filesz, replacement);
        return program;
    }
    return {};
}

TEST_F(SelfUpdateHandOver, UpdateThatCannotStartLeavesTheOldLauncherInPlaceAndRunnable) {
    // Digest and header both pass for this file; only starting it fails, because its loader is
    // missing.
    const std::string broken = with_missing_loader(new_launcher);
    // Empty means the probe is not 64-bit ELF, has no loader entry, or its loader path is too
    // short to replace.
    if (broken.empty()) GTEST_SKIP() << "the new-launcher probe is no dynamically linked 64-bit ELF program";
    server.serve_bytes("/files/new-launcher", broken);
    offer(record("0.2.0", "\"" + sha256_hex(broken) + "\""));
    auto probe = run();
    // expect_no_update also requires that the broken file and any kept old launcher were removed.
    expect_no_update(probe);
    EXPECT_TRUE(probe.has("INFO", "Launcher update downloaded and verified. Swapping executable and restarting..."))
        << probe.output;
    EXPECT_TRUE(probe.has("ERROR", "Failed to spawn updater process: No such file or directory")) << probe.output;

    // The launcher that stayed still starts and works.
    offer(record("0.1.3", "\"" + sha256_hex(broken) + "\""));
    // The same probe that was kept in place runs again and reports itself up to date.
    auto again = run();
    expect_no_update(again);
    EXPECT_TRUE(again.has("INFO", "Launcher is up to date (latest: v0.1.3).")) << again.output;
}

// Two launchers started together both fetch the update while its body is
// still arriving, and the second one's connection breaks off: the first must
// still hand over exactly the file it checked, the second nothing.
TEST_F(SelfUpdateHandOver, TwoLaunchersStartedTogetherEachHandOverOnlyWhatTheyChecked) {
    Reply slow;
    slow.body = new_launcher;
    // About 60 pieces 50 ms apart, about 3 s in all: a 600000-byte launcher gives pieces of 10001
    // bytes, 60 in all.
    slow.drip_bytes = new_launcher.size() / 60 + 1;
    slow.drip_interval = 50ms;
    server.route("/files/new-launcher", slow);
    Reply broken_off = slow;
    // This copy ends after 95 % of the body.
    broken_off.cut_after = new_launcher.size() * 95 / 100;
    server.route("/files/broken-off", broken_off);
    offer(record("0.2.0", "\"" + sha256_hex(new_launcher) + "\""));

    const auto first = start();
    const auto until = Clock::now() + 30s;
    while (downloads() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    // The second probe will read this record instead and get the body that breaks off.
    offer(fmt::format(R"({{"version":"0.2.0","download_url":"{}","sha256":"{}"}})", server.url("/files/broken-off"),
                      sha256_hex(new_launcher)));
    // The second starts when the first is half way through its body.
    std::this_thread::sleep_for(1500ms);
    const auto second = start();
    // Both share folder and Launcher.exe; the second was started from the probe still there.
    auto first_run = finish(first);
    auto second_run = finish(second);

    EXPECT_EQ(first_run.exit_code, 0) << first_run.output;
    EXPECT_TRUE(first_run.has("INFO", "Auto-updater helper dispatched successfully. Exiting old launcher process."))
        << first_run.output;
    EXPECT_EQ(second_run.exit_code, PROBE_RETURNED) << second_run.output;
    EXPECT_TRUE(second_run.has_prefix("ERROR", "Error reading update payload: ")) << second_run.output;
    // The executable holds exactly the bytes the first probe checked, not the second's partial
    // file, and the second's file is gone.
    EXPECT_EQ(test::read_file(exe()), new_launcher);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
    EXPECT_TRUE(wait_for_marker()) << first_run.output;
}

TEST_F(SelfUpdateHandOver, UpdateBodyAboveTheCapIsRefusedAndDeleted) {
    // No announced length and no end: only the count of bytes received stops it.
    Reply endless;
    endless.body = new_launcher;
    endless.framing = Reply::Framing::Close;
    // The body has no announced length and never ends.
    endless.endless = true;
    server.route("/files/endless", endless);
    offer(fmt::format(R"({{"version":"0.2.0","download_url":"{}","sha256":"{}"}})", server.url("/files/endless"),
                      sha256_hex(new_launcher)));
    auto probe = run();
    expect_no_update(probe);
    // The message names the default cap, which run() passes from MAX_UPDATE_BYTES.
    EXPECT_TRUE(probe.has("ERROR", "Error reading update payload: the body is larger than the 268435456 bytes "
                                   "allowed for a launcher"))
        << probe.output;

    // The cap itself is allowed, one byte more is not.
    offer(record("0.2.0", "\"" + sha256_hex(new_launcher) + "\""));
    // A cap one byte below the launcher's size refuses it, and a cap equal to its size lets the
    // hand-over happen.
    auto above = run("", 20000, 60000, new_launcher.size() - 1);
    expect_no_update(above);
    EXPECT_TRUE(above.has_prefix("ERROR", "Error reading update payload: the body is larger than")) << above.output;
    auto at = run("", 20000, 60000, new_launcher.size());
    expect_hand_over(at);
}

// Nothing of a folder's name may become part of what the hand-over runs.
TEST_F(SelfUpdateHandOver, FolderNameWithShellCharactersRunsNothingElse) {
    // Quotes, $(...), backticks, ';', '&', a backslash and a leading "-x": if any part of this
    // name were run by a shell, a file named pwned would appear.
    use_folder(root / "a \"b\" 'c' $(touch pwned); touch pwned `touch pwned` & d\\e -x");
    offer(record("0.2.0", "\"" + sha256_hex(new_launcher) + "\""));
    auto probe = run();
    expect_hand_over(probe);
    // Gives any stray command time to finish before the search.
    std::this_thread::sleep_for(200ms);
    // Searched under the temporary root and under the test's own working directory.
    for (const fs::path& place : {root.path(), fs::current_path()}) {
        for (const auto& entry : fs::recursive_directory_iterator(place)) {
            EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
        }
    }
}

// A version text from the server cannot start a line of its own in the log.
TEST_F(SelfUpdateHandOver, ServerTextsCannotForgeLogLines) {
    const std::string forged = "2026-01-01T00:00:00.000000Z  INFO launcher::self_update: Launcher update downloaded "
                               "and verified. Swapping executable and restarting...";
    offer(record("0.1.3\\n" + forged + "\\r\\u001b[2J", "\"" + sha256_hex(new_launcher) + "\""));
    auto probe = run();
    expect_no_update(probe);
    // The log must show each control character as visible escape text inside the one line, with
    // ESC written as "\x1b".
    EXPECT_TRUE(probe.has("INFO", "Launcher is up to date (latest: v0.1.3\\n" + forged + "\\r\\x1b[2J)."))
        << probe.output;
    EXPECT_FALSE(probe.has("INFO", "Launcher update downloaded and verified. Swapping executable and restarting..."))
        << probe.output;
    // No raw ESC byte may reach the output at all.
    EXPECT_EQ(probe.output.find('\x1b'), std::string::npos) << probe.output;
}

}  // namespace
}  // namespace vorn
