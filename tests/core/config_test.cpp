#include "core/config.h"

#include "platform/platform.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <memory>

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
    fs::path home = root / "Пользователь";
    fs::path config_home = root / "xdg-config";
    fs::path data_home = root / "xdg-data";
    ScopedEnv home_env{"HOME", home.c_str()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", config_home.c_str()};
    ScopedEnv data_env{"XDG_DATA_HOME", data_home.c_str()};

    fs::path file() const { return config_home / "VORN" / "config" / "launcher.json"; }
    Config defaults() const { return Config{home / "VORN", std::nullopt, "ru"}; }
};

TEST_F(ConfigHome, FolderAndDefaultsFollowTheKnownFolders) {
    EXPECT_EQ(config_dir(), config_home / "VORN" / "config");
    EXPECT_EQ(Config::default_config(), defaults());
    EXPECT_FALSE(fs::exists(config_dir())) << "computing the folder creates nothing";
}

struct ParseCase {
    const char* name;
    std::string bytes;
    bool valid;
    // For valid input: the fields that differ from the defaults.
    std::optional<std::string> install_dir = std::nullopt;
    std::optional<std::optional<std::string>> game_exe = std::nullopt;
    std::optional<std::string> language = std::nullopt;
    // For invalid input: a piece the error text must contain.
    std::string error_part = {};
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseConfig : public ConfigHome, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseConfig, GivesTheRecordOrTheReadersError) {
    const ParseCase& c = GetParam();
    auto parsed = parse_config(c.bytes);
    ASSERT_EQ(parsed.has_value(), c.valid) << (parsed ? std::string("parsed") : parsed.error().full());
    if (!c.valid) {
        EXPECT_NE(parsed.error().full().find(c.error_part), std::string::npos) << parsed.error().full();
        return;
    }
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
    {"error_position_on_later_line", "{\n  \"install_dir\": \"/a\",\n  \"game_exe\": 7\n}", false, {}, {}, {},
     "at line 3"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseConfig, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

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
        ASSERT_TRUE(c.config.save()) << c.name;
        EXPECT_EQ(read_file(file()), c.text) << c.name;
        EXPECT_EQ(Config::load(), c.config) << c.name << ": what is saved reads back unchanged";
    }
}

TEST_F(ConfigHome, LoadWithoutAFileGivesTheDefaultsSilently) {
    LogCapture logs;
    EXPECT_EQ(Config::load(), defaults());
    EXPECT_EQ(Config::load_quiet(), defaults());
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
    EXPECT_FALSE(fs::exists(file())) << "reading creates no file";
}

TEST_F(ConfigHome, LoadOfAFolderGivesTheDefaultsSilently) {
    fs::create_directories(file());
    LogCapture logs;
    EXPECT_EQ(Config::load(), defaults());
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
}

TEST_F(ConfigHome, MalformedFileWarnsOnceAndStaysUnchanged) {
    const std::string bytes = "{\"language\": \"en\",}";
    write_file(file(), bytes);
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
    EXPECT_EQ(read_file(file()), bytes);
}

TEST_F(ConfigHome, LoadReadsAValidFile) {
    write_file(file(), R"({"install_dir": "/srv/игра", "game_exe": "/srv/игра/system/l2.exe"})");
    LogCapture logs;
    EXPECT_EQ(Config::load(), (Config{"/srv/игра", fs::path("/srv/игра/system/l2.exe"), "ru"}));
    EXPECT_TRUE(logs.records().empty()) << logs.dump();
}

TEST_F(ConfigHome, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
    ASSERT_FALSE(fs::exists(file().parent_path()));
    ASSERT_TRUE(defaults().save());
    std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), fs::directory_iterator());
    EXPECT_EQ(entries, std::vector<fs::path>{file()});
}

TEST_F(ConfigHome, InvalidUtf8PathWritesNothing) {
    ASSERT_TRUE(defaults().save());
    const std::string before = read_file(file());
    const Config bad_cases[] = {
        {fs::path(std::string("/games/\xff")), std::nullopt, "ru"},
        {"/games", fs::path(std::string("/games/\xed\xa0\x80.exe")), "ru"},
    };
    for (const auto& bad : bad_cases) {
        auto saved = bad.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full(), "path contains invalid UTF-8 characters");
        EXPECT_EQ(read_file(file()), before);
    }
    std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), fs::directory_iterator());
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(ConfigHome, SaveIntoAnUnusableFolderReturnsTheSystemsError) {
    // A regular file where the folder should be stops even a root user.
    write_file(config_home / "VORN", "not a folder");
    auto saved = defaults().save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full(), std::error_code(ENOTDIR, std::generic_category()).message());
    EXPECT_EQ(saved.error().code(), std::errc::not_a_directory);
}

TEST_F(ConfigHome, SaveOverAFolderNamedLikeTheFileFailsCleanly) {
    fs::create_directories(file());
    auto saved = defaults().save();
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(std::errc::is_a_directory)) << saved.error().full();
    std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), fs::directory_iterator());
    EXPECT_EQ(entries, std::vector<fs::path>{file()}) << "no temporary file is left behind";
}

TEST_F(ConfigHome, SaveInAReadOnlyFolderFails) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ASSERT_TRUE(defaults().save());
    fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = Config{"/elsewhere", std::nullopt, "en"}.save();
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(std::errc::permission_denied)) << saved.error().full();
    EXPECT_EQ(Config::load(), defaults());
}

// The write runs into the file size limit half-way, as a full disk would stop
// it; the previous settings must survive whole.
TEST_F(ConfigHome, FailedWriteKeepsTheOldFile) {
    const Config old_config{"/old", std::nullopt, "en"};
    ASSERT_TRUE(old_config.save());
    const std::string before = read_file(file());

    struct rlimit saved_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_limit;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = Config{fs::path("/new/" + std::string(200, 'x')), std::nullopt, "ru"}.save();
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(std::errc::file_too_large)) << saved.error().full();
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(Config::load(), old_config);
    std::vector<fs::path> entries(fs::directory_iterator(file().parent_path()), fs::directory_iterator());
    EXPECT_EQ(entries, std::vector<fs::path>{file()}) << "no temporary file is left behind";
}

}  // namespace
}  // namespace vorn
