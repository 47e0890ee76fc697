// The demo site that ./run starts, run as a real process and asked with curl
// and with the launcher's own manifest fetch, install and verification.
#include "core/http.h"
#include "core/install.h"
#include "core/manifest.h"
#include "core/self_update.h"
#include "core/verify.h"

#include "support/digest.h"
#include "support/phase_log.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ChildProcess;
using test::PhaseRecorder;
using test::read_file;
using test::sha256_hex;
using test::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// The demo-site program in the source tree given by VORN_TEST_SOURCE_DIR. Every DemoSite starts
// it, and two tests also hand this same path as the launcher the site offers.
const std::string DEMO_SITE = std::string(VORN_TEST_SOURCE_DIR) + "/tools/demo-site";
// Making the authority and the client takes a few seconds; a loaded machine may take longer.
constexpr auto READY_WAIT = 120s;

// Every regular file below `root`: relative path to content.
std::map<std::string, std::string> files_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    // Paths use generic_string, so separators are '/', the form the manifest's keys are compared
    // in. Only regular files count, so an empty directory adds nothing.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    return out;
}

// One JSON document per nonempty line, as in requests.log or the game's start log. A line that is
// not JSON makes json::parse throw, which fails the test instead of skipping the line.
std::vector<json> json_lines(const fs::path& file) {
    std::vector<json> out;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

// One demo site in a state folder of its own, on a free port.
class DemoSite {
public:
    // A whole argument equal to this token in `run` is replaced by the state folder's path.
    // Substrings are not replaced.
    static constexpr const char* STATE_ARG = "{state}";

    // In `run`, STATE_ARG stands for the state folder.
    explicit DemoSite(std::vector<std::string> options = {}, std::vector<std::string> run = {}) {
        // The state folder is always passed. site.json, requests.log, ca/ and site/ are then
        // looked for inside this object's own TempDir.
        std::vector<std::string> argv{DEMO_SITE, "--state-dir", state.path().string()};
        bool port_given = false;
        // --port 0 is added only when the caller names no port. The unreachable case passes --port
        // 9 and so gets no second flag.
        for (const auto& option : options) port_given = port_given || option == "--port";
        if (!port_given) argv.insert(argv.end(), {"--port", "0"});
        argv.insert(argv.end(), options.begin(), options.end());
        // --run and the program's arguments go last, after every site option, with each STATE_ARG
        // turned into the state path.
        if (!run.empty()) {
            argv.push_back("--run");
            for (auto& arg : run) argv.push_back(arg == STATE_ARG ? state.path().string() : arg);
        }
        process = std::make_unique<ChildProcess>(argv, test::EnvChanges{}, output.path());
        // A program that --run starts may end, and the site with it, before site.json is seen.
        if (!run.empty()) return;
        // Polls every 20 ms for site.json. If the child exits or READY_WAIT passes first, a
        // failure is recorded with the child's output and base stays empty, which each test's
        // ASSERT_FALSE(demo.base.empty()) stops on.
        const auto deadline = std::chrono::steady_clock::now() + READY_WAIT;
        while (!fs::exists(state / "site.json")) {
            if (!process->running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the demo site did not come up:\n" << process->stdout_text() << process->stderr_text();
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        // The whole record is kept for tests that read other fields, such as listening. Its base
        // field is the address that curl() and site() use.
        record = json::parse(read_file(state / "site.json"));
        base = record["base"].get<std::string>();
    }

    // A running site gets SIGTERM and then 10 s to end before it is killed, so none outlives its
    // test. A site that already ended, as after --run, is left alone.
    ~DemoSite() {
        if (process && process->running()) {
            ::kill(process->pid(), SIGTERM);
            if (!process->wait_for(10s)) process->kill_now();
        }
    }

    // Reads ca/ca.pem at call time, so it only works once the site has written its authority.
    Site site() const { return Site{base, read_file(ca_file)}; }
    // The served downloads folder sits beside the client folder under state/site. Tests compare
    // served bytes against the files there.
    fs::path downloads() const { return client.parent_path() / "downloads"; }
    // Each entry is read by the tests for its path, status and user_agent fields.
    std::vector<json> requests() const { return json_lines(state / "requests.log"); }

    TempDir state{"vorn-demo-site"};
    TempDir output{"vorn-demo-site-out"};
    std::unique_ptr<ChildProcess> process;
    json record;
    std::string base;
    // Initialised from `state`, so `state` must stay declared above these two; members are built
    // in declaration order.
    fs::path ca_file = state / "ca" / "ca.pem";
    fs::path client = state / "site" / "client";
};

struct Fetched {
    // curl_exit stays -1 if curl did not end within 60 s. status is the text that -w prints, such
    // as "200". body stays empty if curl wrote no file.
    int curl_exit = -1;
    std::string status;
    std::string body;
};

// `base` in place of the site's own address (another name for it).
Fetched curl(const DemoSite& demo, const std::string& path, bool trust_demo_ca = true, const std::string& base = {}) {
    TempDir scratch("vorn-curl");
    // -o sends the body to a file, so stdout holds only the status code from -w. -sS hides
    // progress but keeps error text.
    std::vector<std::string> argv{"curl", "-sS", "-o", (scratch / "body").string(), "-w", "%{http_code}"};
    // Without --cacert, curl checks against its default trust. The call that passes false expects
    // that check to fail.
    if (trust_demo_ca) argv.insert(argv.end(), {"--cacert", demo.ca_file.string()});
    argv.push_back((base.empty() ? demo.base : base) + path);
    ChildProcess process(argv, {}, scratch.path());
    Fetched out;
    out.curl_exit = process.wait_for(60s).value_or(-1);
    out.status = process.stdout_text();
    if (fs::exists(scratch / "body")) out.body = read_file(scratch / "body");
    return out;
}

// libcurl on Schannel (the Windows build) checks a host name against DNS
// names alone, and asks for the newer launcher where the offer points.
TEST(DemoSite, EitherLoopbackNameIsVouchedForAndOfferedBack) {
    DemoSite demo({"--newer-launcher", "--launcher", DEMO_SITE});
    ASSERT_FALSE(demo.base.empty());
    const std::string port = demo.base.substr(demo.base.rfind(':') + 1);

    TempDir scratch("vorn-openssl");
    ChildProcess names({"openssl", "x509", "-in", (demo.state / "ca" / "server.pem").string(), "-noout", "-ext",
                        "subjectAltName"},
                       {}, scratch.path());
    ASSERT_EQ(names.wait_for(60s).value_or(-1), 0);
    EXPECT_THAT(names.stdout_text(), HasSubstr("DNS:127.0.0.1"));
    EXPECT_THAT(names.stdout_text(), HasSubstr("DNS:localhost"));
    EXPECT_THAT(names.stdout_text(), HasSubstr("IP Address:127.0.0.1"));

    // Each name must connect under the demo authority and get an offer whose download URL repeats
    // the very host and port that were asked.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const std::string base = "https://" + host + ":" + port;
        const Fetched version = curl(demo, std::string(VERSION_ENDPOINT), true, base);
        ASSERT_EQ(version.curl_exit, 0);
        auto info = parse_remote_launcher_info(version.body);
        ASSERT_TRUE(info) << info.error().full();
        EXPECT_EQ(info->download_url, base + "/downloads/launcher/vorn-launcher");
    }
}

TEST(DemoSite, ServesTheClientItsManifestDescribesOverItsOwnAuthority) {
    DemoSite demo;
    ASSERT_FALSE(demo.base.empty());

    const Fetched manifest_reply = curl(demo, "/downloads/manifest.json");
    ASSERT_EQ(manifest_reply.curl_exit, 0);
    EXPECT_EQ(manifest_reply.status, "200");
    auto manifest = parse_manifest(manifest_reply.body);
    ASSERT_TRUE(manifest) << manifest.error().full();

    // The manifest must list exactly the files on disk, with matching sizes and SHA-256 digests.
    // Equal counts rule out entries for files that do not exist.
    const auto client = files_of(demo.client);
    ASSERT_EQ(manifest->files.size(), client.size());
    std::uint64_t total = 0;
    for (const auto& [path, content] : client) {
        auto entry = manifest->files.find(path);
        ASSERT_NE(entry, manifest->files.end()) << path;
        EXPECT_EQ(entry->second.size, content.size()) << path;
        EXPECT_EQ(entry->second.sha256, sha256_hex(content)) << path;
        total += content.size();
    }
    EXPECT_EQ(manifest->total_files, client.size());
    EXPECT_EQ(manifest->total_size, total);

    // What the launcher relies on in a client: the executable, the file the
    // pre-launch check compares, both language variants of the switched files
    // with the Russian ones active, and names that are not ASCII.
    for (const char* path : {"system/l2.exe", "system/l2.ini", "system/lang/ru/Localization.ini",
                             "system/lang/en/Localization.ini", "system/lang/ru/L2GameDataName.dat",
                             "system/lang/en/L2GameDataName.dat"})
        EXPECT_EQ(client.count(path), 1u) << path;
    // The active copy in system/ must be byte-equal to the ru variant and differ from the en one.
    for (const char* name : {"Localization.ini", "L2GameDataName.dat"}) {
        const std::string active = std::string("system/") + name;
        EXPECT_EQ(client.at(active), client.at(std::string("system/lang/ru/") + name)) << name;
        EXPECT_NE(client.at(active), client.at(std::string("system/lang/en/") + name)) << name;
    }
    bool cyrillic = false;
    // Any path holding this non-ASCII byte sets the flag, so at least one file name must reach
    // beyond ASCII.
    for (const auto& [path, content] : client) cyrillic = cyrillic || path.find("\xD0") != std::string::npos;
    EXPECT_TRUE(cyrillic);

    const Fetched archive = curl(demo, "/downloads/patch.7z");
    ASSERT_EQ(archive.curl_exit, 0);
    EXPECT_EQ(archive.status, "200");
    // The archive served must equal the patch.7z in the downloads folder byte for byte.
    EXPECT_EQ(archive.body, read_file(demo.downloads() / "patch.7z"));

    const Fetched version = curl(demo, std::string(VERSION_ENDPOINT));
    ASSERT_EQ(version.curl_exit, 0);
    auto info = parse_remote_launcher_info(version.body);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_EQ(info->version, CURRENT_VERSION);
    // Without --newer-launcher the answer carries the current version and no digest that
    // expected_digest accepts. The newer-launcher test checks the reverse.
    EXPECT_FALSE(expected_digest(info->sha256));

    EXPECT_EQ(curl(demo, "/downloads/other.7z").status, "404");
    // Only its own authority vouches for the site.
    EXPECT_NE(curl(demo, "/downloads/manifest.json", false).curl_exit, 0);

    // Each entry is reduced to "path status", so whole strings can be matched. The
    // VERSION_ENDPOINT request must appear as "/api/launcher/version 200".
    std::vector<std::string> logged;
    for (const auto& request : demo.requests())
        logged.push_back(request["path"].get<std::string>() + " " + std::to_string(request["status"].get<int>()));
    EXPECT_THAT(logged, Contains("/downloads/manifest.json 200"));
    EXPECT_THAT(logged, Contains("/downloads/patch.7z 200"));
    EXPECT_THAT(logged, Contains("/api/launcher/version 200"));
    EXPECT_THAT(logged, Contains("/downloads/other.7z 404"));
}

TEST(DemoSite, LauncherCoreInstallsAndVerifiesTheDemoClient) {
    DemoSite demo;
    ASSERT_FALSE(demo.base.empty());
    const Site site = demo.site();

    // Uses the same authority text as curl(). The manifest fetched here supplies the file count
    // that verify_files must report.
    auto client = http::build_client(http::VERIFY_CLIENT, site);
    ASSERT_TRUE(client) << client.error().full();
    auto manifest = fetch_manifest(*client, site);
    ASSERT_TRUE(manifest) << manifest.error().full();

    TempDir install("vorn-demo-install");
    PhaseRecorder recorder;
    // install_archive reports only through phase lines. Success shows as a last line of "Ready",
    // and the Downloading lines show progress.
    install_archive(InstallRequest{install.path(), site.url("/downloads/patch.7z"), make_cancel_flag(), site},
                    recorder.reporter);
    const auto phases = recorder.take_lines();
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), "Ready");
    // Large enough that the download reports progress before its end.
    EXPECT_GE(std::count_if(phases.begin(), phases.end(), [](const std::string& p) { return p.rfind("Downloading", 0) == 0; }),
              3);
    // The installed tree must equal the client folder exactly, with no file added, dropped or
    // changed.
    EXPECT_EQ(files_of(install.path()), files_of(demo.client));

    PhaseRecorder verify_recorder;
    auto report = verify_files(install.path(), site, make_cancel_flag(), verify_recorder.reporter);
    ASSERT_TRUE(report) << report.error().full();
    EXPECT_TRUE(report->damaged.empty());
    EXPECT_EQ(report->checked_count, manifest->files.size());

    // Rewriting one file with other bytes must make the second check name exactly that file.
    test::write_file(install / "maps/17_22.unr", "damaged");
    PhaseRecorder second_recorder;
    report = verify_files(install.path(), site, make_cancel_flag(), second_recorder.reporter);
    ASSERT_TRUE(report) << report.error().full();
    EXPECT_EQ(report->damaged, std::vector<std::string>{"maps/17_22.unr"});

    std::vector<std::string> agents;
    for (const auto& request : demo.requests()) agents.push_back(request["user_agent"].get<std::string>());
    // Exactly four logged requests must carry the launcher's user agent. This test makes no curl
    // calls of its own.
    EXPECT_THAT(agents, Contains(std::string(USER_AGENT)).Times(4));
}

TEST(DemoSite, DamagedArchiveFailsToUnpack) {
    // The site then serves patch-damaged.7z at the patch.7z address, as the body check below
    // confirms. The download succeeds, but the last phase must be an unpacking error.
    DemoSite demo({"--damaged-archive"});
    ASSERT_FALSE(demo.base.empty());
    const Site site = demo.site();

    TempDir install("vorn-demo-install");
    PhaseRecorder recorder;
    install_archive(InstallRequest{install.path(), site.url("/downloads/patch.7z"), make_cancel_flag(), site},
                    recorder.reporter);
    const auto phases = recorder.take_lines();
    ASSERT_FALSE(phases.empty());
    EXPECT_THAT(phases.back(), StartsWith("Error: unpacking failed: "));
    EXPECT_EQ(curl(demo, "/downloads/patch.7z").body, read_file(demo.downloads() / "patch-damaged.7z"));
    // The two archives must differ, or the body comparison above could pass with the intact
    // archive.
    EXPECT_NE(read_file(demo.downloads() / "patch-damaged.7z"), read_file(demo.downloads() / "patch.7z"));
}

TEST(DemoSite, NewerLauncherIsOfferedOnceWithTheDigestOfWhatItServes) {
    TempDir scratch("vorn-demo-launcher");
    // The site must serve these exact bytes and publish their SHA-256.
    const std::string launcher_bytes = "stand-in launcher \x01\x02\x03";
    test::write_file(scratch / "launcher", launcher_bytes);
    DemoSite demo({"--newer-launcher", "--launcher", (scratch / "launcher").string()});
    ASSERT_FALSE(demo.base.empty());

    auto first = parse_remote_launcher_info(curl(demo, std::string(VERSION_ENDPOINT)).body);
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_TRUE(is_newer_version(parse_version(first->version), parse_version(CURRENT_VERSION)));
    EXPECT_EQ(expected_digest(first->sha256), sha256_hex(launcher_bytes));
    // The URL must lie on the site, so cutting base off leaves a path that curl() can request.
    // That request must return the launcher file's bytes.
    ASSERT_THAT(first->download_url, StartsWith(demo.base + "/"));
    EXPECT_EQ(curl(demo, first->download_url.substr(demo.base.size())).body, launcher_bytes);

    // The launcher that took the offer asks again after its hand-over; a second
    // offer would make it update for ever.
    auto second = parse_remote_launcher_info(curl(demo, std::string(VERSION_ENDPOINT)).body);
    ASSERT_TRUE(second) << second.error().full();
    // The repeat question gets the current version, so the newer launcher is offered only once per
    // site run.
    EXPECT_EQ(second->version, CURRENT_VERSION);
}

TEST(DemoSite, UnreachableSiteRefusesConnections) {
    // Fixed port 9: site.json is still written, with listening false, so base is a real address
    // where nothing answers.
    DemoSite demo({"--unreachable", "--port", "9"});
    ASSERT_FALSE(demo.base.empty());
    EXPECT_FALSE(demo.record["listening"].get<bool>());

    auto client = http::build_client(http::VERIFY_CLIENT, demo.site());
    ASSERT_TRUE(client) << client.error().full();
    auto manifest = fetch_manifest(*client, demo.site());
    ASSERT_FALSE(manifest);
    EXPECT_THAT(fmt::format("{:#}", manifest.error()), StartsWith("запрос манифеста с https://127.0.0.1:9/"));
}

// --run: the program gets its settings folder in the state folder, with the
// install folder preset there, and the site stays up for what it leaves
// running (a hand-over's new launcher), but not for a started game.
TEST(DemoSite, RunKeepsTheSiteForTheProgramAndWhatItHandsOverTo) {
    TempDir scratch("vorn-demo-run");
    const fs::path seen = scratch / "seen.txt";
    const fs::path fetched = scratch / "manifest.json";
    const fs::path game = scratch / "system";
    // The program notes its settings, starts a detached helper that reaches the
    // site after the program has ended, starts the demo game, and ends with 3.
    const std::string script =
        "printf '%s\\n' \"$XDG_CONFIG_HOME\" > '" + seen.string() + "'\n"
        "cat \"$XDG_CONFIG_HOME/VORN/config/launcher.json\" >> '" + seen.string() + "'\n"
        "base=$(sed -n 's/.*\"base\": \"\\(.*\\)\".*/\\1/p' \"$1/site.json\")\n"
        "setsid sh -c \"sleep 1; curl -sS --cacert '$1/ca/ca.pem' -o '" + fetched.string() +
        "' $base/downloads/manifest.json\" &\n"
        "mkdir -p '" + game.string() + "' && cp \"$1/site/client/system/l2.exe\" '" + game.string() + "'\n"
        "(cd '" + game.string() + "' && ./l2.exe &)\n"
        "exit 3\n";
    test::write_file(scratch / "program.sh", script);

    // The script gets the state folder as $1. The constructor returns at once without waiting for
    // site.json.
    DemoSite demo({}, {"/bin/sh", (scratch / "program.sh").string(), DemoSite::STATE_ARG});
    // The site must end by itself, exit with the program's code 3, and remove its site.json.
    auto code = demo.process->wait_for(60s);
    ASSERT_TRUE(code) << "the site did not stop";
    EXPECT_EQ(*code, 3);
    EXPECT_FALSE(fs::exists(demo.state / "site.json"));

    ASSERT_TRUE(fs::exists(seen)) << demo.process->stdout_text() << demo.process->stderr_text();
    const std::string settings = read_file(seen);
    EXPECT_THAT(settings, StartsWith((demo.state / "config").string() + "\n"));
    // Everything after the first newline is the preset settings file, parsed as JSON.
    const auto preset = json::parse(settings.substr(settings.find('\n') + 1));
    EXPECT_EQ(preset["install_dir"], (demo.state / "install").string());
    EXPECT_EQ(preset["language"], "ru");
    ASSERT_TRUE(fs::exists(fetched)) << "the helper found the site gone";
    EXPECT_EQ(read_file(fetched), read_file(demo.downloads() / "manifest.json"));

    // The demo game recorded its start, its folder and its (absent) arguments,
    // and still runs under the name the launcher looks for.
    const fs::path starts = game / "l2-starts.log";
    // Waits up to 500 × 10 ms = 5 s for the game's start log to appear.
    for (int i = 0; i < 500 && !fs::exists(starts); ++i) std::this_thread::sleep_for(10ms);
    const auto started = json_lines(starts);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["cwd"], game.string());
    EXPECT_TRUE(started[0]["args"].empty());
    const int pid = started[0]["pid"].get<int>();
    // /proc/<pid>/comm holds the process name and a newline, so the game must still be running as
    // "l2.exe".
    const fs::path comm = "/proc/" + std::to_string(pid) + "/comm";
    ASSERT_TRUE(fs::exists(comm)) << "the game no longer runs";
    EXPECT_EQ(read_file(comm), "l2.exe\n");
    ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vorn
