#include <gtest/gtest.h>

#include "support/jstr.hpp"
#include "support/text.hpp"

namespace {

using vorlane::server::jstr;

TEST(Jstr, EscapesAsTheHandWrittenJsonExpects) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
        {"l1\nl2\r", R"("l1\nl2\r")"},
        {"\b\f\x1b\x1f", R"("\u0008\u000c\u001b\u001f")"},
        {"/ \x7f é 🎻", "\"/ \x7f é 🎻\""},
        {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jstr(c.in), c.out) << c.in;
}

TEST(ParseHex, ReadsSizeLinesAndRefusesTheRest) {
    using vorlane::text::parse_hex_u64;
    EXPECT_EQ(parse_hex_u64("5"), 5u);
    EXPECT_EQ(parse_hex_u64("fF"), 255u);
    EXPECT_EQ(parse_hex_u64("+1a", true), 26u);
    EXPECT_EQ(parse_hex_u64("ffffffffffffffff"), 0xffffffffffffffffull);
    for (const char* bad : {"", "+", "+1a", "-1", "5;ext=1", "g", " 5", "10000000000000000"})
        EXPECT_FALSE(parse_hex_u64(bad)) << bad;
    EXPECT_FALSE(parse_hex_u64("+", true));
}

}  // namespace
