/*
 * Tests the launcher's logging module: parsing filter directives and finding the level for a
 * target, reading settings from NO_COLOR and SPDLOG_LEVEL, the one-line output layout with and
 * without ANSI colours, escaping control characters in messages and formatted arguments, and the
 * target each named logger stamps on its records.
 */
#include "core/log.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace vorn::log {
namespace {

using spdlog::level::level_enum;

// An entry is target=level. A bare level applies to the empty target and a bare target means
// trace, while levels ignore case. One bad entry, such as an unknown level, an empty side, a space
// or empty text, rejects the whole list.
TEST(LogFilter, ParsesDirectiveLists) {
    struct Case {
        const char* text;
        bool valid;
        std::vector<Directive> directives;
    };
    const Case cases[] = {
        {"launcher=info", true, {{"launcher", level_enum::info}}},
        {"launcher::verify=debug,launcher=warn", true,
         {{"launcher::verify", level_enum::debug}, {"launcher", level_enum::warn}}},
        {"debug", true, {{"", level_enum::debug}}},
        {"launcher=DEBUG", true, {{"launcher", level_enum::debug}}},
        {"launcher", true, {{"launcher", level_enum::trace}}},
        {"launcher=info,launcher=loud", false, {}},
        {"=info", false, {}},
        {"launcher=", false, {}},
        {"laun cher=info", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_filter(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        if (parsed && c.valid) {
            EXPECT_EQ(*parsed, c.directives) << c.text;
        }
    }
}

// A directive covers its own target and those below it after "::", but not names that merely share
// a prefix, and the most specific one wins. Targets matched by none get off.
TEST(LogFilter, TargetCoversItselfAndTargetsBelow) {
    auto filter = *parse_filter("launcher=info,launcher::verify=debug");
    EXPECT_EQ(level_for(filter, "launcher::app"), level_enum::info);
    EXPECT_EQ(level_for(filter, "launcher::verify"), level_enum::debug);
    EXPECT_EQ(level_for(filter, "launcher"), level_enum::info);
    EXPECT_EQ(level_for(filter, "launcherx"), level_enum::off);
    EXPECT_EQ(level_for(filter, "hyper::client"), level_enum::off);
}

// NO_COLOR turns colour off only when it is non-empty. An SPDLOG_LEVEL with any invalid entry
// falls back wholly to the default filter rather than keeping its valid entries.
TEST(LogSettings, EnvironmentRules) {
    struct Case {
        const char* no_color;
        const char* spdlog_level;
        bool color;
        std::vector<Directive> filter;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, default_filter()},
        {"", nullptr, true, default_filter()},
        {"1", nullptr, false, default_filter()},
        {nullptr, "launcher=debug", true, {{"launcher", level_enum::debug}}},
        {nullptr, "launcher=debug,nonsense=", true, default_filter()},
    };
    for (const auto& c : cases) {
        test::ScopedEnv a("NO_COLOR", c.no_color);
        test::ScopedEnv b("SPDLOG_LEVEL", c.spdlog_level);
        auto s = settings_from_env();
        EXPECT_EQ(s.color, c.color);
        EXPECT_EQ(s.filter, c.filter);
    }
}

TEST(LogLine, Layout) {
    spdlog::details::log_msg msg(spdlog::string_view_t("launcher::instance"), level_enum::warn,
                                 spdlog::string_view_t("lock busy"));
    // A fixed time makes the output exact: the microsecond count is printed in UTC with six
    // fraction digits.
    msg.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1765857520123456));
    EXPECT_EQ(format_line(msg, false), "2025-12-16T03:58:40.123456Z  WARN launcher::instance: lock busy");
    // The level is right-aligned in five characters, so WARN gets two spaces before it. With
    // colour, the timestamp and target are dimmed by ANSI code 2, the level is yellow by code 33,
    // and each part is reset by code 0.
    EXPECT_EQ(format_line(msg, true),
              "\x1b[2m2025-12-16T03:58:40.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mlauncher::instance:\x1b[0m lock busy");
}

TEST(LogEscape, ControlCharactersBecomeVisible) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"c1 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\u0085 \\u009b \\u009f"},
        {"kept \xc2\xa0 \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb \xe2\x80\x94 \xf0\x9f\x8e\xae", "kept \xc2\xa0 \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb \xe2\x80\x94 \xf0\x9f\x8e\xae"},
        {"a\\b\\c.dat", "a\\b\\c.dat"},
        {"bad \xff \x9b \xd0", "bad \\xff \\x9b \\xd0"},
        {"overlong \xc0\x8a", "overlong \\xc0\\x8a"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.text), c.shown) << c.shown;
}

TEST(LogEscape, WrappedArgumentsKeepTheirFormatSpec) {
    Error error("bad\nthing");
    error.context("reading {}", "x\ty");
    EXPECT_EQ(fmt::format("{}", escaped(error)), "reading x\\ty");
    EXPECT_EQ(fmt::format("{:#}", escaped(error)), "reading x\\ty: bad\\nthing");
    // Padding is applied before escaping, so width 6 counts the raw two characters "a\n" and adds
    // four spaces, and the newline then becomes two characters.
    EXPECT_EQ(fmt::format("[{:>6}]", escaped(std::string("a\n"))), "[    a\\n]") << "padded first, then escaped";
    EXPECT_EQ(fmt::format("{}", escaped(std::string_view("ok"))), "ok");
}

// The newline inside the message is escaped, so the forged timestamp and level stay inside the one
// WARN line and cannot pass for a record of their own.
TEST(LogLine, AMessageIsAlwaysOneLine) {
    spdlog::details::log_msg msg(spdlog::string_view_t("launcher::install"), level_enum::warn,
                                 spdlog::string_view_t("x\n2026-01-01T00:00:00.000000Z  INFO launcher::install: forged"));
    msg.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1765857520123456));
    EXPECT_EQ(format_line(msg, false),
              "2025-12-16T03:58:40.123456Z  WARN launcher::install: x\\n2026-01-01T00:00:00.000000Z  INFO "
              "launcher::install: forged");
}

// Records come back in the order logged, and the debug record from self_update is captured as
// well.
TEST(LogTargets, EachLoggerCarriesItsTarget) {
    test::LogCapture capture;
    app().info("a");
    self_update().debug("b");
    verify().warn("c");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].target, "launcher::app");
    EXPECT_EQ(records[1].target, "launcher::self_update");
    EXPECT_EQ(records[2].target, "launcher::verify");
}

}  // namespace
}  // namespace vorn::log
