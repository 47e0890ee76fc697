/*
 * Table-driven checks of the launcher's self-update helpers. Version text is split into number
 * lists and compared with CURRENT_VERSION. The remote launcher record is read from JSON in keyed
 * or positional form, down to the exact error text. The expected digest is trimmed and
 * lower-cased, update file names are derived from the executable path, the option defaults are
 * pinned, and the swap command for the command interpreter is built. Every table loop wraps its
 * checks in SCOPED_TRACE so a failure names the row, and no test shares state with another.
 */
#include "core/self_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

using Version = std::vector<std::uint32_t>;

// One row of the version table: the raw text, the list parse_version must return, and whether that
// list counts as newer than the current version 0.1.3.
struct VersionCase {
    std::string text;
    Version parsed;
    bool newer_than_current;
};

// The rows pin these rules of parse_version. A leading run of lower-case "v" is dropped, the text
// is split at dots, and each piece is trimmed of white space. Pieces that are empty, signed with
// "-", hold inner spaces or letters, or exceed 32 bits are dropped. A leading "+" and leading
// zeros are accepted. So "0.2.0-beta" keeps only {0, 2}, and "0 .1 2.3" keeps {0, 3}.
TEST(SelfUpdateVersion, ParseAndCompareWithCurrent) {
    // Every newer_than_current flag in the table is relative to this list, so the assertion stops
    // the test before the table could mislead if CURRENT_VERSION changes.
    const Version current = parse_version(CURRENT_VERSION);
    ASSERT_EQ(current, (Version{0, 1, 3}));

    const std::vector<VersionCase> cases = {
        {"0.1.3", {0, 1, 3}, false},
        {"v0.1.3", {0, 1, 3}, false},
        {"vvv0.1.3", {0, 1, 3}, false},
        {" 0.1.3", {0, 1, 3}, false},
        {"0.1.4", {0, 1, 4}, true},
        {"v0.1.4", {0, 1, 4}, true},
        {"0.1.10", {0, 1, 10}, true},
        {"0.2", {0, 2}, true},
        {"0.2.0-beta", {0, 2}, true},
        {"0.1.3.0", {0, 1, 3, 0}, true},
        {"1", {1}, true},
        {"0.1", {0, 1}, false},
        {"0.1.2.9", {0, 1, 2, 9}, false},
        {"", {}, false},
        {"0.1.4294967296", {0, 1}, false},
        {"0.1.4294967295", {0, 1, 4294967295u}, true},
        // Only a lower-case "v" is removed; "V0" is then a piece that is no number.
        {"V0.1.4", {1, 4}, true},
        {"Vv0.1.4", {1, 4}, true},
        {"+1.+2", {1, 2}, true},
        {"1.-2", {1}, true},
        {"+.1", {1}, true},
        {"1..3", {1, 3}, true},
        {"007.0008", {7, 8}, true},
        {"0. 1 .\t4\n", {0, 1, 4}, true},
        // Unicode white space around a piece: no-break space and ideographic space.
        {"0.\xC2\xA0" "1.4\xE3\x80\x80", {0, 1, 4}, true},
        // Non-ASCII digits are no digits (Arabic-Indic three).
        {"0.1.\xD9\xA3", {0, 1}, false},
        {"v", {}, false},
        {".", {}, false},
        {"1.2a.3", {1, 3}, true},
        {"0x1", {}, false},
        {"0 .1 2.3", {0, 3}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version text \"" + c.text + "\"");
        EXPECT_EQ(parse_version(c.text), c.parsed);
        // The freshly parsed list is compared with the current one, so a parsing change shows up
        // in both expectations of the row.
        EXPECT_EQ(is_newer_version(parse_version(c.text), current), c.newer_than_current);
    }
}

// Lists are compared element by element and the first difference decides, so {1, 3} beats {1, 2,
// 9} at the second element. When one list is a prefix of the other, the longer one is newer even
// if its extra parts are zero. Equal lists, including two empty ones, are not newer.
TEST(SelfUpdateVersion, CompareLists) {
    struct Case {
        Version offered, current;
        bool newer;
    };
    const std::vector<Case> cases = {
        {{}, {}, false},
        {{0}, {}, true},
        {{}, {0}, false},
        {{1, 2}, {1, 2}, false},
        {{1, 2, 0}, {1, 2}, true},
        {{1, 3}, {1, 2, 9}, true},
        {{1, 2, 9}, {1, 3}, false},
        // Compared as unsigned values, not as signed 32-bit ones.
        {{4294967295u}, {1}, true},
        {{1}, {4294967295u}, false},
    };
    for (const auto& c : cases) {
        // PrintToString turns the number lists into text so the trace can name both sides of the
        // failing comparison.
        SCOPED_TRACE(::testing::PrintToString(c.offered) + " vs " + ::testing::PrintToString(c.current));
        EXPECT_EQ(is_newer_version(c.offered, c.current), c.newer);
    }
}

// One row of the record table: name labels it, json is the document, and error is the full message
// expected when info is empty.
struct InfoCase {
    std::string name;
    std::string json;
    // Either the record read or the error message.
    std::optional<RemoteLauncherInfo> info;
    std::string error;
};

// Builds an expected record with the optional digest and changelog absent unless given, so the
// table rows stay short.
RemoteLauncherInfo info(std::string version, std::string url, std::optional<std::string> sha256 = std::nullopt,
                        std::optional<std::string> changelog = std::nullopt) {
    return RemoteLauncherInfo{std::move(version), std::move(url), std::move(sha256), std::move(changelog)};
}

// The keyed form accepts the four keys in any order, with surrounding white space. Optional keys
// may be absent or null, and unknown keys are skipped whatever their value. A duplicate key fails
// even when its first value was null, and that error is raised at the key, before any missing
// field is reported. A missing version is reported before a missing download_url. The positional
// form is an array of two to four elements in field order.
TEST(SelfUpdateRecord, ReadsKeyedAndPositionalForms) {
    // Shared tail of the length errors; arrays of 0, 1 and 5 elements all end with it.
    const std::string seq = "struct RemoteLauncherInfo with 4 elements";
    // The "other keys" row hides a "version" key inside an object and a "download_url" inside an
    // array; neither may count as a top-level field. "Version" with a capital is an unknown key,
    // so the later "version" is no duplicate. Type errors name the JSON kind found: integer, null,
    // map, sequence, boolean, floating point or string.
    const std::vector<InfoCase> cases = {
        {"all four keys", R"({"version":"0.2.0","download_url":"https://h/l.exe","sha256":"ab","changelog":"c"})",
         info("0.2.0", "https://h/l.exe", "ab", "c"), ""},
        {"any order, white space around",
         " \n\t{ \"changelog\" : \"c\", \"sha256\":\"ab\" ,\"download_url\":\"u\",\"version\":\"1\"}\r\n ",
         info("1", "u", "ab", "c"), ""},
        {"optional keys missing", R"({"version":"1","download_url":"u"})", info("1", "u"), ""},
        {"optional keys null", R"({"version":"1","download_url":"u","sha256":null,"changelog":null})",
         info("1", "u"), ""},
        {"other keys of every kind skipped",
         R"({"x":{"version":5,"a":[1,{"b":[]}]},"version":"1","y":[{"download_url":1}],"z":null,"w":1.5,)"
         R"("t":true,"n":-3,"s":"sha256","download_url":"u"})",
         info("1", "u"), ""},
        {"keys compared with letter case", R"({"Version":"1","version":"2","download_url":"u"})", info("2", "u"),
         ""},
        {"escapes and UTF-8 kept", R"({"version":"v\u00e91","download_url":"u\"\\","changelog":"Исправления"})",
         info("v\xC3\xA9" "1", "u\"\\", std::nullopt, "Исправления"), ""},
        {"duplicate version", R"({"version":"1","version":"2","download_url":"u"})", std::nullopt,
         "duplicate field `version`"},
        {"duplicate null sha256", R"({"version":"1","sha256":null,"download_url":"u","sha256":"x"})", std::nullopt,
         "duplicate field `sha256`"},
        {"duplicate raised at the key, before a missing field", R"({"changelog":"a","changelog":"b"})", std::nullopt,
         "duplicate field `changelog`"},
        {"missing version first", R"({"sha256":"ab"})", std::nullopt, "missing field `version`"},
        {"missing download_url", R"({"version":"1"})", std::nullopt, "missing field `download_url`"},
        {"empty object", "{}", std::nullopt, "missing field `version`"},
        {"version a number", R"({"version":1,"download_url":"u"})", std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {"version null", R"({"version":null,"download_url":"u"})", std::nullopt,
         "invalid type: null, expected a string"},
        {"download_url an object", R"({"version":"1","download_url":{}})", std::nullopt,
         "invalid type: map, expected a string"},
        {"sha256 a list", R"({"version":"1","download_url":"u","sha256":["ab"]})", std::nullopt,
         "invalid type: sequence, expected a string"},
        {"changelog a boolean", R"({"version":"1","download_url":"u","changelog":false})", std::nullopt,
         "invalid type: boolean `false`, expected a string"},
        {"sha256 a negative number", R"({"version":"1","download_url":"u","sha256":-1})", std::nullopt,
         "invalid type: integer `-1`, expected a string"},
        {"sha256 a float", R"({"version":"1","download_url":"u","sha256":2.5})", std::nullopt,
         "invalid type: floating point `2.5`, expected a string"},
        {"array of two", R"(["0.2.0","https://h/l.exe"])", info("0.2.0", "https://h/l.exe"), ""},
        {"array of three", R"(["0.2.0","u","ab"])", info("0.2.0", "u", "ab"), ""},
        {"array of four with nulls", R"(["0.2.0","u",null,null])", info("0.2.0", "u"), ""},
        {"array of four", R"(["0.2.0","u","ab","c"])", info("0.2.0", "u", "ab", "c"), ""},
        {"array of one", R"(["0.2.0"])", std::nullopt, "invalid length 1, expected " + seq},
        {"empty array", "[]", std::nullopt, "invalid length 0, expected " + seq},
        {"array of five", R"(["0.2.0","u","ab","c",{"x":[1,2]}])", std::nullopt, "invalid length 5, expected " + seq},
        {"array with a number for the version", R"([1,"u"])", std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {"array with null for the address", R"(["1",null])", std::nullopt, "invalid type: null, expected a string"},
        {"a string", R"("0.2.0")", std::nullopt, R"(invalid type: string "0.2.0", expected struct RemoteLauncherInfo)"},
        {"a number", "5", std::nullopt, "invalid type: integer `5`, expected struct RemoteLauncherInfo"},
        {"null", "null", std::nullopt, "invalid type: null, expected struct RemoteLauncherInfo"},
        {"true", "true", std::nullopt, "invalid type: boolean `true`, expected struct RemoteLauncherInfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.json);
        auto parsed = parse_remote_launcher_info(c.json);
        if (c.info) {
            // On failure the full error chain is printed. The four fields are then compared one by
            // one so a mismatch names its field.
            ASSERT_TRUE(parsed) << parsed.error().full();
            EXPECT_EQ(parsed->version, c.info->version);
            EXPECT_EQ(parsed->download_url, c.info->download_url);
            EXPECT_EQ(parsed->sha256, c.info->sha256);
            EXPECT_EQ(parsed->changelog, c.info->changelog);
        } else {
            // The streamed message is only evaluated when the assertion fails, that is when parsed
            // holds a value, so dereferencing it there is in bounds.
            ASSERT_FALSE(parsed) << "read as version " << parsed->version;
            // The error text is compared in full, so any change in wording breaks the matching
            // row.
            EXPECT_EQ(parsed.error().full(), c.error);
        }
    }
}

// Each document is something other than exactly one well-formed JSON value. The cases are empty or
// blank text, an unclosed object, trailing text or a second value, trailing commas, single quotes,
// a stray byte, and a string cut inside a UTF-8 sequence. Only failure with a non-empty message is
// required, not its wording.
TEST(SelfUpdateRecord, RejectsWhatIsNoSingleJsonValue) {
    for (std::string json : {"", "   ", "{", R"({"version":"1","download_url":"u"} x)",
                             R"({"version":"1","download_url":"u"}{})", R"(["1","u"],)", "{'version':'1'}",
                             R"({"version":"1","download_url":"u",})", "\xFF", R"({"version":"\xC3"})"}) {
        SCOPED_TRACE("document: " + json);
        auto parsed = parse_remote_launcher_info(json);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().message().empty());
    }
}

// The skipped value under "x" is 100000 arrays deep; the reader must accept that depth and still
// find the two required keys after it.
TEST(SelfUpdateRecord, DeepNestingInASkippedValueIsNoProblem) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    auto parsed = parse_remote_launcher_info(R"({"x":)" + deep + R"(,"version":"1","download_url":"u"})");
    ASSERT_TRUE(parsed) << parsed.error().full();
    EXPECT_EQ(parsed->version, "1");
}

// expected_digest gives nullopt for an absent value and for one that is empty or only white space,
// ASCII or Unicode. Otherwise it trims both ends and lower-cases the rest. Inner space is kept ("A
// B" gives "a b"), and nothing checks that the result is hex.
TEST(SelfUpdateDigest, ExpectedDigestIsTrimmedAndLowerCased) {
    struct Case {
        std::optional<std::string> sha256;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\r\n ", std::nullopt},
        {"\xC2\xA0\xE3\x80\x80", std::nullopt},
        {"abc123", "abc123"},
        {"  ABCdef0123  ", "abcdef0123"},
        {"\xE2\x80\x83" "ABC\xC2\x85", "abc"},
        {"A B", "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sha256));
        EXPECT_EQ(expected_digest(c.sha256), c.expected);
    }
}

// update_path replaces only the last extension with ".update.exe", or appends that when there is
// none. A dotted folder ("/opt/v1.2") is left alone, a name that starts with a dot counts as
// having no extension, a lone trailing dot is replaced, and an upper-case ".EXE" is replaced too.
// Quotes and "$" pass through untouched.
TEST(SelfUpdatePaths, UpdatePathReplacesTheExtension) {
    struct Case {
        std::string executable, update;
    };
    const std::vector<Case> cases = {
        {"Launcher.exe", "Launcher.update.exe"},
        {"my.launcher.exe", "my.launcher.update.exe"},
        {"launcher", "launcher.update.exe"},
        {"/opt/game/Launcher.exe", "/opt/game/Launcher.update.exe"},
        {"/opt/v1.2/launcher", "/opt/v1.2/launcher.update.exe"},
        {".launcher", ".launcher.update.exe"},
        {"launcher.", "launcher.update.exe"},
        {"/a b/\"q\" $x/L.EXE", "/a b/\"q\" $x/L.update.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        // The expectation is built as a filesystem path so both sides compare by path rules, not
        // as raw strings.
        EXPECT_EQ(update_path(c.executable), std::filesystem::path(c.update));
    }
}

// Launchers started together never share a download, and the clean-up
// recognises every download and kept old launcher of any process, nothing else.
TEST(SelfUpdatePaths, OwnUpdateNamesCarryTheProcessNumber) {
    // The process number goes between ".update." and ".exe" in the executable's folder; a name
    // without an extension still gains ".exe".
    EXPECT_EQ(own_update_path("/opt/game/Launcher.exe", 4242), std::filesystem::path("/opt/game/Launcher.update.4242.exe"));
    EXPECT_EQ(own_update_path("launcher", 7), std::filesystem::path("launcher.update.7.exe"));
    EXPECT_NE(own_update_path("Launcher.exe", 1), own_update_path("Launcher.exe", 2));

    struct Case {
        std::string name;
        bool ours;
    };
    // A name is recognised only when it is the executable's stem, then ".update.", then one or
    // more decimal digits, then ".exe", optionally followed by ".old". An empty number, letters or
    // a sign, another suffix, an upper-case "EXE", a different stem, or a stem with extra leading
    // text all fail.
    const std::vector<Case> cases = {
        {"Launcher.update.4242.exe", true},
        {"Launcher.update.0.exe", true},
        {"Launcher.update.4242.exe.old", true},
        {"Launcher.update.exe", false},  // the fixed name, cleaned up on its own
        {"Launcher.update..exe", false},
        {"Launcher.update.42a.exe", false},
        {"Launcher.update.-1.exe", false},
        {"Launcher.update.42.exe.bak", false},
        {"Launcher.update.42.EXE", false},
        {"Launcher.update.42", false},
        {"Other.update.42.exe", false},
        {"XLauncher.update.42.exe", false},
        {"Launcher.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_own_update_name("/opt/game/Launcher.exe", c.name), c.ours);
    }
    // A name produced by own_update_path must always be recognised, for any process number.
    EXPECT_TRUE(is_own_update_name("/opt/game/Launcher.exe", own_update_path("/opt/game/Launcher.exe", 99).filename()));
}

// Pins the defaults: no executable set, no separate connect timeout, a 4 s request timeout, a 60 s
// download timeout, the version endpoint path, a 64 KiB read buffer (65536 bytes), and a download
// cap of 256 MiB (268435456 bytes).
TEST(SelfUpdateOptions, DefaultsAreTheLaunchersOwn) {
    const SelfUpdateOptions options;
    EXPECT_FALSE(options.executable);
    EXPECT_EQ(options.client.connect_timeout, std::nullopt);
    EXPECT_EQ(options.client.timeout, http::Duration(std::chrono::seconds(4)));
    EXPECT_EQ(options.download_timeout, http::Duration(std::chrono::seconds(60)));
    EXPECT_EQ(VERSION_ENDPOINT, "/api/launcher/version");
    EXPECT_EQ(UPDATE_READ_BUFFER, 65536u);
    EXPECT_EQ(options.max_download_bytes, 256u * 1024 * 1024);
}

// The command waits one second, moves the update over the executable, then starts the executable.
// Each path is in double quotes, and the output of the wait and the move is discarded.
// interpreter_arguments puts the whole command in one quoted "/S /C" argument, so embedded quotes
// reach the interpreter as written.
TEST(SelfUpdatePaths, SwapCommandAndInterpreterArguments) {
    const std::string command =
        swap_command(R"(C:\Games\VORN\Launcher.update.exe)", R"(C:\Games\VORN\Launcher.exe)");
    EXPECT_EQ(command,
              R"(timeout /t 1 /nobreak >nul & move /y "C:\Games\VORN\Launcher.update.exe" "C:\Games\VORN\Launcher.exe" >nul & start "" "C:\Games\VORN\Launcher.exe")");
    EXPECT_EQ(interpreter_arguments(command), "/S /C \"" + command + "\"");
    // Braces in a path are text, not placeholders.
    EXPECT_EQ(swap_command("{}u", "{1}e"), R"(timeout /t 1 /nobreak >nul & move /y "{}u" "{1}e" >nul & start "" "{1}e")");
    EXPECT_EQ(interpreter_arguments("{}"), R"(/S /C "{}")");
}

}  // namespace
}  // namespace vorn
