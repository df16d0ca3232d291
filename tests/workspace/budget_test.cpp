// The budgets file and routing with budgets.
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "workspace/budget.hpp"

namespace vorlane::budget {
namespace {

using testing::read_file;
using testing::write_file;

// Gives each test an existing workspace directory without a budgets file.
class BudgetFileTest : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        std::filesystem::create_directories(root());
    }
    config::Workspace ws() const { return config::Workspace{root()}; }
    // Returns the raw text, so tests compare exact bytes, tabs and line order included.
    std::string file() const { return read_file(root() / "budgets.tsv"); }
};

TEST_F(BudgetFileTest, LoadReadsWhatItCanAndSaveRewrites) {
    write_file(root() / "budgets.tsv",
               "codex\t10000\t9000\n"
               "grok\t?\t12\n"
               "short\t5\n"  // two fields: skipped, gone at the next save
               "kimi\t-3\tabc\textra\r\n");
    // Three of the four lines survive. For "kimi", -3 is no valid total and becomes none, "abc"
    // counts as 0 spent, and the fourth field and the carriage return are dropped.
    const auto list = load(ws());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].total, std::optional<std::uint64_t>(10000));
    EXPECT_EQ(list[0].remaining(), std::optional<std::uint64_t>(1000));
    EXPECT_FALSE(list[1].total);
    // Without a total there is nothing to subtract from, so remaining() is empty rather than 0.
    EXPECT_FALSE(list[1].remaining());
    EXPECT_FALSE(list[2].total);
    EXPECT_EQ(list[2].spent, 0u);
    ASSERT_TRUE(save(ws(), list));
    EXPECT_EQ(file(), "codex\t10000\t9000\ngrok\t?\t12\nkimi\t?\t0\n");
}

TEST_F(BudgetFileTest, MissingOrNonUtf8FileIsEmpty) {
    EXPECT_TRUE(load(ws()).empty());
    // The byte 0xfe cannot occur in UTF-8. It spoils the whole file, so even the sound "codex"
    // line before it is not read.
    write_file(root() / "budgets.tsv", "codex\t1\t1\n\xfe");
    EXPECT_TRUE(load(ws()).empty());
}

TEST_F(BudgetFileTest, DeclareCapsSpentAtTheTotal) {
    ASSERT_TRUE(set_declared(ws(), "codex", 100, 250));
    EXPECT_EQ(file(), "codex\t100\t100\n");
    ASSERT_TRUE(set_declared(ws(), "grok", 500, 20));
    // Declaring again replaces both numbers, so 30 is not added to the earlier 100, and the line
    // keeps its place ahead of "grok".
    ASSERT_TRUE(set_declared(ws(), "codex", 1000, 30));
    EXPECT_EQ(file(), "codex\t1000\t30\ngrok\t500\t20\n");
}

TEST_F(BudgetFileTest, AddSpentAppendsAnUndeclaredBudget) {
    ASSERT_TRUE(add_spent(ws(), "kimi", 40));
    EXPECT_EQ(file(), "kimi\t?\t40\n");
    ASSERT_TRUE(add_spent(ws(), "kimi", 2));
    EXPECT_EQ(file(), "kimi\t?\t42\n");
    // The sum stops at the largest value; wrapping round would turn 42 + UINT64_MAX into 41 and
    // make the spending vanish.
    ASSERT_TRUE(add_spent(ws(), "kimi", UINT64_MAX));
    EXPECT_EQ(load(ws())[0].spent, UINT64_MAX);
}

TEST_F(BudgetFileTest, RemainingIsZeroWhenOverspent) {
    // 10 - 25 would wrap to a huge unsigned number and make an overspent agent look the richest.
    EXPECT_EQ((Budget{10, "a", 25}.remaining()), std::optional<std::uint64_t>(0));
}

TEST(BudgetRouting, ChoosesAsTheRulesSay) {
    // Keeps the order of the names, which matters because ties go to the first candidate. Each
    // name must be known to agent::find, whose result is dereferenced unchecked.
    const auto pick = [](std::initializer_list<const char*> names) {
        std::vector<agent::Agent> out;
        for (const char* n : names) out.push_back(*agent::find(n));
        return out;
    };
    // With 10000 declared and 9000 spent, "codex" has 1000 left, under the minimum of 5000, so
    // "grok" wins. Having exactly the minimum is enough: 100 - 50 passes for 50. When budgets rule
    // out the cloud agents, the first local one is taken, or failing that the first candidate, so
    // only an empty candidate list gives no choice.
    const struct {
        const char* what;
        bool prefer_local;
        std::vector<agent::Agent> candidates;
        // Order counts here too: when an agent has two lines, the first one decides, so a later
        // unlimited line for "codex" does not help it.
        std::vector<Budget> budgets;
        std::uint64_t min;
        std::optional<std::string> choice;
    } cases[] = {
        {"no candidate", false, {}, {}, 0, std::nullopt},
        {"declared too low is excluded, undeclared is unlimited", false, pick({"codex", "grok"}),
         {{10000, "codex", 9000}, {std::nullopt, "grok", 0}}, 5000, "grok"},
        {"equal remaining: the first", false, pick({"codex", "grok"}),
         {{100, "codex", 0}, {100, "grok", 0}}, 10, "codex"},
        {"the most remaining wins", false, pick({"codex", "grok", "kimi"}),
         {{100, "codex", 0}, {300, "grok", 100}, {150, "kimi", 0}}, 10, "grok"},
        {"unlimited beats declared", false, pick({"codex", "grok"}),
         {{UINT64_MAX, "codex", 0}, {std::nullopt, "grok", 5}}, 0, "grok"},
        {"two unlimited: the first", false, pick({"codex", "grok"}),
         {{std::nullopt, "grok", 0}, {std::nullopt, "codex", 0}}, 0, "codex"},
        {"all cloud excluded, no local: the first", false, pick({"codex", "grok"}),
         {{10, "codex", 0}, {10, "grok", 0}}, 5000, "codex"},
        {"all cloud excluded: the first local", false, pick({"codex", "qwen", "cuda"}),
         {{10, "codex", 0}}, 5000, "qwen"},
        {"local preferred whatever the budgets", true, pick({"codex", "cuda", "qwen"}),
         {{std::nullopt, "codex", 0}}, 0, "cuda"},
        {"local preferred but none: budgets decide", true, pick({"codex", "grok"}),
         {{100, "codex", 90}, {100, "grok", 0}}, 0, "grok"},
        {"no cloud budget line: the first cloud", false, pick({"qwen", "kimi", "codex"}), {}, 0, "kimi"},
        {"a cloud without budget line is passed over", false, pick({"codex", "grok"}),
         {{100, "grok", 0}}, 0, "grok"},
        {"only local, no budget: the first", false, pick({"phi", "qwen"}), {}, 0, "phi"},
        {"the first budget line of an agent counts", false, pick({"codex", "grok"}),
         {{10, "codex", 0}, {std::nullopt, "codex", 0}, {50, "grok", 0}}, 0, "grok"},
        {"exactly the minimum is kept", false, pick({"codex"}), {{100, "codex", 50}}, 50, "codex"},
    };
    for (const auto& c : cases) {
        const auto got = route_with_budget(c.prefer_local, c.candidates, c.budgets, c.min);
        EXPECT_EQ(got ? std::optional<std::string>(got->name) : std::nullopt, c.choice) << c.what;
    }
}

}  // namespace
}  // namespace vorlane::budget
