/*
 * Drives stored operator requests through their status changes and checks the returned request,
 * the file on disk, the journal events and the computed status view. A request goes from pending
 * to claimed and then to consulted, failed or declined; while pending it can also be declined or
 * revoked. Each call proves which request it means by id and digest. Sealing a consultation also
 * needs a Journey receipt that was saved beforehand and bound to that same request. The clock is
 * held at a fixed second, so expiry depends only on the times a test sets.
 */
#include "operator/transitions.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "diagnostics/journey.hpp"
#include "diagnostics/redaction.hpp"
#include "operator/operator_fixtures.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/outcome.hpp"
#include "support/text.hpp"

namespace vorlane::operator_ {
namespace {

using namespace testing;
using vorlane::testing::outcome;
using vorlane::testing::read_file;
using vorlane::testing::write_file;

// The fixture's timestamps are offsets from this second, at which the clock is also held.
constexpr std::uint64_t kNow = 1'700'000'000;
// A well-formed token is "rv" followed by 64 lower-case hex digits. The stored request gets only
// its SHA-256, while revoke_pending is given the token itself.
const std::string kToken = "rv" + std::string(64, 'c');
// Receipts are sealed with this team digest, and mark_consulted has to be given the same one.
const std::string kTeam = std::string(64, 'e');

class Transitions : public OperatorWorkspace {
protected:
    // Google Test builds a new fixture for each test, so a test that moves the clock does not
    // affect the next one.
    clock::Override clock_{kNow};

    // A stored request of the given status, live or expired at kNow.
    OperatorRequest stored(const std::string& id, const std::string& status, bool live = true,
                           const std::string& intent = "consult_only") {
        // An expired request differs only in its deadline, kNow - 1 instead of kNow + 100; its
        // stored status stays as given. The team follows the intent, because building takes two
        // cloud agents while a consultation may include the local qwen.
        auto r = make_request(id, status, kNow - 1000, live ? kNow + 100 : kNow - 1,
                              intent == "consult_only" ? Names{"codex", "qwen"} : Names{"codex", "zudar"}, intent,
                              "demo", digest::sha256_hex(kToken));
        store(r);
        return r;
    }

    // The consultation receipt of a request, bound to it and sealed with kTeam.
    std::string receipt(const OperatorRequest& r, const std::string& suffix = "", bool bound = true,
                        const std::string& project = "demo") {
        // The suffix lets one request have several receipts side by side, such as "j-op1" and
        // "j-op1-libre", without one overwriting another.
        const std::string id = "j-" + r.request_id + suffix;
        auto j = journey::JourneyState::consulted(id, project, "m-" + r.request_id, r.task_sha256,
                                                  std::string(64, 'f'), kTeam, kNow - 10, kNow + 3600);
        EXPECT_TRUE(j) << j.error();
        if (bound) {
            // Binding consumes the state and returns a new one, so the result has to replace j
            // before it is saved.
            j = std::move(*j).bind_operator(r.request_id, r.request_sha256);
            EXPECT_TRUE(j) << j.error();
        }
        // mark_consulted is given only the receipt's id and looks the receipt up, so it must be on
        // disk first.
        EXPECT_TRUE(journey::persist_consulted(root(), *j));
        return id;
    }

    std::vector<diagnostics::DiagnosticEvent> events() const {
        return diagnostics::recent(ws(), 200, diagnostics::EventFilter{std::nullopt, "operator", std::nullopt});
    }

    using Names = std::vector<std::string>;
};

// Every stored state against every operation: the new status, or the refusal.
TEST_F(Transitions, StatusAndOperationMatrix) {
    using Op = std::function<Result<OperatorRequest>(const OperatorRequest&)>;
    // The order here is the column order of the outcomes below; a new operation needs a new entry
    // in each row.
    const std::vector<std::pair<std::string, Op>> ops = {
        {"claim", [this](const OperatorRequest& r) { return claim(ws(), r.request_id, r.request_sha256); }},
        {"resume_claim",
         [this](const OperatorRequest& r) { return resume_claim(ws(), r.request_id, r.request_sha256); }},
        {"mark_consulted",
         [this](const OperatorRequest& r) {
             // A valid receipt is written even where a refusal is expected, so the refusal comes
             // from the request's status or expiry and not from a missing receipt.
             const std::string j = receipt(r);
             return mark_consulted(ws(), r.request_id, r.request_sha256, j, kTeam);
         }},
        {"mark_failed",
         [this](const OperatorRequest& r) {
             return mark_failed(ws(), r.request_id, r.request_sha256, "panne");
         }},
        {"decline",
         [this](const OperatorRequest& r) { return decline(ws(), r.request_id, r.request_sha256, "non"); }},
        {"revoke_pending",
         [this](const OperatorRequest& r) {
             return revoke_pending(ws(), r.request_id, r.request_sha256, kToken);
         }},
    };
    const std::string expired = "demande Operator expiree";
    const std::string taken = "demande Operator deja prise en charge";
    const std::string nothing_to_resume = "aucune consultation Operator interrompue a reprendre";
    const std::string unclaimed = "la demande doit etre prise en charge avant correlation";
    const std::string late = "la demande Operator a expire avant le scellement";
    const std::string cannot_fail = "seule une demande prise en charge peut echouer";
    const std::string not_pending = "seule une demande encore en attente peut etre revoquee par MCP";
    // Expiry is checked before status by claim, resume_claim and mark_consulted: an expired
    // pending request gets the late refusal from mark_consulted, not the one for an unclaimed
    // request. The other three look at the status alone, so an expired request can still be
    // declined. Consulted, failed, declined and revoked requests accept none of the six
    // operations.
    struct Row {
        std::string status;
        bool live;
        std::vector<std::string> outcomes;  // "-> status" or the refusal, in the order of `ops`
    } rows[] = {
        {"pending", true, {"-> claimed", nothing_to_resume, unclaimed, cannot_fail, "-> declined", "-> revoked"}},
        {"pending", false, {expired, expired, late, cannot_fail, "-> declined", "-> revoked"}},
        {"claimed", true, {taken, "-> claimed", "-> consulted", "-> failed", "-> declined", not_pending}},
        {"claimed", false, {expired, expired, late, "-> failed", "-> declined", not_pending}},
        {"consulted", true, {taken, nothing_to_resume, unclaimed, cannot_fail, "demande Operator non declinable", not_pending}},
        {"failed", true, {taken, nothing_to_resume, unclaimed, cannot_fail, "demande Operator non declinable", not_pending}},
        {"declined", true, {taken, nothing_to_resume, unclaimed, cannot_fail, "demande Operator non declinable", not_pending}},
        {"revoked", true, {taken, nothing_to_resume, unclaimed, cannot_fail, "demande Operator non declinable", not_pending}},
    };
    int n = 0;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
            // Each cell gets its own request, op1 to op48 for eight rows of six operations, so a
            // change made in one cell cannot alter the next.
            const auto r = stored("op" + std::to_string(++n), row.status, row.live);
            // Taken before the operation, because a refusal must leave the request file identical
            // to the byte.
            const std::string before = read_file(request_path(ws(), r.request_id));
            auto got = ops[i].second(r);
            const std::string label = row.status + (row.live ? " live, " : " expired, ") + ops[i].first;
            if (got) {
                EXPECT_EQ("-> " + got->status, row.outcomes[i]) << label;
                // Read back from disk, since a correct return value alone would not show that the
                // move was saved.
                EXPECT_EQ(load(ws(), r.request_id)->status, got->status) << label;
            } else {
                EXPECT_EQ(got.error(), row.outcomes[i]) << label;
                EXPECT_EQ(read_file(request_path(ws(), r.request_id)), before) << label;
            }
        }
    }
}

TEST_F(Transitions, ExpiryCountsFromTheSecondAfter) {
    const auto r = stored("op1", "pending");
    // The deadline second itself still counts as live: the claim passes at kNow + 100 and is
    // refused at kNow + 101.
    clock_.set_seconds(r.expires_at);
    auto claimed = claim(ws(), r.request_id, r.request_sha256);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->updated_at, r.expires_at);
    EXPECT_TRUE(resume_claim(ws(), r.request_id, r.request_sha256));

    const auto s = stored("op2", "pending");
    clock_.set_seconds(s.expires_at + 1);
    EXPECT_EQ(outcome(claim(ws(), s.request_id, s.request_sha256)), "demande Operator expiree");
    // Expiry is never written by the refused claim. The file keeps its status, and "expired"
    // appears only in the view computed from the clock, even for op1, which was claimed in time.
    EXPECT_EQ(load(ws(), "op2")->status, "pending");
    EXPECT_EQ(status(ws(), *load(ws(), "op1")).status, "expired");
}

TEST_F(Transitions, ProofOfTheExactRequestComesFirst) {
    const auto r = stored("op1", "pending", false);
    const std::string upper = " " + text::ascii_upper(r.request_sha256) + "\n";
    // A digest in capitals with blanks is the same digest; a wrong one on an
    // expired request is refused for the digest, not for the expiry.
    EXPECT_EQ(outcome(decline(ws(), " op1 ", upper, "non")), "");
    // Expired as well, so the digest refusals below show that the digest is checked before the
    // deadline.
    const auto q = stored("op2", "pending", false);
    EXPECT_EQ(outcome(claim(ws(), "op2", std::string(64, '0'))), "empreinte Operator differente");
    EXPECT_EQ(outcome(claim(ws(), "op2", "abc")), "empreinte SHA-256 invalide");
    EXPECT_EQ(outcome(claim(ws(), "op 2", q.request_sha256)), "identifiant demande invalide");
    EXPECT_EQ(outcome(claim(ws(), "op3", q.request_sha256)), "demande Operator introuvable");
    // Unlike claim, resume_claim reports a malformed id as a request that was not found.
    EXPECT_EQ(outcome(resume_claim(ws(), "op 3", q.request_sha256)), "demande Operator introuvable");
    EXPECT_EQ(outcome(resume_claim(ws(), "op2", std::string(64, '0'))), "empreinte Operator differente");
    // Valid JSON with the schema but no other field. The digest passed with it belongs to op2, yet
    // the answer is "corrompue", so the file is validated before digests are compared.
    write_file(request_path(ws(), "op4"), "{\"schema\": \"vorlane-operator-request-v1\"}");
    EXPECT_EQ(outcome(mark_failed(ws(), "op4", q.request_sha256, "x")), "demande Operator corrompue");
}

TEST_F(Transitions, RevokeNeedsTheTokenHandedOutOnce) {
    const auto r = stored("op1", "pending");
    const std::string sha = r.request_sha256;
    struct Case {
        std::string id, token, message;
    } refusals[] = {
        // The form is checked before anything else, even for an unknown request.
        {"op9", "rv" + std::string(63, 'c'), "jeton de revocation Operator invalide"},
        {"op1", "rv" + std::string(65, 'c'), "jeton de revocation Operator invalide"},
        {"op1", "xx" + std::string(64, 'c'), "jeton de revocation Operator invalide"},
        {"op1", "rv" + std::string(63, 'c') + "g", "jeton de revocation Operator invalide"},
        {"op1", "rv" + std::string(64, 'd'), "jeton de revocation Operator different"},
        // Issued in lower case: the same digits in capitals are another token.
        {"op1", "rv" + std::string(64, 'C'), "jeton de revocation Operator different"},
        {"op9", kToken, "demande Operator introuvable"},
    };
    const std::string before = read_file(request_path(ws(), "op1"));
    for (const auto& c : refusals) EXPECT_EQ(outcome(revoke_pending(ws(), c.id, sha, c.token)), c.message) << c.token;
    EXPECT_EQ(read_file(request_path(ws(), "op1")), before);
    // Refused attempts leave no trace in the journal either, which lets the count below be exactly
    // one.
    EXPECT_TRUE(events().empty());

    // Blanks around the token are trimmed but its case is kept, unlike the request digest, where
    // capitals are accepted.
    auto revoked = revoke_pending(ws(), "op1", sha, "  " + kToken + "\n");
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ(revoked->status, "revoked");
    EXPECT_EQ(revoked->reason, "revoquee par le client MCP avant prise en charge");
    EXPECT_EQ(revoked->updated_at, kNow);
    // The right token does not help a second time: the status is no longer pending, and this
    // refusal adds no event.
    EXPECT_EQ(outcome(revoke_pending(ws(), "op1", sha, kToken)),
              "seule une demande encore en attente peut etre revoquee par MCP");
    const auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].code, "operator_request_revoked");
    EXPECT_EQ(e[0].message, "Demande revoquee avant prise en charge; aucun agent lance.");
    EXPECT_TRUE(e[0].terminal);

    // A request prepared without a token can never be revoked by a token.
    auto bare = make_request("op2", "pending", kNow - 10, kNow + 100, {"codex", "qwen"}, "consult_only", "demo",
                             std::nullopt);
    store(bare);
    EXPECT_EQ(outcome(revoke_pending(ws(), "op2", bare.request_sha256, kToken)),
              "jeton de revocation Operator different");
}

TEST_F(Transitions, TheConsultationReceiptMustBelongToTheRequest) {
    const auto r = stored("op1", "claimed");
    EXPECT_EQ(outcome(mark_consulted(ws(), "op1", r.request_sha256, "j-absent", kTeam)), "recu Journey introuvable");
    EXPECT_EQ(outcome(mark_consulted(ws(), "op1", r.request_sha256, "j 1", kTeam)),
              "identifiant consultation invalide");

    const auto other = stored("op2", "claimed");  // same project and task, another request
    // Each row breaks one condition: another project, a receipt bound to op2, a receipt bound to
    // nothing, and a wrong team digest. The last row's receipt is itself correct, so the same
    // "j-op1" can seal the request further down.
    struct Case {
        std::string journey, team, message;
    } cases[] = {
        {receipt(r, "-ailleurs", true, "autre"), kTeam, "le recu Journey ne correspond pas a la demande Operator"},
        {receipt(other), kTeam, "le recu Journey appartient a une autre demande Operator"},
        {receipt(r, "-libre", false), kTeam, "le recu Journey appartient a une autre demande Operator"},
        {receipt(r), std::string(64, '1'), "l'equipe Journey ne correspond pas a la consultation Operator"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(mark_consulted(ws(), "op1", r.request_sha256, c.journey, c.team)), c.message) << c.journey;
    // None of the refusals moved the request, so it can still be sealed.
    EXPECT_EQ(load(ws(), "op1")->status, "claimed");

    auto sealed = mark_consulted(ws(), "op1", r.request_sha256, "j-op1", text::ascii_upper(kTeam));
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->consultation_id, "j-op1");
    // The run id is not an argument of the call; it is taken from the receipt, where it was set to
    // "m-" plus the request id.
    EXPECT_EQ(sealed->consultation_run_id, "m-op1");
}

TEST_F(Transitions, EachMoveLeavesItsEvent) {
    const auto only = stored("op1", "pending");
    const auto build = stored("op2", "pending", true, "consult_then_build");
    ASSERT_TRUE(claim(ws(), "op1", only.request_sha256));
    ASSERT_TRUE(claim(ws(), "op2", build.request_sha256));
    ASSERT_TRUE(mark_consulted(ws(), "op1", only.request_sha256, receipt(only), kTeam));
    ASSERT_TRUE(mark_consulted(ws(), "op2", build.request_sha256, receipt(build), kTeam));
    // Stored as claimed directly, so no claim event is recorded for op3, nor for op4 below.
    const auto failing = stored("op3", "claimed");
    const std::string secret = "le client a dit token=abc123 dans /home/moi/x";
    auto failed = mark_failed(ws(), "op3", failing.request_sha256, secret);
    ASSERT_TRUE(failed);
    // The raw text must not reach the stored reason; the table below expects the same sanitized
    // form in the event.
    EXPECT_EQ(failed->reason, diagnostics::sanitize_message(secret));
    const auto declining = stored("op4", "claimed", false);
    ASSERT_TRUE(decline(ws(), "op4", declining.request_sha256, "trop tard"));
    EXPECT_FALSE(resume_claim(ws(), "op1", only.request_sha256));  // records nothing

    // Six events in reverse order of the calls. Sealing is worded by intent: op1 ends as
    // "completed" although its request is stored as "consulted", while op2 keeps the state
    // "consulted" because construction may follow. Only the failure is marked retryable, and only
    // the claims are not terminal.
    struct Expected {
        std::string run, code, level, state, message;
        bool terminal, retryable;
    } expected[] = {
        {"op4", "operator_request_declined", "warning", "declined", "trop tard", true, false},
        {"op3", "operator_consultation_failed", "error", "failed", diagnostics::sanitize_message(secret), true, true},
        {"op2", "operator_consultation_linked", "info", "consulted",
         "Consultation scellee et liee a Journey; la mission complete autorisee peut poursuivre vers la construction "
         "bornee.",
         true, false},
        {"op1", "operator_consult_only_completed", "info", "completed",
         "Consultation read-only scellee et terminee; aucune construction autorisee.", true, false},
        {"op2", "operator_request_claimed", "info", "claimed",
         "Capacite one-shot consommee; mission complete autorisee par le canal de controle, consultation en "
         "preparation.",
         false, false},
        {"op1", "operator_request_claimed", "info", "claimed",
         "Capacite one-shot consommee; consultation read-only autorisee par le canal de controle.", false, false},
    };
    const auto e = events();  // newest first
    // A wrong count has to stop the test here, because the loop indexes both lists together.
    ASSERT_EQ(e.size(), std::size(expected));
    for (std::size_t i = 0; i < e.size(); ++i) {
        const auto& x = expected[i];
        EXPECT_EQ(e[i].run_id, x.run) << i;
        EXPECT_EQ(e[i].code, x.code) << i;
        EXPECT_EQ(e[i].level, x.level) << i;
        EXPECT_EQ(e[i].state, x.state) << i;
        EXPECT_EQ(e[i].message, x.message) << i;
        EXPECT_EQ(e[i].terminal, x.terminal) << i;
        EXPECT_EQ(e[i].retryable, x.retryable) << i;
        EXPECT_EQ(e[i].project_id, "demo") << i;
        // The run id of an event is the request id, so it finds the request whose deadline the
        // event must carry; for op4 that deadline has already passed.
        EXPECT_EQ(e[i].deadline_at, load(ws(), x.run)->expires_at) << i;
    }
}

TEST_F(Transitions, AJournalThatCannotBeWrittenChangesNoOutcome) {
    // A plain file takes the place of the journal's directory, so the event of the claim cannot be
    // written. The claim must still succeed and be saved.
    write_file(root() / "diagnostics", "pas un dossier");
    const auto r = stored("op1", "pending");
    auto claimed = claim(ws(), "op1", r.request_sha256);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(load(ws(), "op1")->status, "claimed");
}

TEST_F(Transitions, StatusViewFollowsTheReceipt) {
    const auto r = stored("op1", "claimed");
    const std::string j = receipt(r);
    ASSERT_TRUE(mark_consulted(ws(), "op1", r.request_sha256, j, kTeam));
    auto s = status(ws(), *load(ws(), "op1"));
    EXPECT_EQ(s.status, "consulted");
    EXPECT_EQ(s.journey_status, "consulted");
    // Only the receipt advances here. The request file still says "consulted", so "building" in
    // the view can come only from the receipt.
    ASSERT_TRUE(journey::authorize(root(), j, "run-1"));
    ASSERT_TRUE(journey::mark_building(root(), j, "run-1"));
    s = status(ws(), *load(ws(), "op1"));
    EXPECT_EQ(s.status, "building");
    EXPECT_FALSE(s.expired);

    // Without its receipt the view falls back to the stored status and leaves journey_status empty
    // instead of failing.
    fs::remove(journey::state_path(root(), j));
    s = status(ws(), *load(ws(), "op1"));
    EXPECT_EQ(s.status, "consulted");
    EXPECT_FALSE(s.journey_status);

    const auto late = stored("op2", "claimed", false);
    s = status(ws(), late);
    EXPECT_EQ(s.status, "expired");
    EXPECT_TRUE(s.expired);
    // The view carries the request unchanged, so a caller can still tell that the expired request
    // had been claimed.
    EXPECT_EQ(s.request.status, "claimed");
}

}  // namespace
}  // namespace vorlane::operator_
