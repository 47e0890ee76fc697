/*
 * Tests the 7z reader (Archive) against archives that the 7zz tool packs from trees assembled by
 * ArchiveBuilder. Most tests build a tree, pack it with chosen switches, open the result from a
 * file or from memory, walk its entries through EntryStream reads, and compare every byte with the
 * source. Generators supply data dense in branch instructions (branchy_code), multilingual text
 * and a real binary. Parameterised suites cover coder chains and solid and header layouts. Other
 * tests damage bytes or craft header changes through the file-list helpers and check the exact
 * error text. Some compare our verdicts with those of `7zz t`, so the suite needs a runnable 7zz.
 */
#include "sevenz/archive.h"

#include "support/archive_builder.h"
#include "support/crafted_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace vorn::sevenz {
namespace {

using test::ArchiveBuilder;

// What a walk saw of one entry: the kind flags copied from the Entry, and the concatenation of
// every read.
struct Unpacked {
    std::string data;
    bool is_directory = false;
    bool has_data = false;
};

// Walks everything, reading each entry in pieces of `piece` bytes.
Result<std::map<std::string, Unpacked>> unpack_all(Archive& archive, std::size_t piece = 100000) {
    std::map<std::string, Unpacked> out;
    std::vector<std::uint8_t> buffer(piece);
    auto walked = archive.walk([&](const Entry& entry, EntryStream& stream) -> Result<WalkAction> {
        Unpacked& item = out[entry.name];
        item.is_directory = entry.is_directory;
        item.has_data = entry.has_data;
        for (;;) {
            auto got = stream.read(buffer);
            if (!got) return std::move(got).error();
            if (*got == 0) break;
            item.data.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
        if (item.data.size() != entry.size) return Error("short entry");
        return WalkAction::Continue;
    });
    if (!walked) return std::move(walked).error();
    return out;
}

// Checks only that every file and folder of the tree is present, with the right kind and bytes.
// Extra entries pass unnoticed, so callers that care compare counts themselves.
void expect_matches_tree(const std::map<std::string, Unpacked>& got, const ArchiveBuilder& tree) {
    for (const auto& [name, content] : tree.files()) {
        auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name << " is missing";
        EXPECT_FALSE(it->second.is_directory) << name;
        EXPECT_EQ(it->second.data.size(), content.size()) << name;
        EXPECT_TRUE(it->second.data == content) << name << " differs";
    }
    for (const auto& name : tree.folders()) {
        auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name << " is missing";
        EXPECT_TRUE(it->second.is_directory) << name;
    }
}

std::string read_binary(const std::filesystem::path& path) { return test::read_file(path); }

// Writes v little-endian at `at`; for example, 0x12345678 becomes the bytes 78 56 34 12. The
// string must hold 4 bytes from `at` onwards.
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + std::size_t(i)] = char(v >> (8 * i));
}

// Writes the low `count` bits of value, starting at bit `bit` counted from byte_at. Bits are
// numbered from the least significant bit of each byte, so bit 10 is bit 2 of byte_at + 1. This
// lets the IA-64 slots, which are not byte-aligned, be filled field by field.
void set_bits(std::string& s, std::size_t byte_at, std::uint32_t bit, std::uint32_t count, std::uint64_t value) {
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t b = bit + k;
        auto& byte = reinterpret_cast<std::uint8_t&>(s[byte_at + b / 8]);
        if ((value >> k) & 1) byte = std::uint8_t(byte | (1U << (b % 8)));
        else byte = std::uint8_t(byte & ~(1U << (b % 8)));
    }
}

// Random bytes dense with the instruction patterns every branch converter
// rewrites, at aligned and unaligned places, so a decoder that gets any
// case wrong changes the output.
std::string branchy_code(std::size_t size, std::uint64_t seed) {
    std::string s = test::random_bytes(size, seed);
    // A second generator, seeded differently, picks where patterns go and what they hold,
    // independently of the sequence that made the random bytes.
    std::mt19937_64 rng(seed ^ 0x5bd1e995);
    // rng() % 0x20000 lies in 0..0x1FFFF, so the result runs from -0x10000 (wrapped to 0xFFFF0000)
    // to 0xFFFF: near jumps of either sign.
    auto small_disp = [&] { return std::uint32_t(rng() % 0x20000) - 0x10000; };
    // Steps of 4, 8 or 12 keep pos 4-aligned. The 16-byte margin covers the widest write: the x86
    // case at pos + 2 plus 5 bytes, the AUIPC pair's 8 bytes, and the IA-64 bundle, which is
    // aligned down and so ends at or before pos + 16.
    for (std::size_t pos = 0; pos + 16 <= size; pos += 4 * (1 + rng() % 3)) {
        const std::uint64_t r = rng();
        // A value of 13 falls to the default and leaves the random bytes untouched, as does case 9
        // when it draws register 2.
        switch (r % 14) {
            case 0:
            case 1: {  // x86 call/jmp, sometimes unaligned, near targets
                // Shifting the opcode 0–2 bytes past pos puts x86 calls and jumps at unaligned
                // offsets too.
                const std::size_t at = pos + (r >> 8) % 3;
                s[at] = char(r % 14 == 0 ? 0xE8 : 0xE9);
                put_le32(s, at + 1, small_disp());
                break;
            }
            case 2: s[pos + 3] = char(0xEB); break;  // ARM BL
            case 3:                                   // Thumb BL pair
                s[pos + 1] = char(0xF0 | ((r >> 8) & 7));
                s[pos + 3] = char(0xF8 | ((r >> 12) & 7));
                break;
            case 4:  // PowerPC bl
                s[pos] = char(0x48 | ((r >> 8) & 3));
                s[pos + 3] = char(((r >> 16) & 0xFC) | 1);
                break;
            case 5:  // SPARC call, both signs
                if ((r >> 8) & 1) {
                    s[pos] = char(0x40);
                    s[pos + 1] = char(s[pos + 1] & 0x3F);
                } else {
                    s[pos] = char(0x7F);
                    s[pos + 1] = char(s[pos + 1] | 0xC0);
                }
                break;
            case 6: s[pos + 3] = char(0x94 | ((r >> 8) & 3)); break;  // ARM64 BL
            case 7: {                                                // ARM64 ADRP, in and out of range
                std::uint32_t inst = 0x90000000 | std::uint32_t((r >> 8) & 0x1F) | (std::uint32_t((r >> 13) & 3) << 29);
                const std::uint32_t imm = (r >> 20) & 1 ? std::uint32_t(small_disp()) & 0x7FFFF : std::uint32_t(r >> 24) & 0x7FFFF;
                inst |= imm << 5;
                put_le32(s, pos, inst);
                break;
            }
            case 8:  // RISC-V JAL x1 / x5
                s[pos] = char(0xEF);
                s[pos + 1] = char(((r >> 8) & 0xF0) | ((r >> 12) & 1 ? 0x02 : 0x00));
                break;
            case 9: {  // RISC-V AUIPC with the instruction that uses its register
                const std::uint32_t rd = 1 + std::uint32_t((r >> 8) % 31);
                // Register x2 is skipped here, so an AUIPC on x2 only ever comes from case 10's
                // pattern.
                if (rd == 2) break;
                // Opcode 0x17 with rd in bits 7–11 and a random upper immediate. The next word
                // takes rd as rs1 (bits 15–19) under one of the four listed opcodes, with random
                // other fields.
                put_le32(s, pos, 0x17 | (rd << 7) | (std::uint32_t(r >> 16) & 0xFFFFF000));
                const std::uint32_t opcodes[] = {0x13, 0x03, 0x67, 0x23};
                put_le32(s, pos + 4,
                         opcodes[(r >> 40) % 4] | (std::uint32_t((r >> 44) & 31) << 7) | (rd << 15) |
                             (std::uint32_t(r >> 52) << 20));
                break;
            }
            case 10: {  // RISC-V AUIPC x2 that looks like a converted pair
                const std::uint32_t rs1 = std::uint32_t((r >> 8) & 31);
                put_le32(s, pos, 0x3117 | (std::uint32_t((r >> 16) & 0x1FFF) << 14) | (rs1 << 27));
                break;
            }
            case 11: {  // IA-64 bundle with calls in its branch slots
                // Aligns down to the 16-byte bundle and sets the low 5 template bits from the
                // listed set, keeping the top 3 bits. Each 41-bit slot starts at bit 5 + 41·slot;
                // in each one the code sets bits 37–40 to 5, clears bits 9–11 and puts a near
                // displacement in the 20 bits from bit 13.
                const std::size_t at = pos & ~std::size_t(15);
                const std::uint8_t templates[] = {0x10, 0x11, 0x12, 0x13, 0x16, 0x17, 0x18, 0x19, 0x1C, 0x1D};
                s[at] = char((s[at] & 0xE0) | templates[(r >> 8) % 10]);
                for (std::uint32_t slot = 0; slot < 3; ++slot) {
                    const std::uint32_t base = 5 + 41 * slot;
                    set_bits(s, at, base + 37, 4, 5);
                    set_bits(s, at, base + 9, 3, 0);
                    set_bits(s, at, base + 13, 20, small_disp());
                }
                break;
            }
            case 12:  // x86 jcc near
                s[pos] = char(0x0F);
                s[pos + 1] = char(0x80 | ((r >> 8) & 0x0F));
                put_le32(s, pos + 2, small_disp());
                break;
            default: break;
        }
    }
    return s;
}

// Joins words from a fixed list, Cyrillic UTF-8 among them, with a newline about one time in seven
// and a space otherwise. The result is cut to exactly `size` bytes, which can split a multi-byte
// letter at the end.
std::string text_lines(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const char* words[] = {"Lineage", "client", "патч", "файл", "system", "texture", "sound", "0x1F", "level"};
    std::string s;
    while (s.size() < size) {
        s += words[rng() % 9];
        s += (rng() % 7 == 0) ? '\n' : ' ';
    }
    s.resize(size);
    return s;
}

// Reads the whole file into a string. A file that cannot be opened gives an empty string rather
// than an error.
std::string binary_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One tree that every coder chain packs: data for the converters, a real
// x86 program, text, a file that crosses the decoders' 1 MiB buffers at an
// odd size, and items without data.
void fill_tree(ArchiveBuilder& tree) {
    tree.file("code/branchy.bin", branchy_code(2500003, 1));
    tree.file("code/short.bin", branchy_code(1001, 2));
    tree.file("ls.bin", binary_file("/bin/ls"));
    tree.file("docs/readme.txt", text_lines(300000, 3));
    tree.file("docs/empty.txt", "");
    tree.folder("empty-folder");
}

struct ChainCase {
    const char* name;
    std::vector<std::string> switches;
};

class CoderChain : public ::testing::TestWithParam<ChainCase> {};

// Expects 5 files plus 1 folder plus the implied folders "code" and "docs": 8 entries in all.
TEST_P(CoderChain, EveryEntryMatchesItsSource) {
    ArchiveBuilder tree;
    fill_tree(tree);
    std::vector<std::string> switches = GetParam().switches;
    switches.push_back("-mx=1");
    const auto path = tree.build(switches);
    auto archive = Archive::open(path);
    ASSERT_TRUE(archive) << fmt::format("{:#}", archive.error());
    auto got = unpack_all(*archive);
    ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
    expect_matches_tree(*got, tree);
    EXPECT_EQ(got->size(), tree.files().size() + tree.folders().size() + 2);  // plus the folders "code", "docs"
}

// "-mf=off" stops 7zz from adding its own filter, so only the coders listed run. Cases that name a
// converter at -m0 put their own converter first. Bcj2Copy binds BCJ2's first three output streams
// each to its own Copy coder, so none of its streams is compressed.
const ChainCase CHAIN_CASES[] = {
    {"Copy", {"-mf=off", "-m0=Copy"}},
    {"Lzma", {"-mf=off", "-m0=LZMA"}},
    {"Lzma2", {"-mf=off", "-m0=LZMA2"}},
    {"DeltaLzma2", {"-mf=off", "-m0=Delta:4", "-m1=LZMA2"}},
    {"DeltaCopy", {"-mf=off", "-m0=Delta:3", "-m1=Copy"}},
    {"X86Lzma2", {"-m0=BCJ", "-m1=LZMA2"}},
    {"X86Copy", {"-m0=BCJ", "-m1=Copy"}},
    {"PpcLzma2", {"-m0=PPC", "-m1=LZMA2"}},
    {"PpcCopy", {"-m0=PPC", "-m1=Copy"}},
    {"Ia64Lzma2", {"-m0=IA64", "-m1=LZMA2"}},
    {"Ia64Copy", {"-m0=IA64", "-m1=Copy"}},
    {"ArmLzma2", {"-m0=ARM", "-m1=LZMA2"}},
    {"ArmCopy", {"-m0=ARM", "-m1=Copy"}},
    {"ArmThumbLzma2", {"-m0=ARMT", "-m1=LZMA2"}},
    {"ArmThumbCopy", {"-m0=ARMT", "-m1=Copy"}},
    {"SparcLzma2", {"-m0=SPARC", "-m1=LZMA2"}},
    {"SparcCopy", {"-m0=SPARC", "-m1=Copy"}},
    {"Arm64Lzma2", {"-m0=ARM64", "-m1=LZMA2"}},
    {"Arm64Copy", {"-m0=ARM64", "-m1=Copy"}},
    {"RiscVLzma2", {"-m0=RISCV", "-m1=LZMA2"}},
    {"RiscVCopy", {"-m0=RISCV", "-m1=Copy"}},
    {"X86Lzma", {"-m0=BCJ", "-m1=LZMA"}},
    {"Bcj2", {"-mf=BCJ2"}},
    {"Bcj2Copy",
     {"-m0=BCJ2", "-m1=Copy", "-m2=Copy", "-m3=Copy", "-mb0s0:1", "-mb0s1:2", "-mb0s2:3"}},
    {"Bcj2NonSolid", {"-mf=BCJ2", "-ms=off"}},
};

// Uses each case's name as the test suffix, for example
// SevenZip/CoderChain.EveryEntryMatchesItsSource/Bcj2.
INSTANTIATE_TEST_SUITE_P(SevenZip, CoderChain, ::testing::ValuesIn(CHAIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixtures only prove a decoder right if its encoder changed them: with
// Copy behind the converter the packed bytes are the converted data itself.
TEST(SevenZip, ConverterFixturesAreRewrittenByTheirEncoder) {
    for (const char* filter : {"BCJ", "PPC", "IA64", "ARM", "ARMT", "SPARC", "ARM64", "RISCV"}) {
        ArchiveBuilder tree;
        const std::string data = branchy_code(200000, 11);
        tree.file("code.bin", data);
        const auto path = tree.build({std::string("-m0=") + filter, "-m1=Copy"});
        // The 7z signature header is 32 bytes, so with Copy as the only coder after the converter
        // the packed stream begins right after it. More than 2000 of the 200000 bytes must differ,
        // or the round trip would not exercise the decoder.
        const std::string packed = read_binary(path).substr(32, data.size());
        std::size_t changed = 0;
        for (std::size_t i = 0; i < data.size(); ++i) changed += packed[i] != data[i];
        EXPECT_GT(changed, 2000u) << filter;
        auto archive = Archive::open(path);
        ASSERT_TRUE(archive) << filter;
        auto got = unpack_all(*archive);
        ASSERT_TRUE(got) << filter << ": " << fmt::format("{:#}", got.error());
        EXPECT_TRUE((*got)["code.bin"].data == data) << filter;
    }
}

struct LayoutCase {
    const char* name;
    std::vector<std::string> switches;
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// Solid and non-solid archives, packed and plain headers, over a tree of
// many small files, empty files, empty folders and Cyrillic names.
TEST_P(Layout, EveryEntryMatchesItsSource) {
    ArchiveBuilder tree;
    // 40 text files of 100 + 997·i bytes, growing from 100 to 38983.
    for (int i = 0; i < 40; ++i) tree.file(fmt::format("data/file{:02}.txt", i), text_lines(100 + std::size_t(i) * 997, std::uint64_t(i)));
    tree.file("Клиент/Системные файлы/настройки.ini", "[Язык]\nrussian=1\n");
    tree.file("Клиент/пустой.dat", "");
    tree.file("random.bin", test::random_bytes(700000, 9));
    tree.file("zero.bin", "");
    tree.folder("Клиент/Пустая папка");
    tree.folder("a/b/c");
    std::vector<std::string> switches{"-mf=off", "-mx=1"};
    switches.insert(switches.end(), GetParam().switches.begin(), GetParam().switches.end());
    auto archive = Archive::open(tree.build(switches));
    ASSERT_TRUE(archive) << fmt::format("{:#}", archive.error());
    // Reads of 777 bytes end at offsets that line up with no entry or buffer boundary.
    auto got = unpack_all(*archive, 777);
    ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
    expect_matches_tree(*got, tree);

    // Checks the listed metadata directly, apart from anything the walk reported.
    for (const Entry& entry : archive->entries()) {
        if (entry.name == "zero.bin" || entry.name == "Клиент/пустой.dat") {
            EXPECT_FALSE(entry.has_data);
            EXPECT_FALSE(entry.is_directory);
            EXPECT_EQ(entry.size, 0u);
        }
        if (entry.name == "a/b/c" || entry.name == "Клиент/Пустая папка") {
            EXPECT_TRUE(entry.is_directory);
            EXPECT_FALSE(entry.has_data);
        }
        if (entry.name == "random.bin") {
            EXPECT_TRUE(entry.has_data);
            EXPECT_EQ(entry.size, 700000u);
            EXPECT_TRUE(entry.crc.has_value());
            EXPECT_FALSE(entry.is_special());
        }
    }
}

// "-ms=64k" caps solid blocks at 64 KiB, so the tree spreads over many blocks. The Copy case
// stores the data and leaves the header plain.
const LayoutCase LAYOUT_CASES[] = {
    {"SolidPackedHeader", {"-ms=on", "-mhc=on"}},
    {"SolidPlainHeader", {"-ms=on", "-mhc=off"}},
    {"NonSolidPackedHeader", {"-ms=off", "-mhc=on"}},
    {"NonSolidPlainHeader", {"-ms=off", "-mhc=off"}},
    {"SmallSolidBlocks", {"-ms=64k", "-mhc=on"}},
    {"CopyPlainHeader", {"-m0=Copy", "-mhc=off"}},
};

INSTANTIATE_TEST_SUITE_P(SevenZip, Layout, ::testing::ValuesIn(LAYOUT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads the first "Blocks = N" from 7zz's technical listing, or returns -1 if there is none. 7zz's
// exit code is not checked.
int block_count(const std::filesystem::path& archive) {
    std::string listing;
    test::run_program({"7zz", "l", "-slt", archive.string()}, archive.parent_path(), &listing);
    const std::string key = "Blocks = ";
    const auto at = listing.find(key);
    if (at == std::string::npos) return -1;
    return std::stoi(listing.substr(at + key.size()));
}

TEST(SevenZip, SeveralBlocksEachWithItsOwnChain) {
    ArchiveBuilder tree;
    tree.file("a/text.txt", text_lines(200000, 4));
    tree.file("b/arm64.bin", branchy_code(300001, 5));
    tree.file("c/x86.bin", binary_file("/bin/ls"));
    tree.file("d/riscv.bin", branchy_code(123457, 6));
    tree.file("e/delta.bin", test::random_bytes(50000, 7));
    // The five build calls each pack one subfolder with its own switches into one archive. A block
    // count of 5 shows that every call produced its own block, each with its own coder chain.
    tree.build({"-mf=off", "-mx=1", "-m0=LZMA"}, {"a"});
    tree.build({"-mx=1", "-m0=ARM64", "-m1=LZMA2"}, {"b"});
    tree.build({"-mx=1", "-mf=BCJ2"}, {"c"});
    tree.build({"-mx=1", "-m0=RISCV", "-m1=Copy"}, {"d"});
    const auto path = tree.build({"-mf=off", "-mx=1", "-m0=Delta:2", "-m1=LZMA2"}, {"e"});
    ASSERT_EQ(block_count(path), 5);
    auto archive = Archive::open(path);
    ASSERT_TRUE(archive) << fmt::format("{:#}", archive.error());
    auto got = unpack_all(*archive);
    ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
    expect_matches_tree(*got, tree);
}

TEST(SevenZip, OpensFromMemoryAsFromAFile) {
    ArchiveBuilder tree;
    tree.file("one.txt", text_lines(5000, 1));
    tree.file("two.bin", test::random_bytes(4000, 2));
    const std::string bytes = read_binary(tree.build({"-mf=off"}));
    // Opens the same bytes from memory, and they must read exactly as the tree did.
    auto archive = Archive::open_memory(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(archive) << fmt::format("{:#}", archive.error());
    auto got = unpack_all(*archive);
    ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
    expect_matches_tree(*got, tree);
}

TEST(SevenZip, ListsSymbolicLinksAsSpecial) {
    ArchiveBuilder tree;
    tree.file("target.txt", "hello");
    // A relative link to the file. "-snl" makes 7zz store the link itself rather than the file it
    // points to.
    std::filesystem::create_symlink("target.txt", tree.root() / "link");
    auto archive = Archive::open(tree.build({"-mf=off", "-snl"}));
    ASSERT_TRUE(archive) << fmt::format("{:#}", archive.error());
    ASSERT_EQ(archive->entries().size(), 2u);
    for (const Entry& entry : archive->entries()) {
        if (entry.name == "link") {
            EXPECT_TRUE(entry.is_symlink());
            EXPECT_TRUE(entry.is_special());
            ASSERT_TRUE(entry.unix_mode());
        } else {
            EXPECT_EQ(entry.name, "target.txt");
            EXPECT_FALSE(entry.is_symlink());
            EXPECT_FALSE(entry.is_special());
            EXPECT_EQ(entry.size, 5u);
        }
    }
}

// Non-solid so that each entry is separate. Stop must end the walk after the first entry and still
// count as success. A callback error must come back with its text unchanged, and no entry after
// "b.txt" may be visited, hence 2 calls.
TEST(SevenZip, StopEndsTheWalkAndCallbackErrorsComeBackUnchanged) {
    ArchiveBuilder tree;
    tree.file("a.txt", text_lines(3000, 1)).file("b.txt", text_lines(3000, 2)).file("c.txt", "c");
    const auto path = tree.build({"-mf=off", "-ms=off"});
    auto archive = Archive::open(path);
    ASSERT_TRUE(archive);

    int calls = 0;
    auto stopped = archive->walk([&](const Entry&, EntryStream&) -> Result<WalkAction> {
        ++calls;
        return WalkAction::Stop;
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(calls, 1);

    calls = 0;
    auto failed = archive->walk([&](const Entry& entry, EntryStream&) -> Result<WalkAction> {
        ++calls;
        if (entry.name == "b.txt") return Error("disk full");
        return WalkAction::Continue;
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "disk full");
    EXPECT_EQ(calls, 2);
}

TEST(SevenZip, UnreadDataIsSkippedAndLaterEntriesStayIntact) {
    ArchiveBuilder tree;
    tree.file("1.bin", test::random_bytes(1500000, 1));
    tree.file("2.txt", text_lines(400000, 2));
    tree.file("3.bin", branchy_code(30000, 3));
    auto archive = Archive::open(tree.build({"-mf=off", "-ms=on", "-m0=BCJ", "-m1=LZMA2", "-mx=1"}));
    ASSERT_TRUE(archive);
    std::map<std::string, std::string> got;
    std::vector<std::uint8_t> buffer(5000);
    auto walked = archive->walk([&](const Entry& entry, EntryStream& stream) -> Result<WalkAction> {
        // Only part of "2.txt" is read. The walk must skip the rest inside the solid block, so
        // "3.bin", decoded after it, still comes out whole.
        if (entry.name == "2.txt") {
            auto once = stream.read(buffer);  // read a little, leave the rest
            if (!once) return std::move(once).error();
            return WalkAction::Continue;
        }
        std::string& data = got[entry.name];
        for (;;) {
            auto n = stream.read(buffer);
            if (!n) return std::move(n).error();
            if (*n == 0) break;
            data.append(reinterpret_cast<char*>(buffer.data()), *n);
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(walked) << fmt::format("{:#}", walked.error());
    EXPECT_TRUE(got["1.bin"] == tree.files().at("1.bin"));
    EXPECT_TRUE(got["3.bin"] == tree.files().at("3.bin"));
}

// A damaged byte in a stored entry: only that entry's completing read fails,
// every byte before it was handed out, and the other entries read fine.
TEST(SevenZip, CrcMismatchFailsTheCompletingReadOfThatEntryOnly) {
    ArchiveBuilder tree;
    const std::string marker = "THE-DAMAGED-ENTRY-";
    std::string damaged_content = marker + test::random_bytes(20000, 5);
    tree.file("a.bin", test::random_bytes(10000, 4)).file("b.bin", damaged_content).file("c.bin", test::random_bytes(9000, 6));
    const auto path = tree.build({"-mf=off", "-m0=Copy", "-ms=on"});
    std::string bytes = read_binary(path);
    // The marker locates b.bin's bytes inside the stored, solid data.
    const auto at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    // Flips a bit at offset 18 + 19000 = 19018 of b.bin's 20018 bytes, inside its last partial
    // piece of 4096.
    bytes[at + marker.size() + 19000] ^= 0x01;
    test::write_file(path, bytes);

    auto archive = Archive::open(path);
    ASSERT_TRUE(archive) << fmt::format("{:#}", archive.error());
    std::map<std::string, std::string> got;
    std::map<std::string, std::string> errors;
    std::vector<std::uint8_t> buffer(4096);
    auto walked = archive->walk([&](const Entry& entry, EntryStream& stream) -> Result<WalkAction> {
        for (;;) {
            auto n = stream.read(buffer);
            if (!n) {
                errors[entry.name] = n.error().full();
                // The same failure again, never the rest of the data.
                EXPECT_FALSE(stream.read(buffer));
                break;
            }
            if (*n == 0) break;
            got[entry.name].append(reinterpret_cast<char*>(buffer.data()), *n);
        }
        return WalkAction::Continue;
    });
    ASSERT_TRUE(walked) << fmt::format("{:#}", walked.error());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors["b.bin"].find("CRC"), std::string::npos) << errors["b.bin"];
    EXPECT_NE(errors["b.bin"].find("b.bin"), std::string::npos) << errors["b.bin"];
    // 20018 / 4096 = 4 whole pieces, 16384 bytes. The fifth read would complete the entry, so the
    // CRC check fails there and none of its 3634 bytes are handed out.
    const std::size_t whole_pieces = damaged_content.size() / 4096 * 4096;
    EXPECT_EQ(got["b.bin"].size(), whole_pieces);
    EXPECT_TRUE(got["a.bin"] == tree.files().at("a.bin"));
    EXPECT_TRUE(got["c.bin"] == tree.files().at("c.bin"));
}

// Damage inside compressed data: the walk ends with a description of its
// own (a decoding failure or a CRC-32 mismatch), whatever the coder makes of
// the bytes.
TEST(SevenZip, DamagedCompressedDataFailsTheWalk) {
    for (const char* method : {"-m0=LZMA", "-m0=LZMA2", "-mf=BCJ2"}) {
        ArchiveBuilder tree;
        tree.file("a.txt", text_lines(400000, 1)).file("ls.bin", binary_file("/bin/ls"));
        const auto path = tree.build({"-mhc=off", "-mx=1", method});
        std::string bytes = read_binary(path);
        // With the header left plain at the end of the file, offsets 1000–1063 fall in packed
        // data. Each of those 64 bytes is XORed with 0x5A.
        for (std::size_t at = 1000; at < 1064; ++at) bytes[at] = char(bytes[at] ^ 0x5A);
        test::write_file(path, bytes);
        auto archive = Archive::open(path);
        ASSERT_TRUE(archive) << method << ": " << fmt::format("{:#}", archive.error());
        auto got = unpack_all(*archive);
        ASSERT_FALSE(got) << method;
        EXPECT_NE(got.error().full(), "") << method;
    }
}

// Returns an empty string when the archive opens, otherwise the full error text.
std::string open_failure(const std::filesystem::path& path) {
    auto archive = Archive::open(path);
    if (archive) return "";
    return archive.error().full();
}

TEST(SevenZip, BadFilesFailToOpenWithADescription) {
    ArchiveBuilder tree;
    tree.file("a.txt", text_lines(50000, 1)).file("b.bin", test::random_bytes(30000, 2));
    const std::string good = read_binary(tree.build({"-mf=off", "-mhc=off", "-m0=LZMA2"}));
    const auto dir = tree.work_dir();

    test::write_file(dir / "random.7z", test::random_bytes(100000, 3));
    EXPECT_NE(open_failure(dir / "random.7z").find("not a 7z archive"), std::string::npos);

    // A 2-byte file is too short even for the signature, and must read as not a 7z archive rather
    // than as truncated.
    test::write_file(dir / "tiny.7z", "7z");
    EXPECT_NE(open_failure(dir / "tiny.7z").find("not a 7z archive"), std::string::npos);

    test::write_file(dir / "half.7z", good.substr(0, good.size() / 2));
    EXPECT_NE(open_failure(dir / "half.7z").find("truncated"), std::string::npos) << open_failure(dir / "half.7z");

    // Three bytes short of the end: whatever the reader calls it, opening must fail with some
    // description.
    test::write_file(dir / "short.7z", good.substr(0, good.size() - 3));
    EXPECT_NE(open_failure(dir / "short.7z"), "");

    std::string header_damage = good;
    // A byte 20 from the end lies in the plain header, so the header's CRC no longer matches.
    header_damage[good.size() - 20] ^= 0x40;
    test::write_file(dir / "header.7z", header_damage);
    EXPECT_NE(open_failure(dir / "header.7z").find("damaged"), std::string::npos) << open_failure(dir / "header.7z");

    std::string start_damage = good;
    // Byte 14 falls in the start header's next-header offset, which the start header's CRC covers.
    start_damage[14] ^= 0x01;
    test::write_file(dir / "start.7z", start_damage);
    EXPECT_NE(open_failure(dir / "start.7z").find("damaged"), std::string::npos);

    auto missing = Archive::open(dir / "missing.7z");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    // Opening a folder must fail, with a non-empty description.
    EXPECT_NE(open_failure(dir), "");
}

TEST(SevenZip, EncryptedArchivesFailToOpen) {
    for (const char* header_encryption : {"-mhe=on", "-mhe=off"}) {
        ArchiveBuilder tree;
        tree.file("secret.txt", text_lines(5000, 1));
        // "-p" sets a password. With "-mhe=on" the header is encrypted too; either way, opening
        // must fail naming encryption.
        const std::string failure = open_failure(tree.build({"-mf=off", "-psecret", header_encryption}));
        EXPECT_NE(failure.find("encrypted"), std::string::npos) << header_encryption << ": " << failure;
    }
}

TEST(SevenZip, UnsupportedCodersFailToOpenNamingTheCoder) {
    // Coders this reader does not decode: the failure must name the coder and say "unsupported".
    for (const char* method : {"PPMd", "BZip2", "Deflate"}) {
        ArchiveBuilder tree;
        tree.file("a.txt", text_lines(5000, 1));
        const std::string failure = open_failure(tree.build({"-mf=off", std::string("-m0=") + method}));
        EXPECT_NE(failure.find(method), std::string::npos) << failure;
        EXPECT_NE(failure.find("unsupported"), std::string::npos) << failure;
    }
}

// An update archive made by `7zz u` with anti-items for what was deleted:
// the reader lists them as such, without data, folder or file as they were.
TEST(SevenZip, ListsTheAntiItemsOfAnUpdateArchive) {
    ArchiveBuilder tree;
    tree.file("game/keep.txt", "old").file("game/gone.txt", "bye").file("game/old/inner.txt", "x");
    const auto base = tree.build({"-mf=off"});
    std::filesystem::remove(tree.root() / "game/gone.txt");
    std::filesystem::remove_all(tree.root() / "game/old");
    test::write_file(tree.root() / "game/keep.txt", "new");
    const auto diff = tree.work_dir() / "diff.7z";
    std::string output;
    // "-u-" leaves the base archive as it is, and the update switch writes only the changes to
    // diff.7z, with anti-items for what was removed. 7zz's output is shown if it fails.
    ASSERT_EQ(test::run_program({"7zz", "u", "-bd", base.string(), "-u-", "-up0q3r2x2y2z0w2!" + diff.string(), "game"},
                                tree.root(), &output),
              0)
        << output;

    auto archive = Archive::open(diff);
    ASSERT_TRUE(archive) << fmt::format("{:#}", archive.error());
    // For each name, the pair (is_anti, is_directory).
    std::map<std::string, std::pair<bool, bool>> anti;  // name: anti, directory
    for (const Entry& entry : archive->entries()) {
        anti[entry.name] = {entry.is_anti, entry.is_directory};
        EXPECT_FALSE(entry.is_anti && entry.has_data) << entry.name;
    }
    EXPECT_EQ(anti["game/gone.txt"], std::make_pair(true, false));
    EXPECT_EQ(anti["game/old/inner.txt"], std::make_pair(true, false));
    EXPECT_EQ(anti["game/old"], std::make_pair(true, true));
    EXPECT_EQ(anti["game/keep.txt"], std::make_pair(false, false));
    EXPECT_EQ(anti["game"], std::make_pair(false, true));
}

// 7-Zip's verdict on each archive of a folder, in one run: true when it
// tests without an error (a warning such as "Unsupported feature" for a
// property it does not know is no error).
std::map<std::string, bool> seven_zip_verdicts(const std::filesystem::path& dir) {
    // One `7zz t` over every *.7z in the folder, with errors sent to stdout so they interleave
    // with the progress lines. Each "Testing archive: " line starts a name as clean, any later
    // line containing "ERROR" marks it bad, and the "Archives: " summary ends attribution. Names
    // are as 7zz prints them.
    std::string output;
    test::run_program({"7zz", "t", "-bd", "-bse1", "-bb0", "*.7z"}, dir, &output);
    std::map<std::string, bool> verdicts;
    std::istringstream lines(output);
    std::string line;
    std::string current;
    const std::string prefix = "Testing archive: ";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0) {
            current = line.substr(prefix.size());
            verdicts[current] = true;
        } else if (!current.empty() && line.find("ERROR") != std::string::npos) {
            verdicts[current] = false;
        } else if (line.rfind("Archives: ", 0) == 0) {
            current.clear();
        }
    }
    return verdicts;
}

// What a reading of an archive comes to, leaving out what no structure
// depends on (the letters of names, attribute values): the number of
// entries, each one's kind, size, CRC-32 and data.
Result<std::string> structure_of(const std::string& bytes) {
    auto archive = Archive::open_memory(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (!archive) return std::move(archive).error();
    std::string out = std::to_string(archive->entries().size());
    std::vector<std::uint8_t> buffer(4096);
    auto walked = archive->walk([&](const Entry& entry, EntryStream& stream) -> Result<WalkAction> {
        out += fmt::format("|{}{}{}{}:{}", entry.has_data, entry.is_directory, entry.is_anti, entry.size,
                           entry.crc ? *entry.crc : 0);
        for (;;) {
            auto got = stream.read(buffer);
            if (!got) return std::move(got).error();
            if (*got == 0) break;
            out.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
        return WalkAction::Continue;
    });
    if (!walked) return std::move(walked).error();
    return out;
}

// Headers that are wrong in structure while their CRCs are valid, each
// crafted from one real archive: 7-Zip refuses every one, and so must we.
TEST(SevenZip, StructurallyWrongHeadersWithValidCrcsAreDamaged) {
    ArchiveBuilder tree;
    tree.file("a.txt", "alpha").file("b.txt", "bravo").file("empty.txt", "").folder("dir");
    const std::string good = read_binary(tree.build({"-mf=off", "-mhc=off", "-mx=0"}));
    const test::FileList list = test::split_file_list(test::header_of(good), 4);
    auto find = [&](char id) {
        for (std::size_t i = 0; i < list.properties.size(); ++i)
            if (list.properties[i].id == std::string(1, id)) return i;
        throw std::runtime_error("the archive lacks a property");
    };
    // 0x0E, 0x0F, 0x11 and 0x15 are the 7z file-list property ids for empty streams, empty files,
    // names and attributes.
    const std::size_t empty_stream = find(0x0E), empty_file = find(0x0F), names = find(0x11), attributes = find(0x15);
    // The "swallows the rest" case needs at least the names to follow the empty-stream property.
    ASSERT_LT(empty_stream, names);

    struct Case {
        const char* what;
        std::function<void(test::FileList&)> change;
        const char* message;
        bool seven_zip_refuses = true;  // 7-Zip lists files without names as nameless
    };
    const Case cases[] = {
        {"no names", [&](test::FileList& l) { l.properties.erase(l.properties.begin() + std::ptrdiff_t(names)); },
         "the file list has no names", false},
        {"the empty-stream property swallows the rest",
         [&](test::FileList& l) {
             // Each later property is written out as id, size (its own declared size, or else its
             // data's length as a 7z number) and data. All of it is appended to the empty-stream
             // property's data and the later properties are dropped, so that property's bit vector
             // no longer fills its size.
             std::string rest;
             for (std::size_t i = empty_stream + 1; i < l.properties.size(); ++i) {
                 const auto& p = l.properties[i];
                 rest += p.id + (p.size ? *p.size : test::number_7z(p.data.size())) + p.data;
             }
             l.properties[empty_stream].data += rest;
             l.properties.resize(empty_stream + 1);
         },
         "property 0x0e of the file list does not fill its declared size"},
        {"a byte too many for the empty files",
         [&](test::FileList& l) { l.properties[empty_file].data += '\0'; },
         "property 0x0f of the file list does not fill its declared size"},
        {"a byte too many for the attributes",
         [&](test::FileList& l) { l.properties[attributes].data += '\0'; },
         "property 0x15 of the file list does not fill its declared size"},
        {"attributes a byte short",
         [&](test::FileList& l) { l.properties[attributes].data.pop_back(); }, "the header ends too early"},
        {"padding that is not zero",
         [&](test::FileList& l) { l.properties.push_back({"\x19", std::string("\0\x01", 2), std::nullopt}); },
         "the file list's padding is not zero"},
        {"a size that runs past the file list",
         [&](test::FileList& l) { l.properties.back().size = test::number_7z(l.properties.back().data.size() + 3); },
         "the header ends too early"},
    };
    const std::filesystem::path dir = tree.work_dir() / "crafted";
    std::filesystem::create_directories(dir);
    // Only cases 7-Zip refuses are written for the verdict run, but every case must fail our open
    // with exactly its message.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        test::FileList changed = list;
        cases[i].change(changed);
        const std::string bytes = test::with_header(good, test::join_file_list(changed));
        if (cases[i].seven_zip_refuses) test::write_file(dir / fmt::format("case{}.7z", i), bytes);
        auto archive = Archive::open_memory(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        ASSERT_FALSE(archive) << cases[i].what;
        EXPECT_EQ(archive.error().full(), std::string("damaged 7z archive: ") + cases[i].message) << cases[i].what;
    }
    // Every written file must fail `7zz t`.
    for (const auto& [name, clean] : seven_zip_verdicts(dir)) EXPECT_FALSE(clean) << name << " passes 7zz t";
}

// Properties of the file list that a later writer may add are skipped by
// their declared size and change nothing else, however their id is written.
TEST(SevenZip, UnknownFileListPropertiesAreSkippedBySize) {
    ArchiveBuilder tree;
    tree.file("a.txt", "alpha").file("empty.txt", "").folder("dir");
    const std::string good = read_binary(tree.build({"-mf=off", "-mhc=off", "-mx=0"}));
    const test::FileList list = test::split_file_list(test::header_of(good), 3);
    auto expected = structure_of(good);
    ASSERT_TRUE(expected);
    // A one-byte id, a large id written as a longer number whose bytes read
    // one by one would be "0x81 (size 0x0f)", and an id past 2^30.
    for (const std::string& id : {std::string("\x30"), std::string("\x81\x0f"), std::string("\xf0\0\0\0\x80", 5)}) {
        test::FileList changed = list;
        // The data looks like an empty-file property, which it must not become.
        changed.properties.insert(changed.properties.begin() + 1, {id, std::string("\x0f\x01\xff", 3), std::nullopt});
        const std::string bytes = test::with_header(good, test::join_file_list(changed));
        auto got = structure_of(bytes);
        ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
        // The unknown property must leave the structure exactly as in the unchanged archive.
        EXPECT_TRUE(*got == *expected);
    }
}

// Every one-byte change of a small archive's header, with the CRCs made
// valid again. Where we read the change as a different archive, 7-Zip must
// read it without complaint too (changes of name letters and attribute
// values aside, which no structure depends on).
TEST(SevenZip, HeaderMutationsWeAcceptAre7ZipClean) {
    ArchiveBuilder tree;
    tree.file("a.txt", "alpha").file("b.txt", "bravo!").file("empty.txt", "").folder("dir").file("dir/c.txt", "c");
    for (const char* method : {"-mx=0", "-m0=LZMA2"}) {
        // Each method's archive gets its own name, so the two builds do not overwrite each other.
        const std::string good = read_binary(tree.build({"-mf=off", "-mhc=off", method}, {}, fmt::format("{}.7z", method)));
        const std::string header = test::header_of(good);
        auto expected = structure_of(good);
        ASSERT_TRUE(expected) << fmt::format("{:#}", expected.error());
        const std::filesystem::path dir = tree.work_dir() / (std::string("mutations") + method);
        std::filesystem::create_directories(dir);
        std::size_t candidates = 0;
        // Tries all 255 other values at every header byte. with_header makes the CRCs valid again,
        // so only the structure decides. Changes we reject, or read as the same archive, are
        // skipped; the rest are written for 7zz.
        for (std::size_t at = 0; at < header.size(); ++at) {
            for (int value = 0; value < 256; ++value) {
                if (char(value) == header[at]) continue;
                std::string mutated = header;
                mutated[at] = char(value);
                const std::string bytes = test::with_header(good, mutated);
                auto got = structure_of(bytes);
                if (!got || *got == *expected) continue;
                test::write_file(dir / fmt::format("m{:03}-{:02x}.7z", at, value), bytes);
                ++candidates;
            }
        }
        const auto verdicts = seven_zip_verdicts(dir);
        // Equal counts show 7zz tested every file written, so none slipped past the clean check.
        EXPECT_EQ(verdicts.size(), candidates) << method;
        for (const auto& [name, clean] : verdicts) EXPECT_TRUE(clean) << method << ": we accept " << name;
    }
}

// 7-Zip writes LZMA with any lc and lp the format allows; liblzma decodes
// only lc + lp up to 4, so beyond that the archive is unsupported.
TEST(SevenZip, LzmaBeyondLcPlusLpFourIsUnsupported) {
    // lc=3 + lp=1 is 4 and must open. lc=5 with the defaults lp=0 and pb=2 sums to 5, and lc=4 +
    // lp=1 also makes 5, so both must fail with the exact message, which names all three values.
    for (const auto& [method, failure] :
         {std::pair{"-m0=LZMA:lc=3:lp=1", ""},
          std::pair{"-m0=LZMA:lc=5", "unsupported LZMA properties lc=5 lp=0 pb=2: only lc + lp up to 4 can be decoded"},
          std::pair{"-m0=LZMA:lc=4:lp=1:pb=0",
                    "unsupported LZMA properties lc=4 lp=1 pb=0: only lc + lp up to 4 can be decoded"}}) {
        // An empty expected failure marks the case that must open and unpack.
        const bool opens = *failure == '\0';
        ArchiveBuilder tree;
        tree.file("a.txt", text_lines(5000, 1));
        const auto path = tree.build({"-mf=off", "-mhc=off", method});
        auto archive = Archive::open(path);
        if (opens) {
            ASSERT_TRUE(archive) << method << ": " << fmt::format("{:#}", archive.error());
            auto got = unpack_all(*archive);
            ASSERT_TRUE(got) << method;
            expect_matches_tree(*got, tree);
        } else {
            EXPECT_EQ(open_failure(path), failure) << method;
        }
    }
}

}  // namespace
}  // namespace vorn::sevenz
