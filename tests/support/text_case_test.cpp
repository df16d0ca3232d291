// Full upper-casing and padding by characters.
#include <gtest/gtest.h>

#include "support/text.hpp"

namespace vorlane::text {
namespace {

TEST(TextUpper, ExpandsSpecialCasesAndMapsTheRest) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"zudar", "ZUDAR"},
        {"Qwen@Proj-2", "QWEN@PROJ-2"},
        {"straße", "STRASSE"},        // ß becomes two capitals
        {"ﬁn", "FIN"},                // ligature expands
        {"élève", "ÉLÈVE"},
        {"\u0149", "\u02BCN"},
        {"\u0390", "\u0399\u0308\u0301"},  // three code points
        {"a\xff" "b", "A\xEF\xBF\xBD" "B"},  // invalid byte replaced
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(upper(c.in), c.out) << c.in;
}

TEST(TextPadEnd, PadsByCharactersAndNeverCuts) {
    EXPECT_EQ(pad_end("ab", 4), "ab  ");
    EXPECT_EQ(pad_end("é", 3), "é  ");
    EXPECT_EQ(pad_end("abcdef", 3), "abcdef");
    EXPECT_EQ(pad_end("", 2), "  ");
}

}  // namespace
}  // namespace vorlane::text
