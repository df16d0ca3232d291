#include <gtest/gtest.h>

#include "support/jstr.hpp"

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

}  // namespace
