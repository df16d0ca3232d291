#include <gtest/gtest.h>

#include "support/jstr.hpp"

namespace {

using vorlane::server::jstr;
using vorlane::server::jstr_cut;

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

// A cut never splits an escape or a character, and is marked.
TEST(Jstr, ACutTextStaysWithinItsBoundAndSaysSo) {
    const struct {
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"abc", 3, R"("abc")"},
        {"abcd", 3, R"("abc[+]")"},
        {"ab\x01", 7, R"("ab[+]")"},  // the escape takes six bytes, one too many
        {"ab\x01", 8, R"("ab\u0001")"},
        {"a\"", 2, R"("a[+]")"},
        {"aé", 2, R"("a[+]")"},
        {"aé", 3, "\"aé\""},
        {"\x01\x01\x01", 12, R"("\u0001\u0001[+]")"},
        {"", 0, R"("")"},
        {"x", 0, R"("[+]")"},
    };
    for (const auto& c : cases) EXPECT_EQ(jstr_cut(c.in, c.limit, "[+]"), c.out) << c.in << " " << c.limit;
    // The mark is text like any other.
    EXPECT_EQ(jstr_cut("ab", 1, "\"\n"), R"("a\"\n")");
}

}  // namespace
