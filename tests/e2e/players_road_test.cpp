// The launcher as a player meets it: the real program, built against the demo
// site (tools/demo-site), in a real window on a display of its own with a
// compositor, driven with xdotool at the places its widget record gives
// (the trace line of launcher::widgets), and checked through the files on
// disk, the site's request log, the launcher's log and the window's pixels.
#include "support/digest.h"
#include "support/file_flag.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "ui/x11_display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <linux/fs.h>
#include <signal.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string DEMO_SITE = std::string(VORN_TEST_SOURCE_DIR) + "/tools/demo-site";
const fs::path PREPARED_SITE = VORN_E2E_SITE_STATE;
const fs::path OUTPUT_DIR = VORN_E2E_OUTPUT;
constexpr int PORT = VORN_E2E_PORT;
// What the launcher is called where the player downloaded it.
constexpr char LAUNCHER_NAME[] = "vorn-launcher";

// Generous: the sanitizer build runs the same road on a loaded machine.
constexpr auto SITE_WAIT = 60s;
constexpr auto WINDOW_WAIT = 30s;
constexpr auto JOB_WAIT = 90s;
// How long another program's l2.exe (another test's game, say) may hold up a
// start before the test gives up.
constexpr auto FOREIGN_GAME_WAIT = 60s;

constexpr std::array<int, 3> RED_500 = {0xEF, 0x44, 0x44};
constexpr std::array<int, 3> SLATE_400 = {0x94, 0xA3, 0xB8};
constexpr std::array<int, 3> ROSE_600 = {0xE1, 0x1D, 0x48};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every regular file below `root`: relative path to content.
std::map<std::string, std::string> files_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    return out;
}

// What differs between the client in `install` and `expected`: files
// missing or different, and files that are neither expected nor in `own`.
std::vector<std::string> client_differences(const fs::path& install, const std::map<std::string, std::string>& expected,
                                            const std::vector<std::string>& own) {
    std::vector<std::string> out;
    auto installed = files_of(install);
    for (const auto& [path, content] : expected) {
        auto found = installed.find(path);
        if (found == installed.end()) out.push_back("missing " + path);
        else if (found->second != content) out.push_back("different " + path);
        if (found != installed.end()) installed.erase(found);
    }
    for (const auto& [path, content] : installed)
        if (std::find(own.begin(), own.end(), path) == own.end()) out.push_back("extra " + path);
    return out;
}

void flip_bytes(const fs::path& file, std::size_t at) {
    std::string content = read_file(file);
    ASSERT_GT(content.size(), at + 16) << file;
    for (std::size_t i = at; i < at + 16; ++i) content[i] = static_cast<char>(content[i] ^ 0x5A);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// The pids of the processes that count as the game for the launcher.
std::vector<pid_t> games_running() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == "l2.exe") out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

struct Widget {
    std::string kind;
    std::string label;
    bool enabled = true;
    std::optional<bool> selected;
    float x = 0, y = 0, w = 0, h = 0;

    int centre_x() const { return static_cast<int>(std::lround(x + w / 2)); }
    int centre_y() const { return static_cast<int>(std::lround(y + h / 2)); }
};

using Record = std::vector<Widget>;

Record parse_record(const std::string& text) {
    Record out;
    for (const auto& item : json::parse(text)) {
        Widget w;
        w.kind = item.at("kind").get<std::string>();
        w.label = item.at("label").get<std::string>();
        w.enabled = item.at("enabled").get<bool>();
        if (item.contains("selected")) w.selected = item.at("selected").get<bool>();
        w.x = item.at("x").get<float>();
        w.y = item.at("y").get<float>();
        w.w = item.at("w").get<float>();
        w.h = item.at("h").get<float>();
        out.push_back(std::move(w));
    }
    return out;
}

// A widget by its label; of `kind`, or by default one that can be clicked.
const Widget* find(const Record& record, const std::string& label, const std::string& kind = "") {
    for (const auto& w : record) {
        const bool clickable = w.kind == "Button" || w.kind == "Toggle" || w.kind == "Link";
        if (w.label == label && (kind.empty() ? clickable : w.kind == kind)) return &w;
    }
    return nullptr;
}

// The text on the notice line: the label drawn inside the line's box.
std::optional<std::string> notice_of(const Record& record) {
    for (std::size_t i = 0; i + 1 < record.size(); ++i) {
        if (record[i].label != "notice line") continue;
        const Widget& text = record[i + 1];
        if (text.kind == "Label" && text.y >= record[i].y && text.y + text.h <= record[i].y + record[i].h + 1)
            return text.label;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string describe(const Record& record) {
    std::string out;
    for (const auto& w : record)
        out += "  " + w.kind + " \"" + w.label + "\"" + (w.enabled ? "" : " (disabled)") + " at " +
               std::to_string(static_cast<int>(w.x)) + "," + std::to_string(static_cast<int>(w.y)) + "\n";
    return out;
}

// A demo site on the port the tested launcher was built for, in a state
// folder that holds the authority made at build time.
class DemoSite {
public:
    DemoSite(const fs::path& state, const std::vector<std::string>& options) : state_(state) {
        std::vector<std::string> argv{DEMO_SITE, "--state-dir", state.string(), "--port", std::to_string(PORT)};
        argv.insert(argv.end(), options.begin(), options.end());
        fs::create_directories(state / "site-output");
        process_ = std::make_unique<ChildProcess>(argv, EnvChanges{}, state / "site-output");
        const auto deadline = std::chrono::steady_clock::now() + SITE_WAIT;
        while (!fs::exists(state / "site.json")) {
            if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the demo site did not come up on port " << PORT << ":\n"
                              << process_->stdout_text() << process_->stderr_text();
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~DemoSite() { stop(); }

    // Ends the site; its request log stays for requests().
    void stop() {
        if (!process_ || !process_->running()) return;
        ::kill(process_->pid(), SIGTERM);
        if (!process_->wait_for(10s)) process_->kill_now();
    }

    // The requests so far: "GET /path -> status" and whether the body went out whole.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& line : lines_of(read_file(state_ / "requests.log"))) {
            if (line.empty()) continue;
            const json entry = json::parse(line);
            out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>() + " -> " +
                          std::to_string(entry["status"].get<int>()) + (entry["complete"].get<bool>() ? "" : " broken off"));
        }
        return out;
    }

private:
    fs::path state_;
    std::unique_ptr<ChildProcess> process_;
};

class PlayersRoad : public ::testing::Test {
protected:
    TempDir state{"vorn-e2e"};
    fs::path install = state / "install";
    fs::path downloaded = state / "download" / LAUNCHER_NAME;
    fs::path settings_file = state / "config" / "VORN" / "config" / "launcher.json";
    fs::path client = state / "site" / "client";
    PrivateDisplay display;
    XClient x{display.name()};
    std::unique_ptr<Compositor> compositor;
    std::unique_ptr<DemoSite> site;
    std::unique_ptr<ChildProcess> launcher;
    WindowId window = 0;

    // Every widget record the launcher logged, in order, and its log lines.
    std::vector<Record> records;
    std::vector<std::string> log;
    std::size_t log_read = 0;

    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(PREPARED_SITE / "ca" / "ca.pem"))
            << "the build prepares the demo site in " << PREPARED_SITE;
        // The authority the launcher trusts and the client the site serves,
        // in a state folder of this run, so that logs and settings start empty.
        fs::copy(PREPARED_SITE / "ca", state / "ca", fs::copy_options::recursive);
        fs::copy(PREPARED_SITE / "site", state / "site", fs::copy_options::recursive);
        fs::create_directories(downloaded.parent_path());
        fs::copy_file(VORN_E2E_LAUNCHER, downloaded);
        // As ./run presets it: the demo's install folder, no game yet, Russian.
        write_file(settings_file,
                   json{{"install_dir", install.string()}, {"game_exe", nullptr}, {"language", "ru"}}.dump(2));
        fs::create_directories(OUTPUT_DIR);
        compositor = std::make_unique<Compositor>(display.name());
        expected_client = files_of(client);
    }

    void TearDown() override {
        if (HasFailure()) {
            screenshot(OUTPUT_DIR / "failure.png");
            if (launcher) {
                read_log();
                std::cerr << "launcher log without its widget records:\n";
                for (const auto& line : log)
                    if (line.find(" launcher::widgets: ") == std::string::npos) std::cerr << line << "\n";
                std::cerr << launcher->stderr_text() << "the window shows:\n" << describe(current());
            }
        }
        // The game the launcher started must not outlive the test.
        for (pid_t pid : games_started()) ::kill(pid, SIGTERM);
    }

    void start_site(const std::vector<std::string>& options = {}) {
        if (site) site->stop();
        site.reset();
        site = std::make_unique<DemoSite>(state.path(), options);
        requests_seen = 0;
    }

    void start_launcher() {
        EnvChanges env = {
            {"HOME", (state / "home").string()},
            {"XDG_CONFIG_HOME", (state / "config").string()},
            {"XDG_DATA_HOME", (state / "data").string()},
            {"DISPLAY", display.name()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"NO_COLOR", "1"},
            {"SPDLOG_LEVEL", "launcher=debug,launcher::widgets=trace"},
        };
        launcher = std::make_unique<ChildProcess>(std::vector<std::string>{downloaded.string()}, env, state.path());
        auto found = x.wait_for_window(launcher->pid(), WINDOW_WAIT);
        ASSERT_TRUE(found) << launcher->stdout_text() << launcher->stderr_text();
        window = *found;
    }

    // Takes in what the launcher logged since the last look.
    void read_log() {
        const std::string text = launcher->stdout_text();
        std::size_t end = text.rfind('\n');
        if (end == std::string::npos || end + 1 <= log_read) return;
        static const std::string MARK = " launcher::widgets: widget record: ";
        for (const auto& line : lines_of(text.substr(log_read, end + 1 - log_read))) {
            log.push_back(line);
            auto at = line.find(MARK);
            if (at != std::string::npos) records.push_back(parse_record(line.substr(at + MARK.size())));
        }
        log_read = end + 1;
    }

    const Record& current() {
        read_log();
        static const Record none;
        return records.empty() ? none : records.back();
    }

    // Waits until `done` holds for the latest record; says what it waited for.
    bool wait_until(const std::string& what, const std::function<bool(const Record&)>& done,
                    std::chrono::milliseconds timeout = JOB_WAIT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (done(current())) return true;
            if (!launcher->running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "waited in vain for " << what << "; the window shows:\n" << describe(current());
                return false;
            }
            std::this_thread::sleep_for(30ms);
        }
    }

    // Idle (no "Отмена"), with the notice and the button given.
    bool wait_idle(const std::string& notice, const std::string& button) {
        return wait_until("\"" + notice + "\" with \"" + button + "\"", [&](const Record& r) {
            return find(r, "Отмена") == nullptr && notice_of(r) == notice && find(r, button) != nullptr;
        });
    }

    bool log_has(const std::string& text, std::size_t from = 0) {
        read_log();
        for (std::size_t i = from; i < log.size(); ++i)
            if (log[i].find(text) != std::string::npos) return true;
        return false;
    }

    bool click_at(int wx, int wy) {
        WindowFacts f = x.facts(window);
        return pointer(display.name(), {"mousemove " + std::to_string(f.x + wx) + " " + std::to_string(f.y + wy),
                                        "sleep 0.2", "mousedown 1", "sleep 0.1", "mouseup 1", "sleep 0.1"});
    }

    void click(const std::string& label, const std::string& kind = "") {
        const Widget* w = nullptr;
        if (!wait_until("\"" + label + "\" to click", [&](const Record& r) {
                w = find(r, label, kind);
                return w != nullptr && w->enabled;
            }))
            return;
        const Widget target = *w;
        // A button takes no press in its first double-click time on screen.
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(click_at(target.centre_x(), target.centre_y())) << "xdotool failed";
    }

    // Processes named l2.exe that the launcher did not start: another test's game, say.
    std::vector<pid_t> foreign_games() {
        std::vector<pid_t> out = games_running();
        const std::vector<pid_t> ours = games_started();
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](pid_t pid) { return std::find(ours.begin(), ours.end(), pid) != ours.end(); }),
                  out.end());
        return out;
    }

    // Clicks a button that starts something the launcher refuses while any
    // l2.exe runs. Another program's game only delays the click: the test
    // waits for it to end first, and clicks again when one slipped in between.
    void click_start(const std::string& label, const std::string& refusal_prefix = "Lineage II запущена!") {
        const auto deadline = std::chrono::steady_clock::now() + FOREIGN_GAME_WAIT;
        auto refused = [&](const Record& r) {
            auto notice = notice_of(r);
            return notice && notice->rfind(refusal_prefix, 0) == 0;
        };
        for (;;) {
            while (!foreign_games().empty()) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "another l2.exe kept running";
                std::this_thread::sleep_for(100ms);
            }
            read_log();
            const std::size_t mark = records.size();
            const std::size_t log_mark = log.size();
            const std::optional<std::string> before = notice_of(current());
            click(label);
            // A start shows "Отмена" or changes the notice line (a job start
            // empties it, a language switch says so), and a job logs; a
            // refusal puts its notice there. Only a refusal repeated word for
            // word changes nothing.
            bool was_refused = false;
            bool started = false;
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 !was_refused && !started && std::chrono::steady_clock::now() < until;) {
                std::this_thread::sleep_for(30ms);
                read_log();
                for (std::size_t i = mark; i < records.size() && !was_refused && !started; ++i) {
                    was_refused = refused(records[i]);
                    started = find(records[i], "Отмена") || notice_of(records[i]) != before;
                }
                for (std::size_t i = log_mark; i < log.size() && !was_refused; ++i)
                    started = started || log[i].find(" launcher::widgets: ") == std::string::npos;
            }
            if (!started && !was_refused) was_refused = refused(current());
            if (!was_refused) return;
            // The game that was in the way may have ended since; a refusal
            // with none at all would repeat until the deadline.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "\"" << label << "\" kept being refused";
        }
    }

    void move_pointer_away() { pointer(display.name(), {"mousemove", "1279", "799", "sleep", "0.3"}); }

    // The window draws when something happens; a pointer moving over it is
    // what makes it look at the files again after they changed behind its back.
    void nudge() {
        WindowFacts f = x.facts(window);
        pointer(display.name(), {"mousemove " + std::to_string(f.x + 450) + " " + std::to_string(f.y + 150), "sleep 0.1",
                                 "mousemove " + std::to_string(f.x + 460) + " " + std::to_string(f.y + 160)});
    }

    // Waits until the window's own pixel at (wx, wy) is `colour`, fully opaque.
    bool wait_for_pixel(int wx, int wy, std::array<int, 3> colour) {
        const std::array<int, 4> wanted{colour[0], colour[1], colour[2], 255};
        std::array<int, 4> seen{};
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            seen = x.pixel(window, wx, wy);
            if (seen == wanted) return true;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the pixel at " << wx << ", " << wy << " is (" << seen[0] << ", " << seen[1] << ", " << seen[2]
                      << ", " << seen[3] << "), not (" << colour[0] << ", " << colour[1] << ", " << colour[2] << ", 255)";
        return false;
    }

    // The window's own pixels, premultiplied, rows top to bottom.
    std::vector<std::array<int, 4>> window_pixels() { return x.pixels(window, 0, 0, 900, 520); }

    // The pixel of `area` nearest to `colour` (largest channel difference).
    int nearest(const Widget& area, std::array<int, 3> colour) {
        const int x0 = static_cast<int>(area.x), y0 = static_cast<int>(area.y);
        auto pixels = x.pixels(window, x0, y0, static_cast<int>(area.w) + 1, static_cast<int>(area.h) + 1);
        int best = 255;
        for (const auto& p : pixels) {
            int d = 0;
            for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(p[c] - colour[c]));
            best = std::min(best, d);
        }
        return best;
    }

    // The notice's text pixels: the colour's glyphs reach it, the other
    // colour's do not. The screen follows the record once the frame is shown.
    void expect_notice_colour(std::array<int, 3> colour, std::array<int, 3> other) {
        const Record r = current();
        const Widget* found = find(r, "notice line", "Label");
        ASSERT_NE(found, nullptr);
        const Widget line = *found;
        int distance = 255;
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            distance = nearest(line, colour);
            if (distance <= 24) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_LE(distance, 24) << "the notice is drawn in its colour";
        EXPECT_GT(nearest(line, other), 40) << "and not in the other one";
    }

    // The window as a picture with straight alpha: the corners stay clear.
    void screenshot(const fs::path& file) {
        if (window == 0) return;
        auto pixels = window_pixels();
        if (pixels.size() != 900u * 520u) return;
        std::vector<unsigned char> rgba;
        rgba.reserve(pixels.size() * 4);
        for (const auto& p : pixels) {
            for (int c = 0; c < 3; ++c)
                rgba.push_back(static_cast<unsigned char>(p[3] == 0 ? 0 : std::min(255, (p[c] * 255 + p[3] / 2) / p[3])));
            rgba.push_back(static_cast<unsigned char>(p[3]));
        }
        stbi_write_png(file.c_str(), 900, 520, 4, rgba.data(), 900 * 4);
    }

    // The games the launcher started, from the demo l2.exe's own record.
    std::vector<pid_t> games_started() {
        std::vector<pid_t> out;
        const fs::path starts = install / "system" / "l2-starts.log";
        if (!fs::exists(starts)) return out;
        for (const auto& line : lines_of(read_file(starts)))
            if (!line.empty()) out.push_back(json::parse(line)["pid"].get<pid_t>());
        return out;
    }

    json settings() { return json::parse(read_file(settings_file)); }

    // The requests since the last call, as the site logged them (the log
    // starts empty at each start of the site).
    std::vector<std::string> new_requests() {
        auto all = site->requests();
        std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(requests_seen, all.size())),
                                     all.end());
        requests_seen = all.size();
        return out;
    }
    std::size_t requests_seen = 0;

    // Files of the install folder that are the launcher's or the game's, not the client's.
    std::vector<std::string> own_files = {LAUNCHER_NAME, "system/l2-starts.log"};
    // The demo client as it should be on disk, its active language files included.
    std::map<std::string, std::string> expected_client;
};

TEST_F(PlayersRoad, FromFirstStartToPlayingAndBack) {
    const std::string manifest = "GET /downloads/manifest.json -> 200";
    const std::string archive = "GET /downloads/patch.7z -> 200";

    {
        SCOPED_TRACE("first start: no client, one install button");
        start_site();
        start_launcher();
        ASSERT_TRUE(wait_until("the install button", [](const Record& r) { return find(r, "Установить патч"); }));
        const Record r = current();
        EXPECT_FALSE(notice_of(r));
        EXPECT_EQ(find(r, "В ИГРУ"), nullptr);
        EXPECT_EQ(find(r, "Повторить"), nullptr);
        const Widget* install_button = find(r, "Установить патч");
        EXPECT_FLOAT_EQ(install_button->w, 190);
        // The primary fill, once the first frames are on the screen.
        EXPECT_TRUE(wait_for_pixel(static_cast<int>(install_button->x) + 6, install_button->centre_y(), ROSE_600));
        EXPECT_FALSE(fs::exists(install));
        EXPECT_THAT(new_requests(), ::testing::ElementsAre("GET /api/launcher/version -> 200"));
    }
    {
        SCOPED_TRACE("\"Установить патч\": the demo client installed, the launcher moved into it");
        click_start("Установить патч");
        ASSERT_TRUE(wait_idle("Установка завершена. Лаунчер перемещен в папку игры.", "В ИГРУ"));
        EXPECT_THAT(client_differences(install, expected_client, own_files), ::testing::IsEmpty());
        EXPECT_TRUE(fs::is_regular_file(install / LAUNCHER_NAME));
        EXPECT_FALSE(fs::exists(downloaded));
        EXPECT_FALSE(fs::exists(install / ".launcher-cache")) << "the downloaded archive is removed";
        const auto exec = fs::status(install / "system" / "l2.exe").permissions() & fs::perms::owner_exec;
        EXPECT_NE(exec, fs::perms::none) << "the game stays startable";
        EXPECT_TRUE(log_has("INFO launcher::install: install complete"));
        EXPECT_TRUE(log_has("INFO launcher::app: launcher moved to " + (install / LAUNCHER_NAME).string()));
        EXPECT_EQ(settings()["game_exe"], (install / "system" / "l2.exe").string());
        EXPECT_THAT(new_requests(), ::testing::ElementsAre(archive));
        expect_notice_colour(SLATE_400, RED_500);
        move_pointer_away();
        std::this_thread::sleep_for(300ms);
        screenshot(OUTPUT_DIR / "window.png");
    }
    {
        SCOPED_TRACE("\"Проверить файлы\": every file checks out");
        click_start("Проверить файлы");
        ASSERT_TRUE(wait_idle("Готово к игре! Все файлы проверены и актуальны.", "В ИГРУ"));
        EXPECT_THAT(new_requests(), ::testing::ElementsAre(manifest));
    }
    {
        SCOPED_TRACE("a damaged file, then \"Обновить\": repaired");
        flip_bytes(install / "maps" / "Гиран.unr", 1000);
        ASSERT_EQ(client_differences(install, expected_client, own_files).size(), 1u);
        const std::size_t from = log.size();
        click_start("Обновить");
        ASSERT_TRUE(wait_idle("Готово к игре! Все файлы проверены и актуальны.", "В ИГРУ"));
        EXPECT_THAT(client_differences(install, expected_client, own_files), ::testing::IsEmpty());
        EXPECT_TRUE(log_has("install complete", from));
        EXPECT_THAT(new_requests(), ::testing::ElementsAre(manifest, archive));
    }
    pid_t game = 0;
    {
        SCOPED_TRACE("\"В ИГРУ\": the demo l2.exe starts in system/ with no arguments");
        // The launcher looks for a running game again just before it starts
        // one, after the check: another program's game may get in the way there too.
        const auto deadline = std::chrono::steady_clock::now() + FOREIGN_GAME_WAIT;
        for (;;) {
            click_start("В ИГРУ", "Lineage II уже запущена");
            ASSERT_TRUE(wait_until("the game's start", [&](const Record& r) {
                return !games_started().empty() ||
                       (!find(r, "Отмена") && notice_of(r) == "Lineage II уже запущена на компьютере.");
            }));
            if (!games_started().empty()) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the game's start kept being refused";
        }
        const json started = json::parse(lines_of(read_file(install / "system" / "l2-starts.log")).at(0));
        EXPECT_EQ(started["cwd"], (install / "system").string());
        EXPECT_EQ(started["args"], json::array());
        game = started["pid"].get<pid_t>();
        EXPECT_EQ(read_file(fs::path("/proc") / std::to_string(game) / "comm"), "l2.exe\n");
        // The check before the start, once a try.
        EXPECT_THAT(new_requests(), ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Each(manifest)));
    }
    {
        SCOPED_TRACE("\"В ИГРУ\" while the game runs: refused");
        ASSERT_TRUE(fs::exists(fs::path("/proc") / std::to_string(game)));
        click("В ИГРУ");
        ASSERT_TRUE(wait_idle("Lineage II уже запущена на компьютере.", "В ИГРУ"));
        EXPECT_EQ(games_started().size(), 1u) << "no second game";
        EXPECT_THAT(new_requests(), ::testing::IsEmpty());
        // The player closes the game; the launcher reaps it.
        ::kill(game, SIGTERM);
        ASSERT_TRUE(wait_until("the game's end",
                               [&](const Record&) { return !fs::exists(fs::path("/proc") / std::to_string(game)); }));
    }
    {
        SCOPED_TRACE("\"EN\": the client's language files are the English ones");
        click_start("EN", "Lineage II запущена!");
        ASSERT_TRUE(wait_idle("Язык игры: English. Он вступит в силу при следующем запуске игры.", "В ИГРУ"));
        for (const char* name : {"Localization.ini", "L2GameDataName.dat"})
            EXPECT_EQ(read_file(install / "system" / name), read_file(client / "system" / "lang" / "en" / name)) << name;
        EXPECT_EQ(settings()["language"], "en");
        for (const char* name : {"system/Localization.ini", "system/L2GameDataName.dat"})
            expected_client[name] = expected_client.at(std::string("system/lang/en/") + (name + 7));
        EXPECT_THAT(client_differences(install, expected_client, own_files), ::testing::IsEmpty());
        // The selected toggle wears the primary fill.
        move_pointer_away();
        const Widget* en = find(current(), "EN");
        ASSERT_NE(en, nullptr);
        EXPECT_TRUE(wait_for_pixel(static_cast<int>(en->x) + 4, en->centre_y(), ROSE_600));
    }
    {
        SCOPED_TRACE("\"Отмена\" during a slow download: \"Cancelled\", nothing reported as ready");
        start_site({"--slow"});
        flip_bytes(install / "system" / "Engine.dll", 5000);
        const std::size_t from = log.size();
        click_start("Обновить");
        ASSERT_TRUE(wait_until("the download", [&](const Record&) { return log_has("downloading ", from); }));
        click("Отмена");
        ASSERT_TRUE(wait_idle("Cancelled", "В ИГРУ"));
        EXPECT_NE(find(current(), "Ошибка", "Label"), nullptr) << "the status says so";
        EXPECT_TRUE(log_has("INFO launcher::install: install cancelled: cancelled", from));
        EXPECT_FALSE(log_has("install complete", from));
        EXPECT_FALSE(log_has("launcher::relocate", from));
        expect_notice_colour(RED_500, SLATE_400);
        // The download broken off stays where the next one starts afresh;
        // not a byte of it was unpacked.
        const fs::path partial = install / ".launcher-cache" / "client.7z";
        ASSERT_TRUE(fs::is_regular_file(partial));
        EXPECT_LT(fs::file_size(partial), fs::file_size(client.parent_path() / "downloads" / "patch.7z"));
        own_files.push_back(".launcher-cache/client.7z");
        EXPECT_THAT(client_differences(install, expected_client, own_files),
                    ::testing::ElementsAre("different system/Engine.dll"));
        // What is on disk says the same: the damaged file is still found.
        click_start("Проверить файлы");
        ASSERT_TRUE(wait_until("the verification's verdict", [](const Record& r) {
            auto notice = notice_of(r);
            return find(r, "Отмена") == nullptr && notice && notice->rfind("Найдено поврежденных файлов: 1 из ", 0) == 0;
        }));
        site->stop();
        auto requests = site->requests();
        EXPECT_THAT(requests, ::testing::Contains("GET /downloads/patch.7z -> 200 broken off"));
        EXPECT_THAT(requests, ::testing::Not(::testing::Contains(archive)));
    }
    {
        SCOPED_TRACE("a damaged archive: \"Повторить\" with the red notice");
        start_site({"--damaged-archive"});
        // The game's program is gone too, so the window offers the archive again.
        fs::remove(install / "system" / "l2.exe");
        nudge();
        const std::size_t from = log.size();
        click_start("Повторить");
        ASSERT_TRUE(wait_until("the failed install", [&](const Record& r) {
            auto notice = notice_of(r);
            return find(r, "Отмена") == nullptr && find(r, "Повторить") && notice &&
                   notice->rfind("unpacking failed: ", 0) == 0;
        }));
        EXPECT_TRUE(log_has("ERROR launcher::install: install failed: unpacking failed: ", from));
        EXPECT_FALSE(log_has("install complete", from));
        expect_notice_colour(RED_500, SLATE_400);
        EXPECT_FALSE(fs::exists(install / "system" / "l2.exe")) << "the walk stopped before it";
        EXPECT_THAT(site->requests(), ::testing::ElementsAre(archive));
    }
    {
        SCOPED_TRACE("closing the window ends the launcher with 0");
        x.request_close(window);
        EXPECT_EQ(launcher->wait_for(20s), 0) << launcher->stderr_text();
    }
}

// A download folder that may only grow keeps the launcher in it, even from
// root: the install copies the launcher into the game folder, the old file
// stays, and the window says "скопирован".
TEST_F(PlayersRoad, LauncherThatCannotLeaveItsFolderIsCopiedIntoTheGame) {
    ScopedFileFlag append_only(downloaded.parent_path(), FS_APPEND_FL);
    if (!append_only.set()) GTEST_SKIP() << append_only.why_not();
    start_site();
    start_launcher();
    ASSERT_TRUE(wait_until("the install button", [](const Record& r) { return find(r, "Установить патч"); }));
    click_start("Установить патч");
    ASSERT_TRUE(wait_idle("Установка завершена. Лаунчер скопирован в папку игры.", "В ИГРУ"));
    EXPECT_TRUE(log_has("INFO launcher::app: launcher copied to " + (install / LAUNCHER_NAME).string() +
                        ", original left behind"));
    const std::string program = read_file(VORN_E2E_LAUNCHER);
    EXPECT_TRUE(read_file(downloaded) == program) << "the old file stays whole";
    EXPECT_TRUE(read_file(install / LAUNCHER_NAME) == program) << "the copy is the launcher";
    x.request_close(window);
    EXPECT_EQ(launcher->wait_for(20s), 0) << launcher->stderr_text();
}

}  // namespace
}  // namespace vorn::test
