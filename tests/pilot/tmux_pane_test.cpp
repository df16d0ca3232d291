#include "pilot/tmux_pane.hpp"

#include <gtest/gtest.h>

namespace vorlane::pilot {
namespace {

TEST(ValidateTmuxTarget, AcceptsOnlySafeTargets) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"vorlane-codex", true},
        {"work:1.0", true},
        {"%12", true},
        {"a@b_c.d-e:f", true},
        {std::string(120, 'a'), true},
        {std::string(121, 'a'), false},
        {"", false},
        {"a b", false},
        {"a;b", false},
        {"a'b", false},
        {"a\"b", false},
        {"séance", false},
        {"a\nb", false},
    };
    for (const auto& [target, ok] : cases) {
        auto r = validate_tmux_target(target);
        EXPECT_EQ(r.has_value(), ok) << target;
        if (!r) {
            EXPECT_EQ(r.error(), "cible tmux invalide");
        }
    }
}

TEST(TerminalDelta, KeepsTheLinesAfterTheOverlap) {
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {"overlap", "a\nb\nc\n", "b\nc\nd\ne\n", "d\ne"},
        {"no common lines", "x\ny\n", "  a\nb  \n", "a\nb"},
        {"identical", "a\nb\n", "a\nb\n", ""},
        {"carriage returns", "a\r\nb\r\n", "b\r\nc\r\n", "c"},
        {"empty earlier", "", "a\n", "a"},
        {"empty later", "a\n", "", ""},
        {"largest overlap wins", "x\na\na\n", "a\na\nz\n", "z"},
        {"escape run and control characters", "", "\x1b[1mgras\x07 é\tfin\x1b" "M!", "1mgras é\tfin!"},
        {"c1 controls", "", "a\xc2\x85" "b\xc2\xa0" "c", "ab\xc2\xa0" "c"},
    };
    for (const auto& [name, earlier, later, expected] : cases)
        EXPECT_EQ(terminal_delta(earlier, later), expected) << name;
}

TEST(TerminalDelta, CapsTheNewTextAt64000Bytes) {
    const std::string long_text(70000, 'x');
    EXPECT_EQ(terminal_delta("", long_text), std::string(64000, 'x') + "\n[sortie terminal tronquée]");
    const std::string exact(64000, 'y');
    EXPECT_EQ(terminal_delta("", exact), exact + "\n[sortie terminal tronquée]");
    EXPECT_EQ(terminal_delta("", std::string(63999, 'z')), std::string(63999, 'z'));
}

TEST(TmuxPaneConnect, RefusesABadTargetBeforeRunningTmux) {
    auto r = TmuxPane::connect("a b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cible tmux invalide");
}

}  // namespace
}  // namespace vorlane::pilot
