// The seal of a consultation: the canonical team text and its digest, and the
// seal and receipt made from a finished consultation.
#include "consultation_seal.hpp"

#include <gtest/gtest.h>

#include "support/digest.hpp"

namespace vorlane::desktop {
namespace {

using Targets = std::vector<OrchTargetRequest>;

// The digest identifies a team, so two spellings of the same team must give the same text. Agent
// lines come before target lines, and each group is sorted by itself.
TEST(TeamDigest, CanonicalTextSortsNamesAndBindingsByBytesWhateverTheirOrderCaseAndBlanks) {
    const std::string expected =
        "agent:grok\nagent:zudar\ntarget:grok=s2:0.0\ntarget:zudar=s1:0.0\n";
    // The blank and the capital in " Grok" must vanish, giving agent:grok. In the same way the
    // pair "GROK", " s2:0.0 " becomes target:grok=s2:0.0, with the binding trimmed as well.
    const std::vector<std::vector<std::string>> agent_orders = {{" Grok", "zudar"}, {"zudar", " Grok"}};
    const std::vector<Targets> target_orders = {{{"zudar", "s1:0.0"}, {"GROK", " s2:0.0 "}},
                                                {{"GROK", " s2:0.0 "}, {"zudar", "s1:0.0"}}};
    // Two agent orders by two target orders give four combinations, all held to the one expected
    // text.
    for (const auto& agents : agent_orders)
        for (const auto& targets : target_orders) {
            EXPECT_EQ(orch_team_text(agents, targets), expected);
            EXPECT_EQ(orch_team_sha256(agents, targets), digest::sha256_hex(expected));
        }
}

// Lower case is applied to agent names but not to bindings. With s1:0.0 and S1:0.0 the two agents
// therefore hold distinct targets, and the rule against sharing a session doesn't refuse them.
TEST(TeamDigest, KeepsTheTargetsCaseAndAcceptsALocalModelAlone) {
    EXPECT_EQ(orch_team_text({"zudar", "grok"}, {{"zudar", "s1:0.0"}, {"grok", "S1:0.0"}}),
              "agent:grok\nagent:zudar\ntarget:grok=S1:0.0\ntarget:zudar=s1:0.0\n");
    EXPECT_EQ(orch_team_text({"qwen"}, {}), "agent:qwen\n");
    // The binding is part of what is digested: the same agent moved from %1 to %2 makes another
    // team.
    EXPECT_NE(orch_team_sha256({"codex"}, {{"codex", "%1"}}), orch_team_sha256({"codex"}, {{"codex", "%2"}}));
}

// Names are compared after trimming and lower-casing, so codex with CODEX counts as a repeat, both
// among agents and among targets. Several rows would break a later rule too, and their text fixes
// which check speaks first: cuda without a target is refused as an unavailable worker, not for a
// lacking session.
TEST(TeamDigest, RefusesEachBrokenRuleWithItsText) {
    struct Case {
        std::vector<std::string> agents;
        Targets targets;
        std::string error;
    } cases[] = {
        {{}, {}, "équipe de consultation invalide"},
        {{"codex", "  "}, {{"codex", "%1"}}, "équipe de consultation invalide"},
        {{"codex", "CODEX"}, {{"codex", "%1"}}, "un agent ne peut apparaître qu'une fois dans l'équipe"},
        {{"codex"}, {{"codex", " "}}, "cible forfait vide"},
        {{"codex"}, {{"", "%1"}}, "cible forfait vide"},
        {{"codex", "zudar", "grok"},
         {{"codex", "s1:0.0"}, {"zudar", "s2:0.0"}, {"grok", "s1:0.0"}},
         "une session tmux ne peut représenter qu'un seul agent"},
        {{"codex"}, {{"codex", "%1"}, {"Codex", "%2"}}, "une session tmux ne peut représenter qu'un seul agent"},
        {{"codex"}, {{"codex", "%1"}, {"grok", "%2"}}, "cible fournie pour un agent absent de l'équipe"},
        {{"codex", "hal"}, {{"codex", "%1"}}, "agent inconnu dans l'équipe : hal"},
        {{"codex", "grok"}, {{"codex", "%1"}}, "session forfait manquante pour grok"},
        {{"qwen"}, {{"qwen", "%1"}}, "une IA locale ne doit pas recevoir de cible tmux : qwen"},
        {{"cuda"}, {}, "worker non disponible dans Dozezariz : cuda"},
        {{"cuda"}, {{"cuda", "%1"}}, "worker non disponible dans Dozezariz : cuda"},
    };
    for (const auto& c : cases) {
        // The refusals are read through the digest, which shows that it hands on the error of the
        // team text instead of digesting an invalid team.
        const auto digest = orch_team_sha256(c.agents, c.targets);
        ASSERT_FALSE(digest) << c.error;
        EXPECT_EQ(digest.error(), c.error);
    }
}

TEST(Seal, DigestsTheTrimmedTaskAndSynthesisAndLastsNineHundredSeconds) {
    // Both receipts share the run id and the time, and their project, task and synthesis differ by
    // outer blanks alone, so equal digests prove that trimming comes before hashing.
    const auto plain = consultation_receipt("o1", " p ", "Écrire la page", "## Spec\n", "t", std::nullopt, 1000);
    const auto blanks = consultation_receipt("o1", "p", "  Écrire la page \n", " ## Spec", "t", std::nullopt, 1000);
    EXPECT_EQ(plain.seal.task_sha256, blanks.seal.task_sha256);
    EXPECT_EQ(plain.seal.task_sha256, digest::sha256_hex("Écrire la page"));
    EXPECT_EQ(plain.seal.synthesis, "## Spec");
    EXPECT_EQ(plain.seal.spec_sha256, digest::sha256_hex("## Spec"));
    // Equal content doesn't make equal ids: each sealing gets its own, even for the same run at
    // the same second.
    EXPECT_NE(plain.seal.consultation_id, blanks.seal.consultation_id);
    EXPECT_TRUE(plain.seal.consultation_id.starts_with("c"));
    EXPECT_EQ(plain.seal.project_id, "p");
    // Made at 1000 with a life of 900 seconds, the seal expires at 1900.
    EXPECT_EQ(plain.seal.expires_at, 1900u);
    EXPECT_EQ(plain.seal.intent, "consult_then_build");
    EXPECT_FALSE(plain.seal.operator_request_id);
    EXPECT_FALSE(plain.seal.authorization_token_sha256);
    EXPECT_EQ(plain.seal.authorization_expires_at, 0u);
    EXPECT_FALSE(plain.seal.consumed);
    EXPECT_FALSE(plain.seal.operator_mission_consent);
    // The sum saturates. Plain unsigned addition of 900 to UINT64_MAX - 5 would wrap round to 894
    // and make a new seal look long expired.
    EXPECT_EQ(consultation_receipt("o", "p", "t", "s", "d", std::nullopt, UINT64_MAX - 5).seal.expires_at, UINT64_MAX);

    // The whole text is compared, so key order counts, and an absent operator request must appear
    // as null rather than be left out. The authorization and consumption fields of the seal have
    // no place in the receipt.
    const auto json = wire::to_json(plain.receipt);
    EXPECT_EQ(json.dump(), "{\"consultationId\":\"" + plain.seal.consultation_id +
                               "\",\"consultationRunId\":\"o1\",\"projectId\":\"p\",\"taskSha256\":\"" +
                               plain.seal.task_sha256 + "\",\"specSha256\":\"" + plain.seal.spec_sha256 +
                               "\",\"teamSha256\":\"t\",\"intent\":\"consult_then_build\",\"operatorRequestId\":null,"
                               "\"spec\":\"## Spec\",\"expiresAt\":1900}");
}

// With a bound request the intent comes from the context and replaces the consult_then_build that
// a plain consultation gets. The request's digest and the mission consent are checked on the seal,
// its id and intent on both seal and receipt.
TEST(Seal, CarriesTheBoundRequestItsIntentAndTheMissionConsent) {
    ActiveOperatorContext context;
    context.request_id = "req-1";
    context.request_sha256 = std::string(64, 'a');
    context.intent = "consult_only";
    context.mission_consent = true;
    const auto sealed = consultation_receipt("req-1", "p", "t", "s", "d", context, 5);
    EXPECT_EQ(sealed.seal.intent, "consult_only");
    EXPECT_EQ(sealed.seal.operator_request_id, "req-1");
    EXPECT_EQ(sealed.seal.operator_request_sha256, std::string(64, 'a'));
    EXPECT_TRUE(sealed.seal.operator_mission_consent);
    EXPECT_EQ(sealed.receipt.operator_request_id, "req-1");
    EXPECT_EQ(sealed.receipt.intent, "consult_only");
}

}  // namespace
}  // namespace vorlane::desktop
