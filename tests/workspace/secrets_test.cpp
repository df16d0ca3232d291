/*
 * Checks that a key prefix counts only where a word begins, so that ordinary words such as
 * "task-1" are not taken for keys.
 */
#include "workspace/secrets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorlane::control {
namespace {

TEST(KeyPrefix, MatchesOnlyWhereAKeyCanBegin) {
    struct Case {
        std::string text;
        bool secret;
    };
    // An underscore ends a word, so "KEY_sk-abc" matches, while the letter before "ghp_" in
    // "notghp_x" prevents it. Case is ignored.
    const Case cases[] = {
        // Ordinary words that merely end in the vendor prefix.
        {"task-runner", false},
        {"risk-matrix", false},
        {"desk-booking", false},
        {"ask-me", false},
        {"TASK-12 done", false},
        {"une tâche (désk-1)", false},
        {"e\u0301sk-x", false},  // a combining accent belongs to its word
        {"notghp_x", false},
        {"sk-", true},
        {"KEY_sk-abc", true},
        {"clé «sk-1a2b3c»", true},
        {"sk-proj-abcdef", true},
        {"OPENAI_KEY=sk-abcdef", true},
        {"key: \"SK-ABCDEF\"", true},
        {"token ghp_abcdef", true},
        {"(ghp_abcdef)", true},
        {"first task-1 then sk-abc", true},
        {"task-1\nsk-abc", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(holds_key_prefix(c.text), c.secret) << c.text;
}

TEST(KeyPrefix, PrefixStartingWithPunctuationMatchesAnywhere) {
    EXPECT_TRUE(contains_at_word_start("x-----begin rsa", "-----begin"));
    // The hit inside "slovakia" is rejected, but the search must go on to reach "akia1".
    EXPECT_TRUE(contains_at_word_start("to slovakia and akia1", "akia"));
    EXPECT_FALSE(contains_at_word_start("to slovakia", "akia"));
    // An empty prefix matches nothing, rather than everything.
    EXPECT_FALSE(contains_at_word_start("anything", ""));
}

}  // namespace
}  // namespace vorlane::control
