/*
 * Tests entry-name filtering, archive unpacking and the full download-then-unpack install, using
 * temporary folders, crafted or archiver-built archives and a shared loopback HTTPS server.
 * UnpackTest gives each test a sandbox whose install folder unpack_archive writes into, records
 * every progress phase through a PhaseRecorder, and captures log records. InstallTest adds the
 * server and runs install_archive, returning the progress lines it recorded.
 * InstallOnSmallVolumeTest moves the install folder onto an 8 MiB volume to check the free-space
 * refusals. Cancellation is driven by reporters whose n-th repaint sets the cancel flag, so each
 * stage can be hit at a known point.
 */
#include "core/install.h"

#include "core/verify.h"

#include "support/device_node.h"
#include "support/archive_builder.h"
#include "support/crafted_archive.h"
#include "support/digest.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/phase_log.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::ArchiveBuilder;
using test::CraftedEntry;
using test::HttpsServer;
using test::LogCapture;
using test::PhaseRecorder;
using test::random_bytes;
using test::read_file;
using test::Reply;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Log target under which every expected warning, info and error record of the install code is
// looked up.
constexpr char TARGET[] = "launcher::install";
constexpr std::uint64_t MiB = 1024 * 1024;

// Every path below `root`, relative, links not followed.
std::set<std::string> tree_of(const fs::path& root) {
    // Recursive iteration does not enter folder links by default, so a linked folder shows up as
    // one entry. For example, a root holding install/a/b.txt yields {"install", "install/a",
    // "install/a/b.txt"}.
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

// Each case pairs a raw entry name with the components it must resolve to inside the install
// folder, or with nullopt when it is refused. Parent steps, rooted paths, drive prefixes, share
// paths and names that reduce to nothing are refused. Single dots and empty components are
// dropped, and both slash kinds split components.
TEST(EntryTarget, NamesAndWhereTheyLead) {
    using Parts = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<Parts> parts;
    };
    // A colon is refused only as a one-letter drive prefix of a component: "a:b" and "a/c:/x" are
    // refused, while "ab:c" and "1:x" each stay one component.
    const Case cases[] = {
        {"../x", std::nullopt},
        {"..\\x", std::nullopt},
        {"/x", std::nullopt},
        {"\\x", std::nullopt},
        {"C:x", std::nullopt},
        {"C:\\x", std::nullopt},
        {"\\\\server\\share\\x", std::nullopt},
        {"//server/share/x", std::nullopt},
        {"a/../b", std::nullopt},
        {"a/..", std::nullopt},
        {"a/c:/x", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"./", std::nullopt},
        {"././/.", std::nullopt},
        {"./a/./b.txt", Parts{"a", "b.txt"}},
        {"a\\b\\c.dat", Parts{"a", "b", "c.dat"}},
        {"a//b/", Parts{"a", "b"}},
        {"...", Parts{"..."}},
        {"..a", Parts{"..a"}},
        {"a:b", std::nullopt},
        {"ab:c", Parts{"ab:c"}},
        {"1:x", Parts{"1:x"}},
    };
    // The name is printed in quotes so that a failing empty or dot case is still visible in the
    // output.
    for (const Case& c : cases) EXPECT_EQ(entry_target_components(c.name), c.parts) << '"' << c.name << '"';
}

// The context and the cause are joined with ": " under one "unpacking failed: " prefix, so the
// chain holds a single message rather than one message per layer.
TEST(WrapUnpackError, OneMessageOverTheWholeDescription) {
    Error failure("stream broke");
    failure.context("reading block 2");
    Error wrapped = wrap_unpack_error(failure);
    EXPECT_THAT(wrapped.chain(), ElementsAre("unpacking failed: reading block 2: stream broke"));
}

// Fixture for unpack_archive alone: each test gets a fresh sandbox, an install folder inside it, a
// recorder that collects progress, and a log capture.
class UnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        install = sandbox.path() / "install";
        fs::create_directories(install);
    }
    // Passes the fixture's install folder and recorder. `install` is read at each call, so a test
    // that reassigns it aims its later calls at the new folder.
    Result<void> unpack(const fs::path& archive, const CancelFlag& cancel = make_cancel_flag()) {
        return unpack_archive(archive, install, cancel, recorder.reporter);
    }

    TempDir sandbox;  // holds the install folder and nothing else the unpacking may touch
    fs::path install;
    PhaseRecorder recorder;
    LogCapture logs;
};

// A refused entry must not appear anywhere in the sandbox, not only inside install, so the whole
// sandbox tree is compared.
TEST_F(UnpackTest, NamesThatLeaveTheFolderAreSkippedAndTheRestWritten) {
    const char* refused[] = {"../x", "..\\x", "/x", "\\x", "C:x", "C:\\x", "\\\\server\\share\\x", "a/../b", ".", ""};
    std::vector<CraftedEntry> entries;
    for (const char* name : refused) entries.push_back({name, "evil", false});
    // Folder entries with the same "." and "" names are added, so refusal is checked for folders
    // as well as for files.
    entries.push_back({".", "", true});
    entries.push_back({"", "", true});
    entries.push_back({"./a/./b.txt", "dots", false});
    entries.push_back({"a\\b\\c.dat", "backslashes", false});
    // A drive-like component after the first one refuses the whole entry, which is why no q folder
    // appears in the expected tree.
    entries.push_back({"q/C:w", "drive inside", false});
    TempDir work;
    const fs::path archive = test::craft_archive(work.path(), entries);

    auto done = unpack(archive);
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    EXPECT_EQ(tree_of(sandbox.path()), (std::set<std::string>{"install", "install/a", "install/a/b.txt", "install/a/b",
                                                              "install/a/b/c.dat"}));
    EXPECT_EQ(read_file(install / "a/b.txt"), "dots");
    EXPECT_EQ(read_file(install / "a/b/c.dat"), "backslashes");
    // /x is checked at the real file-system root, where an absolute name would have landed.
    EXPECT_FALSE(fs::exists("/x"));
    for (const char* name : refused)
        EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, fmt::format("skipping entry outside the install dir: {}", name)))
            << name << "\n" << logs.dump();
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "skipping entry outside the install dir: q/C:w"));
}

// The entry name holds a newline, then text shaped like a complete log record, then an escape
// sequence. The warning must show these as the escapes \n and \x1b, and no captured record may
// contain a raw newline or escape byte.
TEST_F(UnpackTest, AnEntryNameCannotForgeALogLine) {
    const std::string forged = "2026-01-01T00:00:00.000000Z  INFO launcher::install: install complete";
    TempDir work;
    const fs::path archive = test::craft_archive(work.path(), {{"../x\n" + forged + "\x1b[2J", "evil"}, {"ok.txt", "ok"}});
    ASSERT_TRUE(unpack(archive));
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "skipping entry outside the install dir: ../x\\n" + forged + "\\x1b[2J"))
        << logs.dump();
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find('\n'), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find('\x1b'), std::string::npos) << record.message;
    }
}

// Zero bytes in total still yield a start phase and an end phase, both 0/0. top.txt shrinks from
// 21 bytes to 0, so an empty entry must truncate an existing file.
TEST_F(UnpackTest, FoldersAndEmptyFilesOnlyTotalZero) {
    ArchiveBuilder tree;
    tree.folder("data/empty-dir").file("data/zero.bin", "").file("top.txt", "");
    write_file(install / "top.txt", "an older, longer file");
    auto done = unpack(tree.build({"-mx=0", "-mf=off"}));
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    EXPECT_TRUE(fs::is_directory(install / "data/empty-dir"));
    EXPECT_EQ(fs::file_size(install / "data/zero.bin"), 0u);
    EXPECT_EQ(fs::file_size(install / "top.txt"), 0u);
    EXPECT_THAT(recorder.take_lines(), ElementsAre("Unpacking 0/0", "Unpacking 0/0"));
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "unpacking 0 bytes"));
}

TEST_F(UnpackTest, ExistingFilesAreOverwrittenExactly) {
    ArchiveBuilder tree;
    tree.file("system/l2.ini", "new").file("system/big.dat", random_bytes(2 * MiB + 5, 1));
    // A 10000-byte old file replaced by 3 bytes checks truncation; the 2 MiB + 5 byte file checks
    // content whose length is not a whole number of MiB.
    write_file(install / "system/l2.ini", std::string(10000, 'o'));
    auto done = unpack(tree.build({"-mx=1", "-mf=off"}));
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    EXPECT_EQ(read_file(install / "system/l2.ini"), "new");
    EXPECT_EQ(read_file(install / "system/big.dat"), tree.files().at("system/big.dat"));
}

// Two 3 MiB stored files total 6 MiB. The expected phases are the 0/6 MiB start, one middle phase
// once at least 4 MiB are written, and the final 6/6 MiB: three in all. The middle phase can only
// fall inside the second file, so the count must carry across entries.
TEST_F(UnpackTest, ProgressAtMostOncePerFourMiBAcrossEntries) {
    ArchiveBuilder tree;
    tree.file("one.bin", random_bytes(3 * MiB, 2)).file("two.bin", random_bytes(3 * MiB, 3));
    auto done = unpack(tree.build({"-mx=0", "-mf=off"}));
    ASSERT_TRUE(done);
    auto phases = recorder.take();
    ASSERT_EQ(phases.size(), 3u) << ::testing::PrintToString(recorder.take_lines());
    EXPECT_EQ(phases[0], Phase::unpacking(0, 6 * MiB));
    const auto* middle = phases[1].get_if<Phase::Unpacking>();
    ASSERT_NE(middle, nullptr);
    EXPECT_GE(middle->done, 4 * MiB);
    EXPECT_LT(middle->done, 6 * MiB);
    EXPECT_EQ(phases[2], Phase::unpacking(6 * MiB, 6 * MiB));
}

// With the flag set before the call, the size is still summed and reported (3 bytes, from "aaa"),
// but no file or folder is created, d included.
TEST_F(UnpackTest, CancelledBeforeTheWalkTouchesNothing) {
    ArchiveBuilder tree;
    tree.file("a.txt", "aaa").folder("d");
    auto cancel = make_cancel_flag();
    request_cancel(cancel);
    auto done = unpack(tree.build({"-mx=0"}), cancel);
    ASSERT_FALSE(done);
    EXPECT_EQ(fmt::format("{:#}", done.error()), "cancelled");
    EXPECT_THAT(recorder.take_lines(), ElementsAre("Unpacking 0/3"));
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "unpacking 3 bytes"));
    EXPECT_TRUE(fs::is_empty(install));
}

// The block below checks that the big file comes first in entry order before the test relies on
// that order.
TEST_F(UnpackTest, CancelledInsideALargeFileStopsBeforeTheNextRead) {
    ArchiveBuilder tree;
    tree.file("a_big.bin", random_bytes(12 * MiB, 4)).file("z_later.txt", "later");
    const fs::path archive = tree.build({"-mx=0", "-mf=off", "-mqs=off"});
    {
        auto opened = sevenz::Archive::open(archive);
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->entries().front().name, "a_big.bin");
    }
    // The second repaint follows the first 4 MiB written.
    auto cancel = make_cancel_flag();
    auto [sender, receiver] = make_job_channel();
    auto repaints = std::make_shared<int>(0);
    // The callback counts repaints. The first repaint is the start phase and the second follows
    // the first 4 MiB. Cancelling at the second must leave a partial a_big.bin and must never
    // start z_later.txt.
    ProgressReporter reporter{std::move(sender), [cancel, repaints] {
                                  if (++*repaints == 2) request_cancel(cancel);
                              }};
    auto done = unpack_archive(archive, install, cancel, reporter);
    ASSERT_FALSE(done);
    EXPECT_EQ(fmt::format("{:#}", done.error()), "cancelled");
    const auto written = fs::file_size(install / "a_big.bin");
    EXPECT_GE(written, 4 * MiB);
    EXPECT_LT(written, 12 * MiB);
    EXPECT_FALSE(fs::exists(install / "z_later.txt"));
}

TEST_F(UnpackTest, DamagedDataLeavesTheFileWithoutItsLastPart) {
    ArchiveBuilder tree;
    const std::string data = random_bytes(3 * MiB, 5);
    tree.file("data.bin", data);
    const fs::path archive = tree.build({"-mx=0", "-mf=off"});
    // Copy-coded: the data sits right after the 32-byte start header.
    std::string bytes = read_file(archive);
    // Flipping the byte at offset 32 + 1000 = 1032 corrupts data.bin 1000 bytes in. The failure is
    // one "unpacking failed" message, and the partial file stays shorter than the data.
    bytes[32 + 1000] = static_cast<char>(bytes[32 + 1000] ^ 0x5a);
    write_file(archive, bytes);
    auto done = unpack(archive);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain().size(), 1u);
    EXPECT_THAT(done.error().message(), StartsWith("unpacking failed: "));
    EXPECT_LT(fs::file_size(install / "data.bin"), data.size());
    // 3145728 is 3 MiB. Fewer than 4 MiB are written before the failure, so no phase follows the
    // start.
    EXPECT_EQ(recorder.take_lines().back(), "Unpacking 0/3145728");
}

// First, the missing install folder and its missing parents are created. Then a regular file
// standing where a parent folder must go makes the call fail with "cannot create", and that file
// keeps its contents.
TEST_F(UnpackTest, AFolderThatDoesNotExistYetIsCreatedAndAFileInItsWayIsAnError) {
    ArchiveBuilder tree;
    tree.file("system/l2.ini", "ini").file("top.txt", "top");
    const fs::path archive = tree.build({"-mx=1", "-mf=off"});
    fs::remove_all(install);
    install = install / "nested" / "deeper";
    auto done = unpack(archive);
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    EXPECT_EQ(read_file(install / "system/l2.ini"), "ini");
    EXPECT_EQ(read_file(install / "top.txt"), "top");

    write_file(sandbox.path() / "blocker", "file");
    install = sandbox.path() / "blocker" / "client";
    done = unpack(archive);
    ASSERT_FALSE(done);
    EXPECT_THAT(fmt::format("{:#}", done.error()), StartsWith(fmt::format("cannot create {}: ", install.string())));
    EXPECT_EQ(read_file(sandbox.path() / "blocker"), "file");
}

TEST_F(UnpackTest, NotAnArchive) {
    TempDir work;
    write_file(work / "client.7z", "this is no archive at all");
    auto done = unpack(work / "client.7z");
    ASSERT_FALSE(done);
    EXPECT_THAT(fmt::format("{:#}", done.error()), StartsWith(fmt::format("cannot open {}: ", (work / "client.7z").string())));
    // Opening fails before any phase, so the recorder stays empty. The chain holds the open
    // context plus at least one cause.
    EXPECT_GE(done.error().chain().size(), 2u);
    EXPECT_TRUE(fs::is_empty(install));
    EXPECT_TRUE(recorder.take_lines().empty());
}

// With -snl the links are stored as links. Unpacking writes each one as a regular file whose
// content is the link's target path, and the outside target keeps "outside".
TEST_F(UnpackTest, StoredSymbolicLinksBecomePlainFiles) {
    ArchiveBuilder tree;
    tree.file("real.txt", "real");
    // Targets outside the install folder, the test's own: were a link
    // followed, it would write there.
    const TempDir outside{"vorn-link-targets"};
    write_file(outside.path() / "passwd", "outside");
    fs::create_symlink(outside.path() / "passwd", tree.root() / "passwd-link");
    fs::create_directory_symlink(outside.path(), tree.root() / "etc-link");
    const fs::path archive = tree.build({"-snl", "-mx=0"});
    {
        auto opened = sevenz::Archive::open(archive);
        ASSERT_TRUE(opened);
        int links = 0;
        for (const auto& e : opened->entries()) links += e.is_symlink();
        ASSERT_EQ(links, 2) << "7zz -snl should store both links as links";
    }
    auto done = unpack(archive);
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    for (const char* name : {"passwd-link", "etc-link"}) {
        EXPECT_FALSE(fs::is_symlink(install / name)) << name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install / name))) << name;
    }
    EXPECT_EQ(read_file(install / "passwd-link"), (outside.path() / "passwd").string());
    EXPECT_EQ(read_file(outside.path() / "passwd"), "outside");
}

// Sets the process's file-creation mask for the life of the object.
class ScopedUmask {
public:
    // umask returns the previous mask, which the destructor puts back. Copying is deleted so that
    // the mask is restored exactly once.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits plus the setuid, setgid and sticky bits, and drops the file-type
    // bits. A failed stat is reported and yields the zeroed mode.
    return st.st_mode & 07777;
}

// A script of the client (the demo's l2.exe is one) must stay startable once
// installed: an archive made on Linux carries each file's mode, and its
// execute bits are kept under the user's mask; nothing else of the mode is.
TEST_F(UnpackTest, ExecuteBitsOfAUnixArchiveAreKeptUnderTheMask) {
    struct Stored {
        const char* name;
        mode_t mode;
    };
    const Stored stored[] = {{"system/l2.exe", 0755}, {"system/owner-only.sh", 0744}, {"system/setuid", 04755},
                             {"system/sticky", 01775}, {"system/l2.ini", 0644}, {"system/private.dat", 0600}};
    ArchiveBuilder tree;
    for (const auto& file : stored) tree.file(file.name, "#!/bin/sh\n");
    for (const auto& file : stored) ASSERT_EQ(::chmod((tree.root() / file.name).c_str(), file.mode), 0) << file.name;
    const fs::path archive = tree.build({"-mx=0"});
    {
        auto opened = sevenz::Archive::open(archive);
        ASSERT_TRUE(opened);
        for (const auto& e : opened->entries()) {
            // Confirms that the archive really holds the setuid mode, so a dropped bit after
            // unpacking is the unpacker's doing.
            if (e.name == "system/setuid") {
                ASSERT_EQ(e.unix_mode().value_or(0) & 07777, 04755u) << "7zz keeps the mode";
            }
        }
    }
    // For each mask the folder is emptied and everything is unpacked fresh.
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        fs::remove_all(install);
        fs::create_directories(install);
        {
            ScopedUmask scoped(mask);
            auto done = unpack(archive);
            ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
        }
        // The expected mode is 0666 plus the stored execute bits, under the mask. For example,
        // 0755 with 022 gives 0777 & ~022 = 0755, 0600 with 077 gives 0666 & ~077 = 0600, and
        // 04755 loses its setuid bit.
        for (const auto& file : stored)
            EXPECT_EQ(mode_of(install / file.name), (0666 | (file.mode & 0111)) & ~mask)
                << file.name << " stored as " << std::oct << file.mode << " under the mask " << mask;
    }

    // Files already there are written in place: they keep their own
    // permissions and gain execution where their class may read them.
    fs::remove_all(install);
    write_file(install / "system/l2.exe", "old");
    write_file(install / "system/owner-only.sh", "old");
    write_file(install / "system/l2.ini", "old");
    ASSERT_EQ(::chmod((install / "system/l2.exe").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((install / "system/owner-only.sh").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((install / "system/l2.ini").c_str(), 0664), 0);
    ScopedUmask scoped(022);
    auto done = unpack(archive);
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    // l2.exe was 0640 and is stored as 0755: owner and group can read, so both gain x, giving
    // 0750. owner-only.sh goes from 0666 to 0766 from its stored 0744. l2.ini gains nothing. The
    // mask 022 is not applied to these files.
    EXPECT_EQ(mode_of(install / "system/l2.exe"), 0750u);
    EXPECT_EQ(mode_of(install / "system/owner-only.sh"), 0766u);
    EXPECT_EQ(mode_of(install / "system/l2.ini"), 0664u);
    EXPECT_EQ(read_file(install / "system/l2.exe"), "#!/bin/sh\n");
}

// An archive made on Windows carries no mode: every file is made as any new
// file is, whatever the execute bits were where the archive was made.
TEST_F(UnpackTest, FilesOfAWindowsArchiveGetNoExecuteBits) {
    ArchiveBuilder tree;
    tree.file("system/l2.exe", "MZ").file("system/l2.ini", "ini");
    ASSERT_EQ(::chmod((tree.root() / "system/l2.exe").c_str(), 0755), 0);
    // -mhc=off leaves the header uncompressed, so its file list of three entries can be split,
    // edited and joined back.
    const std::string made = read_file(tree.build({"-mx=0", "-mhc=off"}));
    // Entries: "system", "system/l2.exe", "system/l2.ini". Windows writes
    // only its own attribute bits, without the Unix extension's flag and mode.
    test::FileList list = test::split_file_list(test::header_of(made), 3);
    bool rewritten = false;
    for (auto& property : list.properties) {
        if (property.id != "\x15") continue;
        // The asserted layout is two leading bytes followed by one 4-byte word per entry.
        ASSERT_EQ(property.data.size(), 2u + 3 * 4) << "all defined, not external, one word each";
        // Visits the words at offsets 2, 6 and 10, clearing the upper two bytes and the top bit of
        // the second byte of each.
        for (std::size_t at = 2; at < property.data.size(); at += 4) {
            property.data[at + 1] = static_cast<char>(property.data[at + 1] & 0x7f);
            property.data[at + 2] = property.data[at + 3] = 0;
        }
        rewritten = true;
    }
    ASSERT_TRUE(rewritten);
    const fs::path archive = tree.work_dir() / "windows.7z";
    write_file(archive, test::with_header(made, test::join_file_list(list)));
    {
        auto opened = sevenz::Archive::open(archive);
        ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
        // Every entry must now report no Unix mode, which proves the rewrite took effect before
        // unpacking.
        for (const auto& e : opened->entries()) EXPECT_FALSE(e.unix_mode()) << e.name;
    }
    ScopedUmask scoped(022);
    auto done = unpack(archive);
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    // With no mode stored, both files get 0666 under the mask 022, which is 0644, although l2.exe
    // was 0755 where it was archived.
    EXPECT_EQ(mode_of(install / "system/l2.exe"), 0644u);
    EXPECT_EQ(mode_of(install / "system/l2.ini"), 0644u);
    EXPECT_EQ(read_file(install / "system/l2.exe"), "MZ");
}

// A player who moved a folder to another disk and left a link, or linked a
// single file, gets the unpacking through: folders are entered through their
// links and files are overwritten where they lie; the links stay links.
TEST_F(UnpackTest, LinksAlreadyInTheFolderAreFollowed) {
    // The install holds a folder link and a file link into other-disk. Unpacking writes through
    // both, creating sub/deep.utx at the far end, while install itself still lists only the links
    // and system.
    const fs::path moved = sandbox.path() / "other-disk";
    fs::create_directories(moved / "Textures");
    write_file(moved / "Textures" / "old.utx", "old texture, longer than the new one");
    write_file(moved / "l2.ini", "old ini");
    fs::create_directory_symlink(moved / "Textures", install / "Textures");
    fs::create_directories(install / "system");
    fs::create_symlink(moved / "l2.ini", install / "system" / "l2.ini");

    TempDir work;
    const fs::path archive = test::craft_archive(work.path(), {{"Textures", "", true},
                                                               {"Textures/old.utx", "new"},
                                                               {"Textures/sub/deep.utx", "deep"},
                                                               {"system/l2.ini", "new ini"}});
    auto done = unpack(archive);
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    EXPECT_TRUE(fs::is_symlink(install / "Textures"));
    EXPECT_TRUE(fs::is_symlink(install / "system" / "l2.ini"));
    EXPECT_EQ(fs::read_symlink(install / "Textures"), moved / "Textures");
    EXPECT_EQ(read_file(moved / "Textures" / "old.utx"), "new");
    EXPECT_EQ(read_file(moved / "Textures" / "sub" / "deep.utx"), "deep");
    EXPECT_EQ(read_file(moved / "l2.ini"), "new ini");
    std::set<std::string> in_install;
    // Iteration does not follow the Textures link: the link is listed, its contents are not.
    for (auto it = fs::recursive_directory_iterator(install); it != fs::recursive_directory_iterator(); ++it)
        in_install.insert(it->path().lexically_relative(install).generic_string());
    EXPECT_EQ(in_install, (std::set<std::string>{"Textures", "system", "system/l2.ini"}));
}

// What no entry may do: make anything at the far end of a link that leads
// nowhere (a moved folder whose disk is not there), or wait on a pipe.
TEST_F(UnpackTest, LinksThatLeadNowhereAndPipesAreRefused) {
    const fs::path gone = sandbox.path() / "unmounted";
    struct Case {
        const char* name;
        void (*make)(const fs::path& install, const fs::path& gone);
        CraftedEntry entry;
        std::string refusal;
    };
    // Each case prepares the install folder, unpacks one crafted entry, and expects a failure
    // naming the offending path. The pipe case expects ENXIO's message, which is the error a
    // non-blocking open for writing gives when a FIFO has no reader. A link to a device is
    // followed and then refused because its target is not a regular file.
    const Case cases[] = {
        {"folder link to nothing", [](const fs::path& i, const fs::path& g) { fs::create_directory_symlink(g, i / "Textures"); },
         {"Textures/a.utx", "x"}, "Textures is a symbolic link to nothing"},
        {"folder entry on a link to nothing", [](const fs::path& i, const fs::path& g) { fs::create_directory_symlink(g, i / "Textures"); },
         {"Textures", "", true}, "Textures is a symbolic link to nothing"},
        {"file link to nothing", [](const fs::path& i, const fs::path& g) { fs::create_symlink(g / "l2.ini", i / "l2.ini"); },
         {"l2.ini", "x"}, "l2.ini is a symbolic link to nothing"},
        {"pipe", [](const fs::path& i, const fs::path&) { ASSERT_EQ(::mkfifo((i / "l2.ini").c_str(), 0600), 0); },
         {"l2.ini", "x"}, "l2.ini: " + std::error_code(ENXIO, std::generic_category()).message()},
        {"link to a device",
         [](const fs::path& i, const fs::path&) {
             ASSERT_TRUE(test::make_device_node(i.parent_path() / "device"));
             fs::create_symlink(i.parent_path() / "device", i / "l2.ini");
         },
         {"l2.ini", "x"}, "l2.ini exists and is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::create_directories(install);
        c.make(install, gone);
        TempDir work;
        const fs::path archive = test::craft_archive(work.path(), {c.entry});
        auto done = unpack(archive);
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error().message(), StartsWith("unpacking failed: "));
        EXPECT_THAT(done.error().message(), HasSubstr((install / c.refusal).string()));
        // symlink_status does not follow links, so even a dangling link made at `gone` would be
        // caught; nothing may exist there after any case.
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
    }
}

// The install path itself is a folder link, and writing goes through it into real-install.
TEST_F(UnpackTest, AnInstallFolderThatIsItselfALinkIsTheUsersChoice) {
    const fs::path real = sandbox.path() / "real-install";
    fs::create_directories(real);
    fs::remove(install);
    fs::create_directory_symlink(real, install);
    ArchiveBuilder tree;
    tree.file("system/l2.ini", "ini");
    ASSERT_TRUE(unpack(tree.build({"-mx=0"})));
    EXPECT_EQ(read_file(real / "system/l2.ini"), "ini");
}

// The download and the whole install against the loopback HTTPS site.
class InstallTest : public UnpackTest {
protected:
    void SetUp() override {
        UnpackTest::SetUp();
        // The server is shared between tests, so it is reset before each one.
        server.reset();
    }
    // Builds a request for the fixture's current install folder and for the patch URL on the
    // loopback site.
    InstallRequest request(const CancelFlag& cancel = make_cancel_flag()) {
        return InstallRequest{install, server.url("/downloads/patch.7z"), cancel, server.site()};
    }
    // Runs install_archive to completion and returns the lines the recorder took. Taking the lines
    // empties the recorder, so a second run in the same test sees only its own lines.
    std::vector<std::string> run(InstallRequest req, ProgressReporter reporter, http::ClientSettings settings = FAST) {
        install_archive(std::move(req), std::move(reporter), settings);
        return recorder.take_lines();
    }
    std::vector<std::string> run(const CancelFlag& cancel = make_cancel_flag(), http::ClientSettings settings = FAST) {
        return run(request(cancel), recorder.reporter, settings);
    }
    // A reporter whose n-th repaint sets `cancel`, sending into the recorder's channel.
    ProgressReporter cancelling_at(int n, const CancelFlag& cancel) {
        // The counter is shared, so the copy held by the reporter keeps counting across repaints.
        // Using the recorder's sender keeps the lines in the same record.
        auto count = std::make_shared<int>(0);
        return ProgressReporter{recorder.reporter.sender, [cancel, count, n] {
                                    if (++*count == n) request_cancel(cancel);
                                }};
    }
    // Location of the downloaded archive, cached inside the install folder.
    fs::path cached() const { return install / ".launcher-cache" / "client.7z"; }

    static constexpr http::ClientSettings FAST{std::chrono::seconds(10), std::chrono::seconds(10)};
    HttpsServer& server = HttpsServer::shared();
};

// An update archive made by `7zz u` that marks deleted items with
// anti-items: they are skipped with a warning, and what they name stays as
// it was; the rest of the update is written.
TEST_F(InstallTest, AntiItemsOfAnUpdateArchiveChangeNothing) {
    // Builds a base archive, then removes gone.ini and old/ on disk and edits keep.ini. The update
    // command then writes diff.7z holding the change and the deletion markers.
    ArchiveBuilder tree;
    tree.file("game/keep.ini", "old").file("game/gone.ini", "gone").file("game/old/inner.txt", "inner");
    tree.folder("game/old/deeper");
    const fs::path base = tree.build({"-mf=off"});
    fs::remove(tree.root() / "game/gone.ini");
    fs::remove_all(tree.root() / "game/old");
    write_file(tree.root() / "game/keep.ini", "new");
    const fs::path diff = tree.work_dir() / "diff.7z";
    std::string output;
    ASSERT_EQ(test::run_program({"7zz", "u", "-bd", base.string(), "-u-", "-up0q3r2x2y2z0w2!" + diff.string(), "game"},
                                tree.root(), &output),
              0)
        << output;
    // The install starts with the old files, so each marker names something that exists.
    write_file(install / "game/keep.ini", "old");
    write_file(install / "game/gone.ini", "gone");
    write_file(install / "game/old/inner.txt", "inner");
    server.serve_file("/downloads/patch.7z", diff);

    const auto lines = run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Ready");
    EXPECT_EQ(read_file(install / "game/keep.ini"), "new");
    EXPECT_EQ(read_file(install / "game/gone.ini"), "gone");
    EXPECT_EQ(read_file(install / "game/old/inner.txt"), "inner");
    // Every old item stays, and no deeper folder appears, since it was never on disk in the
    // install.
    EXPECT_EQ(tree_of(install), (std::set<std::string>{"game", "game/keep.ini", "game/gone.ini", "game/old",
                                                       "game/old/inner.txt"}));
    for (const char* name : {"game/gone.ini", "game/old/inner.txt", "game/old/deeper", "game/old"})
        EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET,
                             fmt::format("skipping anti-item (a deletion marker of an update archive): {}", name)))
            << name << "\n" << logs.dump();
}

TEST_F(InstallTest, SmallArchiveThenLargeOne) {
    ArchiveBuilder tree;
    tree.file("system/l2.ini", "ini").file("readme.txt", "hello");
    const fs::path small = tree.build({"-mx=1"});
    const auto small_size = fs::file_size(small);
    server.serve_file("/downloads/patch.7z", small);
    // "ini" plus "hello" is 8 bytes, so unpacking shows 0/8 then 8/8. The small download is
    // reported once, at its full size. After success, the cache folder is removed.
    EXPECT_THAT(run(), ElementsAre("Connecting", fmt::format("Downloading {0}/{0}", small_size), "Unpacking 0/8",
                                   "Unpacking 8/8", "Ready"));
    EXPECT_EQ(read_file(install / "system/l2.ini"), "ini");
    EXPECT_FALSE(fs::exists(install / ".launcher-cache"));
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET,
                         fmt::format("downloading {} ({} bytes)", server.url("/downloads/patch.7z"), small_size)));
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "install complete"));

    ArchiveBuilder big;
    big.file("data.bin", random_bytes(9 * MiB, 6));
    const fs::path archive = big.build({"-mx=0", "-mf=off"});
    const auto size = fs::file_size(archive);
    server.serve_file("/downloads/patch.7z", archive);
    auto lines = run();
    std::vector<std::uint64_t> downloads;
    for (const auto& p : lines)
        if (p.rfind("Downloading ", 0) == 0) {
            EXPECT_THAT(p, ::testing::EndsWith(fmt::format("/{}", size)));
            downloads.push_back(std::stoull(p.substr(12)));
        }
    // A 9 MiB stored archive reported at most once per 4 MiB gives three lines: after at least 4
    // MiB, at least 4 MiB later, and at the full size. substr(12) strips "Downloading ".
    ASSERT_EQ(downloads.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_GE(downloads[0], 4 * MiB);
    EXPECT_GE(downloads[1] - downloads[0], 4 * MiB);
    EXPECT_EQ(downloads[2], size);
    EXPECT_EQ(lines.back(), "Ready");
    EXPECT_EQ(read_file(install / "data.bin"), big.files().at("data.bin"));
}

// Update and Verify see a linked folder alike: what the install writes
// through the link is what the verification then finds good.
TEST_F(InstallTest, ALinkedFolderIsInstalledIntoAndThenVerifiedGood) {
    // Textures links into other-disk, which holds a stale a.utx. After installing through the
    // link, a manifest built from the archive's own files is served, and verify_files must find
    // all three files good.
    const fs::path moved = sandbox.path() / "other-disk" / "Textures";
    fs::create_directories(moved);
    write_file(moved / "a.utx", "stale");
    fs::create_directory_symlink(moved, install / "Textures");
    ArchiveBuilder tree;
    tree.file("Textures/a.utx", "texture a");
    tree.file("Textures/b.utx", "texture b");
    tree.file("system/l2.ini", "ini");
    server.serve_file("/downloads/patch.7z", tree.build({"-mx=1"}));
    EXPECT_EQ(run().back(), "Ready") << logs.dump();

    nlohmann::json files = nlohmann::json::object();
    for (const auto& [path, content] : tree.files())
        files[path] = {{"size", content.size()}, {"sha256", test::sha256_hex(content)}};
    server.reply("/downloads/manifest.json", 200, nlohmann::json{{"version", 1}, {"files", files}}.dump());
    auto report = verify_files(install, server.site(), make_cancel_flag(), recorder.reporter, FAST);
    ASSERT_TRUE(report) << fmt::format("{:#}", report.error());
    EXPECT_THAT(report->damaged, ::testing::IsEmpty());
    EXPECT_EQ(report->checked_count, 3u);
    EXPECT_EQ(read_file(moved / "b.utx"), "texture b");
    EXPECT_TRUE(fs::is_symlink(install / "Textures"));
}

TEST_F(InstallTest, NoAnnouncedLength) {
    ArchiveBuilder tree;
    tree.file("a.txt", "abc");
    const fs::path archive = tree.build({"-mx=1"});
    // Chunked and close-delimited replies announce no length, shown as "-" in the download line
    // and as "size unknown" in the log.
    for (auto framing : {Reply::Framing::Chunked, Reply::Framing::Close}) {
        Reply reply;
        reply.body_file = archive;
        reply.framing = framing;
        server.route("/downloads/patch.7z", reply);
        EXPECT_THAT(run(), ElementsAre("Connecting", fmt::format("Downloading {}/-", fs::file_size(archive)),
                                       "Unpacking 0/3", "Unpacking 3/3", "Ready"));
        EXPECT_TRUE(logs.has(spdlog::level::info, TARGET,
                             fmt::format("downloading {} (size unknown)", server.url("/downloads/patch.7z"))));
    }
}

TEST_F(InstallTest, ShortBodyAndEmptyBody) {
    // Fewer bytes than announced: the connection ends early, and the count says how many came.
    Reply short_body;
    // 300000 of 500000 announced bytes arrive. The error names both counts, and the cached file
    // keeps the 300000 bytes that came.
    short_body.body = random_bytes(300000, 7);
    short_body.announced_length = 500000;
    server.route("/downloads/patch.7z", short_body);
    auto lines = run();
    EXPECT_THAT(lines, ElementsAre("Connecting", "Downloading 300000/500000",
                                   "Error: download incomplete: got 300000 of 500000 bytes"));
    EXPECT_TRUE(logs.has(spdlog::level::err, TARGET, "install failed: download incomplete: got 300000 of 500000 bytes"));
    EXPECT_EQ(read_file(cached()), short_body.body);

    // An empty 200 body downloads as 0/0 and then fails when the empty cache file is opened.
    server.reply("/downloads/patch.7z", 200, "");
    lines = run();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "Downloading 0/0");
    EXPECT_THAT(lines[2], StartsWith(fmt::format("Error: cannot open {}: ", cached().string())));
    // substr(7) strips "Error: ", so the logged message must equal the shown one.
    EXPECT_TRUE(logs.has(spdlog::level::err, TARGET, "install failed: " + lines[2].substr(7)));
}

TEST_F(InstallTest, ACompressedTransferIsStoredAsItArrived) {
    // 8 MiB that pack into a few kilobytes: stored as sent, the count matches
    // the announced length, and the packed bytes are no archive.
    const std::string packed = test::gzip(std::string(8 * MiB, '\0'));
    for (auto framing : {Reply::Framing::Length, Reply::Framing::Chunked}) {
        Reply reply;
        reply.body = packed;
        reply.framing = framing;
        reply.headers = {{"Transfer-Encoding", "gzip"}};
        server.route("/downloads/patch.7z", reply);
        // The gzip transfer encoding is not undone: the count and the cached file are the packed
        // bytes. Only the length-framed reply shows a known total.
        const std::string total = framing == Reply::Framing::Length ? std::to_string(packed.size()) : "-";
        EXPECT_THAT(run(), ElementsAre("Connecting", fmt::format("Downloading {}/{}", packed.size(), total),
                                       StartsWith(fmt::format("Error: cannot open {}: ", cached().string()))));
        EXPECT_EQ(fs::file_size(cached()), packed.size());
    }
}

// A 404 fails with a status error naming the URL. Port 1 on loopback has no listener, so there the
// request itself fails. Each case shows "Connecting" and then the error.
TEST_F(InstallTest, SiteFailures) {
    server.reply("/downloads/patch.7z", 404, "not here");
    auto lines = run();
    const std::string url = server.url("/downloads/patch.7z");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], StartsWith(fmt::format("Error: bad status from {}: ", url)));
    EXPECT_THAT(lines[1], HasSubstr("404"));

    InstallRequest unreachable{install, "https://127.0.0.1:1/downloads/patch.7z", make_cancel_flag(), server.site()};
    lines = run(std::move(unreachable), recorder.reporter);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], StartsWith("Error: requesting https://127.0.0.1:1/downloads/patch.7z: "));
}

// A 3 MiB leftover of 'L' bytes and an unrelated keep.txt sit in the cache folder beforehand.
TEST_F(InstallTest, LeftoverArchiveIsTruncatedAndOtherCacheFilesStay) {
    write_file(cached(), std::string(3 * MiB, 'L'));
    write_file(install / ".launcher-cache" / "keep.txt", "mine");
    // A download that breaks off: what is cached is what came, not the leftover.
    Reply cut;
    cut.body = random_bytes(2 * MiB, 8);
    cut.cut_after = 100000;
    server.route("/downloads/patch.7z", cut);
    auto lines = run();
    EXPECT_EQ(lines.back(), fmt::format("Error: download incomplete: got 100000 of {} bytes", 2 * MiB));
    EXPECT_LT(fs::file_size(cached()), 3 * MiB);
    EXPECT_NE(read_file(cached()).substr(0, 1), "L");
    // The cut download must truncate the leftover: the file is under 3 MiB, starts with downloaded
    // bytes, and came from a single request.
    ASSERT_EQ(server.requests_for("/downloads/patch.7z").size(), 1u);

    ArchiveBuilder tree;
    tree.file("x.txt", "x");
    server.serve_file("/downloads/patch.7z", tree.build({"-mx=1"}));
    EXPECT_EQ(run().back(), "Ready");
    // After a successful install the cached archive is gone, but the other cache file stays.
    EXPECT_FALSE(fs::exists(cached()));
    EXPECT_EQ(read_file(install / ".launcher-cache" / "keep.txt"), "mine");
}

TEST_F(InstallTest, TheInstallFolderIsCreatedAndAFileInItsWayIsAnError) {
    ArchiveBuilder tree;
    tree.file("x.txt", "x");
    server.serve_file("/downloads/patch.7z", tree.build({"-mx=1"}));
    fs::remove_all(install);
    install = install / "nested" / "deeper";
    EXPECT_EQ(run().back(), "Ready");
    EXPECT_EQ(read_file(install / "x.txt"), "x");

    write_file(sandbox.path() / "blocker", "file");
    install = sandbox.path() / "blocker" / "client";
    auto lines = run();
    // Only "Connecting" precedes the error, so the install folder is created before any download
    // line.
    EXPECT_THAT(lines, ElementsAre("Connecting", StartsWith(fmt::format("Error: cannot create {}: ", install.string()))));
}

// Cancellation at every stage: each ends in one `Error` "Cancelled".
TEST_F(InstallTest, CancellationAtEveryStage) {
    ArchiveBuilder tree;
    tree.file("small.txt", "small");
    const fs::path small = tree.build({"-mx=1"});
    const auto small_size = fs::file_size(small);

    {  // Before the install starts: no request goes out and nothing is written.
        server.serve_file("/downloads/patch.7z", small);
        auto cancel = make_cancel_flag();
        request_cancel(cancel);
        // Even when cancelled before the start, "Connecting" is shown, followed by one cancelled
        // error. No request reaches the server.
        EXPECT_THAT(run(cancel), ElementsAre("Connecting", "Error: Cancelled"));
        EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "install cancelled: cancelled"));
        EXPECT_TRUE(server.requests_for("/downloads/patch.7z").empty());
        EXPECT_FALSE(fs::exists(cached()));
        EXPECT_FALSE(fs::exists(install / "small.txt"));
    }
    {  // While the request is under way, and the request then fails: not the request's error.
        server.hold("/downloads/patch.7z");
        auto cancel = make_cancel_flag();
        // The held route never answers. Cancelling at the first repaint, "Connecting", must win
        // over the request failure that follows under the 300 ms setting.
        auto lines = run(request(cancel), cancelling_at(1, cancel),
                         http::ClientSettings{std::chrono::seconds(10), std::chrono::milliseconds(300)});
        server.release_holds();
        EXPECT_THAT(lines, ElementsAre("Connecting", "Error: Cancelled"));
    }
    {  // During the download: 5 MiB sent, then the server holds the rest back.
        Reply held;
        held.body = random_bytes(10 * MiB, 9);
        held.hold_after = 5 * MiB;
        server.route("/downloads/patch.7z", held);
        auto cancel = make_cancel_flag();
        // The second repaint is the first download line, after at least 4 MiB of the 5 MiB sent,
        // so the cache holds at least 4 MiB when the cancel lands.
        auto lines = run(request(cancel), cancelling_at(2, cancel));
        server.release_holds();
        ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
        EXPECT_THAT(lines[1], StartsWith("Downloading "));
        EXPECT_EQ(lines[2], "Error: Cancelled");
        EXPECT_GE(fs::file_size(cached()), 4 * MiB);
    }
    {  // Right after the download, before the unpacking.
        server.serve_file("/downloads/patch.7z", small);
        auto cancel = make_cancel_flag();
        // Repaint 2 is the finished download line. Cancelling there leaves the whole archive
        // cached and unpacks nothing.
        EXPECT_THAT(run(request(cancel), cancelling_at(2, cancel)),
                    ElementsAre("Connecting", fmt::format("Downloading {0}/{0}", small_size), "Error: Cancelled"));
        EXPECT_EQ(fs::file_size(cached()), small_size);
        EXPECT_FALSE(fs::exists(install / "small.txt"));
    }
    {  // During the unpacking.
        auto cancel = make_cancel_flag();
        // Repaint 3 is "Unpacking 0/5", 5 being the size of "small". The file is not written, and
        // the cached archive remains.
        EXPECT_THAT(run(request(cancel), cancelling_at(3, cancel)),
                    ElementsAre("Connecting", fmt::format("Downloading {0}/{0}", small_size), "Unpacking 0/5",
                                "Error: Cancelled"));
        EXPECT_FALSE(fs::exists(install / "small.txt"));
        EXPECT_TRUE(fs::exists(cached()));
    }
}

// The install folder on a file system of 8 MiB of its own.
class InstallOnSmallVolumeTest : public InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        // Skips with the reason where the small volume could not be mounted; otherwise the install
        // folder moves onto it.
        if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
        install = volume / "install";
        fs::create_directories(install);
    }
    // An archive that stores `size` random bytes as they are, so that its own size is about `size` too.
    fs::path stored_archive(const char* name, std::size_t size, std::uint64_t seed) {
        // Each builder is kept in `builders` so that its files() stay readable after the call, as
        // the later content checks need. -mx=0 stores the bytes unpacked.
        builders.emplace_back(std::make_unique<ArchiveBuilder>());
        builders.back()->file(name, random_bytes(size, seed));
        return builders.back()->build({"-mx=0", "-mf=off"});
    }

    // An 8 MiB volume of its own for each test.
    test::SmallVolume volume{8 * MiB};
    std::vector<std::unique_ptr<ArchiveBuilder>> builders;
};

TEST_F(InstallOnSmallVolumeTest, ADownloadThatCannotFitIsRefusedBeforeItStarts) {
    // A 1 MiB leftover and a 9 MiB archive on an 8 MiB volume: even with the leftover counted as
    // free, 9 MiB cannot fit. The install is refused before downloading, and the leftover is
    // untouched.
    write_file(cached(), std::string(1 * MiB, 'L'));
    const fs::path big = stored_archive("big.bin", 9 * MiB, 21);
    server.serve_file("/downloads/patch.7z", big);
    auto lines = run();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Connecting");
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(fmt::format(
                              "Error: not enough free space in {}: the archive needs {} bytes, [0-9]+ bytes are free",
                              install.string(), fs::file_size(big))));
    // The free space named counts the leftover that would have been truncated.
    const auto free = std::stoull(lines[1].substr(lines[1].rfind(", ") + 2));
    // The free figure is over 1 MiB because the leftover counts, and at most the volume's 8 MiB.
    EXPECT_GT(free, 1 * MiB);
    EXPECT_LE(free, 8 * MiB);
    EXPECT_EQ(read_file(cached()), std::string(1 * MiB, 'L'));
    EXPECT_EQ(tree_of(install), (std::set<std::string>{".launcher-cache", ".launcher-cache/client.7z"}));

    // A leftover counts as freed: 3.5 MiB fit where under 3 MiB are free beside a 5 MiB leftover.
    write_file(cached(), std::string(5 * MiB, 'L'));
    // Under 3 MiB free plus the 5 MiB leftover gives close to 8 MiB, enough for a 3.5 MiB archive.
    const fs::path fits = stored_archive("fits.bin", 3 * MiB + MiB / 2, 22);
    server.serve_file("/downloads/patch.7z", fits);
    EXPECT_EQ(run().back(), "Ready");
    EXPECT_EQ(read_file(install / "fits.bin"), builders.back()->files().at("fits.bin"));
}

TEST_F(InstallOnSmallVolumeTest, UnpackingThatCannotFitIsRefusedBeforeAnythingIsWritten) {
    ArchiveBuilder zeros;
    zeros.file("data/huge.bin", std::string(12 * MiB, '\0')).file("a.txt", "a");
    server.serve_file("/downloads/patch.7z", zeros.build({"-mx=1"}));
    write_file(install / "keep.txt", "mine");
    auto lines = run();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1], StartsWith("Downloading "));
    // 12 MiB of zeros compress enough for the download to fit, but unpacking needs 12 MiB + 1
    // bytes (the zeros plus "a"). That is more than the volume holds, so the check fails before
    // writing.
    EXPECT_THAT(lines[2], ::testing::MatchesRegex(fmt::format(
                              "Error: not enough free space in {}: unpacking needs {} bytes, [0-9]+ bytes are free",
                              install.string(), 12 * MiB + 1)));
    EXPECT_TRUE(logs.has(spdlog::level::err, TARGET, "install failed: " + lines[2].substr(7)));
    // Only the cache and keep.txt remain: no data folder was made.
    EXPECT_EQ(tree_of(install), (std::set<std::string>{".launcher-cache", ".launcher-cache/client.7z", "keep.txt"}));
}

TEST_F(InstallOnSmallVolumeTest, FilesThatUnpackingReplacesCountAsFreed) {
    // 5 MiB on disk, 6 MiB in the archive, about 3 MiB free: it fits only
    // because the old file goes.
    write_file(install / "data.bin", std::string(5 * MiB, 'o'));
    ArchiveBuilder zeros;
    zeros.file("data.bin", std::string(6 * MiB, '\0'));
    server.serve_file("/downloads/patch.7z", zeros.build({"-mx=1"}));
    // About 3 MiB are free. The 6 MiB needed, minus the 5 MiB freed by replacing data.bin, is 1
    // MiB, so the install fits.
    EXPECT_EQ(run().back(), "Ready");
    EXPECT_EQ(fs::file_size(install / "data.bin"), 6 * MiB);
}

}  // namespace
}  // namespace vorn
