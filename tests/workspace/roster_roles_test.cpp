// The roster, roles and the skill ledger file.
#include <gtest/gtest.h>

#include <thread>

#include "support/fixtures.hpp"
#include "workspace/agent.hpp"
#include "workspace/roles.hpp"

namespace vorlane {
namespace {

using testing::read_file;
using testing::write_file;

TEST(Roster, EightAgentsInFixedOrder) {
    auto list = agent::roster();
    // Stops the test here on a short list, since the checks below index up to list[7].
    ASSERT_EQ(list.size(), 8u);
    std::vector<std::string> names;
    for (const auto& a : list) names.push_back(a.name);
    // The index checks that follow rely on this order: list[3] is kimi, list[5] is phi and list[7]
    // is cuda.
    EXPECT_EQ(names, (std::vector<std::string>{"zudar", "grok", "codex", "kimi", "qwen", "phi", "mistral", "cuda"}));
    EXPECT_EQ(list[0].display_name, "Zudar (Claude)");
    EXPECT_EQ(list[4].model, std::optional<std::string>("qwen2.5:latest"));
    EXPECT_EQ(list[6].model, std::optional<std::string>("mistral-nemo:12b"));
    EXPECT_EQ(agent::to_string(list[3].kind), "Cloud");
    EXPECT_EQ(agent::to_string(list[5].kind), "Local");
    EXPECT_EQ(agent::to_string(list[7].kind), "GpuWorker");
    // Edits the list held here, then asks again: a caller's change must not reach what the next
    // roster() call returns.
    list[0].name = "changed";
    EXPECT_EQ(agent::roster()[0].name, "zudar");
}

// The lookup neither trims nor folds case, and an empty name finds nothing.
TEST(Roster, FindIsExact) {
    EXPECT_FALSE(agent::find("Zudar"));
    EXPECT_FALSE(agent::find(" zudar"));
    EXPECT_FALSE(agent::find(""));
    const auto cuda = agent::find("cuda");
    ASSERT_TRUE(cuda);
    EXPECT_EQ(cuda->kind, agent::AgentKind::GpuWorker);
    // The GPU worker is found but carries no model, so code that reads `model` has to allow for an
    // empty optional.
    EXPECT_FALSE(cuda->model);
    EXPECT_EQ(agent::find("phi")->model, std::optional<std::string>("phi4:14b"));
}

TEST(Roles, StoredAndShownNames) {
    // Each row goes both ways: the stored text parses to the role and the role turns back into the
    // same text, so a saved name can be read again. The shown name is separate and capitalised.
    for (const auto& [text, role, shown] :
         std::vector<std::tuple<std::string, roles::Role, std::string>>{{"reasoner", roles::Role::Reasoner, "Reasoner"},
                                                                        {"bulk", roles::Role::Bulk, "Bulk"},
                                                                        {"synthesizer", roles::Role::Synthesizer, "Synthesizer"}}) {
        EXPECT_EQ(roles::parse_role(text), role);
        EXPECT_EQ(roles::to_string(role), text);
        EXPECT_EQ(roles::display_name(role), shown);
    }
    // A capital or a leading space makes the name unknown; the ledger lines below show that plain
    // "coder" is accepted.
    EXPECT_FALSE(roles::parse_role("Coder"));
    EXPECT_FALSE(roles::parse_role(" coder"));
}

class SkillLedgerTest : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
};

TEST_F(SkillLedgerTest, MissingFileIsEmpty) { EXPECT_TRUE(roles::SkillLedger::load(ws()).entries.empty()); }

// Of the six lines, the first, third and fifth become entries, in file order. So entries[1] is
// kimi, and entries[2] is the second qwen line, not merged into the first.
TEST_F(SkillLedgerTest, LoadSkipsMalformedLinesAndKeepsDuplicates) {
    write_file(root() / "ledger.tsv",
               "qwen\tcoder\t4\t2\n"
               "phi\tCoder\t1\t1\n"        // role with a capital: skipped
               "kimi\tverifier\tabc\t3\n"  // attempts unreadable: 0
               "short\tcoder\t1\n"         // three fields: skipped
               "qwen\tcoder\t+2\t1\textra\r\n"
               "\n");
    const auto ledger = roles::SkillLedger::load(ws());
    ASSERT_EQ(ledger.entries.size(), 3u);
    EXPECT_EQ(ledger.entries[1].agent, "kimi");
    EXPECT_EQ(ledger.entries[1].attempts, 0u);
    EXPECT_EQ(ledger.entries[1].successes, 3u);
    // "+2" reads as 2, and neither the fifth field nor the carriage return spoils the line.
    EXPECT_EQ(ledger.entries[2].attempts, 2u);
    EXPECT_EQ(ledger.entries[2].successes, 1u);
}

TEST_F(SkillLedgerTest, NonUtf8FileIsEmpty) {
    // One invalid byte rejects the whole file, even the well-formed line before it, unlike a
    // malformed line, which is skipped alone.
    write_file(root() / "ledger.tsv", "qwen\tcoder\t4\t2\n\xff\n");
    EXPECT_TRUE(roles::SkillLedger::load(ws()).entries.empty());
}

TEST_F(SkillLedgerTest, RecordUpdatesTheFirstMatchAndSaveWritesTabs) {
    std::filesystem::create_directories(root());
    write_file(root() / "ledger.tsv", "qwen\tcoder\t4\t2\nqwen\tcoder\t1\t1\n");
    auto ledger = roles::SkillLedger::load(ws());
    // A success raises both counts of the first qwen line, 4 and 2 to 5 and 3; the duplicate below
    // it stays at 1 and 1.
    ledger.record("qwen", roles::Role::Coder, true);
    // A pair not yet in the ledger is appended at the end. A failure counts as an attempt only,
    // giving 1 and 0.
    ledger.record("phi", roles::Role::Critic, false);
    ledger.record("grok", roles::Role::Bulk, true);
    ASSERT_TRUE(ledger.save(ws()));
    EXPECT_EQ(read_file(root() / "ledger.tsv"),
              "qwen\tcoder\t5\t3\nqwen\tcoder\t1\t1\nphi\tcritic\t1\t0\ngrok\tbulk\t1\t1\n");
    // Saving an empty ledger must empty the existing file, not leave the old lines in place.
    ASSERT_TRUE(roles::SkillLedger{}.save(ws()));
    EXPECT_EQ(read_file(root() / "ledger.tsv"), "");
}

TEST_F(SkillLedgerTest, UpdatesFromSeveralWritersAreAllKept) {
    // Each writer reads the file afresh under the lock: no count is lost,
    // whichever thread (or process) gets there first.
    std::vector<std::thread> writers;
    // Even numbers write to phi and odd ones to qwen, so each agent gets two writers of five
    // updates, ten in all.
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE(roles::update(ws(), [&](roles::SkillLedger& l) {
                    // The last two arguments are successes and failures, and attempts grow by
                    // their sum: ten calls give 10 successes and 30 attempts.
                    l.record_counts(w % 2 ? "qwen" : "phi", roles::Role::Coder, 1, 2);
                }));
        });
    // The threads use the fixture by reference and the totals are complete only once all have
    // ended, so the join comes before the load.
    for (auto& t : writers) t.join();
    const auto ledger = roles::SkillLedger::load(ws());
    ASSERT_EQ(ledger.entries.size(), 2u);
    for (const auto& e : ledger.entries) {
        EXPECT_EQ(e.attempts, 30u) << e.agent;
        EXPECT_EQ(e.successes, 10u) << e.agent;
    }

    // Nothing to record adds no entry; counts stop at their largest value.
    auto ledger2 = roles::SkillLedger{{{"a", roles::Role::Coder, 4294967290u, 1}}};
    ledger2.record_counts("b", roles::Role::Coder, 0, 0);
    // Adds 10 attempts to 4294967290, which would pass the 32-bit maximum, so the count stops at
    // 4294967295; successes go from 1 to 4 as usual.
    ledger2.record_counts("a", roles::Role::Coder, 3, 7);
    ASSERT_EQ(ledger2.entries.size(), 1u);
    EXPECT_EQ(ledger2.entries[0].attempts, 4294967295u);
    EXPECT_EQ(ledger2.entries[0].successes, 4u);
}

TEST(SkillLedger, BestForPrefersTheRateAndTheLaterOnTies) {
    using roles::Role;
    // The rate is successes over attempts, so 3 of 4 beats 1 of 2. An agent with five failed
    // attempts has rate zero and is still chosen over one never tried, and a perfect critic does
    // not count when a coder is wanted.
    const struct {
        std::vector<roles::SkillEntry> entries;
        std::optional<std::string> best;
    } cases[] = {
        {{}, std::nullopt},
        {{{"a", Role::Coder, 4, 2}, {"b", Role::Coder, 2, 1}}, "b"},  // equal rates: the later
        {{{"a", Role::Coder, 4, 3}, {"b", Role::Coder, 2, 1}}, "a"},
        {{{"a", Role::Coder, 0, 0}}, std::nullopt},  // no attempt is never chosen
        {{{"a", Role::Coder, 0, 0}, {"b", Role::Coder, 5, 0}}, "b"},
        {{{"a", Role::Critic, 1, 1}, {"b", Role::Coder, 3, 1}}, "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(roles::SkillLedger{c.entries}.best_for(Role::Coder), c.best);
}

}  // namespace
}  // namespace vorlane
