// ./run as a newcomer meets it: the real script, with the package tools and
// the build tool replaced by stand-ins on PATH that note their calls and fail,
// so that nothing is installed or built.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::TempDir;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

// Root of the source tree, which holds ./run and the tools/ package lists.
const fs::path SOURCE = VORN_TEST_SOURCE_DIR;

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Blank lines and lines that begin with '#' are skipped; every other line is kept whole as one
// package name.
std::vector<std::string> listed_packages(const fs::path& list) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(list))
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

// display and wayland_display become DISPLAY and WAYLAND_DISPLAY for the child; each is either
// nullopt or an empty string in the cases that expect no display, and has_display is the outcome
// expected.
struct RunCase {
    const char* name;
    std::optional<std::string> display;
    std::optional<std::string> wayland_display;
    bool has_display;
};

// Lets gtest print a case by its name alone.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunScript : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunScript, LooksForADisplayBeforeInstallingOnlyWhatRunningNeeds) {
    const RunCase& c = GetParam();
    TempDir scratch("vorn-run-script");
    const fs::path calls = scratch / "calls.txt";
    // Each fake tool appends "<tool> <arguments>" as one line to calls.txt and exits 1, so the
    // first install or build step fails and ./run stops there; "apt-get install -y foo" would be
    // noted as exactly that line.
    for (const char* tool : {"dpkg-query", "apt-get", "sudo", "cmake"})
        test::write_script(scratch / "bin" / tool, "echo \"$(basename \"$0\") $*\" >> '" + calls.string() + "'\nexit 1\n");

    test::EnvChanges env{{"DISPLAY", c.display},
                         {"WAYLAND_DISPLAY", c.wayland_display},
                         {"PATH", (scratch / "bin").string() + ":" + std::getenv("PATH")}};
    ChildProcess run({(SOURCE / "run").string()}, env, scratch.path());
    // An empty result means the script was still running after 20 s.
    const auto code = run.wait_for(20s);
    ASSERT_TRUE(code) << "./run did not end within seconds";

    // Without a display, ./run must exit with 2, name xvfb-run as the way out, and call none of
    // the tools, so calls.txt must not exist.
    if (!c.has_display) {
        EXPECT_EQ(*code, 2);
        EXPECT_THAT(run.stderr_text(), HasSubstr("no display"));
        EXPECT_THAT(run.stderr_text(), HasSubstr("xvfb-run -a ./run"));
        EXPECT_FALSE(fs::exists(calls)) << "called before the display was looked for:\n" << test::read_file(calls);
        return;
    }
    // Past the check: the installer asks for each package of the run list,
    // and for none of those only the tests and the Windows build need.
    EXPECT_NE(*code, 0);
    ASSERT_TRUE(fs::exists(calls)) << run.stderr_text();
    const std::string asked = test::read_file(calls);
    for (const std::string& package : listed_packages(SOURCE / "tools" / "packages-run.txt"))
        EXPECT_THAT(asked, HasSubstr(" " + package + "\n")) << package;
    for (const std::string& package : listed_packages(SOURCE / "tools" / "packages.txt"))
        EXPECT_THAT(asked, ::testing::Not(HasSubstr(" " + package + "\n"))) << package;
}

// The lambda turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, RunScript,
                         ::testing::Values(RunCase{"no_display", std::nullopt, std::nullopt, false},
                                           RunCase{"empty_display", std::string(), std::string(), false},
                                           RunCase{"x_display", std::string(":99"), std::nullopt, true},
                                           RunCase{"wayland_display", std::nullopt, std::string("wayland-0"), true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
