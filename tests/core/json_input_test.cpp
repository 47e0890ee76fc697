/*
 * Checks two helpers for reporting JSON input errors: position_after turns a count of bytes taken
 * into a line and column, and without_library_tag strips a bracketed tag from the start of a
 * library's error message.
 */
#include "core/json_input.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vorn {
namespace {

TEST(PositionAfter, CountsAsTheLexerDoes) {
    struct Case {
        std::string_view bytes;
        std::size_t taken;
        std::size_t line;
        std::size_t column;
    };
    const Case cases[] = {
        {"", 0, 1, 0},
        {"{}", 1, 1, 1},
        {"{\n  1", 2, 2, 0},   // the newline itself starts the next line
        {"{\n  1", 5, 2, 3},
        {"a\n\nb", 3, 3, 0},
        {"ab", 9, 1, 2},       // never beyond the bytes there are
    };
    for (const Case& c : cases) {
        const TextPosition at = position_after(c.bytes, c.taken);
        EXPECT_EQ(at.line, c.line) << c.bytes << " / " << c.taken;
        EXPECT_EQ(at.column, c.column) << c.bytes << " / " << c.taken;
    }
}

// Only a tag at the very start that is closed by "]" goes, along with the space after it.
TEST(WithoutLibraryTag, DropsOnlyALeadingTag) {
    EXPECT_EQ(without_library_tag("[json.exception.parse_error.101] parse error at line 1, column 1"),
              "parse error at line 1, column 1");
    EXPECT_EQ(without_library_tag("plain [tag] "), "plain [tag] ");
    EXPECT_EQ(without_library_tag("[no end"), "[no end");
    EXPECT_EQ(without_library_tag(""), "");
}

}  // namespace
}  // namespace vorn
