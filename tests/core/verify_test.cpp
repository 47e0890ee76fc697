/*
 * Tests client-file verification. It first checks the pure helpers for manifest path safety,
 * target paths, file hashing and language variants. Then it runs verify_files end to end against
 * the shared loopback HTTPS server, which serves a manifest built from a JSON object. The
 * VerifyTest fixture writes files under a temporary client folder and records their entries, and
 * serve() publishes them just before each run. The phase recorder keeps the reported lines and
 * repaints, and LogCapture keeps log records, checked by level, target and exact text.
 */
#include "core/verify.h"

#include "support/digest.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/phase_log.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;
using test::sha256_hex;
using test::upper_ascii;
using test::LogCapture;
using test::PhaseRecorder;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Log target every verification record checked here must carry.
constexpr char TARGET[] = "launcher::verify";
// A loopback site on port 1, used where the manifest fetch is meant to fail to connect.
const Site UNREACHABLE{"https://127.0.0.1:1", ""};

// Unsafe means empty, rooted by either separator, holding a colon anywhere, holding a ".."
// component with either separator, starting with a "." component, or "." alone. A "." in the
// middle, doubled or trailing separators, and names that merely begin with dots or are "..." stay
// safe.
TEST(ManifestPathSafety, Table) {
    struct Case {
        const char* path;
        bool unsafe;
    };
    const Case cases[] = {
        {"", true},
        {"/x", true},
        {"\\x", true},
        {"C:x", true},
        {"system/a:b", true},
        {"a/../b", true},
        {"a\\..\\b", true},
        {"..", true},
        {"./a", true},
        {".\\a", true},
        {".", true},
        {"a/..", true},
        {"a/./b", false},
        {"a//b", false},
        {"a\\\\b", false},
        {"a/", false},
        {"...", false},
        {".../x", false},
        {".hidden/x", false},
        {"..a/b", false},
        {"system/l2.exe", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_unsafe_manifest_path(c.path), c.unsafe) << '"' << c.path << '"';
}

// Both separators split components, "." and empty components are dropped, and "..." stays an
// ordinary name.
TEST(ManifestTarget, BothSeparatorsAndDotsInTheMiddle) {
    const fs::path root = "/install";
    EXPECT_EQ(manifest_target(root, "system\\l2.ini"), fs::path("/install/system/l2.ini"));
    EXPECT_EQ(manifest_target(root, "a/./b//c"), fs::path("/install/a/b/c"));
    EXPECT_EQ(manifest_target(root, "..."), fs::path("/install/..."));
}

TEST(Sha256File, KnownDigestsAndLargeFiles) {
    TempDir dir;
    auto cancel = make_cancel_flag();
    write_file(dir / "empty", "");
    // The two expected values are the standard digests of the empty input and of "abc".
    EXPECT_EQ(*sha256_file(dir / "empty", cancel), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    write_file(dir / "abc", "abc");
    EXPECT_EQ(*sha256_file(dir / "abc", cancel), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Several reads, the last one short, and a length of exactly two buffers.
    for (std::size_t size : {HASH_READ_SIZE * 3 + 17, HASH_READ_SIZE * 2}) {
        std::string data(size, '\0');
        // The byte pattern varies with the position so that a buffer read twice or out of order
        // would change the digest.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
        write_file(dir / "big", data);
        EXPECT_EQ(*sha256_file(dir / "big", cancel), sha256_hex(data)) << size;
    }
}

TEST(Sha256File, MissingFileAndCancelledFlag) {
    TempDir dir;
    auto missing = sha256_file(dir / "nope", make_cancel_flag());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    // A single link means no context was added above the not-found error.
    EXPECT_EQ(missing.error().chain().size(), 1u);

    write_file(dir / "f", "data");
    auto cancel = make_cancel_flag();
    request_cancel(cancel);
    auto cancelled = sha256_file(dir / "f", cancel);
    ASSERT_FALSE(cancelled);
    // The alternate format prints the whole chain, so exactly "cancelled" means nothing wraps the
    // cancellation.
    EXPECT_EQ(fmt::format("{:#}", cancelled.error()), "cancelled");
    // An empty file is read once too, so the flag is seen even then.
    write_file(dir / "e", "");
    EXPECT_FALSE(sha256_file(dir / "e", cancel));
}

// A digest matches when it equals the entry of the ru or en variant, kept under
// system/lang/<language>/ with the same file name. Hex case is ignored, since the en entry is
// stored upper-case. The checked path may use either separator, but the file name must match
// exactly. A truncated digest or a read error never matches.
TEST(LanguageVariant, EitherVariantUnderItsExactKey) {
    const std::string ru = sha256_hex("ru"), en = sha256_hex("en");
    std::unordered_map<std::string, FileEntry> files{
        {"system/lang/ru/Localization.ini", {2, ru}},
        {"system/lang/en/Localization.ini", {2, upper_ascii(en)}},
    };
    EXPECT_TRUE(matches_language_variant(ru, files, "system/Localization.ini"));
    EXPECT_TRUE(matches_language_variant(en, files, "system\\Localization.ini"));
    EXPECT_FALSE(matches_language_variant(sha256_hex("de"), files, "system/Localization.ini"));
    // The file name keeps the case the entry spells it with.
    EXPECT_FALSE(matches_language_variant(ru, files, "system/localization.ini"));
    EXPECT_FALSE(matches_language_variant(ru.substr(1), files, "system/Localization.ini"));
    EXPECT_FALSE(matches_language_variant(Result<std::string>(Error("cannot read")), files, "system/Localization.ini"));
}

// A client folder on disk and the manifest the loopback site serves for it.
class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server is one instance for the whole process, so earlier replies and requests are
        // cleared before each test.
        server.reset();
        root = dir.path() / "client";
        fs::create_directories(root);
    }

    // Writes the file and lists it with its true size and digest.
    void good(const std::string& path, const std::string& content) {
        // Writing through manifest_target puts backslash entries into real subfolders, as
        // verify_files will look for them.
        write_file(manifest_target(root, path), content);
        list(path, content.size(), sha256_hex(content));
    }
    // Records an entry without touching the disk, for wrong sizes, wrong digests or absent files;
    // listing a path again replaces its entry.
    void list(const std::string& path, std::uint64_t size, const std::string& digest) {
        files[path] = {{"size", size}, {"sha256", digest}};
    }
    // Re-served on every run, so edits to files between runs take effect.
    void serve() {
        nlohmann::json doc = {{"version", 1}, {"files", files}};
        server.reply("/downloads/manifest.json", 200, doc.dump());
    }
    Result<VerifyReport> run(const CancelFlag& cancel = make_cancel_flag()) {
        serve();
        return verify_files(root, server.site(), cancel, recorder.reporter);
    }

    HttpsServer& server = HttpsServer::shared();
    TempDir dir;
    fs::path root;
    nlohmann::json files = nlohmann::json::object();
    PhaseRecorder recorder;
    LogCapture logs;
};

TEST_F(VerifyTest, AllGoodThenEveryKindOfDamage) {
    good("system/l2.ini", "[ini]");
    good("system\\data\\a.dat", "aaaa");
    good("maps/UPPER.bin", "upper");
    // The manifest's digest is upper-cased; the first run still finds nothing damaged, so the
    // digest comparison ignores case.
    files["maps/UPPER.bin"]["sha256"] = upper_ascii(sha256_hex("upper"));
    auto report = run();
    ASSERT_TRUE(report) << fmt::format("{:#}", report.error());
    EXPECT_THAT(report->damaged, IsEmpty());
    EXPECT_EQ(report->checked_count, 3u);

    fs::remove(root / "system/l2.ini");
    write_file(root / "system/data/a.dat", "aaab");                 // same length, other bytes
    fs::create_directories(root / "folder.dat");                    // a folder where a file is listed
    list("folder.dat", 0, sha256_hex(""));
    good("short.bin", "12345");
    write_file(root / "short.bin", "1234");
    // Drops the phase lines of the first run.
    recorder.take();
    report = run();
    ASSERT_TRUE(report);
    // Damaged paths keep the manifest's spelling, backslashes included.
    EXPECT_THAT(report->damaged,
                UnorderedElementsAre("system/l2.ini", "system\\data\\a.dat", "folder.dat", "short.bin"));
    EXPECT_EQ(report->checked_count, 5u);
    // A folder where a file is listed is logged as missing. Missing and size mismatches log at
    // info level; a digest mismatch logs at warn with the computed digest first.
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "файл отсутствует: system/l2.ini"));
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "файл отсутствует: folder.dat"));
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "несовпадение размера short.bin: на диске 4, ожидалось 5"));
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET,
                         fmt::format("несовпадение хэша system\\data\\a.dat: вычислен {}, ожидался {}",
                                     sha256_hex("aaab"), sha256_hex("aaaa"))))
        << logs.dump();
}

// Unsafe entries are skipped with a warning, send no Checking line and are not counted, yet the
// total in "n/4" counts all four entries. Each safe entry sends Checking with its base file name
// and the count checked before it, after the single Connecting line.
TEST_F(VerifyTest, CheckingGoesOutBeforeEachSafeEntryWithTheCountSoFar) {
    good("a/one.txt", "1");
    good("b\\two.txt", "2");
    const std::string outside = (dir.path() / "outside.txt").generic_string();
    list(outside, 1, "x");
    list("a/../b", 1, "x");
    auto report = run();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->checked_count, 2u);
    auto lines = recorder.take_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Connecting");
    // The walk order is the map's; the counts are not.
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
                UnorderedElementsAre(::testing::AnyOf("Checking one.txt 0/4", "Checking one.txt 1/4"),
                                     ::testing::AnyOf("Checking two.txt 0/4", "Checking two.txt 1/4")));
    // The two count suffixes must differ, so one line says 0/4 and the other 1/4 whatever the walk
    // order.
    EXPECT_NE(lines[1].substr(lines[1].size() - 3), lines[2].substr(lines[2].size() - 3));
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "пропуск небезопасного пути в манифесте: " + outside));
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "пропуск небезопасного пути в манифесте: a/../b"));
    // At least one repaint per phase line.
    EXPECT_GE(recorder.repaints(), 3);
}

// Eight unsafe entries plus three safe ones make eleven, so every Checking line ends in "/11"
// although only three are checked.
TEST_F(VerifyTest, UnsafePathsAreNeverLookedAtAndNeverCounted) {
    // Files beside the client that an unsafe entry would reach, all damaged on purpose.
    write_file(dir.path() / "outside.txt", "x");
    const char* unsafe[] = {"", "/x", "\\x", "C:x", "a/../b", "./a", "..\\outside.txt", "../outside.txt"};
    for (const char* p : unsafe) list(p, 99, "00");
    good("a/./b.txt", "dot in the middle");
    good("a//c.txt", "doubled separators");
#ifdef _WIN32
    // Windows drops the dots that end a name: no folder can be called "...".
    good("...d.txt", "three dots");
#else
    // A folder named "..." must be examined like any other.
    good(".../d.txt", "three dots");
#endif
    auto report = run();
    ASSERT_TRUE(report);
    EXPECT_THAT(report->damaged, IsEmpty());
    EXPECT_EQ(report->checked_count, 3u);
    for (const char* p : unsafe) {
        EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, fmt::format("пропуск небезопасного пути в манифесте: {}", p)))
            << p;
    }
    for (const std::string& line : recorder.take_lines()) {
        if (line.rfind("Checking", 0) == 0) {
            EXPECT_THAT(line, ::testing::EndsWith("/11"));
        }
    }
}

// Control characters in paths and digests appear escaped in log messages as \n, \r, \t and \x1b,
// so a manifest cannot start a separate, log-shaped line.
TEST_F(VerifyTest, ManifestPathsCannotForgeLogLines) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names cannot hold the control characters of these entries";
#endif
    // Text shaped like a whole log line, placed after a newline.
    const std::string forged = "\n2026-01-01T00:00:00.000000Z  INFO launcher::verify: forged";
    list("../up" + forged, 1, sha256_hex("x"));
    list("missing\n INFO all files good", 1, sha256_hex("x"));  // no ":", so a safe path
    good("short\r.bin", "12345");
    write_file(root / "short\r.bin", "1234");
    good("hash\t.bin", "abc");
    // An escape sequence as the expected digest, to be shown escaped in the mismatch warning.
    files["hash\t.bin"]["sha256"] = "\u001b[2J";
    auto report = run();
    ASSERT_TRUE(report) << fmt::format("{:#}", report.error());
    const std::string shown = "\\n2026-01-01T00:00:00.000000Z  INFO launcher::verify: forged";
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "пропуск небезопасного пути в манифесте: ../up" + shown)) << logs.dump();
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "файл отсутствует: missing\\n INFO all files good")) << logs.dump();
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "несовпадение размера short\\r.bin: на диске 4, ожидалось 5"))
        << logs.dump();
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET,
                         fmt::format("несовпадение хэша hash\\t.bin: вычислен {}, ожидался \\x1b[2J", sha256_hex("abc"))))
        << logs.dump();
    // No record anywhere may hold a raw newline, carriage return, tab or escape.
    for (const auto& record : logs.records())
        EXPECT_EQ(record.message.find_first_of("\n\r\t\x1b"), std::string::npos) << record.message;
}

// Entries whose whole lower-cased path ends in ".log", ".bak", "windowsinfo.ini", "option.ini" or
// "chatfilter.ini" are counted and get a Checking line but are never compared, even with a bogus
// digest. So 8 entries give 9 lines with Connecting. "option.ini.txt" escapes the rule and is
// found damaged because it is absent.
TEST_F(VerifyTest, SuffixesOfTheWholeLowerCasedPathAreNotExamined) {
    const char* skipped[] = {"system/L2.LOG", "deep/x/old.Bak", "system/WindowsInfo.ini", "system/Option.ini",
                             "system/myoption.ini", "system\\ChatFilter.INI", "logs/a.log"};
    for (const char* p : skipped) list(p, 1, "not even a digest");
    list("system/option.ini.txt", 1, sha256_hex("x"));  // the suffix rule does not reach this one
    auto report = run();
    ASSERT_TRUE(report);
    EXPECT_THAT(report->damaged, ElementsAre("system/option.ini.txt"));
    EXPECT_EQ(report->checked_count, 8u);
    auto lines = recorder.take_lines();
    EXPECT_EQ(lines.size(), 9u);
}

// An l2.exe in the system folder, matched without regard to letter case and with either separator,
// passes without a digest when its length is one of the two listed. Every other length, and any
// other folder, gets the normal size and digest check. The entries list size 5 and a wrong digest,
// so only that exception can pass them.
TEST_F(VerifyTest, GameExecutableAcceptedAtItsTwoLengths) {
    struct Case {
        const char* path;
        std::size_t length;
        bool damaged;
    };
    const Case cases[] = {
        {"system/l2.exe", 1'424'896, false},
        {"System\\L2.EXE", 349'696, false},
        {"system/l2.exe", 349'697, true},  // then size and digest decide
        {"other/l2.exe", 349'696, true},
    };
    for (const Case& c : cases) {
        files = nlohmann::json::object();
        // Each case starts from an empty folder and manifest.
        fs::remove_all(root);
        write_file(manifest_target(root, c.path), std::string(c.length, 'e'));
        list(c.path, 5, sha256_hex("other"));
        auto report = run();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->damaged.size(), c.damaged ? 1u : 0u) << c.path << " " << c.length;
        EXPECT_EQ(report->checked_count, 1u);
    }
    // Missing: damaged whatever its listed size.
    files = nlohmann::json::object();
    fs::remove_all(root);
    fs::create_directories(root);
    // Even at an accepted length, a missing game executable is damaged.
    list("system/l2.exe", 1'424'896, sha256_hex(""));
    auto report = run();
    ASSERT_TRUE(report);
    EXPECT_THAT(report->damaged, ElementsAre("system/l2.exe"));
}

// A file under system/ that has variants under system/lang/ru and system/lang/en may equal either
// variant or its own entry. All four variant files and both active copies are counted, six in
// total.
TEST_F(VerifyTest, LanguageSwitchedFilesMayEqualEitherVariant) {
    good("system/lang/ru/Localization.ini", "ru text");
    good("system/lang/en/Localization.ini", "en text");
    good("system/lang/ru/L2GameDataName.dat", "ru names");
    good("system/lang/en/L2GameDataName.dat", "en names");
    // Active copies: the English variant although the entry lists the Russian one.
    write_file(root / "system/Localization.ini", "en text");
    // Listed size 7 fits both "ru text" and "en text", so only the digest tells them apart.
    list("system/Localization.ini", 7, sha256_hex("ru text"));
    // Equal to neither variant but to its own entry.
    write_file(root / "system/L2GameDataName.dat", "own names");
    list("system/L2GameDataName.dat", 9, sha256_hex("own names"));
    auto report = run();
    ASSERT_TRUE(report);
    EXPECT_THAT(report->damaged, IsEmpty());
    EXPECT_EQ(report->checked_count, 6u);

    // 14 bytes fit neither variant nor the entry, so the size mismatch is logged and the file is
    // damaged.
    write_file(root / "system/Localization.ini", "something else");
    report = run();
    ASSERT_TRUE(report);
    EXPECT_THAT(report->damaged, ElementsAre("system/Localization.ini"));
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "несовпадение размера system/Localization.ini: на диске 14, ожидалось 7"));
}

TEST_F(VerifyTest, EmptyManifestReportsOnlyConnecting) {
    auto report = run();
    ASSERT_TRUE(report);
    EXPECT_THAT(report->damaged, IsEmpty());
    EXPECT_EQ(report->checked_count, 0u);
    EXPECT_THAT(recorder.take_lines(), ElementsAre("Connecting"));
}

// A flag set before the run fails it as cancelled after Connecting, without any request for the
// manifest.
TEST_F(VerifyTest, CancelBeforeTheFetchAndBetweenEntries) {
    good("a.txt", "a");
    auto cancel = make_cancel_flag();
    request_cancel(cancel);
    auto report = run(cancel);
    ASSERT_FALSE(report);
    EXPECT_EQ(fmt::format("{:#}", report.error()), "cancelled");
    EXPECT_TRUE(server.requests_for("/downloads/manifest.json").empty());
    EXPECT_THAT(recorder.take_lines(), ElementsAre("Connecting"));

    // Set by the window while the first entry is checked: the walk stops at the next one.
    for (int i = 0; i < 5; ++i) good(fmt::format("f{}.txt", i), "x");
    auto flag = make_cancel_flag();
    // The sender moves into the reporter; the receiver is drained afterwards to count the phase
    // messages sent.
    auto [sender, receiver] = make_job_channel();
    auto repaints = std::make_shared<int>(0);
    // The first repaint follows Connecting, the second the first Checking.
    ProgressReporter cancelling{std::move(sender), [flag, repaints] {
                                    if (++*repaints == 2) request_cancel(flag);
                                }};
    serve();
    report = verify_files(root, server.site(), flag, cancelling);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "cancelled");
    int checking = 0;
    while (auto r = receiver.try_recv()) checking += r.message->is<Phase::Checking>();
    EXPECT_EQ(checking, 1);
    // The entry being checked saw the flag inside its digest and was listed damaged.
    bool logged = false;
    for (const auto& r : logs.records())
        logged = logged || (r.level == spdlog::level::warn && r.message.find(": cancelled") != std::string::npos &&
                            r.message.rfind("ошибка чтения файла f", 0) == 0);
    EXPECT_TRUE(logged) << logs.dump();
}

// A connection failure carries the manifest URL as context, and a 404 reply carries the response
// context with the server's URL. Only these leading parts are pinned.
TEST_F(VerifyTest, SiteFailuresCarryTheFetchContext) {
    auto report = verify_files(root, UNREACHABLE, make_cancel_flag(), recorder.reporter);
    ASSERT_FALSE(report);
    EXPECT_THAT(fmt::format("{:#}", report.error()),
                ::testing::StartsWith("запрос манифеста с https://127.0.0.1:1/downloads/manifest.json: "));

    server.reply("/downloads/manifest.json", 404, "gone");
    report = verify_files(root, server.site(), make_cancel_flag(), recorder.reporter);
    ASSERT_FALSE(report);
    EXPECT_THAT(fmt::format("{:#}", report.error()),
                ::testing::StartsWith(fmt::format("ошибка ответа манифеста от {}: ", server.url("/downloads/manifest.json"))));
}

}  // namespace
}  // namespace vorn
