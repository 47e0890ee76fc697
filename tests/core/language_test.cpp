/*
 * Tests the game-language module. It parses language codes, builds variant paths under
 * lang/<code>, and switches the active language files to a chosen variant with apply_language,
 * which writes through a ".lang-tmp" temporary and renames it into place. It also checks
 * detect_language, which tells which variant is active. The LanguageSwitch fixture builds a system
 * folder holding a Russian and an English variant of each file in LANGUAGE_FILES, with Russian
 * active copies. Tests then age, remove or replace files and judge what was written by
 * modification times, contents and leftovers at the temporary's name. The last test bounds peak
 * memory, read from /proc, while sparse files of many gigabytes are compared and copied.
 */
#include "core/language.h"

#include "support/temp_dir.h"
#include "support/windows_skip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Surrounding whitespace and letter case are ignored. Anything other than exactly "en" after that
// falls back to Russian, including empty text, "eng", an inner space as in "e n" and a look-alike
// letter.
TEST(GameLanguageCode, TextOfTheSettingsBecomesALanguage) {
    struct Case {
        const char* text;
        GameLanguage expected;
    };
    const Case cases[] = {
        {"en", GameLanguage::En},      {"EN", GameLanguage::En},      {" EN ", GameLanguage::En},
        {"En", GameLanguage::En},      {"\teN\n", GameLanguage::En},  {"\xc2\xa0" "en\xe3\x80\x80", GameLanguage::En},
        {"ru", GameLanguage::Ru},      {"", GameLanguage::Ru},        {"eng", GameLanguage::Ru},
        {"fr", GameLanguage::Ru},      {"e n", GameLanguage::Ru},     {"   ", GameLanguage::Ru},
        {"\xd0\x95N", GameLanguage::Ru},  // Cyrillic capital Ie looks like E
    };
    // The text is quoted in the failure message so that whitespace cases can be told apart.
    for (const Case& c : cases) EXPECT_EQ(language_from_code(c.text), c.expected) << '"' << c.text << '"';
}

// Each code maps back to its own language through language_from_code, so the two functions agree.
TEST(GameLanguageCode, CodesAndNamesRoundTrip) {
    EXPECT_EQ(language_code(GameLanguage::Ru), "ru");
    EXPECT_EQ(language_code(GameLanguage::En), "en");
    EXPECT_EQ(language_name(GameLanguage::Ru), "русский");
    EXPECT_EQ(language_name(GameLanguage::En), "English");
    for (GameLanguage language : {GameLanguage::Ru, GameLanguage::En})
        EXPECT_EQ(language_from_code(language_code(language)), language);
}

// The path is built from the arguments alone: the system folder given here need not exist.
TEST(GameLanguageCode, VariantPathIsPure) {
    EXPECT_EQ(lang_file_path("/nowhere/system", GameLanguage::En, "Localization.ini"),
              fs::path("/nowhere/system/lang/en/Localization.ini"));
    EXPECT_EQ(lang_file_path("/nowhere/system", GameLanguage::Ru, "L2GameDataName.dat"),
              fs::path("/nowhere/system/lang/ru/L2GameDataName.dat"));
}

// A client system folder with both variants of both files; the active copies
// start out Russian.
class LanguageSwitch : public ::testing::Test {
protected:
    // Variants are written first and the active copies second, all with Russian content, so a
    // fresh fixture reads as Russian. Several tests call SetUp again mid-test to rebuild the files
    // between cases.
    void SetUp() override {
        for (GameLanguage language : {GameLanguage::Ru, GameLanguage::En})
            for (std::string_view file : LANGUAGE_FILES) write_file(variant(language, file), content(language, file));
        for (std::string_view file : LANGUAGE_FILES) write_file(active(file), content(GameLanguage::Ru, file));
    }

    // The content begins with the language code and the file name, so all four files differ. The
    // 1000 'x' bytes give them enough length that a single changed last byte keeps the size equal.
    static std::string content(GameLanguage language, std::string_view file) {
        return std::string(language_code(language)) + " variant of " + std::string(file) + std::string(1000, 'x');
    }
    fs::path variant(GameLanguage language, std::string_view file) const { return lang_file_path(system_, language, file); }
    fs::path active(std::string_view file) const { return system_ / std::string(file); }
    // The active path with its extension replaced, so system/X.dat has its temporary at
    // system/X.lang-tmp, beside it in the same folder.
    fs::path temporary(std::string_view file) const { return fs::path(active(file)).replace_extension(".lang-tmp"); }

    // Puts every active copy's modification time well in the past, so that a
    // rewrite shows even within the file system's time resolution.
    void age_active_copies() {
        // Missing copies are skipped, since setting the time of an absent file would throw.
        for (std::string_view file : LANGUAGE_FILES)
            if (fs::exists(active(file))) fs::last_write_time(active(file), OLD_TIME);
    }

    // Any rewrite gives the file a current time, which can never equal OLD_TIME, so an exact
    // comparison detects even a same-content rewrite.
    bool untouched(std::string_view file) const { return fs::last_write_time(active(file)) == OLD_TIME; }

    // Whole seconds: Windows keeps file times in steps of 100 ns, and gives back only what it kept.
    static inline const fs::file_time_type OLD_TIME =
        std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    // dir_ is declared before system_ because members are initialized in declaration order, and
    // system_ is built from dir_.
    TempDir dir_{"vorn-lang"};
    fs::path system_ = dir_ / "system";
};

// The active copies already equal the Russian variants, so the switch succeeds, rewrites nothing
// and leaves no temporary.
TEST_F(LanguageSwitch, MatchingCopiesAreNotWritten) {
    age_active_copies();
    ASSERT_TRUE(apply_language(system_, GameLanguage::Ru));
    for (std::string_view file : LANGUAGE_FILES) {
        EXPECT_TRUE(untouched(file)) << file;
        EXPECT_FALSE(fs::exists(temporary(file))) << file;
    }
}

// Switches to English and back, checking after each switch that every active copy holds that
// variant's exact bytes.
TEST_F(LanguageSwitch, SwitchesBothFilesAndLeavesNoTemporary) {
    ASSERT_TRUE(apply_language(system_, GameLanguage::En));
    for (std::string_view file : LANGUAGE_FILES) {
        EXPECT_EQ(read_file(active(file)), content(GameLanguage::En, file));
        EXPECT_FALSE(fs::exists(temporary(file)));
    }
    EXPECT_EQ(detect_language(system_), GameLanguage::En);
    ASSERT_TRUE(apply_language(system_, GameLanguage::Ru));
    for (std::string_view file : LANGUAGE_FILES) EXPECT_EQ(read_file(active(file)), content(GameLanguage::Ru, file));
}

// The active Localization copy is made English beforehand, so only the game data file differs and
// only it gets a new time: files are compared and rewritten one by one.
TEST_F(LanguageSwitch, OnlyTheDifferingFileIsRewritten) {
    write_file(active(LOCALIZATION_INI), content(GameLanguage::En, LOCALIZATION_INI));
    age_active_copies();
    ASSERT_TRUE(apply_language(system_, GameLanguage::En));
    EXPECT_TRUE(untouched(LOCALIZATION_INI));
    EXPECT_FALSE(untouched(GAME_DATA_NAME_DAT));
    EXPECT_EQ(read_file(active(GAME_DATA_NAME_DAT)), content(GameLanguage::En, GAME_DATA_NAME_DAT));
}

// The length stays equal and only the last byte differs, so the switch must compare bytes and not
// just sizes.
TEST_F(LanguageSwitch, SameLengthDifferentBytesIsRewritten) {
    std::string almost = content(GameLanguage::Ru, LOCALIZATION_INI);
    almost.back() = 'y';
    write_file(active(LOCALIZATION_INI), almost);
    ASSERT_TRUE(apply_language(system_, GameLanguage::Ru));
    EXPECT_EQ(read_file(active(LOCALIZATION_INI)), content(GameLanguage::Ru, LOCALIZATION_INI));
}

// An absent active copy counts as differing and is created from the variant through the temporary.
TEST_F(LanguageSwitch, MissingActiveCopyIsCreated) {
    fs::remove(active(LOCALIZATION_INI));
    ASSERT_TRUE(apply_language(system_, GameLanguage::En));
    EXPECT_EQ(read_file(active(LOCALIZATION_INI)), content(GameLanguage::En, LOCALIZATION_INI));
    EXPECT_FALSE(fs::exists(temporary(LOCALIZATION_INI)));
}

// The leftover is 5000 bytes, longer than the variant, yet the result equals the variant exactly,
// so the temporary is truncated before it is written.
TEST_F(LanguageSwitch, LeftoverTemporaryIsOverwrittenAndRenamedAway) {
    write_file(temporary(LOCALIZATION_INI), std::string(5000, 'z'));
    ASSERT_TRUE(apply_language(system_, GameLanguage::En));
    EXPECT_EQ(read_file(active(LOCALIZATION_INI)), content(GameLanguage::En, LOCALIZATION_INI));
    EXPECT_FALSE(fs::exists(temporary(LOCALIZATION_INI)));
}

// Whatever holds the temporary's name is not written through: a link to a
// file elsewhere, or a second name of one, keeps that file as it was, and the
// active copy becomes a plain file of its own.
TEST_F(LanguageSwitch, LeftoverAtTheTemporarysNameIsReplacedNotWrittenThrough) {
    // Creating symbolic links on Windows needs a privilege the test may lack.
    VORN_SKIP_ON_WINDOWS(test::LINKS_NEED_PRIVILEGE);
    // The outside file lives in the fixture's folder, outside the system folder that
    // apply_language works on.
    const fs::path outside = dir_ / "outside.txt";
    struct Case {
        const char* name;
        void (*make)(const fs::path& outside, const fs::path& temporary);
    };
    // In the dangling case the target is removed first, so the link points nowhere; the check then
    // makes sure nothing was created at the link's target.
    const Case cases[] = {
        {"symbolic link", [](const fs::path& o, const fs::path& t) { fs::create_symlink(o, t); }},
        {"dangling symbolic link", [](const fs::path& o, const fs::path& t) {
             fs::remove(o);
             fs::create_symlink(o, t);
         }},
        {"hard link", [](const fs::path& o, const fs::path& t) { fs::create_hard_link(o, t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(active(LOCALIZATION_INI));
        // Rebuilds the fixture's files for this case after clearing the active copy the previous
        // case switched.
        SetUp();
        // Frees the temporary's name so that make can put a link there.
        fs::remove(temporary(LOCALIZATION_INI));
        write_file(outside, "someone else's");
        c.make(outside, temporary(LOCALIZATION_INI));
        // Recorded after make, because the dangling case removes the outside file.
        const bool existed = fs::exists(outside);
        ASSERT_TRUE(apply_language(system_, GameLanguage::En));
        EXPECT_EQ(read_file(active(LOCALIZATION_INI)), content(GameLanguage::En, LOCALIZATION_INI));
        EXPECT_FALSE(fs::is_symlink(active(LOCALIZATION_INI)));
        // A link count of 1 shows the active copy is not a second name of the outside file.
        EXPECT_EQ(fs::hard_link_count(active(LOCALIZATION_INI)), 1u);
        // symlink_status does not follow links, so even a dangling link left at the temporary's
        // name would count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary(LOCALIZATION_INI))));
        EXPECT_EQ(fs::exists(outside), existed);
        if (existed) {
            EXPECT_EQ(read_file(outside), "someone else's");
        }
    }
}

// A missing variant of either file fails the switch before anything is written. Even when the game
// data variant is the missing one, no active copy is touched and no temporary is left.
TEST_F(LanguageSwitch, MissingVariantIsNotFoundAndNothingIsWritten) {
    struct Case {
        std::string_view missing;
        bool as_folder;  // a folder in place of the variant counts as missing too
    };
    // Each case is undone at the end of its round by writing the variant back as a plain file, so
    // the next case starts from a complete set.
    for (const Case c : {Case{GAME_DATA_NAME_DAT, false}, Case{LOCALIZATION_INI, false}, Case{GAME_DATA_NAME_DAT, true}}) {
        SCOPED_TRACE(std::string(c.missing) + (c.as_folder ? " as folder" : ""));
        // Rebuilds all files, which also resets their times before they are aged again.
        SetUp();
        fs::path missing = variant(GameLanguage::En, c.missing);
        // remove_all clears either a plain file or the folder left by an earlier round.
        fs::remove_all(missing);
        if (c.as_folder) fs::create_directories(missing / "inner");
        age_active_copies();

        Result<void> result = apply_language(system_, GameLanguage::En);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is_not_found());
        // The "{:#}" form prints the whole error chain, which here is the single message naming
        // the missing path.
        EXPECT_EQ(fmt::format("{:#}", result.error()), "нет файла " + missing.string());
        for (std::string_view file : LANGUAGE_FILES) {
            EXPECT_TRUE(untouched(file)) << file;
            EXPECT_FALSE(fs::exists(temporary(file))) << file;
        }
        fs::remove_all(missing);
        write_file(missing, content(GameLanguage::En, c.missing));
    }
}

// With both English variants gone, only the Localization variant is named, so checking stops at
// the first missing file in the order that puts Localization first.
TEST_F(LanguageSwitch, FirstMissingVariantIsNamed) {
    fs::remove(variant(GameLanguage::En, LOCALIZATION_INI));
    fs::remove(variant(GameLanguage::En, GAME_DATA_NAME_DAT));
    Result<void> result = apply_language(system_, GameLanguage::En);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "нет файла " + variant(GameLanguage::En, LOCALIZATION_INI).string());
}

// Localization is switched first. The game data rename then fails, and there is no rollback: the
// first file stays English, and the second file's temporary stays behind with its full English
// content.
TEST_F(LanguageSwitch, RefusedRenameKeepsFirstFileSwitchedAndTemporaryBehind) {
    // A non-empty folder where the second active copy belongs: rename(2) refuses
    // to put a file over it, whoever runs the test.
    fs::remove(active(GAME_DATA_NAME_DAT));
    // Writing a file inside the active copy's path turns that name into a non-empty folder.
    write_file(active(GAME_DATA_NAME_DAT) / "keep", "x");

    Result<void> result = apply_language(system_, GameLanguage::En);
    ASSERT_FALSE(result);
    // The failure is a system error with a code, not the not-found kind that a missing variant
    // gives.
    EXPECT_FALSE(result.error().is_not_found());
    EXPECT_TRUE(result.error().code()) << fmt::format("{:#}", result.error());
    EXPECT_EQ(read_file(active(LOCALIZATION_INI)), content(GameLanguage::En, LOCALIZATION_INI));
    EXPECT_FALSE(fs::exists(temporary(LOCALIZATION_INI)));
    ASSERT_TRUE(fs::exists(temporary(GAME_DATA_NAME_DAT)));
    EXPECT_EQ(read_file(temporary(GAME_DATA_NAME_DAT)), content(GameLanguage::En, GAME_DATA_NAME_DAT));
    EXPECT_EQ(read_file(active(GAME_DATA_NAME_DAT) / "keep"), "x");
}

// Opening the first temporary fails, so the switch returns that error with its code, and nothing
// after the failure is written: both active copies keep their old times.
TEST_F(LanguageSwitch, UnwritableTemporaryIsReturned) {
    // A folder at the temporary's name cannot be opened for writing.
    fs::create_directories(temporary(LOCALIZATION_INI) / "inner");
    age_active_copies();
    Result<void> result = apply_language(system_, GameLanguage::En);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().code());
    EXPECT_TRUE(untouched(LOCALIZATION_INI));
    EXPECT_TRUE(untouched(GAME_DATA_NAME_DAT));
}

// Whether the game data copy is Russian or English, detection follows the Localization copy:
// making only that copy English turns the answer to English.
TEST_F(LanguageSwitch, DetectsWhichVariantIsActive) {
    EXPECT_EQ(detect_language(system_), GameLanguage::Ru);

    write_file(active(LOCALIZATION_INI), content(GameLanguage::En, LOCALIZATION_INI));
    EXPECT_EQ(detect_language(system_), GameLanguage::En);

    // Equal to both: Russian is tried first.
    write_file(variant(GameLanguage::Ru, LOCALIZATION_INI), content(GameLanguage::En, LOCALIZATION_INI));
    // The Russian variant now also equals the active copy, and Russian is compared first, so it
    // wins the tie.
    EXPECT_EQ(detect_language(system_), GameLanguage::Ru);
}

// Anything short of byte-for-byte equality with a variant gives no language. So do an absent
// variant, an absent active copy and an absent system folder, without any error.
TEST_F(LanguageSwitch, DetectionNeedsAnExactMatch) {
    write_file(active(LOCALIZATION_INI), content(GameLanguage::En, LOCALIZATION_INI) + "!");
    EXPECT_EQ(detect_language(system_), std::nullopt);

    write_file(active(LOCALIZATION_INI), content(GameLanguage::En, LOCALIZATION_INI));
    fs::remove(variant(GameLanguage::En, LOCALIZATION_INI));
    EXPECT_EQ(detect_language(system_), std::nullopt);

    fs::remove(active(LOCALIZATION_INI));
    EXPECT_EQ(detect_language(system_), std::nullopt);
    EXPECT_EQ(detect_language(dir_ / "missing"), std::nullopt);
}

// Starts the count of the most memory the process holds at once afresh.
bool restart_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // Flushing pushes the write to the file now, so a refused write shows in the stream's state
    // that is returned.
    clear.flush();
    return static_cast<bool>(clear);
}

// That most memory since the count began, in bytes; none where the system cannot tell.
std::optional<std::uint64_t> peak_memory() {
    // VmHWM is reported in kB. For example, "VmHWM:   2048 kB" parses as 2048, since stoull skips
    // the leading spaces and stops at the next one, giving 2097152 bytes. Without the file or that
    // line the result is none.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return std::nullopt;
}

// A file of `size` bytes that takes no room on disk but for `tail` at its end.
void make_sparse(const fs::path& path, std::uint64_t size, const std::string& tail) {
    // Needs tail.size() <= size. The file is created empty and extended by resize_file, which
    // leaves a hole, and only the tail is written at size - tail.size().
    fs::create_directories(path.parent_path());
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, size);
    // Opening for both input and output keeps the resized contents; output alone would truncate
    // the file.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(size - tail.size()));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(out.flush());
}

std::string tail_of(const fs::path& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    // Seeks count bytes back from the end and reads that many, giving the file's last count bytes.
    in.seekg(-static_cast<std::streamoff>(count), std::ios::end);
    std::string out(count, '\0');
    in.read(out.data(), static_cast<std::streamsize>(count));
    return out;
}

// A damaged client may hold language files of any size. Files of different
// lengths are told apart without being read, equal lengths are compared and
// copied piece by piece: the memory used never grows with the files.
TEST_F(LanguageSwitch, HugeFilesAreComparedAndCopiedInBoundedMemory) {
    // 30 GiB. Here only the sizes must be compared, since reading such a file would break the
    // memory bound.
    constexpr std::uint64_t HUGE_SIZE = 30ull << 30;   // larger than this machine's memory
    constexpr std::uint64_t LARGE_SIZE = 256ull << 20;  // read through in the test
    // The peak may rise by less than 64 MiB during the checked call, so a 256 MiB file cannot have
    // been held whole.
    constexpr std::uint64_t MEMORY_LIMIT = 64ull << 20;
    // Skips where /proc lacks clear_refs or VmHWM, as on systems other than Linux.
    if (!restart_peak_memory() || !peak_memory()) GTEST_SKIP() << "/proc cannot reset and show the peak memory here";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> check;
    };
    const fs::path active_data = active(GAME_DATA_NAME_DAT);
    // In the first three cases the lengths are equal, so the 256 MiB files must be read through in
    // pieces. In the last two, the 30 GiB copy differs in length from the small variants, so it is
    // replaced or judged as neither without being read.
    const Case cases[] = {
        {"huge_variant_equal_in_length_but_not_in_bytes_is_copied",
         [&] {
             make_sparse(variant(GameLanguage::En, GAME_DATA_NAME_DAT), LARGE_SIZE, "en-end");
             make_sparse(active_data, LARGE_SIZE, "ru-end");
         },
         [&] {
             ASSERT_TRUE(apply_language(system_, GameLanguage::En));
             EXPECT_EQ(fs::file_size(active_data), LARGE_SIZE);
             EXPECT_EQ(tail_of(active_data, 6), "en-end");
             EXPECT_FALSE(fs::exists(temporary(GAME_DATA_NAME_DAT)));
         }},
        {"huge_equal_copies_are_left_alone",
         [&] {
             make_sparse(variant(GameLanguage::Ru, GAME_DATA_NAME_DAT), LARGE_SIZE, "same");
             make_sparse(active_data, LARGE_SIZE, "same");
             age_active_copies();
         },
         [&] {
             ASSERT_TRUE(apply_language(system_, GameLanguage::Ru));
             EXPECT_TRUE(untouched(GAME_DATA_NAME_DAT));
         }},
        {"huge_localization_equal_to_the_english_variant_is_detected",
         [&] {
             make_sparse(variant(GameLanguage::En, LOCALIZATION_INI), LARGE_SIZE, "en");
             make_sparse(active(LOCALIZATION_INI), LARGE_SIZE, "en");
         },
         [&] { EXPECT_EQ(detect_language(system_), GameLanguage::En); }},
        {"huge_active_copy_is_replaced_unread",
         [&] { make_sparse(active_data, HUGE_SIZE, "ru"); },
         [&] {
             ASSERT_TRUE(apply_language(system_, GameLanguage::En));
             EXPECT_EQ(read_file(active_data), content(GameLanguage::En, GAME_DATA_NAME_DAT));
         }},
        {"huge_active_localization_is_detected_as_neither_unread",
         [&] { make_sparse(active(LOCALIZATION_INI), HUGE_SIZE, "ru"); },
         [&] { EXPECT_EQ(detect_language(system_), std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh system folder, so huge files from an earlier case do not
        // remain.
        fs::remove_all(system_);
        SetUp();
        // Files are prepared before the peak is reset, so only the checked call counts against the
        // limit.
        c.prepare();
        ASSERT_TRUE(restart_peak_memory());
        const std::uint64_t before = *peak_memory();
        c.check();
        const std::uint64_t peak = *peak_memory();
        // Sizes are printed in MiB by shifting right 20 bits.
        EXPECT_LT(peak, before + MEMORY_LIMIT) << "peak " << (peak >> 20) << " MiB against " << (before >> 20)
                                               << " MiB before";
        // Removed at once to free disk space taken by the sparse files' written blocks.
        fs::remove_all(system_);
    }
}

}  // namespace
}  // namespace vorn
