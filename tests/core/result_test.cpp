/*
 * Checks Error and Result together: context() wraps an error in outer messages, plain {} shows
 * only the outermost message, {:#} joins the whole chain with ": ", a system error code survives
 * wrapping, and context() on a Result changes only failures.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vorn {
namespace {

Result<int> parse_digit(char c) {
    // Any character outside '0'..'9' becomes an Error whose message includes it, so 'x' gives "not
    // a digit: x".
    if (c < '0' || c > '9') return Error::format("not a digit: {}", c);
    return c - '0';
}

// Adds one outer message, but only to a failure: '7' still yields 7.
Result<int> read_setting(char c) { return parse_digit(c).context("cannot read setting {}", "speed"); }

TEST(Error, PlainFormatShowsOutermostAndAlternateShowsChain) {
    Error e = Error("no such file").context("cannot open {}", "a.txt").context("loading settings");
    EXPECT_EQ(fmt::format("{}", e), "loading settings");
    EXPECT_EQ(fmt::format("{:#}", e), "loading settings: cannot open a.txt: no such file");
    EXPECT_EQ(e.chain().size(), 3u);
}

TEST(Error, KeepsSystemCodeThroughContext) {
    std::error_code ec;
    (void)std::filesystem::file_size("/definitely/not/here", ec);
    Error e = Error::from_code(ec).context("cannot read {}", "/definitely/not/here");
    EXPECT_TRUE(e.is_not_found());
    EXPECT_EQ(e.code(), ec);
    EXPECT_FALSE(Error("plain").is_not_found());
}

TEST(Result, ContextOnlyTouchesFailures) {
    auto good = read_setting('7');
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 7);
    auto bad = read_setting('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(fmt::format("{:#}", bad.error()), "cannot read setting speed: not a digit: x");
}

TEST(Result, VoidResult) {
    Result<void> fine = ok();
    EXPECT_TRUE(fine);
    Result<void> failed = Result<void>(Error("disk full")).context("cannot save");
    ASSERT_FALSE(failed);
    EXPECT_EQ(fmt::format("{:#}", failed.error()), "cannot save: disk full");
}

}  // namespace
}  // namespace vorn
