#include "operator/prepare.hpp"

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "operator/operator_fixtures.hpp"
#include "operator/transitions.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/outcome.hpp"
#include "support/race.hpp"
#include "support/text.hpp"

namespace vorlane::operator_ {
namespace {

using namespace testing;
using vorlane::testing::outcome;
using Names = std::vector<std::string>;

constexpr std::uint64_t kNow = 1'700'000'000;

class Preparation : public OperatorWorkspace {
protected:
    // codex on one manual session of the project, the synthesizer ready.
    OperatorAvailabilitySnapshot ready_ = snapshot({pane("codex", "demo", "c:0.0"), local("qwen")});

    Result<PrepareResult> prepare(const std::string& task = kTask, const Names& agents = {"codex", "qwen"},
                                  std::uint64_t ttl = 900, const std::string& project = "demo",
                                  const std::string& intent = "consult_only") {
        return prepare_with_availability(ws(), project, task, agents, intent, ttl, ready_);
    }

    std::vector<diagnostics::DiagnosticEvent> events() const {
        return diagnostics::recent(ws(), 200, diagnostics::EventFilter{std::nullopt, "operator", std::nullopt});
    }
};

TEST_F(Preparation, RefusalsComeInOrderAndWriteNothing) {
    // A discovered project: a Git folder under the home's projects, no project file.
    fs::create_directories(home() / "projects" / "decouvert" / ".git");

    struct Case {
        std::string project, intent, task;
        Names agents;
        std::string message;
    } cases[] = {
        {"a b", "consult_only", kTask, {"codex"}, "identifiant projet invalide"},
        {"inconnu", "consult_only", kTask, {"codex"}, "projet Operator inconnu"},
        {"decouvert", "consult_only", kTask, {"codex"}, "le MCP Operator exige un projet explicitement configure"},
        {"demo", "build", kTask, {"codex"}, "intention attendue: consult_only ou consult_then_build"},
        // Seven characters once trimmed, although longer with the spaces.
        {"demo", "consult_only", "   1234567   ", {"codex"}, "mission Operator attendue entre 8 et 12000 caracteres"},
        {"demo", "consult_only", "Fais un git push puis lance sudo make", {"codex"},
         "mission refusee par le pare-feu: changement de branche/reset git, commande shell"},
        {"demo", "consult_only", kTask, {"codex", "CODEX"}, "un agent Operator ne peut apparaitre qu'une fois"},
        {"demo", "consult_then_build", kTask, {"codex", "qwen"},
         "consult_then_build exige deux agents cloud pour implementation et revue"},
        {"demo", "consult_only", kTask, {"codex", "zudar"},
         "configuration Operator non eligible: agent_manual_session_required:zudar,agent_not_consult_ready:zudar"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(prepare(c.task, c.agents, 900, c.project, c.intent)), c.message) << c.project << " " << c.task;
    EXPECT_TRUE(list_unlocked(ws()).empty());
    EXPECT_TRUE(events().empty());

    ready_.agents.pop_back();  // the synthesizer went away
    EXPECT_EQ(outcome(prepare()),
              "configuration Operator non eligible: agent_not_consult_ready:qwen,local_synthesizer_not_ready");
}

TEST_F(Preparation, ANewRequestIsPendingWithAOneTimeRevokeToken) {
    clock::Override clock(kNow);
    auto r = prepare("  \n" + kTask + "\t ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->deduplicated);
    const auto& q = r->request;
    EXPECT_TRUE(q.request_id.starts_with("op")) << q.request_id;
    EXPECT_EQ(q.task, kTask);
    EXPECT_EQ(q.task_sha256, digest::sha256_hex(kTask));
    EXPECT_EQ(q.selected_agents, (Names{"codex", "qwen"}));
    EXPECT_EQ(q.status, "pending");
    EXPECT_EQ(q.created_at, kNow);
    EXPECT_EQ(q.updated_at, kNow);
    EXPECT_EQ(q.expires_at, kNow + 900);
    EXPECT_TRUE(q.validate());

    ASSERT_TRUE(r->revoke_token);
    const std::string& token = *r->revoke_token;
    EXPECT_EQ(token.size(), 66u);
    EXPECT_TRUE(token.starts_with("rv"));
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    EXPECT_EQ(q.revoke_token_sha256, digest::sha256_hex(token));
    // The token itself is in no file and no event.
    EXPECT_EQ(load(ws(), q.request_id)->request_sha256, q.request_sha256);
    EXPECT_EQ(vorlane::testing::read_file(request_path(ws(), q.request_id)).find(token.substr(2)), std::string::npos);
    EXPECT_EQ(vorlane::testing::read_file(diagnostics::current_log(ws())).find(token.substr(2)), std::string::npos);

    const auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].code, "operator_request_prepared");
    EXPECT_EQ(e[0].level, "info");
    EXPECT_EQ(e[0].state, "pending");
    EXPECT_EQ(e[0].run_id, q.request_id);
    EXPECT_EQ(e[0].project_id, "demo");
    EXPECT_EQ(e[0].deadline_at, q.expires_at);
    EXPECT_EQ(e[0].message, "Demande Operator preparee; aucune execution et aucune approbation.");
    EXPECT_FALSE(e[0].terminal || e[0].retryable);

    EXPECT_TRUE(random_capability("go")->starts_with("go"));
    EXPECT_NE(*random_capability("rv"), token);
}

TEST_F(Preparation, TimeToLiveIsClampedTo60To900Seconds) {
    clock::Override clock(kNow);
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 60}, {60, 60}, {61, 61}, {900, 900}, {5000, 900}};
    int i = 0;
    for (const auto& [ttl, lived] : cases) {
        auto r = prepare(kTask + " " + std::to_string(i++), {"codex", "qwen"}, ttl);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->request.expires_at - r->request.created_at, lived) << ttl;
    }
}

TEST_F(Preparation, AnIdenticalLiveRequestIsReturnedInstead) {
    clock::Override clock(kNow);
    auto first = prepare();
    ASSERT_TRUE(first);
    clock.advance(std::chrono::seconds(30));

    // The team is sorted before its digest is taken: the same agents in
    // another order are the same request.
    for (const Names& agents : {Names{"codex", "qwen"}, Names{"qwen", " Codex"}}) {
        auto again = prepare(kTask + "  ", agents);
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->deduplicated);
        EXPECT_FALSE(again->revoke_token);
        EXPECT_EQ(again->request.request_id, first->request.request_id);
        EXPECT_EQ(again->request.updated_at, kNow);  // nothing rewritten
    }
    EXPECT_EQ(list_unlocked(ws()).size(), 1u);
    const auto e = events();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].code, "operator_request_deduplicated");
    EXPECT_EQ(e[0].state, "pending");

    // Another task is another request.
    auto other = prepare(kTask + " Et les remboursements ?");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->deduplicated);

    // Once the first has expired, or reached a final status, it is prepared anew.
    clock.set_seconds(first->request.expires_at + 1);
    auto after_expiry = prepare();
    ASSERT_TRUE(after_expiry);
    EXPECT_FALSE(after_expiry->deduplicated);
    ASSERT_TRUE(decline(ws(), after_expiry->request.request_id, after_expiry->request.request_sha256, "non"));
    auto after_decline = prepare();
    ASSERT_TRUE(after_decline);
    EXPECT_FALSE(after_decline->deduplicated);
    EXPECT_EQ(list_unlocked(ws()).size(), 4u);
}

TEST_F(Preparation, TheQueueHoldsTwentyLiveRequests) {
    clock::Override clock(kNow);
    // Closed and expired requests do not count.
    store(make_request("op1", "declined", kNow - 100, kNow + 500));
    store(make_request("op2", "pending", kNow - 1000, kNow - 1));
    std::string first_task;
    for (int i = 0; i < 20; ++i) {
        const std::string task = kTask + " Question " + std::to_string(i);
        if (i == 0) first_task = task;
        ASSERT_TRUE(prepare(task)) << i;
    }
    EXPECT_EQ(outcome(prepare(kTask + " Question 20")),
              "file Operator pleine; traite ou revoque une demande existante");
    auto duplicate = prepare(first_task);
    ASSERT_TRUE(duplicate) << duplicate.error();
    EXPECT_TRUE(duplicate->deduplicated);
    EXPECT_EQ(list_unlocked(ws()).size(), 22u);
}

TEST_F(Preparation, WithoutNamesTheRecommendedTeamIsUsed) {
    ready_ = snapshot({pane("codex", "demo", "c:0.0"), pane("grok", "demo", "g:0.0"), local("phi"), local("qwen")});
    // The profile prefers codex then zudar (absent): codex, then grok and qwen
    // in the fallback order; phi comes too late.
    auto r = prepare(kTask, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->request.selected_agents, (Names{"codex", "grok", "qwen"}));
}

// Of the records beyond the 200 newest, creation collects the closed ones
// and those that expired waiting (their status still says pending or
// claimed), and keeps the live ones however old.
TEST_F(Preparation, CreationCollectsTheOldestClosedAndExpiredRecords) {
    constexpr std::uint64_t kNow = 2'000'000'000;
    clock::Override clock(kNow);
    for (int i = 0; i < 205; ++i) {
        const bool live = i < 3;
        const char* status = i <= 3 ? "claimed" : i == 4 ? "pending" : "declined";
        // Of another project: the new request is made, not found among them.
        auto r = make_request("op" + std::to_string(100 + i), status, 1000, live ? kNow + 600 : kNow - 1,
                              {"codex", "qwen"}, "consult_only", "ancien");
        r.updated_at = 1000 + static_cast<std::uint64_t>(i);
        store(r);
    }
    ASSERT_TRUE(prepare());
    // 206 records: the 200 newest stay, of the 6 oldest the 3 live claimed ones stay.
    const auto left = list_unlocked(ws());
    EXPECT_EQ(left.size(), 203u);
    for (const char* id : {"op100", "op101", "op102"}) EXPECT_TRUE(load(ws(), id)) << id;
    for (const char* id : {"op103", "op104", "op105"}) EXPECT_FALSE(load(ws(), id)) << id;
    EXPECT_TRUE(load(ws(), "op106"));
}

// Two processes prepare the same request at the same instant: deduplication
// and the write are one locked step, so one creates and the other reuses.
TEST_F(Preparation, TwoProcessesPreparingTogetherMakeOneRequest) {
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        const std::string task = kTask + " Tour " + std::to_string(round);
        // The children draw their ids from a copy of this process's
        // sequence; should an earlier test have left it ahead of the clock,
        // every round's children would draw the same ids. Move it on.
        message::SEQ.fetch_add(1'000'000);
        const auto codes = vorlane::testing::race_in_processes(2, [&](int) {
            auto r = prepare(task);
            return !r ? 2 : r->deduplicated ? 1 : 0;
        });
        EXPECT_TRUE((codes == std::vector<int>{0, 1} || codes == std::vector<int>{1, 0}))
            << "round " << round << ": " << codes[0] << " and " << codes[1];
    }
    EXPECT_EQ(list_unlocked(ws()).size(), static_cast<std::size_t>(kRounds));
    std::size_t prepared = 0, deduplicated = 0;
    for (const auto& e : events()) {
        prepared += e.code == "operator_request_prepared";
        deduplicated += e.code == "operator_request_deduplicated";
    }
    EXPECT_EQ(prepared, static_cast<std::size_t>(kRounds));
    EXPECT_EQ(deduplicated, static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace vorlane::operator_
