/*
 * Runs the real launcher as a child process against a private X display and a temporary home, then
 * checks from outside what it does: the window's size, depth, title, Motif and size hints and icon
 * property, the lock file in its config folder, the answer to a second start, the failure without
 * a display, and the layout and filtering of its log lines on standard output. The Launcher
 * fixture owns the temporary root, the display and an X client on it. start hands the root and
 * display to start_launcher along with extra environment changes, and close_window asks for a
 * close through the X client and then waits for the exit code. Tests that close the window first
 * wait for it to appear.
 */
#include "support/process.h"
#include "support/temp_dir.h"
#include "ui/assets.h"
#include "ui/shell.h"
#include "x11_display.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Upper bounds for waiting on a window and on the process exit.
constexpr auto WINDOW_TIMEOUT = 20s;
constexpr auto EXIT_TIMEOUT = 20s;
// The exact standard error of a second launcher when no dialog tool is found, trailing newline
// included; the second test compares it byte for byte, so any change of wording in the launcher
// must be made here too.
const std::string ALREADY_RUNNING_LINE = "VORN Launcher: The launcher is already running \xE2\x80\x94 check your taskbar.\n";

// The real launcher on a display of its own, with a home and XDG folders of
// the test's own.
class Launcher : public ::testing::Test {
protected:
    // Members are built in declaration order: the temp root first, then the display, then the
    // client that connects to that display by name, so x must stay after display.
    TempDir root{"vorn-launcher"};
    PrivateDisplay display;
    XClient x{display.name()};

    // The folder the launcher keeps its lock in under the test's root; the log test spells out the
    // same path by hand for its warning text.
    fs::path config_dir() const { return root / "config" / "VORN" / "config"; }

    // Every start gets the same root and display, so two launchers started in one test share one
    // lock file; extra changes environment variables for this child only.
    std::unique_ptr<ChildProcess> start(const EnvChanges& extra = {}) {
        return start_launcher(root.path(), display.name(), extra);
    }

    // Closes the launcher's window as a window manager would and returns the exit code.
    std::optional<int> close_window(ChildProcess& launcher, WindowId window) {
        x.request_close(window);
        return launcher.wait_for(EXIT_TIMEOUT);
    }
};

TEST_F(Launcher, OpensTheBorderlessWindowAndEndsWithZeroWhenItIsClosed) {
    auto launcher = start();
    // The window is found by the launcher's process id; if none appears in time, the ASSERT stops
    // the test with the child's standard error as the message.
    auto window = x.wait_for_window(launcher->pid(), WINDOW_TIMEOUT);
    ASSERT_TRUE(window) << launcher->stderr_text();

    WindowFacts facts = x.facts(*window);
    EXPECT_EQ(facts.width, 900);
    EXPECT_EQ(facts.height, 520);
    EXPECT_EQ(facts.depth, 32) << "a transparent window has an alpha channel";
    EXPECT_EQ(x.utf8_property(*window, "_NET_WM_NAME"), "VORN Launcher");
    // Motif hints: flags with "decorations" set, and no decorations.
    auto motif = x.cardinal_property(*window, "_MOTIF_WM_HINTS", 5);
    // Three values are needed to reach the decorations entry at index 2; index 0 holds the flags.
    ASSERT_GE(motif.size(), 3u);
    EXPECT_TRUE(motif[0] & 2);
    EXPECT_EQ(motif[2], 0);
    // Equal minimum and maximum sizes of 900 by 520 keep the window from being resized.
    auto hints = x.normal_hints(*window);
    ASSERT_TRUE(hints);
    EXPECT_EQ(hints->min_width, 900);
    EXPECT_EQ(hints->max_width, 900);
    EXPECT_EQ(hints->min_height, 520);
    EXPECT_EQ(hints->max_height, 520);
    // The window system holds the embedded icon as copies at the sizes it
    // shows, the largest 256 pixels wide: each width, height and its pixels
    // as ARGB, one after the other.
    auto property = x.cardinal_property(*window, "_NET_WM_ICON", 1 << 20);
    auto embedded = ui::window_icon();
    ASSERT_TRUE(embedded) << embedded.error().full();
    // expected lists the images in the order they should be stored, so the n-th block of the
    // property is compared with expected[n].
    const auto expected = ui::window_icon_images(*embedded);
    std::vector<std::pair<long, long>> sizes;
    // Walks the property block by block: two size items, then width * height pixels; at moves past
    // each block, and a block claiming more pixels than remain stops the test at the ASSERT_LE
    // instead of reading past the end.
    for (std::size_t at = 0; at + 2 <= property.size();) {
        const long width = property[at], height = property[at + 1];
        ASSERT_GT(width, 0);
        ASSERT_GT(height, 0);
        ASSERT_LE(at + 2 + static_cast<std::size_t>(width * height), property.size());
        // Pixels are compared only where the n-th block has the n-th expected size; a block out of
        // order is left to the size list check after the loop.
        if (sizes.size() < expected.size()) {
            const ui::WindowIcon& made = expected[sizes.size()];
            if (made.width == static_cast<std::uint32_t>(width) && made.height == static_cast<std::uint32_t>(height)) {
                for (long i = 0; i < width * height; ++i) {
                    const std::uint8_t* p = made.rgba.data() + i * 4;
                    // made.rgba holds bytes in R, G, B, A order; they are packed with A in the top
                    // byte, then R, G, B, so an opaque red (255, 0, 0, 255) becomes 0xFFFF0000.
                    const long argb = (long{p[3]} << 24) | (long{p[0]} << 16) | (long{p[1]} << 8) | p[2];
                    // The property items are longs, so the mask keeps only the low 32 bits, where
                    // the pixel lies, before the compare.
                    ASSERT_EQ(property[at + 2 + static_cast<std::size_t>(i)] & 0xffffffff, argb)
                        << width << " x " << height << ", pixel " << i;
                }
            }
        }
        sizes.emplace_back(width, height);
        at += 2 + static_cast<std::size_t>(width * height);
    }
    // Exactly six sizes, largest first, with nothing else in the property.
    EXPECT_EQ(sizes, (std::vector<std::pair<long, long>>{{256, 256}, {128, 128}, {64, 64}, {48, 48}, {32, 32}, {16, 16}}));
    // The lock file exists while the launcher runs and stays after a clean exit, so its presence
    // alone does not mean a launcher is running.
    EXPECT_TRUE(fs::is_regular_file(config_dir() / "launcher.lock"));

    EXPECT_EQ(close_window(*launcher, *window), 0) << launcher->stderr_text();
    // A normal run and close writes nothing at all to standard error.
    EXPECT_EQ(launcher->stderr_text(), "");
    EXPECT_TRUE(fs::is_regular_file(config_dir() / "launcher.lock")) << "the lock file stays";
}

TEST_F(Launcher, SecondStartIsToldAndEndsWithZeroWithoutAWindow) {
    // The first launcher holds the lock until it exits.
    auto first = start();
    auto window = x.wait_for_window(first->pid(), WINDOW_TIMEOUT);
    ASSERT_TRUE(window) << first->stderr_text();

    // Without zenity on PATH the box text goes to standard error and the call returns.
    auto second = start({{"PATH", (root / "no-tools").string()}});
    // The second launcher never opens a window, so it ends by itself with 0 without any close
    // request.
    EXPECT_EQ(second->wait_for(EXIT_TIMEOUT), 0);
    EXPECT_EQ(second->stderr_text(), ALREADY_RUNNING_LINE);
    EXPECT_TRUE(x.windows_of(second->pid()).empty());
    EXPECT_TRUE(first->running()) << "the first launcher is unaffected";

    EXPECT_EQ(close_window(*first, *window), 0);

    // Once the first has gone the lock is free again.
    auto third = start();
    auto third_window = x.wait_for_window(third->pid(), WINDOW_TIMEOUT);
    ASSERT_TRUE(third_window) << third->stderr_text();
    EXPECT_EQ(close_window(*third, *third_window), 0);
}

TEST_F(Launcher, NoWindowSystemEndsWithOneAndTheError) {
    // With no value for DISPLAY the launcher cannot reach a window system; it must end with 1 and
    // a single error line.
    auto launcher = start({{"DISPLAY", std::nullopt}});
    EXPECT_EQ(launcher->wait_for(EXIT_TIMEOUT), 1);
    std::string err = launcher->stderr_text();
    EXPECT_TRUE(err.starts_with("Error: cannot initialise the window system: ")) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    // Exactly one newline, and it is the last character, so the error is one line whatever reason
    // follows the fixed prefix.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// UTC in the form 2026-01-31T23:59:59.123456Z.
bool is_stamp(std::string_view text) {
    // Each 'd' stands for one digit and every other character must match exactly; the shape is 27
    // characters long.
    const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return true;
}

// A line is the time stamp, the padded level, the target, ": " and the
// message; in colour the stamp and target are dimmed and the level coloured.
::testing::AssertionResult is_line(const std::string& line, bool color, std::string_view level,
                                   std::string_view level_colour, std::string_view target, std::string_view message) {
    // Length of the stamp shape: 4 + 1 + 2 + 1 + 2 + 1 + 2 + 1 + 2 + 1 + 2 + 1 + 6 + 1 = 27.
    const size_t stamp_size = 27;
    std::string_view rest = line;
    if (color) {
        // In colour the line opens with the four bytes ESC [ 2 m, which dim the stamp.
        if (!rest.starts_with("\x1b[2m")) return ::testing::AssertionFailure() << "no dim start: " << line;
        rest.remove_prefix(4);
    }
    if (!is_stamp(rest.substr(0, stamp_size))) return ::testing::AssertionFailure() << "no time stamp: " << line;
    rest.remove_prefix(stamp_size);
    // After the stamp, colour adds a reset, the level in its colour, a reset, then the target
    // dimmed with its colon and a reset before the message; without colour only single spaces
    // divide the parts, as in " WARN launcher::instance: " and the message, the level being passed
    // already padded to five characters.
    std::string tail = color ? fmt::format("\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", level_colour, level, target, message)
                             : fmt::format(" {} {}: {}", level, target, message);
    // An empty message turns the check into a prefix match for lines whose text varies; the caller
    // then searches that text itself.
    if (message.empty() ? !rest.starts_with(tail) : rest != tail)
        return ::testing::AssertionFailure() << "line " << line << " does not end in " << tail;
    return ::testing::AssertionSuccess();
}

// One log scenario: the environment given to the launcher, whether colour escapes are expected,
// whether the two debug lines appear, and whether the info and warning lines appear.
struct LogCase {
    const char* name;
    EnvChanges env;
    bool color;
    bool debug_line;
    bool warn_line;
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class LauncherLog : public Launcher, public ::testing::WithParamInterface<LogCase> {};

// The lock cannot be used (its folder would lie under a regular file), so
// the launcher logs the warning; the window opens and is closed at once.
TEST_P(LauncherLog, LinesFollowTheLayoutAndTheFilter) {
    const LogCase& c = GetParam();
    // A regular file at root/config makes every folder below it impossible to create, so the lock
    // fails with "Not a directory"; the launcher warns and still opens its window.
    write_file(root / "config", "a file where the folder should be");
    auto launcher = start(c.env);
    auto window = x.wait_for_window(launcher->pid(), WINDOW_TIMEOUT);
    ASSERT_TRUE(window) << launcher->stderr_text();
    ASSERT_EQ(close_window(*launcher, *window), 0) << launcher->stderr_text();

    std::string lock_path = (root / "config" / "VORN" / "config" / "launcher.lock").string();
    std::string warn_message = "could not use single-instance lock at " + lock_path +
                               ": Not a directory; continuing unguarded";
    std::vector<std::string> lines;
    std::string out = launcher->stdout_text();
    // Splits the output at each newline; any text after the last newline is not taken as a line.
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    // In start-up order: the update check (its site is a closed port), the lock, the window.
    std::vector<std::string> expected;
    // The info and warning lines share one switch and the two debug lines another, interleaved in
    // start-up order; with both on, the order is update, unreachable, warn, debug.
    if (c.warn_line) expected.push_back("update");
    if (c.debug_line) expected.push_back("unreachable");
    if (c.warn_line) expected.push_back("warn");
    if (c.debug_line) expected.push_back("debug");
    // A count mismatch stops the test before the per-line checks, so expected[i] is never read out
    // of range.
    ASSERT_EQ(lines.size(), expected.size()) << out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (expected[i] == "update") {
            EXPECT_TRUE(is_line(lines[i], c.color, " INFO", "\x1b[32m", "launcher::self_update",
                                "Checking for launcher updates (current version: v0.1.3)..."));
        } else if (expected[i] == "unreachable") {
            EXPECT_TRUE(is_line(lines[i], c.color, "DEBUG", "\x1b[34m", "launcher::self_update", ""));
            // The reason after this prefix varies between machines, so only the prefix is
            // searched.
            EXPECT_NE(lines[i].find("Could not reach launcher version endpoint: "), std::string::npos) << lines[i];
        } else if (expected[i] == "warn") {
            EXPECT_TRUE(is_line(lines[i], c.color, " WARN", "\x1b[33m", "launcher::instance", warn_message));
        } else {
            EXPECT_TRUE(is_line(lines[i], c.color, "DEBUG", "\x1b[34m", "launcher::app", ""));
            // The renderer details after "OpenGL " depend on the machine, so only the prefix is
            // searched.
            EXPECT_NE(lines[i].find("window opened: OpenGL "), std::string::npos) << lines[i];
        }
    }
}

// The default case shows info and warning but hides debug; NO_COLOR set to 1 turns colour off
// while an empty NO_COLOR keeps it; a debug filter on the launcher target adds both debug lines;
// one invalid level in a directive list drops the whole list back to the default; "off" silences
// every line. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherLog,
    ::testing::Values(LogCase{"default", {}, true, false, true},
                      LogCase{"no_color", {{"NO_COLOR", "1"}}, false, false, true},
                      LogCase{"empty_no_color_keeps_colour", {{"NO_COLOR", ""}}, true, false, true},
                      LogCase{"debug_filter", {{"SPDLOG_LEVEL", "launcher=debug"}, {"NO_COLOR", "1"}}, false, true, true},
                      LogCase{"debug_filter_in_colour", {{"SPDLOG_LEVEL", "launcher=debug"}}, true, true, true},
                      LogCase{"one_invalid_directive_ignores_all",
                              {{"SPDLOG_LEVEL", "launcher=debug,launcher=loud"}, {"NO_COLOR", "1"}}, false, false, true},
                      LogCase{"filter_off", {{"SPDLOG_LEVEL", "off"}}, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::test
