/*
 * Records usage observations from writers killed at random moments and checks that acknowledged
 * ones are still listed. The two callbacks share a number: write puts n in the run id and
 * read_back takes it out again, so that records can be matched to writes.
 */
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/kill_at_random.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"

namespace vorlane::usage_ledger {
namespace {

class UsageLedgerKills : public testing::TempWorkspace {};

// Writers of the ledger killed at random instants: the next recording goes
// through at once and nothing acknowledged is missing.
TEST_F(UsageLedgerKills, AKilledRecorderNeverBlocksTheNextOrLosesAnAcknowledgedRecord) {
    testing::KillProbe probe;
    probe.rounds = testing::kill_rounds(30);
    probe.write = [this](std::uint64_t n) {
        UsageObservationInput in;
        in.project_id = "demo";
        in.run_id = "k" + std::to_string(n);
        in.intent = "workplan";
        in.task_class = "simple";
        in.agents = {"codex"};
        in.terminal_status = "succeeded";
        in.monthly_cost_status = "known";
        in.surface = "workplan";
        in.gate_success = true;
        auto r = record(root(), in);
        // An empty string stands for an acknowledged recording; otherwise the ledger's own error
        // is handed back.
        return r ? std::string() : r.error();
    };
    probe.read_back = [this] {
        std::set<std::uint64_t> held;
        // Run id "k12" gives 12 once its leading letter is dropped.
        for (const auto& o : list(root(), 10000))
            if (auto n = text::parse_u64(std::string_view(o.run_id).substr(1))) held.insert(*n);
        return held;
    };
    EXPECT_EQ(testing::kill_writers_at_random(probe), "");
}

}  // namespace
}  // namespace vorlane::usage_ledger
