// The Operator lane as the page drives it, through the harness in session
// mode (the lane lives in the program's memory): native consent, arming,
// claim with the exact panes, marks and abort; and the workshop readiness.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "operator/request.hpp"
#include "operator/transitions.hpp"
#include "operator_lane.hpp"
#include "support/clock.hpp"
#include "operator_requests.hpp"
#include "support/fixtures.hpp"
#include "support/harness_session.hpp"
#include "support/stand_in_clients.hpp"
#include "support/text.hpp"
#include "workshop_fixture.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_requests::plant_request;

// Follows a planted Operator request through consent, arming, claim and end, whether that end is a
// mark, an abort or a deadline. Arming and activity are held in the memory of the process, so the
// page's calls share one HarnessSession, while the tests that move the clock or supply their own
// consent call the lane functions directly. The request itself is stored in the workspace and
// outlives the lane, which is what the restart and expiry tests rely on. A codex client runs in a
// private tmux and its pane is the target a claim must bind; qwen has no pane here and gets no
// binding.
class OperatorLane : public Workshop {
protected:
    void SetUp() override {
        Workshop::SetUp();
        tmux_.new_session("codex", clients_.command("codex", {}, project_.path()));
        // Waits for the client's prompt line, so that no test claims a pane whose client is still
        // starting.
        tmux_.wait_for("codex", "? for shortcuts");
        codex_ = testing::pane_id_of(tmux_, "codex");
    }
    // The lane's calls name a request by its id and its digest together, so a consent holds for
    // that exact content and not merely for a name.
    json ids(const operator_::OperatorRequest& r) const {
        return {{"requestId", r.request_id}, {"requestSha256", r.request_sha256}};
    }
    testing::PrivateTmux tmux_;
    testing::StandInClients clients_;
    // The pane id read in SetUp, compared later with the target of the claimed binding.
    std::string codex_;
};

TEST_F(OperatorLane, ConsentArmsTheLaneForTheExactRequestOnly) {
    const auto consult = plant_request(ws_, "req-a", "atelier-vorlane", {"codex", "qwen"});
    // Planted for another project and with another task, so it differs from the first request in
    // more than its id.
    const auto other = plant_request(ws_, "req-b", "ailleurs", {"qwen"}, "consult_only", 600,
                                     "Une autre demande à consulter");
    // The scripted dialog answers are used in order, one for each enable call below: the first
    // declined, the next two accepted.
    testing::HarnessSession lane("decline,accept,accept");
    const auto declined = lane.answer(lane.call("operator_lane_enable", ids(consult)));
    EXPECT_EQ(declined["error"], "autorisation native de consultation annulée");
    // A declined dialog leaves the request pending, so the same request can be asked about again.
    const auto armed = lane.answer(lane.call("operator_lane_enable", ids(consult)));
    ASSERT_TRUE(armed.contains("result")) << armed.dump();
    const auto& status = armed["result"];
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["oneShot"], true);
    EXPECT_EQ(status["armedRequestId"], "req-a");
    EXPECT_TRUE(status["activeRequestId"].is_null());
    // The window is 900 seconds, the 15 minutes named in the dialog; 890 leaves ten seconds for
    // the time the test itself takes.
    EXPECT_GE(status["enabledUntil"].get<std::uint64_t>(), message::now_stamp() + 890);
    // Arming does not take a request out of the pending list, so both are still there. The panes
    // are bound by the claim, hence the empty bindings.
    ASSERT_EQ(status["pending"].size(), 2u);
    EXPECT_TRUE(status["pending"][0]["targetBindings"].empty());

    // Another request while the window is open: asked, then refused.
    const auto refused = lane.answer(lane.call("operator_lane_enable", ids(other)));
    EXPECT_EQ(refused["error"], "la lane Operator est déjà armée pour une autre demande");

    std::vector<json> dialogs;
    for (const auto& l : lane.lines())
        if (l.contains("dialog")) dialogs.push_back(l["dialog"]);
    // Three dialogs for three calls: the request refused by the armed lane was shown to the user
    // first.
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[0]["title"], "Vorlane · autoriser la consultation");
    EXPECT_EQ(dialogs[0]["message"],
              "Atelier : Atelier du test\nÉquipe : codex + qwen\n\nAutoriser cette consultation unique pendant 15 "
              "minutes ? Aucune construction ne sera autorisée par ce geste.");
    EXPECT_EQ(dialogs[0]["accept"], "Autoriser");
    EXPECT_EQ(dialogs[0]["decline"], "Annuler");
    // The first line is 25 characters plus its newline, 26 in all. It names the workshop
    // differently from the first dialog, because this request belongs to the project "ailleurs".
    EXPECT_EQ(dialogs[2]["message"].get<std::string>().substr(0, 26), "Atelier : Atelier Vorlane\n");

    const auto disabled = lane.answer(lane.call("operator_lane_disable"));
    EXPECT_EQ(disabled["result"]["enabled"], false);
    EXPECT_TRUE(disabled["result"]["armedRequestId"].is_null());
    EXPECT_EQ(lane.finish(), 0);
    // Each consent leaves a request event followed by its outcome. Disabling the lane adds nothing
    // under this request.
    EXPECT_EQ(journal_codes("req-a", "operator"),
              (std::vector<std::string>{"operator_native_authorization_requested", "operator_native_authorization_cancelled",
                                        "operator_native_authorization_requested", "operator_lane_armed"}));
    // The user accepted this one, so the journal shows a failed arming and not a cancelled
    // authorisation.
    EXPECT_EQ(journal_codes("req-b", "operator"), (std::vector<std::string>{"operator_native_authorization_requested",
                                                           "operator_lane_arm_failed"}));
}

TEST_F(OperatorLane, AClaimTakesTheArmedRequestWithItsExactPanesAndMarksEndIt) {
    const auto r = plant_request(ws_, "req-c", "atelier-vorlane", {"codex", "qwen"});
    testing::HarnessSession lane("accept");
    // Not armed yet.
    EXPECT_EQ(lane.answer(lane.call("operator_lane_claim", ids(r)))["error"], "lane Operator fermee ou expiree");
    json blocked = ids(r);
    blocked["reason"] = "orch_busy";
    // The reason is a valid one here; the refusal comes from the lane, which is not armed.
    EXPECT_EQ(lane.answer(lane.call("operator_lane_mark_claim_blocked", blocked))["error"],
              "blocage Operator non lié à la lane armée exacte");
    ASSERT_TRUE(lane.answer(lane.call("operator_lane_enable", ids(r))).contains("result"));
    // Now the lane is armed for the right request and only the reason is wrong.
    blocked["reason"] = "inconnu";
    EXPECT_EQ(lane.answer(lane.call("operator_lane_mark_claim_blocked", blocked))["error"],
              "motif de blocage Operator non autorisé");
    // The spaces around the reason are dropped before it is checked. A blocked claim leaves the
    // lane armed, which is why the claim below can still succeed.
    blocked["reason"] = " orch_busy ";
    EXPECT_EQ(lane.answer(lane.call("operator_lane_mark_claim_blocked", blocked))["result"]["armedRequestId"], "req-c");

    const auto claimed = lane.answer(lane.call("operator_lane_claim", ids(r)));
    ASSERT_TRUE(claimed.contains("result")) << claimed.dump();
    EXPECT_EQ(claimed["result"]["status"], "claimed");
    // Only codex appears, with the pane found in SetUp, although the request also selected qwen.
    EXPECT_EQ(claimed["result"]["targetBindings"].dump(),
              json::array({{{"agentId", "codex"}, {"target", codex_}}}).dump());
    // The claim moves the request from the armed place to the active one and out of the pending
    // list.
    const auto status = lane.answer(lane.call("operator_lane_status"))["result"];
    EXPECT_EQ(status["activeRequestId"], "req-c");
    EXPECT_TRUE(status["armedRequestId"].is_null());
    // The request was planted with the default lifetime of 600 seconds, shorter than the 900 of
    // the lane, and the earlier of the two ends is kept.
    EXPECT_EQ(status["activeUntil"], r.expires_at);  // the request ends before the 900 s
    EXPECT_TRUE(status["pending"].empty());
    // One consultation per consent.
    EXPECT_EQ(lane.answer(lane.call("operator_lane_claim", ids(r)))["error"], "lane Operator fermee ou expiree");

    // The digest is right but the id is not, and the mark is refused. The active consultation is
    // untouched, as the abort that follows shows.
    json failed = ids(r);
    failed["requestId"] = "req-autre";
    failed["reason"] = "x";
    EXPECT_EQ(lane.answer(lane.call("operator_lane_mark_failed", failed))["error"],
              "demande differente de la consultation Operator active");
    // Aborting names no request: it ends whichever consultation is active and stores it as failed
    // with a fixed reason.
    const auto aborted = lane.answer(lane.call("operator_lane_abort_active"));
    ASSERT_TRUE(aborted.contains("result")) << aborted.dump();
    EXPECT_EQ(aborted["result"]["status"], "failed");
    EXPECT_EQ(aborted["result"]["reason"], "Consultation annulée depuis le cockpit.");
    EXPECT_TRUE(lane.answer(lane.call("operator_lane_status"))["result"]["activeRequestId"].is_null());
    EXPECT_EQ(lane.answer(lane.call("operator_lane_abort_active"))["error"], "aucune consultation Operator active");
    EXPECT_EQ(lane.finish(), 0);
    const auto codes = journal_codes("req-c", "operator");
    // The two failures are the claim made before arming and the one made after the consent was
    // used up. Of the three attempts to mark a block, only the accepted one is counted.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "operator_claim_failed"), 2);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "operator_claim_blocked"), 1);
}

TEST_F(OperatorLane, PendingRequestsAreTheLiveOnesNoExecutionCarriesOn) {
    plant_request(ws_, "req-1", "atelier-vorlane", {"qwen"});
    // Project, intent and agents are the same in all four requests; the differing task texts are
    // what give each its own dedupe digest.
    const auto resumed = plant_request(ws_, "req-2", "atelier-vorlane", {"qwen"}, "consult_only", 600,
                                       "Une demande prise avant un redémarrage");
    const auto headless = plant_request(ws_, "req-3", "atelier-vorlane", {"qwen"}, "consult_only", 600,
                                        "Une demande que l'exécuteur a prise");
    plant_request(ws_, "req-4", "atelier-vorlane", {"qwen"}, "consult_only", 60, "Une demande bientôt expirée");
    // Both are claimed directly in the store, so this process's lane holds neither. Only req-3
    // then gets a running execution, which is what takes it off the list.
    ASSERT_TRUE(operator_::claim(ws_, "req-2", resumed.request_sha256));
    ASSERT_TRUE(operator_::claim(ws_, "req-3", headless.request_sha256));
    testing_requests::plant_execution(ws_, testing_requests::execution_record("e-3", "req-3", "running", "consulting"));
    // Set after planting, so the requests were created at the real time. At 61 seconds req-4,
    // which lives 60, has expired, while the others have more than 500 seconds left.
    clock::Override later(message::now_stamp() + 61);
    auto status = current_status_for(ws_);
    ASSERT_TRUE(status) << status.error();
    std::vector<std::string> ids;
    for (const auto& r : status->pending) ids.push_back(r.request_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"req-1", "req-2"}));
}

TEST_F(OperatorLane, AnActiveConsultationPastItsDeadlineIsFailedByTheNextStatus) {
    // In this process: the lane, its consent and its clock are the test's.
    struct Accept final : ConsentDialog {
        bool ask(const ConsentQuestion&) override { return true; }
    } accept;
    // A lifetime of 1200 seconds outlasts the lane's 900, so here the lane sets the deadline and
    // not the request.
    const auto r = plant_request(ws_, "req-e", "atelier-vorlane", {"codex", "qwen"}, "consult_only", 1200);
    ASSERT_TRUE(operator_lane_enable(accept, r.request_id, r.request_sha256));
    // Read before the claim, so that the deadline cannot be earlier than this stamp plus the
    // window, however long the claim takes.
    const std::uint64_t claimed_at = message::now_stamp();
    // The padded digest is accepted: it is trimmed before it is compared.
    auto claimed = operator_lane_claim(r.request_id, " " + r.request_sha256 + " ");
    ASSERT_TRUE(claimed) << claimed.error();
    auto context = active_context();
    // Two levels to test: the call may fail, and a successful call may still hold no active
    // consultation.
    ASSERT_TRUE(context && *context) << (context ? "none" : context.error());
    EXPECT_FALSE((*context)->mission_consent);
    EXPECT_EQ((*context)->bindings.size(), 1u);
    const std::uint64_t active_until = current_status_for(ws_)->active_until;
    EXPECT_GE(active_until, claimed_at + kLaneWindow);
    EXPECT_LT(active_until, r.expires_at);

    {
        // With a deadline D, a mark is refused from second D on, but the slot is emptied only at D
        // + 1. At D itself the request is still shown as active.
        clock::Override at(active_until);
        const auto mark = require_active_for(ws_, r.request_id, r.request_sha256);
        ASSERT_FALSE(mark) << "the deadline second itself is no longer open to a mark";
        EXPECT_EQ(mark.error(), "demande differente de la consultation Operator active");
        EXPECT_EQ(current_status_for(ws_)->active_request_id, "req-e") << "the slot is emptied only once it has passed";
        at.advance(std::chrono::seconds(1));
        // This status call is the one that finds the deadline passed, empties the slot and stores
        // the failure read back after the block.
        const auto status = current_status_for(ws_);
        ASSERT_TRUE(status) << status.error();
        EXPECT_FALSE(status->active_request_id);
        EXPECT_EQ(status->active_until, 0u);
        auto after = active_context();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
    }
    const auto stored = operator_::load(ws_, "req-e");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "failed");
    EXPECT_EQ(stored->reason, "Consultation desktop expiree avant scellement.");
}

TEST_F(OperatorLane, ARequestClaimedBeforeARestartIsReEnteredNotClaimedTwice) {
    struct Accept final : ConsentDialog {
        bool ask(const ConsentQuestion&) override { return true; }
    } accept;
    const auto r = plant_request(ws_, "req-r", "atelier-vorlane", {"codex", "qwen"});
    // Claiming straight in the store leaves the lane's memory empty, which is the state a
    // restarted program finds.
    auto before = operator_::claim(ws_, r.request_id, r.request_sha256);
    ASSERT_TRUE(before) << before.error();
    // The previous program's lane is gone: the claimed request is offered again.
    const auto offered = current_status_for(ws_);
    ASSERT_TRUE(offered);
    ASSERT_EQ(offered->pending.size(), 1u);
    EXPECT_EQ(offered->pending[0].status, "claimed");
    // Being claimed already does not spare the request its consent: it is armed again before the
    // lane takes it.
    ASSERT_TRUE(operator_lane_enable(accept, r.request_id, r.request_sha256));
    auto claimed = operator_lane_claim(r.request_id, r.request_sha256);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->status, "claimed");
    EXPECT_EQ(operator_::load(ws_, "req-r")->updated_at, before->updated_at) << "re-entered, not rewritten";
    auto context = active_context();
    ASSERT_TRUE(context && *context) << (context ? "none" : context.error());
    EXPECT_EQ((*context)->request_id, "req-r");
}

TEST_F(OperatorLane, ReadinessTellsWhichPathTheWorkshopCanTake) {
    // Each question starts a new harness and reads the last line of its output. The ordered parser
    // keeps the keys as they were written, which the sort check at the end needs.
    const auto answer = [](const json& args) {
        const auto run = testing::run_harness({"operator_project_readiness", args.dump()});
        return nlohmann::ordered_json::parse(text::lines(run.out).back());
    };
    EXPECT_EQ(answer({{"projectId", "inconnu"}})["error"], "atelier Operator non configuré");
    // A blank project id falls back to the configured workshop, and " Codex " is matched as codex
    // once trimmed and lowercased.
    const auto ready = answer({{"projectId", " "}, {"agents", {" Codex ", "qwen"}}})["result"];
    EXPECT_EQ(ready["schema"], "vorlane.desktop.operator-readiness.v1");
    EXPECT_EQ(ready["projectId"], "atelier-vorlane");
    EXPECT_EQ(ready["projectName"], "Atelier du test");
    EXPECT_EQ(ready["consultOnlyReady"], true);
    EXPECT_EQ(ready["buildReady"], false);
    EXPECT_EQ(ready["usableConsultAgents"].dump(), R"(["codex","qwen"])");
    EXPECT_EQ(ready["hint"], "Consult CLI VERT · pas de build (workers managés manquants)");
    EXPECT_LE(ready["buildBlockers"].size(), 6u);
    std::vector<std::string> keys;
    for (auto it = ready.begin(); it != ready.end(); ++it) keys.push_back(it.key());
    // A plain json object would sort its keys by itself and make this check pass whatever the
    // program wrote.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 14u);
}

}  // namespace
}  // namespace vorlane::desktop
