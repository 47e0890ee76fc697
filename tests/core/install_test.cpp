#include "core/install.h"

#include "support/archive_builder.h"
#include "support/crafted_archive.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/phase_log.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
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

constexpr char TARGET[] = "launcher::install";
constexpr std::uint64_t MiB = 1024 * 1024;

// Every path below `root`, relative, links not followed.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

TEST(EntryTarget, NamesAndWhereTheyLead) {
    using Parts = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<Parts> parts;
    };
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
    for (const Case& c : cases) EXPECT_EQ(entry_target_components(c.name), c.parts) << '"' << c.name << '"';
}

TEST(WrapUnpackError, OneMessageOverTheWholeDescription) {
    Error failure("stream broke");
    failure.context("reading block 2");
    Error wrapped = wrap_unpack_error(failure);
    EXPECT_THAT(wrapped.chain(), ElementsAre("unpacking failed: reading block 2: stream broke"));
}

class UnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        install = sandbox.path() / "install";
        fs::create_directories(install);
    }
    Result<void> unpack(const fs::path& archive, const CancelFlag& cancel = make_cancel_flag()) {
        return unpack_archive(archive, install, cancel, recorder.reporter);
    }

    TempDir sandbox;  // holds the install folder and nothing else the unpacking may touch
    fs::path install;
    PhaseRecorder recorder;
    LogCapture logs;
};

TEST_F(UnpackTest, NamesThatLeaveTheFolderAreSkippedAndTheRestWritten) {
    const char* refused[] = {"../x", "..\\x", "/x", "\\x", "C:x", "C:\\x", "\\\\server\\share\\x", "a/../b", ".", ""};
    std::vector<CraftedEntry> entries;
    for (const char* name : refused) entries.push_back({name, "evil", false});
    entries.push_back({".", "", true});
    entries.push_back({"", "", true});
    entries.push_back({"./a/./b.txt", "dots", false});
    entries.push_back({"a\\b\\c.dat", "backslashes", false});
    entries.push_back({"q/C:w", "drive inside", false});
    TempDir work;
    const fs::path archive = test::craft_archive(work.path(), entries);

    auto done = unpack(archive);
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    EXPECT_EQ(tree_of(sandbox.path()), (std::set<std::string>{"install", "install/a", "install/a/b.txt", "install/a/b",
                                                              "install/a/b/c.dat"}));
    EXPECT_EQ(read_file(install / "a/b.txt"), "dots");
    EXPECT_EQ(read_file(install / "a/b/c.dat"), "backslashes");
    EXPECT_FALSE(fs::exists("/x"));
    for (const char* name : refused)
        EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, fmt::format("skipping entry outside the install dir: {}", name)))
            << name << "\n" << logs.dump();
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "skipping entry outside the install dir: q/C:w"));
}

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
    write_file(install / "system/l2.ini", std::string(10000, 'o'));
    auto done = unpack(tree.build({"-mx=1", "-mf=off"}));
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    EXPECT_EQ(read_file(install / "system/l2.ini"), "new");
    EXPECT_EQ(read_file(install / "system/big.dat"), tree.files().at("system/big.dat"));
}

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
    bytes[32 + 1000] = static_cast<char>(bytes[32 + 1000] ^ 0x5a);
    write_file(archive, bytes);
    auto done = unpack(archive);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain().size(), 1u);
    EXPECT_THAT(done.error().message(), StartsWith("unpacking failed: "));
    EXPECT_LT(fs::file_size(install / "data.bin"), data.size());
    EXPECT_EQ(recorder.take_lines().back(), "Unpacking 0/3145728");
}

TEST_F(UnpackTest, NotAnArchive) {
    TempDir work;
    write_file(work / "client.7z", "this is no archive at all");
    auto done = unpack(work / "client.7z");
    ASSERT_FALSE(done);
    EXPECT_THAT(fmt::format("{:#}", done.error()), StartsWith(fmt::format("cannot open {}: ", (work / "client.7z").string())));
    EXPECT_GE(done.error().chain().size(), 2u);
    EXPECT_TRUE(fs::is_empty(install));
    EXPECT_TRUE(recorder.take_lines().empty());
}

TEST_F(UnpackTest, StoredSymbolicLinksBecomePlainFiles) {
    ArchiveBuilder tree;
    tree.file("real.txt", "real");
    fs::create_symlink("/etc/passwd", tree.root() / "passwd-link");
    fs::create_directory_symlink("/etc", tree.root() / "etc-link");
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
    EXPECT_EQ(read_file(install / "passwd-link"), "/etc/passwd");
}

TEST_F(UnpackTest, LinksAlreadyInTheFolderAreNeverWrittenThrough) {
    const fs::path outside = sandbox.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "victim.txt", "keep me");
    struct Case {
        const char* link;      // made inside the install folder
        fs::path points_to;
        const char* entry;     // what the archive writes
    };
    const Case cases[] = {
        {"a", outside, "a/x.txt"},
        {"deep", outside, "deep/more/x.txt"},
        {"victim.txt", outside / "victim.txt", "victim.txt"},
        {"dir-link", outside, "dir-link"},
    };
    for (const Case& c : cases) {
        fs::remove_all(install);
        fs::create_directories(install);
        if (fs::is_directory(c.points_to)) fs::create_directory_symlink(c.points_to, install / c.link);
        else fs::create_symlink(c.points_to, install / c.link);
        TempDir work;
        const bool as_folder = std::string(c.entry) == "dir-link";
        const fs::path archive = test::craft_archive(work.path(), {{c.entry, "attack", as_folder}, {"fine.txt", "ok"}});
        auto done = unpack(archive);
        ASSERT_FALSE(done) << c.entry;
        EXPECT_THAT(done.error().message(), StartsWith("unpacking failed: "));
        EXPECT_THAT(done.error().message(),
                    HasSubstr(fmt::format("refusing to write through the symbolic link {}", (install / c.link).string())));
        EXPECT_EQ(tree_of(outside), (std::set<std::string>{"victim.txt"})) << c.entry;
        EXPECT_EQ(read_file(outside / "victim.txt"), "keep me");
        EXPECT_TRUE(fs::is_symlink(install / c.link));
    }
}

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
        server.reset();
    }
    InstallRequest request(const CancelFlag& cancel = make_cancel_flag()) {
        return InstallRequest{install, server.url("/downloads/patch.7z"), cancel, server.site()};
    }
    std::vector<std::string> run(InstallRequest req, ProgressReporter reporter, http::ClientSettings settings = FAST) {
        install_archive(std::move(req), std::move(reporter), settings);
        return recorder.take_lines();
    }
    std::vector<std::string> run(const CancelFlag& cancel = make_cancel_flag(), http::ClientSettings settings = FAST) {
        return run(request(cancel), recorder.reporter, settings);
    }
    // A reporter whose n-th repaint sets `cancel`, sending into the recorder's channel.
    ProgressReporter cancelling_at(int n, const CancelFlag& cancel) {
        auto count = std::make_shared<int>(0);
        return ProgressReporter{recorder.reporter.sender, [cancel, count, n] {
                                    if (++*count == n) request_cancel(cancel);
                                }};
    }
    fs::path cached() const { return install / ".launcher-cache" / "client.7z"; }

    static constexpr http::ClientSettings FAST{std::chrono::seconds(10), std::chrono::seconds(10)};
    HttpsServer& server = HttpsServer::shared();
};

TEST_F(InstallTest, SmallArchiveThenLargeOne) {
    ArchiveBuilder tree;
    tree.file("system/l2.ini", "ini").file("readme.txt", "hello");
    const fs::path small = tree.build({"-mx=1"});
    const auto small_size = fs::file_size(small);
    server.serve_file("/downloads/patch.7z", small);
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
    ASSERT_EQ(downloads.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_GE(downloads[0], 4 * MiB);
    EXPECT_GE(downloads[1] - downloads[0], 4 * MiB);
    EXPECT_EQ(downloads[2], size);
    EXPECT_EQ(lines.back(), "Ready");
    EXPECT_EQ(read_file(install / "data.bin"), big.files().at("data.bin"));
}

TEST_F(InstallTest, NoAnnouncedLength) {
    ArchiveBuilder tree;
    tree.file("a.txt", "abc");
    const fs::path archive = tree.build({"-mx=1"});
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
    // Fewer bytes than announced: the client sees the connection end early.
    Reply short_body;
    short_body.body = random_bytes(300000, 7);
    short_body.announced_length = 500000;
    server.route("/downloads/patch.7z", short_body);
    auto lines = run();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Connecting");
    EXPECT_THAT(lines[1], StartsWith("Error: connection dropped mid-download: "));
    EXPECT_TRUE(fs::exists(cached()));

    server.reply("/downloads/patch.7z", 200, "");
    lines = run();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "Downloading 0/0");
    EXPECT_THAT(lines[2], StartsWith(fmt::format("Error: cannot open {}: ", cached().string())));
    EXPECT_TRUE(logs.has(spdlog::level::err, TARGET, "install failed: " + lines[2].substr(7)));
}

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

TEST_F(InstallTest, LeftoverArchiveIsTruncatedAndOtherCacheFilesStay) {
    write_file(cached(), std::string(3 * MiB, 'L'));
    write_file(install / ".launcher-cache" / "keep.txt", "mine");
    // A download that breaks off: what is cached is what came, not the leftover.
    Reply cut;
    cut.body = random_bytes(2 * MiB, 8);
    cut.cut_after = 100000;
    server.route("/downloads/patch.7z", cut);
    auto lines = run();
    EXPECT_THAT(lines.back(), StartsWith("Error: connection dropped mid-download"));
    EXPECT_LT(fs::file_size(cached()), 3 * MiB);
    EXPECT_NE(read_file(cached()).substr(0, 1), "L");
    ASSERT_EQ(server.requests_for("/downloads/patch.7z").size(), 1u);

    ArchiveBuilder tree;
    tree.file("x.txt", "x");
    server.serve_file("/downloads/patch.7z", tree.build({"-mx=1"}));
    EXPECT_EQ(run().back(), "Ready");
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
    EXPECT_THAT(lines, ElementsAre("Connecting", StartsWith(fmt::format("Error: cannot create {}: ", install.string()))));
}

// Cancellation at every stage: each ends in one `Error` "Cancelled".
TEST_F(InstallTest, CancellationAtEveryStage) {
    ArchiveBuilder tree;
    tree.file("small.txt", "small");
    const fs::path small = tree.build({"-mx=1"});
    const auto small_size = fs::file_size(small);

    {  // Before the install starts: the request still goes out, the loop stops at once.
        server.serve_file("/downloads/patch.7z", small);
        auto cancel = make_cancel_flag();
        request_cancel(cancel);
        EXPECT_THAT(run(cancel), ElementsAre("Connecting", "Error: Cancelled"));
        EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "install cancelled: cancelled"));
        EXPECT_TRUE(fs::exists(cached()));
        EXPECT_FALSE(fs::exists(install / "small.txt"));
    }
    {  // While the request is under way, and the request then fails: not the request's error.
        server.hold("/downloads/patch.7z");
        auto cancel = make_cancel_flag();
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
        EXPECT_THAT(run(request(cancel), cancelling_at(2, cancel)),
                    ElementsAre("Connecting", fmt::format("Downloading {0}/{0}", small_size), "Error: Cancelled"));
        EXPECT_EQ(fs::file_size(cached()), small_size);
        EXPECT_FALSE(fs::exists(install / "small.txt"));
    }
    {  // During the unpacking.
        auto cancel = make_cancel_flag();
        EXPECT_THAT(run(request(cancel), cancelling_at(3, cancel)),
                    ElementsAre("Connecting", fmt::format("Downloading {0}/{0}", small_size), "Unpacking 0/5",
                                "Error: Cancelled"));
        EXPECT_FALSE(fs::exists(install / "small.txt"));
        EXPECT_TRUE(fs::exists(cached()));
    }
}

}  // namespace
}  // namespace vorn
