/*
 * Tests the launcher settings: where they live, `parse_config`'s reading of JSON and its error
 * texts, `Config::load` and `load_quiet` falling back to the defaults, and `Config::save`'s exact
 * output and file handling. The ConfigHome fixture points HOME and the XDG folders into a
 * temporary folder, so every test reads and writes only there. `load` logs one warning for a
 * malformed file and `load_quiet` logs nothing. `save` must not leave temporary files behind, must
 * follow links to regular files only, and must keep the old file when a write fails. Several tests
 * rely on Linux calls: FIFOs, device nodes, file flags and resource limits.
 */
#include "core/config.h"

#include "platform/platform.h"

#include "support/device_node.h"
#include "support/file_flag.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <set>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// A home and XDG folders of the test's own, so nothing touches the real ones.
class ConfigHome : public ::testing::Test {
protected:
    TempDir root{"vorn-config"};
    // The home folder's name is Cyrillic, so the default install_dir and the saved text carry
    // non-ASCII UTF-8.
    fs::path home = root / "Пользователь";
    fs::path config_home = root / "xdg-config";
    fs::path data_home = root / "xdg-data";
    // Members are initialised in the order they are declared, so the paths exist before these read
    // their `c_str`. The variables stay set for the whole test.
    ScopedEnv home_env{"HOME", home.c_str()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", config_home.c_str()};
    ScopedEnv data_env{"XDG_DATA_HOME", data_home.c_str()};

    // The settings file is expected at XDG_CONFIG_HOME/VORN/config/launcher.json.
    fs::path file() const { return config_home / "VORN" / "config" / "launcher.json"; }
    // The defaults are install_dir = home/VORN, no game_exe and language "ru".
    Config defaults() const { return Config{home / "VORN", std::nullopt, "ru"}; }
};

TEST_F(ConfigHome, FolderAndDefaultsFollowTheKnownFolders) {
    EXPECT_EQ(config_dir(), config_home / "VORN" / "config");
    EXPECT_EQ(Config::default_config(), defaults());
    // `config_dir` only computes the path; nothing is created on disk.
    EXPECT_FALSE(fs::exists(config_dir())) << "computing the folder creates nothing";
}

struct ParseCase {
    const char* name;
    std::string bytes;
    bool valid;
    // For valid input: the fields that differ from the defaults.
    std::optional<std::string> install_dir = std::nullopt;
    // Two levels of optional: an empty outer value keeps the default, while an engaged outer value
    // with an empty inner one expects an explicit null, as in game_exe_null_is_none.
    std::optional<std::optional<std::string>> game_exe = std::nullopt;
    std::optional<std::string> language = std::nullopt;
    // For invalid input: a piece the error text must contain.
    std::string error_part = {};
};

// Makes gtest print only the case's name, not its raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseConfig : public ConfigHome, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseConfig, GivesTheRecordOrTheReadersError) {
    const ParseCase& c = GetParam();
    auto parsed = parse_config(c.bytes);
    // On a mismatch, prints the parse error text, or "parsed" when parsing succeeded unexpectedly.
    ASSERT_EQ(parsed.has_value(), c.valid) << (parsed ? std::string("parsed") : parsed.error().full());
    if (!c.valid) {
        // An invalid case passes when its error_part appears anywhere in the full message.
        EXPECT_NE(parsed.error().full().find(c.error_part), std::string::npos) << parsed.error().full();
        return;
    }
    // The expected value starts from the defaults and overlays only the fields the case names.
    Config expected = defaults();
    if (c.install_dir) expected.install_dir = *c.install_dir;
    if (c.game_exe) expected.game_exe = *c.game_exe ? std::optional<fs::path>(**c.game_exe) : std::nullopt;
    if (c.language) expected.language = *c.language;
    EXPECT_EQ(*parsed, expected);
}

const ParseCase PARSE_CASES[] = {
    {"empty_object", "{}", true},
    {"full_object", R"({"install_dir": "D:\\Games\\VORN", "game_exe": "D:\\Games\\VORN\\system\\l2.exe", "language": "en"})",
     true, "D:\\Games\\VORN", std::optional<std::string>("D:\\Games\\VORN\\system\\l2.exe"), "en"},
    {"keys_in_any_order", R"({"language": "en", "install_dir": "/games"})", true, "/games", std::nullopt, "en"},
    {"game_exe_null_is_none", R"({"game_exe": null})", true, std::nullopt, std::optional<std::string>()},
    {"unknown_key_with_nested_values",
     R"({"install_dir": "/g", "extra": {"a": [1, {"b": [[], {}]}, "x"], "c": null}, "more": [[[]]]})", true, "/g"},
    {"unknown_key_repeated", R"({"x": 1, "x": 2, "language": "en"})", true, std::nullopt, std::nullopt, "en"},
    {"key_in_other_case_is_unknown", R"({"Language": "en", "INSTALL_DIR": 5})", true},
    {"any_language_code", R"({"language": "de"})", true, std::nullopt, std::nullopt, "de"},
    {"escapes_and_cyrillic", R"({"install_dir": "C:\\Игры\\\"VORN\"\u0001"})", true,
     "C:\\Игры\\\"VORN\"\x01"},
    {"array_of_one", R"(["/one"])", true, "/one"},
    {"array_of_three", R"(["/one", null, "en"])", true, "/one", std::optional<std::string>(), "en"},
    {"empty_array", "[]", true},
    {"surrounding_white_space", " \t\r\n{}\n\r\t ", true},
    {"object_then_line_feed", "{}\n", true},

    {"empty_file", "", false, {}, {}, {}, "line 1, column 1"},
    {"only_blanks", "   \n  ", false, {}, {}, {}, "unexpected end of input"},
    {"duplicate_language", "{\n  \"language\": \"ru\",\n  \"language\": \"en\"\n}", false, {}, {}, {},
     "duplicate field `language` at line 3, column 12"},
    {"duplicate_install_dir", R"({"install_dir": "/a", "install_dir": "/a"})", false, {}, {}, {},
     "duplicate field `install_dir`"},
    {"install_dir_null", R"({"install_dir": null})", false, {}, {}, {},
     "invalid type: null, expected a string at line 1, column"},
    {"language_number", R"({"language": 5})", false, {}, {}, {}, "invalid type: integer `5`, expected a string"},
    {"game_exe_boolean", R"({"game_exe": true})", false, {}, {}, {}, "expected a string or null"},
    {"field_holding_an_object", R"({"install_dir": {"a": 1}})", false, {}, {}, {}, "invalid type: map"},
    {"field_holding_an_array", R"({"language": ["en"]})", false, {}, {}, {}, "invalid type: sequence"},
    {"array_of_four", R"(["/a", null, "en", "x"])", false, {}, {}, {}, "invalid length"},
    {"array_element_wrong_type", R"([5])", false, {}, {}, {}, "expected a string"},
    {"string_value", R"("C:\\VORN")", false, {}, {}, {}, R"(invalid type: string "C:\\VORN", expected struct Config)"},
    {"number_value", "42", false, {}, {}, {}, "expected struct Config"},
    {"null_value", "null", false, {}, {}, {}, "invalid type: null, expected struct Config"},
    {"true_value", "true", false, {}, {}, {}, "expected struct Config"},
    {"trailing_characters", "{} x", false, {}, {}, {}, "expected end of input"},
    {"second_value", "{}{}", false, {}, {}, {}, "line 1, column 3"},
    {"byte_order_mark", "\xEF\xBB\xBF{}", false, {}, {}, {}, "byte-order mark at line 1, column 1"},
    {"unterminated_object", "{\"language\": \"en\"", false, {}, {}, {}, "unexpected end of input"},
    {"invalid_utf8_in_string", "{\"language\": \"\xC3\x28\"}", false, {}, {}, {}, "UTF-8"},
    {"comments_are_not_json", "// x\n{}", false, {}, {}, {}, "line 1, column 1"},
    {"nul_in_install_dir", R"({"install_dir": "I\u0000zzz"})", false, {}, {}, {},
     R"(invalid value: string "I\u0000zzz", expected a path without NUL characters at line 1, column )"},
    {"nul_in_game_exe", R"({"game_exe": "C:\\VORN\u0000\\l2.exe"})", false, {}, {}, {},
     "expected a path without NUL characters"},
    {"nul_in_array_element", R"(["\u0000"])", false, {}, {}, {}, "expected a path without NUL characters"},
    {"nul_in_language_is_only_text", R"({"language": "e\u0000n"})", true, std::nullopt, std::nullopt,
     std::string("e\0n", 3)},
    {"error_position_on_later_line", "{\n  \"install_dir\": \"/a\",\n  \"game_exe\": 7\n}", false, {}, {}, {},
     "at line 3"},
};

// The case name becomes the test's name, so each name must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Cases, ParseConfig, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A duplicate key fails the whole parse, so `load` gives the defaults rather than the fields read
// before the duplicate.
TEST_F(ConfigHome, DuplicateFieldDiscardsEveryField) {
    auto parsed = parse_config(R"({"install_dir": "/kept?", "game_exe": "/x", "language": "en", "language": "ru"})");
    ASSERT_FALSE(parsed);
    write_file(file(), R"({"install_dir": "/kept?", "game_exe": "/x", "language": "en", "language": "ru"})");
    EXPECT_EQ(Config::load(), defaults());
}

struct SaveCase {
    const char* name;
    Config config;
    std::string text;
};

TEST_F(ConfigHome, SaveWritesTheFiveLinesByteForByte) {
    const SaveCase cases[] = {
        {"defaults_with_cyrillic_profile", defaults(),
         "{\n  \"install_dir\": \"" + (home / "VORN").string() + "\",\n  \"game_exe\": null,\n  \"language\": \"ru\"\n}"},
        {"windows_paths_double_their_backslashes",
         Config{"C:\\Users\\Иван\\VORN", fs::path("C:\\Users\\Иван\\VORN\\system\\l2.exe"), "en"},
         "{\n  \"install_dir\": \"C:\\\\Users\\\\Иван\\\\VORN\",\n"
         "  \"game_exe\": \"C:\\\\Users\\\\Иван\\\\VORN\\\\system\\\\l2.exe\",\n  \"language\": \"en\"\n}"},
        {"escapes_only_where_needed",
         Config{std::string("a\"b\b\t\n\f\r\x01\x1f\x7f/é"), std::nullopt, "de"},
         "{\n  \"install_dir\": \"a\\\"b\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é\",\n  \"game_exe\": null,\n"
         "  \"language\": \"de\"\n}"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the file left by the one before, then reads it back to check the
        // round trip.
        ASSERT_TRUE(c.config.save()) << c.name;
        EXPECT_EQ(read_file(file()), c.text) << c.name;
        EXPECT_EQ(Config::load(), c.config) << c.name << ": what is saved reads back unchanged";
    }
}

TEST_F(ConfigHome, LoadWithoutAFileGivesTheDefaultsSilently) {
    // LogCapture collects the log records made while it lives; both calls must log nothing.
    LogCapture logs;
    EXPECT_EQ(Config::load(), defaults());
    EXPECT_EQ(Config::load_quiet(), defaults());
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
    EXPECT_FALSE(fs::exists(file())) << "reading creates no file";
}

TEST_F(ConfigHome, LoadOfAFolderGivesTheDefaultsSilently) {
    // A folder at the settings path counts as no file at all: defaults, with no warning.
    fs::create_directories(file());
    LogCapture logs;
    EXPECT_EQ(Config::load(), defaults());
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
}

// Runs `load` on another thread; should it block on a pipe, the pipe gets a
// writer that closes at once, so the test fails instead of hanging.
Config load_unblocked(const fs::path& file, Config (*load)()) {
    // `load` runs on another thread so that a read blocked on a FIFO cannot hang the whole suite.
    auto pending = std::async(std::launch::async, load);
    if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << "reading the settings blocked";
        // Opening the FIFO for writing without blocking gives the stuck reader a writer, and
        // closing it at once hands that reader end of file, so `get` below returns.
        int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    return pending.get();
}

TEST_F(ConfigHome, WhatCanNeverBeASettingsFileGivesTheDefaultsAndTheWarning) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    // None of these can be a settings file. `reason` is the text the warning must carry in
    // parentheses.
    const Case cases[] = {
        {"link to a device",
         [](const fs::path& f) {
             ASSERT_TRUE(test::make_device_node(f.parent_path() / "device"));
             fs::create_symlink(f.parent_path() / "device", f);
         },
         "not a regular file"},
        {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
        {"sparse 1 GiB file",
         [](const fs::path& f) {
             write_file(f, "{}");
             // 1 << 30 bytes is far over the 1048576-byte cap, so the warning names the cap.
             fs::resize_file(f, std::uintmax_t{1} << 30);
         },
         "larger than 1048576 bytes"},
        {"one byte over the cap",
         [](const fs::path& f) { write_file(f, "{}" + std::string(1024 * 1024 - 1, ' ')); },
         "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty settings folder.
        fs::remove_all(file().parent_path());
        fs::create_directories(file().parent_path());
        c.make(file());
        {
            LogCapture logs;
            // `load` warns exactly once, naming the path and the reason.
            EXPECT_EQ(load_unblocked(file(), &Config::load), defaults()) << c.name;
            EXPECT_THAT(logs.records(), ::testing::SizeIs(1)) << c.name << "\n" << logs.dump();
            EXPECT_TRUE(logs.has(spdlog::level::warn, "launcher::config",
                                 "config at " + file().string() + " is malformed (" + c.reason + "); using defaults"))
                << c.name << "\n" << logs.dump();
        }
        LogCapture logs;
        // `load_quiet` reaches the same defaults without logging anything.
        EXPECT_EQ(load_unblocked(file(), &Config::load_quiet), defaults()) << c.name;
        EXPECT_TRUE(logs.records().empty()) << c.name << "\n" << logs.dump();
    }
}

TEST_F(ConfigHome, AFileOfExactlyTheCapIsRead) {
    std::string bytes = R"({"language": "en"})";
    // Padded with blanks to exactly 1048576 bytes: a file of the cap's size is still read.
    bytes.resize(1024 * 1024, ' ');
    write_file(file(), bytes);
    LogCapture logs;
    EXPECT_EQ(Config::load(), (Config{home / "VORN", std::nullopt, "en"}));
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
}

TEST_F(ConfigHome, MalformedFileWarnsOnceAndStaysUnchanged) {
    // The trailing comma makes the file malformed.
    const std::string bytes = "{\"language\": \"en\",}";
    write_file(file(), bytes);
    // The warning must embed `parse_config`'s full error text word for word.
    std::string error = parse_config(bytes).error().full();
    {
        LogCapture logs;
        EXPECT_EQ(Config::load(), defaults());
        auto records = logs.records();
        ASSERT_EQ(records.size(), 1u) << logs.dump();
        EXPECT_TRUE(logs.has(spdlog::level::warn, "launcher::config",
                             "config at " + file().string() + " is malformed (" + error + "); using defaults"))
            << logs.dump();
    }
    {
        LogCapture logs;
        EXPECT_EQ(Config::load_quiet(), defaults());
        EXPECT_TRUE(logs.records().empty()) << logs.dump();
    }
    // Loading never rewrites or removes a malformed file.
    EXPECT_EQ(read_file(file()), bytes);
}

TEST_F(ConfigHome, LoadReadsAValidFile) {
    write_file(file(), R"({"install_dir": "/srv/игра", "game_exe": "/srv/игра/system/l2.exe"})");
    LogCapture logs;
    // language is missing from the file, so it keeps the default "ru".
    EXPECT_EQ(Config::load(), (Config{"/srv/игра", fs::path("/srv/игра/system/l2.exe"), "ru"}));
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
}

TEST_F(ConfigHome, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
    ASSERT_FALSE(fs::exists(file().parent_path()));
    ASSERT_TRUE(defaults().save());
    // After the save, only launcher.json is left: no temporary file remains in the folder.
    std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), fs::directory_iterator());
    EXPECT_EQ(entries, std::vector<fs::path>{file()});
}

TEST_F(ConfigHome, InvalidUtf8PathWritesNothing) {
    ASSERT_TRUE(defaults().save());
    const std::string before = read_file(file());
    // Paths whose bytes are not valid UTF-8 cannot go into the JSON text.
    const Config bad_cases[] = {
        {fs::path(std::string("/games/\xff")), std::nullopt, "ru"},
        {"/games", fs::path(std::string("/games/\xed\xa0\x80.exe")), "ru"},
    };
    for (const auto& bad : bad_cases) {
        auto saved = bad.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full(), "path contains invalid UTF-8 characters");
        // A refused save leaves the earlier file byte for byte.
        EXPECT_EQ(read_file(file()), before);
    }
    std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), fs::directory_iterator());
    // Nothing else is created either.
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(ConfigHome, SaveIntoAnUnusableFolderReturnsTheSystemsError) {
    // A regular file where the folder should be stops even a root user.
    write_file(config_home / "VORN", "not a folder");
    auto saved = defaults().save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full(), std::error_code(ENOTDIR, std::generic_category()).message());
    // The error carries the system's generic code, and its text is that code's system message.
    EXPECT_EQ(saved.error().code(), std::errc::not_a_directory);
}

TEST_F(ConfigHome, SaveOverAFolderNamedLikeTheFileFailsCleanly) {
    fs::create_directories(file());
    auto saved = defaults().save();
    ASSERT_FALSE(saved);
    // A folder at the file's path fails the save with EISDIR.
    EXPECT_TRUE(saved.error().is(std::errc::is_a_directory)) << saved.error().full();
    std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), fs::directory_iterator());
    EXPECT_EQ(entries, std::vector<fs::path>{file()}) << "no temporary file is left behind";
}

// Makes a file or folder refuse changes: the immutable attribute stops even
// root; any other user loses the write bits. Undone when it goes.
class Unwritable {
public:
    // For a user other than root, the write bits are cleared and `done_` is always set. For root,
    // the immutable flag is tried and `done_` records whether it took.
    explicit Unwritable(fs::path path) : path_(std::move(path)) {
        if (geteuid() != 0) {
            fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
            done_ = true;
            return;
        }
        done_ = set_immutable(true);
    }
    // Undoes only what the constructor did; for other users only the owner's write bit is given
    // back.
    ~Unwritable() {
        if (!done_) return;
        if (geteuid() != 0) fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add);
        else set_immutable(false);
    }
    Unwritable(const Unwritable&) = delete;
    Unwritable& operator=(const Unwritable&) = delete;
    bool done() const { return done_; }

private:
    // A read-only descriptor is enough for the flag ioctls. `changed` is false if either call
    // fails, and the descriptor is closed on both paths.
    bool set_immutable(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        changed = changed && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return changed;
    }

    fs::path path_;
    bool done_ = false;
};

// When the folder will take no new entry, `save` must write into the existing file itself instead
// of replacing it.
TEST_F(ConfigHome, AFolderThatTakesNoNewFileIsWrittenInPlace) {
    const Config old_config{"/old", std::nullopt, "ru"};
    const Config new_config{"/new", std::nullopt, "en"};
    ASSERT_TRUE(old_config.save());
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file().c_str(), &st), 0);
        return st.st_ino;
    };
    const auto before = inode();
    {
        Unwritable folder(file().parent_path());
        // Root on a file system without the immutable flag cannot lock the folder, so the test is
        // skipped.
        if (!folder.done()) GTEST_SKIP() << "this file system has no immutable attribute";
        {
            // With the file locked as well, `save` must fail with EACCES or EPERM and leave the
            // old content.
            Unwritable locked_file(file());
            auto refused = new_config.save();
            ASSERT_FALSE(refused);
            EXPECT_TRUE(refused.error().is(std::errc::permission_denied) ||
                        refused.error().is(std::errc::operation_not_permitted))
                << refused.error().full();
            EXPECT_EQ(Config::load(), old_config) << "a file that refuses writing stays as it was";
        }
        // The file is writable again but the folder still is not, so this save can only write in
        // place.
        auto saved = new_config.save();
        ASSERT_TRUE(saved) << saved.error().full();
    }
    EXPECT_EQ(Config::load(), new_config);
    // An unchanged inode shows the file was not swapped for a new one.
    EXPECT_EQ(inode(), before) << "the same file, written in place";
    std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), fs::directory_iterator());
    EXPECT_EQ(entries, std::vector<fs::path>{file()});
}

// Saving through a link writes the link's final target and keeps the link itself.
TEST_F(ConfigHome, ALinkedFileHasItsTargetReplacedAndTheLinkStays) {
    const fs::path elsewhere = root / "dotfiles";
    struct Case {
        const char* name;
        fs::path link_to;   // what launcher.json links to
        fs::path real;      // the file that must get the settings
        bool chain;         // launcher.json -> middle link -> link_to
    };
    const Case cases[] = {
        {"absolute link", elsewhere / "launcher.json", elsewhere / "launcher.json", false},
        {"relative link", "../../../dotfiles/vorn.json", elsewhere / "vorn.json", false},
        {"chain of two links", elsewhere / "real.json", elsewhere / "real.json", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(elsewhere);
        fs::remove_all(file().parent_path());
        fs::create_directories(elsewhere);
        fs::create_directories(file().parent_path());
        write_file(c.real, "{}");
        if (c.chain) {
            fs::create_symlink(c.link_to, elsewhere / "middle.json");
            fs::create_symlink(elsewhere / "middle.json", file());
        } else {
            fs::create_symlink(c.link_to, file());
        }
        const Config config{"/games/vorn", std::nullopt, "en"};
        ASSERT_TRUE(config.save());
        EXPECT_TRUE(fs::is_symlink(file()));
        // The link's own text is unchanged.
        EXPECT_EQ(fs::read_symlink(file()), c.chain ? elsewhere / "middle.json" : c.link_to);
        EXPECT_EQ(read_file(c.real), *config_text(config));
        EXPECT_EQ(Config::load(), config);
        std::set<fs::path> names;
        for (const auto& e : fs::directory_iterator(elsewhere)) names.insert(e.path().filename());
        std::set<fs::path> expected{c.real.filename()};
        if (c.chain) expected.insert("middle.json");
        // No temporary file is left beside the target; only the target, plus the middle link for
        // the chain case.
        EXPECT_EQ(names, expected) << "no temporary file is left beside the target";
    }
}

// Nothing but a regular file is ever replaced, written or made anew through a
// link: a pipe or a device behind launcher.json (or in its place) stays, and
// so does a link that leads nowhere outside the settings folder.
TEST_F(ConfigHome, SaveRefusesWhatIsNotARegularFileAndLeavesItAsItWas) {
    const fs::path elsewhere = root / "elsewhere";
    const fs::path node = elsewhere / "node";
    enum class Kind { Fifo, Device, Folder, Missing };
    struct Case {
        const char* name;
        Kind kind;
        bool through_link;  // launcher.json links to the node; else the node is launcher.json
        std::string error;
    };
    const Case cases[] = {
        {"link_to_a_fifo", Kind::Fifo, true, node.string() + " is not a regular file"},
        {"link_to_a_device", Kind::Device, true, node.string() + " is not a regular file"},
        {"link_to_a_folder", Kind::Folder, true, std::error_code(EISDIR, std::generic_category()).message()},
        {"fifo_in_its_place", Kind::Fifo, false, file().string() + " is not a regular file"},
        {"device_in_its_place", Kind::Device, false, file().string() + " is not a regular file"},
        {"link_to_nothing_outside_the_folder", Kind::Missing, true,
         file().string() + " is a symbolic link to " + node.string() +
             ", which does not exist and lies outside the link's folder"},
    };
    // `symlink_status` so that a link is compared as a link, not as its target.
    auto type_of = [](const fs::path& p) { return fs::symlink_status(p).type(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(elsewhere);
        fs::remove_all(file().parent_path());
        fs::create_directories(elsewhere);
        fs::create_directories(file().parent_path());
        const fs::path at = c.through_link ? node : file();
        switch (c.kind) {
            case Kind::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
            // A node of our own with the numbers of the null device: a fault
            // that wrote through it could not hurt the machine.
            case Kind::Device:
                // Making a device node needs privilege; when it is refused, the case is skipped
                // with a printed note.
                if (::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
                    std::printf("skipped %s: mknod refused: %s\n", c.name, std::strerror(errno));
                    continue;
                }
                break;
            case Kind::Folder: fs::create_directories(at); break;
            case Kind::Missing: break;
        }
        // The link is made after the node, so the Missing case leaves a link that points nowhere.
        if (c.through_link) fs::create_symlink(node, file());
        // The types are taken before the save so they can be compared after it.
        const fs::file_type node_type = type_of(node);
        const fs::file_type file_type = type_of(file());

        auto saved = Config{"/games/vorn", std::nullopt, "en"}.save();
        ASSERT_FALSE(saved);
        // A non-regular target is named by its own path, a folder gives the system's EISDIR text,
        // and a link to nothing outside the folder names both paths.
        EXPECT_EQ(saved.error().full(), c.error);
        EXPECT_EQ(type_of(file()), file_type);
        EXPECT_EQ(type_of(node), node_type);
        if (c.through_link) {
            EXPECT_EQ(fs::read_symlink(file()), node);
        }
        if (c.kind == Kind::Folder) {
            EXPECT_TRUE(fs::is_empty(node));
        }
        // Neither folder gains any entry, temporary or otherwise.
        for (const fs::path& folder : {elsewhere, file().parent_path()}) {
            std::set<fs::path> names;
            for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
            std::set<fs::path> expected;
            if (folder == elsewhere && c.through_link && c.kind != Kind::Missing) expected.insert("node");
            if (folder != elsewhere) expected.insert("launcher.json");
            EXPECT_EQ(names, expected) << "nothing made in " << folder;
        }
    }
}

// A link to a file that is not there yet is given its file where the link
// itself lies: the settings folder stays the settings' place.
TEST_F(ConfigHome, LinkToAMissingFileInTheSettingsFolderGetsTheFile) {
    const fs::path folder = file().parent_path();
    fs::create_directories(folder / "profiles");
    // A relative link into the profiles subfolder and an absolute link to a file in the settings
    // folder itself; both targets lie inside the settings folder, so `save` creates them.
    for (const fs::path& link_to : {fs::path("profiles/main.json"), folder / "main.json"}) {
        SCOPED_TRACE(link_to.string());
        fs::remove(file());
        // A relative link is resolved against the folder that holds the link.
        const fs::path real = link_to.is_absolute() ? link_to : folder / link_to;
        fs::remove(real);
        fs::create_symlink(link_to, file());
        const Config config{"/games/vorn", std::nullopt, "en"};
        auto saved = config.save();
        ASSERT_TRUE(saved) << saved.error().full();
        EXPECT_TRUE(fs::is_symlink(file()));
        EXPECT_EQ(read_file(real), *config_text(config));
    }
}

TEST_F(ConfigHome, PathWithANulCharacterIsAMalformedValue) {
    // A NUL in a path field makes `load` warn with the parse error and give the defaults.
    for (const char* text : {R"({"install_dir": "I\u0000zzz"})", R"({"game_exe": "\u0000"})"}) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        LogCapture logs;
        EXPECT_EQ(Config::load(), defaults());
        ASSERT_EQ(logs.records().size(), 1u) << logs.dump();
        EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
        EXPECT_THAT(logs.records()[0].message,
                    ::testing::StartsWith("config at " + file().string() + " is malformed (invalid value: string "));
        EXPECT_THAT(logs.records()[0].message,
                    ::testing::HasSubstr("expected a path without NUL characters at line 1, column "));
    }
}

TEST_F(ConfigHome, SaveKeepsThePermissionBits) {
    // Modes 0600 and 0644.
    for (fs::perms bits : {fs::perms::owner_read | fs::perms::owner_write,
                           fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read}) {
        ASSERT_TRUE(defaults().save());
        // The mode is set between the two saves; the second save must keep it.
        fs::permissions(file(), bits);
        ASSERT_TRUE((Config{"/elsewhere", std::nullopt, "en"}).save());
        EXPECT_EQ(fs::status(file()).permissions(), bits);
    }
}

TEST_F(ConfigHome, StaleTemporaryFilesOfOursAreRemoved) {
    ASSERT_TRUE(defaults().save());
    const fs::path folder = file().parent_path();
    // Only names of the form .launcher.json.<eight lowercase hex digits>.tmp count as stale files
    // of ours. Upper-case hex, an extra suffix, another base name, a missing leading dot or
    // non-hex text all mark a file that is kept.
    const std::vector<std::string> ours = {".launcher.json.0badf00d.tmp", ".launcher.json.deadbeef.tmp"};
    const std::vector<std::string> not_ours = {".launcher.json.notmine.tmp", ".launcher.json.0BADF00D.tmp",
                                               ".launcher.json.0badf00d.tmp.keep", ".other.json.0badf00d.tmp",
                                               "launcher.json.0badf00d.tmp"};
    for (const auto& name : ours) write_file(folder / name, "{\"install_dir\": ");
    for (const auto& name : not_ours) write_file(folder / name, "user's");
    // This save removes the two stale files and leaves every other one.
    ASSERT_TRUE((Config{"/elsewhere", std::nullopt, "en"}).save());
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    std::set<std::string> expected(not_ours.begin(), not_ours.end());
    expected.insert("launcher.json");
    EXPECT_EQ(names, expected);
}

// The write runs into the file size limit half-way, as a full disk would stop
// it; the previous settings must survive whole.
TEST_F(ConfigHome, FailedWriteKeepsTheOldFile) {
    const Config old_config{"/old", std::nullopt, "en"};
    ASSERT_TRUE(old_config.save());
    const std::string before = read_file(file());

    // The file size limit is lowered to 100 bytes, and SIGXFSZ is ignored so that an oversized
    // write fails with EFBIG instead of ending the process.
    struct rlimit saved_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_limit;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 200 'x' characters make the text longer than the 100-byte limit.
    auto saved = Config{fs::path("/new/" + std::string(200, 'x')), std::nullopt, "ru"}.save();
    // The limit and the handler are restored before any assertion, since a failing ASSERT returns
    // at once.
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    // The write fails with EFBIG, and the old file stays whole.
    EXPECT_TRUE(saved.error().is(std::errc::file_too_large)) << saved.error().full();
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(Config::load(), old_config);
    std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), fs::directory_iterator());
    EXPECT_EQ(entries, std::vector<fs::path>{file()}) << "no temporary file is left behind";
}

}  // namespace
}  // namespace vorn
