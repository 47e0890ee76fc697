/*
 * Tests same_path and relocate_executable, which moves a launcher into an install folder. Each
 * Relocate test writes its own executable shell script into Downloads under a fresh TempDir and
 * calls relocate_executable with an install folder. The result is NotNeeded, Moved or Copied with
 * the new path, or an Error whose message names the step that failed. Cases across file systems
 * put one side in /dev/shm and are skipped when it shares a device with the temporary folder.
 * Other cases use an append-only flag, a small mounted volume, or hard and symbolic links to reach
 * the copy and failure paths.
 */
#include "core/relocate.h"

#include "support/file_flag.h"
#include "support/log_capture.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
using test::read_file;
using test::write_file;

// TempDir is created while TMPDIR points at parent, so its folder lands there. The ScopedEnv lasts
// only until the function returns.
std::unique_ptr<TempDir> temp_dir_under(const char* parent) {
    ScopedEnv tmp("TMPDIR", parent);
    return std::make_unique<TempDir>("vorn-relocate");
}

// Returns the device number of the file system holding path, or nullopt when stat fails, so tests
// can tell whether two folders share a file system.
std::optional<dev_t> device_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

struct SamePathCase {
    const char* name;
    std::string a;  // "@" stands for the test's existing folder
    std::string b;
    // Whether same_path must call a and b the same, in both argument orders.
    bool same;
};

class SamePath : public ::testing::TestWithParam<SamePathCase> {};

TEST_P(SamePath, ComparesNameByName) {
    TempDir root{"vorn-same-path"};
    fs::create_directories(root / "Game" / "sub");
    // expand replaces the first '@' with the test's root folder, so "@/Game" becomes <root>/Game,
    // which exists.
    auto expand = [&](std::string text) {
        if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, root.path().string());
        return fs::path(text);
    };
    const auto& c = GetParam();
    EXPECT_EQ(same_path(expand(c.a), expand(c.b)), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(expand(c.b), expand(c.a)), c.same) << "the comparison is symmetric";
}

// Paths that exist compare after resolving dot, dot-dot and trailing separators. Missing paths
// drop doubled separators and single dots but keep dot-dot and letter case. If either side is
// missing, both compare as written, so @/Game/missing/.. differs from @/Game. A relative path
// never matches an absolute one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SamePath,
    ::testing::Values(
        SamePathCase{"existing_identical", "@/Game", "@/Game", true},
        SamePathCase{"existing_trailing_separator", "@/Game", "@/Game/", true},
        SamePathCase{"existing_inner_dot", "@/Game", "@/./Game", true},
        SamePathCase{"existing_dot_dot_resolves", "@/Game", "@/Game/sub/..", true},
        SamePathCase{"existing_other_case_is_another_folder", "@/Game", "@/game", false},
        SamePathCase{"missing_doubled_separator", "/no/such//place", "/no/such/place", true},
        SamePathCase{"missing_inner_dot_and_trailing", "/no/./such/place/", "/no/such/place", true},
        SamePathCase{"missing_dot_dot_counts", "/no/such/x/../place", "/no/such/place", false},
        SamePathCase{"missing_case_counts", "/no/such/Place", "/no/such/place", false},
        SamePathCase{"one_missing_compares_as_written", "@/Game", "@/Game/missing/..", false},
        SamePathCase{"relative_against_absolute", "no/such", "/no/such", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A launcher file of its own, so that no test moves the test program.
class Relocate : public ::testing::Test {
protected:
    TempDir root{"vorn-relocate"};
    fs::path downloads = root / "Downloads";
    fs::path launcher = downloads / "launcher";
    fs::path install_dir = root / "Games" / "VORN";
    const std::string launcher_bytes = "#!/bin/sh\necho launcher\n";

    // The launcher gets full rights for its owner and read for everyone else, so it can be run.
    void SetUp() override {
        write_file(launcher, launcher_bytes);
        fs::permissions(launcher, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
};

TEST_F(Relocate, FolderThatHoldsAClientOrIsTheInstallFolderNeedsNoMove) {
    struct Case {
        const char* name;
        fs::path install_dir;
        bool make_system_beside_launcher;
    };
    // The install folder is Downloads itself, spelled three ways, or any folder when a system
    // folder sits beside the launcher. Each case must leave everything in place and create
    // nothing.
    const Case cases[] = {
        {"install_folder_itself", downloads, false},
        {"install_folder_with_closing_separator", downloads / "", false},
        {"install_folder_with_inner_dot", root / "." / "Downloads", false},
        {"client_folder", install_dir, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.make_system_beside_launcher) fs::create_directories(downloads / "system");
        auto outcome = relocate_executable(launcher, c.install_dir);
        ASSERT_TRUE(outcome) << outcome.error().full();
        EXPECT_EQ(outcome->kind, Relocation::Kind::NotNeeded);
        EXPECT_TRUE(fs::exists(launcher));
        EXPECT_FALSE(fs::exists(install_dir));
    }
}

TEST_F(Relocate, SameFileSystemRenamesIntoANewInstallFolderAndReplacesAnOldCopy) {
    for (bool old_copy_present : {false, true}) {
        SCOPED_TRACE(old_copy_present ? "replacing an old copy" : "install folder missing");
        fs::remove_all(install_dir);
        write_file(launcher, launcher_bytes);
        // The second round puts an old launcher at the target first, and the rename must replace
        // it.
        if (old_copy_present) write_file(install_dir / "launcher", "old launcher");

        auto outcome = relocate_executable(launcher, install_dir);
        ASSERT_TRUE(outcome) << outcome.error().full();
        // Moved carries the new path, install_dir/launcher.
        EXPECT_EQ(*outcome, (Relocation{Relocation::Kind::Moved, install_dir / "launcher"}));
        EXPECT_FALSE(fs::exists(launcher));
        EXPECT_EQ(read_file(install_dir / "launcher"), launcher_bytes);

        // Once there, the next try finds nothing to do.
        auto again = relocate_executable(install_dir / "launcher", install_dir);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->kind, Relocation::Kind::NotNeeded);
    }
}

TEST_F(Relocate, AnotherFileSystemCopiesThenDeletesAndKeepsTheProgramRunnable) {
    auto shm = temp_dir_under("/dev/shm");
    auto here = device_of(root.path());
    auto there = device_of(shm->path());
    // Without two distinct devices the copy path cannot be reached, so the test is skipped.
    if (!here || !there || *here == *there) GTEST_SKIP() << "/dev/shm and the temporary folder share a file system here";

    const fs::path target_dir = shm->path() / "Game";
    // A stale file at the target must be replaced by the copied launcher.
    write_file(target_dir / "launcher", "stale");
    auto outcome = relocate_executable(launcher, target_dir);
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_EQ(*outcome, (Relocation{Relocation::Kind::Moved, target_dir / "launcher"}));
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_EQ(read_file(target_dir / "launcher"), launcher_bytes);
    // access with X_OK confirms that the copy can be run.
    EXPECT_EQ(::access((target_dir / "launcher").c_str(), X_OK), 0) << "the copy keeps the executable bit";
}

TEST_F(Relocate, UndeletableOriginalIsCopiedAndLeftBehind) {
    LogCapture logs;
    // Root deletes files in read-only folders; a folder that may only grow
    // keeps its entries from root too.
    std::optional<test::ScopedFileFlag> append_only;
    std::string refusal = "Permission denied";
    if (geteuid() == 0) {
        append_only.emplace(downloads, FS_APPEND_FL);
        if (!append_only->set()) GTEST_SKIP() << append_only->why_not();
        refusal = "Operation not permitted";
    } else {
        // Without write permission on Downloads, an ordinary user cannot delete the launcher. The
        // expected refusal is then Permission denied.
        fs::permissions(downloads, fs::perms::owner_read | fs::perms::owner_exec);
    }
    auto outcome = relocate_executable(launcher, install_dir);
    // The flag and permissions are restored before any assertion, so a failing assertion cannot
    // leave Downloads undeletable.
    append_only.reset();
    fs::permissions(downloads, fs::perms::owner_all);
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_EQ(*outcome, (Relocation{Relocation::Kind::Copied, install_dir / "launcher"}));
    EXPECT_EQ(read_file(launcher), launcher_bytes);
    EXPECT_EQ(read_file(install_dir / "launcher"), launcher_bytes);
    // The original stays, the outcome is Copied, and the refusal is logged at debug level with the
    // launcher's path and the system's message.
    EXPECT_TRUE(logs.has(spdlog::level::debug, "launcher::relocate",
                         "left original launcher at " + launcher.string() + ": " + refusal))
        << logs.dump();
}

// Returns the names of every entry directly in folder, used to check that no temporary files
// remain.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Whatever holds the launcher's name in the install folder is replaced by the
// launcher itself: a link there is never written through, whether the
// launcher is renamed into place or copied from another file system.
TEST_F(Relocate, LinkAtTheTargetIsReplacedNeverWrittenThrough) {
    auto shm = temp_dir_under("/dev/shm");
    // This compares device numbers, so two failed stats would also count as one file system.
    const bool other_file_system = device_of(shm->path()) != device_of(root.path());
    const fs::path outside = root / "outside" / "precious";
    const fs::path target = install_dir / "launcher";
    struct Case {
        const char* name;
        fs::path launcher_at;
        bool needs_other_file_system;
    };
    const Case cases[] = {
        {"same_file_system", launcher, false},
        {"another_file_system", shm->path() / "launcher", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cross-device case is skipped with a printed note rather than GTEST_SKIP, so the
        // same-device case still runs and counts.
        if (c.needs_other_file_system && !other_file_system) {
            std::printf("skipped %s: /dev/shm and the temporary folder share a file system\n", c.name);
            continue;
        }
        fs::remove_all(install_dir);
        write_file(outside, "someone else's");
        fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directories(install_dir);
        // target is a link to outside, a file the owner can only read and write. Relocating must
        // replace the link and leave outside's content and permissions unchanged.
        fs::create_symlink(outside, target);
        write_file(c.launcher_at, launcher_bytes);
        fs::permissions(c.launcher_at, fs::perms::owner_all);

        auto outcome = relocate_executable(c.launcher_at, install_dir);
        ASSERT_TRUE(outcome) << outcome.error().full();
        EXPECT_EQ(*outcome, (Relocation{Relocation::Kind::Moved, target}));
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(read_file(target), launcher_bytes);
        EXPECT_EQ(read_file(outside), "someone else's");
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(c.launcher_at));
        // Only launcher remains in the install folder, so no temporary name from the move or copy
        // is left behind.
        EXPECT_EQ(names_in(install_dir), std::set<std::string>{"launcher"});
    }
}

// A copy that runs out of room leaves the launcher already in the install
// folder whole, removes its own part, and says why.
TEST_F(Relocate, FullDiskKeepsTheEarlierLauncherAndNamesTheCause) {
    // A 256 KiB volume cannot hold the 1 MiB launcher, so the copy fails part way with ENOSPC.
    test::SmallVolume volume(256 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
    const fs::path game = volume / "Game";
    const fs::path target = game / "launcher";
    write_file(target, "the launcher already there");
    const std::string big(1024 * 1024, 'L');
    write_file(launcher, big);

    auto outcome = relocate_executable(launcher, game);
    ASSERT_FALSE(outcome);
    // The message names the step, the target path and the system's text for ENOSPC.
    EXPECT_EQ(outcome.error().full(), "cannot copy launcher to " + target.string() + ": " +
                                          std::error_code(ENOSPC, std::generic_category()).message());
    EXPECT_EQ(read_file(target), "the launcher already there");
    EXPECT_EQ(names_in(game), std::set<std::string>{"launcher"}) << "the partial copy is gone";
    EXPECT_TRUE(read_file(launcher) == big) << "the launcher stays where it was";
}

// A launcher whose file already has a second name in the install folder:
// there is nothing to copy, and the move ends with the old name gone.
TEST_F(Relocate, SecondNameOfTheSameFileIsAMoveThatRemovesTheOldName) {
    fs::create_directories(install_dir);
    // The hard link makes the target already the same file as the launcher. Relocation then only
    // removes the Downloads name, leaving a link count of 1.
    fs::create_hard_link(launcher, install_dir / "launcher");
    auto outcome = relocate_executable(launcher, install_dir);
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_EQ(*outcome, (Relocation{Relocation::Kind::Moved, install_dir / "launcher"}));
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_EQ(read_file(install_dir / "launcher"), launcher_bytes);
    EXPECT_EQ(fs::hard_link_count(install_dir / "launcher"), 1u);
}

TEST_F(Relocate, FailuresNameTheStepAndLeaveTheLauncherInPlace) {
    write_file(root / "not-a-folder", "x");
    // not-a-folder is a file, so VORN cannot be created under it. The error's chain holds two
    // entries.
    auto blocked = relocate_executable(launcher, root / "not-a-folder" / "VORN");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "cannot create " + (root / "not-a-folder" / "VORN").string());
    EXPECT_EQ(blocked.error().chain().size(), 2u);
    EXPECT_TRUE(fs::exists(launcher));

    // A missing launcher fails at the copy step, and the target is built from the missing name.
    auto missing = relocate_executable(downloads / "gone", install_dir);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot copy launcher to " + (install_dir / "gone").string());

    // downloads / "" ends in a separator and so has no file name, while a bare "launcher" has no
    // parent folder. Each is refused with its own message.
    auto nameless = relocate_executable(downloads / "", install_dir);
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().message(), "executable path has no file name");
    auto parentless = relocate_executable("launcher", install_dir);
    ASSERT_FALSE(parentless);
    EXPECT_EQ(parentless.error().message(), "executable path has no parent");
}

}  // namespace
}  // namespace vorn
