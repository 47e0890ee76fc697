#include "sevenz/archive.h"
#include "sevenz/lzma2_parallel.h"

#include "support/archive_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace vorn::sevenz {
namespace {

using detail::ParallelSettings;
using test::ArchiveBuilder;

// With VORN_TEST_LZMA2_PIECES set (a second run of this program under CTest)
// every test of the reader takes the threaded path with each run of an LZMA2
// stream as a piece of its own and a budget that makes threads wait.
class ForcedPieces : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("VORN_TEST_LZMA2_PIECES"))
            detail::set_parallel_settings(ParallelSettings{3, std::uint64_t(24) << 20, 0});
    }
};
[[maybe_unused]] const auto* const forced_pieces = ::testing::AddGlobalTestEnvironment(new ForcedPieces);

class ScopedSettings {
public:
    explicit ScopedSettings(ParallelSettings settings) : saved_(detail::parallel_settings()) {
        detail::set_parallel_settings(settings);
    }
    ~ScopedSettings() { detail::set_parallel_settings(saved_); }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

private:
    ParallelSettings saved_;
};

constexpr std::uint64_t MiB = 1 << 20;

std::string text(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const char* words[] = {"client", "texture", "sound", "level", "патч", "quest", "0x1F", "castle", "npc"};
    std::string s;
    while (s.size() < size) {
        s += words[rng() % 9];
        s += (rng() % 9 == 0) ? '\n' : ' ';
    }
    s.resize(size);
    return s;
}

// The number of dictionary resets in an LZMA2 stream that starts right
// after the signature header (the first pack stream of the archive). The
// fixtures ask 7zz for several threads, which is what makes it write resets
// whatever the machine.
int lzma2_runs(const std::filesystem::path& archive) {
    const std::string d = test::read_file(archive);
    auto at = [&](std::size_t i) { return std::uint32_t(std::uint8_t(d.at(i))); };
    int runs = 0;
    for (std::size_t p = 32;;) {
        const std::uint32_t c = at(p);
        if (c == 0) return runs;
        if (c == 1 || c >= 0xE0) ++runs;
        if (c == 1 || c == 2) p += 3 + ((at(p + 1) << 8) | at(p + 2)) + 1;
        else if (c >= 0x80) p += (c >= 0xC0 ? 6 : 5) + ((at(p + 3) << 8) | at(p + 4)) + 1;
        else return -1;
    }
}

std::size_t second_run_offset(const std::filesystem::path& archive) {
    const std::string d = test::read_file(archive);
    auto at = [&](std::size_t i) { return std::uint32_t(std::uint8_t(d.at(i))); };
    int runs = 0;
    for (std::size_t p = 32;;) {
        const std::uint32_t c = at(p);
        if (c == 1 || c >= 0xE0) {
            if (++runs == 2) return p;
        }
        if (c == 1 || c == 2) p += 3 + ((at(p + 1) << 8) | at(p + 2)) + 1;
        else p += (c >= 0xC0 ? 6 : 5) + ((at(p + 3) << 8) | at(p + 4)) + 1;
    }
}

// Where the second pack stream starts: after the end marker of the LZMA2
// stream that starts right after the signature header.
std::size_t second_block_offset(const std::filesystem::path& archive) {
    const std::string d = test::read_file(archive);
    auto at = [&](std::size_t i) { return std::uint32_t(std::uint8_t(d.at(i))); };
    for (std::size_t p = 32;;) {
        const std::uint32_t c = at(p);
        if (c == 0) return p + 1;
        if (c == 1 || c == 2) p += 3 + ((at(p + 1) << 8) | at(p + 2)) + 1;
        else p += (c >= 0xC0 ? 6 : 5) + ((at(p + 3) << 8) | at(p + 4)) + 1;
    }
}

struct Outcome {
    std::map<std::string, std::string> data;    // entries read to their end
    std::map<std::string, std::string> failed;  // entries whose read failed, with the error
    std::string walk_error;
};

// `first_entry_pause` gives the blocks ahead time to meet what lies there
// while the walk is still in the first entry.
Outcome walk_all(const std::filesystem::path& path, std::chrono::milliseconds first_entry_pause = {}) {
    Outcome outcome;
    auto archive = Archive::open(path);
    if (!archive) {
        outcome.walk_error = "open: " + archive.error().full();
        return outcome;
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    bool first = true;
    auto walked = archive->walk([&](const Entry& entry, EntryStream& stream) -> Result<WalkAction> {
        if (first) std::this_thread::sleep_for(first_entry_pause);
        first = false;
        std::string data;
        for (;;) {
            auto got = stream.read(buffer);
            if (!got) {
                outcome.failed[entry.name] = got.error().full();
                return std::move(got).error();
            }
            if (*got == 0) break;
            data.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
        outcome.data[entry.name] = std::move(data);
        return WalkAction::Continue;
    });
    if (!walked) outcome.walk_error = walked.error().full();
    return outcome;
}

// The reference a parallel walk is held to: the same walk with every run
// decoded on the reading thread.
Outcome walk_on_one_thread(const std::filesystem::path& path) {
    ScopedSettings settings({0, 0, 0});
    return walk_all(path);
}

void expect_tree(const Outcome& got, const ArchiveBuilder& tree) {
    EXPECT_EQ(got.walk_error, "");
    for (const auto& [name, content] : tree.files()) {
        auto it = got.data.find(name);
        ASSERT_NE(it, got.data.end()) << name << " is missing";
        EXPECT_TRUE(it->second == content) << name << " differs";
    }
}

struct SettingsCase {
    const char* name;
    ParallelSettings settings;
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class Lzma2Pieces : public ::testing::TestWithParam<SettingsCase> {};

// Archives whose LZMA2 streams have many runs, alone and behind filters, in
// one block and in several, read with threads and budgets of every size.
TEST_P(Lzma2Pieces, EveryEntryMatchesItsSource) {
    ArchiveBuilder tree;
    for (int i = 0; i < 6; ++i) tree.file(fmt::format("text/{}.txt", i), text(1300000 + std::size_t(i) * 77, std::uint64_t(i)));
    tree.file("random/a.bin", test::random_bytes(2500000, 1));
    tree.file("random/small.bin", test::random_bytes(1000, 2));
    tree.file("bin/ls", test::read_file("/bin/ls"));
    tree.file("empty.txt", "");
    tree.folder("nothing");

    const auto solid = tree.build({"-mf=off", "-mx=1", "-mmt=4", "-mhc=off", "-m0=LZMA2"}, {}, "solid.7z");
    ASSERT_GT(lzma2_runs(solid), 8);
    const auto filtered = tree.build({"-mx=1", "-mmt=4", "-mhc=off", "-m0=BCJ", "-m1=LZMA2"}, {}, "bcj.7z");
    ASSERT_GT(lzma2_runs(filtered), 8);
    const auto delta = tree.build({"-mf=off", "-mx=1", "-mmt=4", "-m0=Delta:4", "-m1=LZMA2"}, {}, "delta.7z");
    const auto blocks = tree.build({"-mf=off", "-mx=1", "-mmt=4", "-ms=3m", "-m0=LZMA2"}, {}, "blocks.7z");
    const auto bcj2 = tree.build({"-mx=1", "-mf=BCJ2"}, {}, "bcj2.7z");

    ScopedSettings settings(GetParam().settings);
    for (const auto& path : {solid, filtered, delta, blocks, bcj2}) {
        SCOPED_TRACE(path.filename().string());
        expect_tree(walk_all(path), tree);
    }
}

const SettingsCase SETTINGS_CASES[] = {
    {"EveryRunAPiece", {4, 64 * MiB, 0}},
    {"OneThread", {1, 64 * MiB, 0}},
    {"ThreadsWaitForBudget", {8, 10 * MiB, 0}},
    {"PiecesLargerThanTheBudget", {4, 6 * MiB, 0}},
    {"JoinedRuns", {4, 64 * MiB, 3 * MiB}},
    {"Sequential", {0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(SevenZip, Lzma2Pieces, ::testing::ValuesIn(SETTINGS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage in the second run: the entries before it come out whole, and the
// reader fails with the same description, at the same entry, as when one
// thread decodes the whole stream.
TEST(SevenZip, DamagedSecondPieceFailsAsOnOneThread) {
    ArchiveBuilder tree;
    tree.file("a.txt", text(600000, 1));
    for (int i = 0; i < 5; ++i) tree.file(fmt::format("b{}.txt", i), text(900000, std::uint64_t(10 + i)));
    const auto path = tree.build({"-mf=off", "-mx=1", "-mmt=4", "-mhc=off", "-m0=LZMA2"});
    ASSERT_GT(lzma2_runs(path), 3);
    std::string bytes = test::read_file(path);
    const std::size_t second = second_run_offset(path);
    for (std::size_t at = second + 3000; at < second + 3040; ++at) bytes[at] = char(bytes[at] ^ 0x5A);
    test::write_file(path, bytes);

    Outcome one_thread = walk_on_one_thread(path);
    ASSERT_NE(one_thread.walk_error, "");
    ASSERT_EQ(one_thread.failed.size(), 1u);
    ASSERT_EQ(one_thread.data.count("a.txt"), 1u);
    EXPECT_TRUE(one_thread.data["a.txt"] == tree.files().at("a.txt"));

    for (const ParallelSettings& parallel : {ParallelSettings{4, 64 * MiB, 0}, ParallelSettings{2, 9 * MiB, 0}}) {
        ScopedSettings settings(parallel);
        const Outcome got = walk_all(path);
        EXPECT_EQ(got.walk_error, one_thread.walk_error);
        EXPECT_EQ(got.failed, one_thread.failed);
        EXPECT_EQ(got.data, one_thread.data);
    }
}

// Damage in the second block, met by the threads decoding it ahead while
// the walk is still in the first: the first block comes out whole, and the
// walk fails as it does on one thread, at the same entry, with the same
// description. In compressed LZMA2 data the decoder fails; in the chunks
// LZMA2 stores uncompressed (random data) only the entry's CRC-32 can tell.
TEST(SevenZip, DamagedSecondBlockFailsAsOnOneThread) {
    struct Case {
        const char* name;
        bool random;
    };
    for (const Case& c : {Case{"compressed", false}, Case{"stored-chunks", true}}) {
        SCOPED_TRACE(c.name);
        ArchiveBuilder tree;
        for (int i = 0; i < 8; ++i) {
            const auto seed = std::uint64_t(20 + i);
            tree.file(fmt::format("{}{}.txt", i < 4 ? 'a' : 'b', i), c.random ? test::random_bytes(700000, seed) : text(700000, seed));
        }
        const auto path = tree.build({"-mf=off", "-mx=1", "-mmt=4", "-mhc=off", "-ms=2m", "-m0=LZMA2"}, {},
                                     fmt::format("{}.7z", c.name));
        std::string bytes = test::read_file(path);
        const std::size_t second = second_block_offset(path) + 3000;
        ASSERT_LT(second + 40, bytes.size());
        for (std::size_t at = second; at < second + 40; ++at) bytes[at] = char(bytes[at] ^ 0x5A);
        test::write_file(path, bytes);

        Outcome one_thread = walk_on_one_thread(path);
        ASSERT_NE(one_thread.walk_error, "");
        ASSERT_EQ(one_thread.failed.size(), 1u);
        ASSERT_GE(one_thread.data.size(), 2u);
        if (c.random) {
            EXPECT_NE(one_thread.failed.begin()->second.find("CRC-32 mismatch"), std::string::npos);
        }
        for (const auto& [name, content] : one_thread.data) EXPECT_TRUE(content == tree.files().at(name)) << name;

        for (const ParallelSettings& parallel : {ParallelSettings{4, 64 * MiB, 0}, ParallelSettings{2, 9 * MiB, 0}}) {
            ScopedSettings settings(parallel);
            const Outcome got = walk_all(path, std::chrono::milliseconds(200));
            EXPECT_EQ(got.walk_error, one_thread.walk_error);
            EXPECT_EQ(got.failed, one_thread.failed);
            EXPECT_EQ(got.data, one_thread.data);
        }
    }
}

// The entries read to their end, with their sizes: short enough to show.
std::map<std::string, std::size_t> sizes(const Outcome& outcome) {
    std::map<std::string, std::size_t> out;
    for (const auto& [name, data] : outcome.data) out[name] = data.size();
    return out;
}

struct Lzma2Chunk {
    std::size_t offset;       // in the archive file
    std::uint64_t out_start;  // of its output in the stream's
    int run;                  // 1 for the first run
};

// The chunks of the LZMA2 stream that starts right after the signature header.
std::vector<Lzma2Chunk> lzma2_chunks(const std::filesystem::path& archive) {
    const std::string d = test::read_file(archive);
    auto at = [&](std::size_t i) { return std::uint32_t(std::uint8_t(d.at(i))); };
    std::vector<Lzma2Chunk> chunks;
    std::uint64_t out = 0;
    int runs = 0;
    for (std::size_t p = 32;;) {
        const std::uint32_t c = at(p);
        if (c == 0) return chunks;
        if (c == 1 || c >= 0xE0) ++runs;
        chunks.push_back({p, out, runs});
        if (c == 1 || c == 2) {
            const std::uint32_t size = ((at(p + 1) << 8) | at(p + 2)) + 1;
            out += size;
            p += 3 + size;
        } else {
            out += ((std::uint64_t(c & 0x1F) << 16) | (at(p + 1) << 8) | at(p + 2)) + 1;
            p += (c >= 0xC0 ? 6 : 5) + ((at(p + 3) << 8) | at(p + 4)) + 1;
        }
    }
}

// Damage in a run decoded on a thread, past the end of the entry before it:
// that entry comes out whole, and the failure falls on the entry whose data
// is damaged, as on one thread; not on the entry where the thread's output
// buffer began.
TEST(SevenZip, DamageDecodedOnAThreadFallsOnTheEntryItIsIn) {
    ArchiveBuilder tree;
    tree.file("a.txt", text(8 * MiB + 100 * 1024, 3));
    tree.file("b.txt", text(4 * MiB, 4));
    const auto path = tree.build({"-mf=off", "-mx=5", "-md=1m", "-mmt=4", "-mhc=off", "-m0=LZMA2"}, {"a.txt", "b.txt"});
    const auto chunks = lzma2_chunks(path);
    const auto damaged = std::find_if(chunks.begin(), chunks.end(), [&](const Lzma2Chunk& c) {
        return c.run == 3 && c.out_start > tree.files().at("a.txt").size();
    });
    ASSERT_NE(damaged, chunks.end());
    std::string bytes = test::read_file(path);
    bytes[damaged->offset + 10] = char(bytes[damaged->offset + 10] ^ 0x5A);
    test::write_file(path, bytes);

    Outcome one_thread = walk_on_one_thread(path);
    ASSERT_NE(one_thread.walk_error, "");
    ASSERT_EQ(one_thread.failed.size(), 1u);
    ASSERT_EQ(one_thread.failed.count("b.txt"), 1u) << one_thread.walk_error;
    ASSERT_EQ(one_thread.data.count("a.txt"), 1u);
    EXPECT_TRUE(one_thread.data["a.txt"] == tree.files().at("a.txt"));

    for (const ParallelSettings& parallel :
         {ParallelSettings{4, 64 * MiB, 0}, ParallelSettings{2, 20 * MiB, 0}, detail::default_parallel_settings()}) {
        SCOPED_TRACE(fmt::format("{} threads, {} MiB", parallel.threads, parallel.budget / MiB));
        ScopedSettings settings(parallel);
        const Outcome got = walk_all(path);
        EXPECT_EQ(got.walk_error, one_thread.walk_error);
        EXPECT_EQ(got.failed, one_thread.failed);
        EXPECT_EQ(sizes(got), sizes(one_thread));
        EXPECT_TRUE(got.data == one_thread.data);
    }
}

// Every charge on the walk's budget is given back, and every busy thread
// counted off, when the walk finishes, when the callback stops it, when the
// callback fails, when the data is damaged and when entries are left
// unread; in one block and in several decoded ahead, with room to spare and
// with threads waiting for it.
TEST(SevenZip, EveryChargeIsGivenBackWhateverEndsTheWalk) {
    ArchiveBuilder tree;
    for (int i = 0; i < 4; ++i) tree.file(fmt::format("{}.txt", i), text(6 * MiB, std::uint64_t(40 + i)));
    // Stored chunks, which a decoder thread reads for itself.
    tree.file("5.bin", test::random_bytes(6 * MiB, 45));
    const auto one_block = tree.build({"-mf=off", "-mx=1", "-mmt=4", "-m0=LZMA2"}, {}, "one.7z");
    const auto blocks = tree.build({"-mf=off", "-mx=1", "-mmt=4", "-ms=6m", "-m0=LZMA2"}, {}, "blocks.7z");
    const auto damaged = tree.work_dir() / "damaged.7z";
    {
        std::string bytes = test::read_file(blocks);
        const std::size_t second = second_block_offset(blocks) + 3000;
        for (std::size_t at = second; at < second + 40; ++at) bytes[at] = char(bytes[at] ^ 0x5A);
        test::write_file(damaged, bytes);
    }

    enum class End { Finish, Stop, CallbackError, Damaged, Unread };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {{"finish", End::Finish}, {"stop", End::Stop}, {"callback error", End::CallbackError},
                          {"damaged", End::Damaged}, {"unread", End::Unread}};
    for (const ParallelSettings& parallel :
         {ParallelSettings{4, 256 * MiB, 0}, ParallelSettings{4, 24 * MiB, 0}, ParallelSettings{2, 12 * MiB, 3 * MiB}}) {
        ScopedSettings settings(parallel);
        for (const Case& c : cases) {
            for (const auto& path : c.end == End::Damaged ? std::vector{damaged} : std::vector{one_block, blocks}) {
                SCOPED_TRACE(fmt::format("{} {} MiB {}", path.filename().string(), parallel.budget / MiB, c.name));
                auto archive = Archive::open(path);
                ASSERT_TRUE(archive) << fmt::format("{:#}", archive.error());
                std::vector<std::uint8_t> buffer(256 * 1024);
                int calls = 0;
                auto walked = archive->walk([&](const Entry&, EntryStream& stream) -> Result<WalkAction> {
                    ++calls;
                    if (c.end == End::Unread) return WalkAction::Continue;
                    for (;;) {
                        auto got = stream.read(buffer);
                        if (!got) return std::move(got).error();
                        if (*got == 0) return WalkAction::Continue;
                        if (calls == 2 && (c.end == End::Stop || c.end == End::CallbackError)) {
                            // Time for the threads to fill what the budget allows.
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            if (c.end == End::Stop) return WalkAction::Stop;
                            return Error("disk full");
                        }
                    }
                });
                EXPECT_EQ(bool(walked), c.end != End::CallbackError && c.end != End::Damaged);
                const auto left = detail::last_share_tally();
                EXPECT_EQ(left.used, 0u);
                EXPECT_EQ(left.ahead_used, 0u);
                EXPECT_EQ(left.busy, 0u);
            }
        }
    }
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A stop while several threads decode ahead (some of them waiting for
// budget), in one block and in several blocks at once, ends the walk at
// once, and every decoder thread is gone when it returns; so does an error
// of the callback.
TEST(SevenZip, StopWhileThreadsDecodeEndsEveryThread) {
    ArchiveBuilder tree;
    for (int i = 0; i < 4; ++i) tree.file(fmt::format("{}.txt", i), text(6 * MiB, std::uint64_t(i)));
    const auto one_block = tree.build({"-mf=off", "-mx=1", "-mmt=4", "-m0=LZMA2"}, {}, "one.7z");
    const auto blocks = tree.build({"-mf=off", "-mx=1", "-mmt=4", "-ms=6m", "-m0=LZMA2"}, {}, "blocks.7z");
    for (const auto& [path, parallel] :
         {std::pair{one_block, ParallelSettings{4, 256 * MiB, 0}}, std::pair{one_block, ParallelSettings{4, 12 * MiB, 0}},
          std::pair{blocks, ParallelSettings{4, 256 * MiB, 0}}, std::pair{blocks, ParallelSettings{4, 24 * MiB, 0}}}) {
        for (const bool stop : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {} MiB {}", path.filename().string(), parallel.budget / MiB, stop));
            ScopedSettings settings(parallel);
            auto archive = Archive::open(path);
            ASSERT_TRUE(archive) << fmt::format("{:#}", archive.error());
            const std::size_t before = thread_count();
            // On the small budgets a second thread starts only when the next
            // piece is planned while the first still decodes; on a loaded
            // machine under ThreadSanitizer the first was done by then.
            const std::size_t decoders = parallel.budget >= 256 * MiB ? 2 : 1;
            std::size_t during = 0;
            int calls = 0;
            std::vector<std::uint8_t> buffer(64 * 1024);
            auto walked = archive->walk([&](const Entry&, EntryStream& stream) -> Result<WalkAction> {
                ++calls;
                auto got = stream.read(buffer);
                if (!got) return std::move(got).error();
                // Time for the threads to pick up the pieces ahead; a loaded
                // machine (two cores under a sanitizer) starts them slowly.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                do {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    during = thread_count();
                } while (during < before + decoders && std::chrono::steady_clock::now() < deadline);
                if (stop) return WalkAction::Stop;
                return Error("disk full");
            });
            EXPECT_EQ(calls, 1);
            if (stop) EXPECT_TRUE(walked);
            else EXPECT_EQ(walked.error().full(), "disk full");
            EXPECT_GE(during, before + decoders);
            EXPECT_EQ(thread_count(), before);
        }
    }
}

}  // namespace
}  // namespace vorn::sevenz
