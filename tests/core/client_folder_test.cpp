/*
 * Tests how the game executable is found. `find_child_ci` matches one child name in a folder,
 * folding ASCII letters only and preferring an exact match. `find_game_exe` looks for
 * `system/l2.exe` in the install folder itself, then in each of its direct subfolders in listing
 * order, following links and passing over anything that is not a regular file. `find_game_exe_in`
 * checks only the folder it is given. Each test builds its files in the fixture's temporary
 * folder, and returned paths keep the case the names have on disk.
 */
#include "core/client_folder.h"

#include "support/temp_dir.h"
#include "support/windows_skip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Each test gets its own temporary folder, `dir_`, to build its client layout in.
class ClientFolder : public ::testing::Test {
protected:
    // A client under `root`: root/system/l2.exe.
    static fs::path make_client(const fs::path& root) {
        // Creates the executable together with its `system` parent folder and returns the path
        // that `find_game_exe` should give for this root.
        write_file(root / "system" / "l2.exe", "MZ");
        return root / "system" / "l2.exe";
    }

    TempDir dir_{"vorn-client"};
};

TEST_F(ClientFolder, ExactNameIsReturnedAsPassed) {
    fs::path exe = make_client(dir_.path());
    EXPECT_EQ(find_game_exe(dir_.path()), exe);
    EXPECT_EQ(find_child_ci(dir_.path(), "system"), dir_ / "system");
}

TEST_F(ClientFolder, UpperCaseNamesAreFoundInTheirCaseOnDisk) {
    // On Windows, names that differ only in case name the same entry, so this case cannot be set
    // up there.
    VORN_SKIP_ON_WINDOWS(test::CASE_ONLY_NAMES);
    write_file(dir_ / "SYSTEM" / "L2.EXE", "MZ");
    std::optional<fs::path> exe = find_game_exe(dir_.path());
    ASSERT_TRUE(exe);
    // The result has the case found on disk, not the lower case that was searched for.
    EXPECT_EQ(*exe, dir_ / "SYSTEM" / "L2.EXE");
    EXPECT_EQ(exe->filename(), "L2.EXE");
    EXPECT_EQ(exe->parent_path().filename(), "SYSTEM");
}

TEST_F(ClientFolder, ExactNameWinsOverAnotherCase) {
    fs::create_directories(dir_ / "System");
    fs::create_directories(dir_ / "system");
    // An exact match is taken over a name that matches only after folding.
    EXPECT_EQ(find_child_ci(dir_.path(), "system"), dir_ / "system");
}

TEST_F(ClientFolder, OnlyAsciiLettersAreFolded) {
    VORN_SKIP_ON_WINDOWS(test::CASE_ONLY_NAMES);
    struct Case {
        const char* on_disk;
        bool matches;
    };
    // Only "SyStEm" folds to "system". The others differ by an accented or lookalike letter, a
    // blank, an extra character or a missing one.
    const Case cases[] = {
        {"SyStEm", true},
        {"Systém", false},    // non-ASCII letter
        {"system ", false},   // trailing blank
        {" system", false},
        {"systeM1", false},
        {"syste", false},
        {"SYSTEМ", false},    // Cyrillic capital Em, same look, different bytes
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so that a folder left by an earlier case cannot match.
        TempDir dir("vorn-client-name");
        fs::create_directories(dir / fs::path(c.on_disk));
        std::optional<fs::path> found = find_child_ci(dir.path(), "system");
        EXPECT_EQ(found.has_value(), c.matches) << c.on_disk;
        if (c.matches && found) {
            EXPECT_EQ(found->filename(), fs::path(c.on_disk));
        }
    }
}

TEST_F(ClientFolder, NamesThatAreNotUnicodeAreSkipped) {
    VORN_SKIP_ON_WINDOWS(test::NON_UNICODE_NAMES);
    // "SYSTEM" with an invalid byte in place of the last letter, then the real one.
    fs::create_directories(dir_ / std::string("SYSTE\xff"));
    // A name that is not valid Unicode never matches, even where folding the ASCII letters would
    // make the two equal.
    EXPECT_FALSE(find_child_ci(dir_.path(), "syste\xff"));
    // A second name of that kind lies beside the real client; the search must pass over it and
    // still find System/L2.exe.
    write_file(dir_ / "Invalid\xfe" / "x", "");
    fs::path exe = dir_ / "System" / "L2.exe";
    write_file(exe, "MZ");
    EXPECT_EQ(find_game_exe(dir_.path()), exe);
}

TEST_F(ClientFolder, InstallFolderWinsOverSubFolder) {
    // A client directly in the install folder wins over one in a subfolder.
    fs::path own = make_client(dir_.path());
    make_client(dir_ / "client");
    EXPECT_EQ(find_game_exe(dir_.path()), own);
}

TEST_F(ClientFolder, ClientOneLevelDownIsFound) {
    // A plain file at the top level is passed over when the subfolders are searched.
    write_file(dir_ / "readme.txt", "not a folder");
    fs::path exe = make_client(dir_ / "Lineage II");
    EXPECT_EQ(find_game_exe(dir_.path()), exe);
}

TEST_F(ClientFolder, ClientTwoLevelsDownIsNotFound) {
    // The search goes only one level below the install folder.
    make_client(dir_ / "a" / "b");
    EXPECT_EQ(find_game_exe(dir_.path()), std::nullopt);
}

TEST_F(ClientFolder, FirstSubFolderInListingOrderWins) {
    make_client(dir_ / "one");
    make_client(dir_ / "two");
    // Listing order is whatever `directory_iterator` yields, which need not be sorted, so the
    // expected winner is read from it.
    fs::path first = fs::directory_iterator(dir_.path())->path();
    EXPECT_EQ(find_game_exe(dir_.path()), first / "system" / "l2.exe");
}

TEST_F(ClientFolder, FolderNamedL2ExeIsNotAnExecutable) {
    // A folder named l2.exe does not count as the executable, so the client one level down wins.
    fs::create_directories(dir_ / "system" / "l2.exe");
    EXPECT_EQ(find_game_exe_in(dir_.path()), std::nullopt);
    fs::path exe = make_client(dir_ / "sub");
    EXPECT_EQ(find_game_exe(dir_.path()), exe);
}

TEST_F(ClientFolder, SystemAsAFileIsPassedOver) {
    write_file(dir_ / "system", "a file");
    fs::path exe = make_client(dir_ / "sub");
    EXPECT_EQ(find_game_exe(dir_.path()), exe);
}

TEST_F(ClientFolder, LinksAreFollowed) {
    VORN_SKIP_ON_WINDOWS(test::LINKS_NEED_PRIVILEGE);
    fs::path real = make_client(dir_ / "elsewhere" / "client");
    fs::create_directories(dir_ / "install");
    // The found path keeps the link's name rather than its target.
    fs::create_directory_symlink(dir_ / "elsewhere" / "client", dir_ / "install" / "linked");
    EXPECT_EQ(find_game_exe(dir_ / "install"), dir_ / "install" / "linked" / "system" / "l2.exe");

    fs::create_directories(dir_ / "other" / "system");
    // A link to the executable counts as the executable, under the link's own name.
    fs::create_symlink(real, dir_ / "other" / "system" / "L2.exe");
    EXPECT_EQ(find_game_exe(dir_ / "other"), dir_ / "other" / "system" / "L2.exe");
}

TEST_F(ClientFolder, MissingOrUnusableInstallFolderGivesNone) {
    // A missing install folder, or a file where the folder should be, gives no result rather than
    // an error.
    EXPECT_EQ(find_game_exe(dir_ / "missing"), std::nullopt);
    write_file(dir_ / "plain-file", "x");
    EXPECT_EQ(find_game_exe(dir_ / "plain-file"), std::nullopt);
    EXPECT_EQ(find_child_ci(dir_ / "missing", "system"), std::nullopt);
}

}  // namespace
}  // namespace vorn
