// The GO of a build: the checks against the seal, the native dialog and its
// one-time token, and the reservation, commit and release of the build slot
// with the journey and the seal they move.
#include <gtest/gtest.h>

#include <functional>

#include "build_authorization.hpp"
#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journal.hpp"
#include "diagnostics/journey.hpp"
#include "operator_requests.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;

// Records each question before it answers, so a test can tell from asked whether the dialog opened
// and how many times. The answer is fixed at construction and does not depend on the question.
class ScriptedConsent final : public ConsentDialog {
public:
    explicit ScriptedConsent(bool accept) : accept_(accept) {}
    bool ask(const ConsentQuestion& q) override {
        asked.push_back(q);
        // Runs once the question is recorded and before any answer is returned, so whatever the
        // hook does happens while the GO is still undecided. An unset hook is skipped.
        if (while_asking) while_asking();
        return accept_;
    }
    std::vector<ConsentQuestion> asked;
    // What the person does in the window while the dialog is open.
    std::function<void()> while_asking;

private:
    bool accept_;
};

// The request the tests start from. It carries no authorization_token, because
// orch_build_authorize refuses a request that already has one. The seal is derived from this same
// request, so the two agree until a test changes one of them.
OrchBuildRequest build_request() {
    OrchBuildRequest r;
    r.task = "Construis un mini-jeu";
    r.synthesis = "## Contraintes\n- Une page.";
    r.project_id = "atelier-vorlane";
    r.consultation_id = "c1";
    r.agents = {"codex", "zudar"};
    r.targets = {{"codex", "%1"}, {"zudar", "%2"}};
    return r;
}

// Builds the seal that matches a request, with the digests of its task, synthesis and team. The
// token, consumed and operator fields keep their defaults, which means no GO has been given yet.
OrchConsultationSeal seal_of(const OrchBuildRequest& r, std::uint64_t now) {
    OrchConsultationSeal s;
    s.consultation_id = r.consultation_id;
    s.project_id = r.project_id;
    s.task_sha256 = sha256_hex(r.task);
    s.synthesis = r.synthesis;
    s.spec_sha256 = sha256_hex(r.synthesis);
    // The result is dereferenced without a check, so this helper needs a request whose team is
    // valid. Cases with a broken team must change the request after the seal is made.
    s.team_sha256 = *orch_team_sha256(r.agents, r.targets);
    s.intent = "consult_then_build";
    s.expires_at = now + kSealLifetime;
    return s;
}

// Folds success and error into one string, so a single comparison checks both the outcome and the
// exact refusal text.
std::string text_of(const Result<void>& r) { return r ? "ok" : r.error(); }

// Starts each test with consultation c1 sealed in slots_ and nothing on disk for its journey or
// continuity. Tests that commit a build must add those two with the helpers below.
class BuildGo : public testing::TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        ws_ = config::Workspace{root()};
        ASSERT_TRUE(ws_.ensure());
        now_ = message::now_stamp();
        // The seal stored next is computed from request_ and now_, so both must be set before it.
        request_ = build_request();
        **slots_.consultation.lock() = seal_of(request_, now_);
    }
    // Returns a copy read under the slot's lock. The copy does not follow later changes, so a test
    // must call this again after each step that moves the seal. It needs a consultation in the
    // slot.
    OrchConsultationSeal seal() { return ***slots_.consultation.lock(); }
    // The GO, accepted, and the request carrying its token.
    OrchBuildRequest authorized() {
        ScriptedConsent yes(true);
        auto go = orch_build_authorize(yes, slots_, request_);
        // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void.
        // On failure the token is left empty and the test goes on to fail at its own checks.
        EXPECT_TRUE(go) << (go ? "" : go.error());
        OrchBuildRequest r = request_;
        r.authorization_token = go ? go->token : "";
        return r;
    }
    // Stores the journey of c1 as consulted, the state from which a commit moves it to building.
    // Its consultation and project ids are those of the seal.
    void consulted_journey() {
        auto j = journey::JourneyState::consulted("c1", "atelier-vorlane", "o1", std::string(64, 'a'),
                                                  std::string(64, 'b'), std::string(64, 'c'), now_, now_ + 900);
        ASSERT_TRUE(j);
        ASSERT_TRUE(journey::persist_consulted(root(), *j));
    }
    // A commit requires a continuity state already begun for its run. The default project agrees
    // with the seal; passing another one produces the mismatch that the commit refuses.
    void begin_continuity(const std::string& run, const std::string& project = "atelier-vorlane") {
        auto s = continuity::ContinuityState::new_with_policy(run, "c1", project, "generated-plans/b.toml",
                                                              {"codex", "zudar"}, std::string(64, 'd'), now_);
        ASSERT_TRUE(s);
        ASSERT_TRUE(continuity::begin(ws_, *s));
    }
    // Only computes the path. The file appears when a stop is asked of the plan holding the slot,
    // so its existence tells whether such a stop was delivered.
    fs::path stop(const std::string& run) const { return root() / "pilot/plans" / (run + ".stop"); }

    config::Workspace ws_;
    std::uint64_t now_ = 0;
    OrchBuildRequest request_;
    EngineSlots slots_;
};

TEST_F(BuildGo, ConsultationChecksInTheirOrder) {
    struct Case {
        const char* name;
        // Receives both sides, so a case can alter the seal, the request or both before they are
        // compared.
        std::function<void(OrchConsultationSeal&, OrchBuildRequest&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"consumed", [](auto& s, auto&) { s.consumed = true; }, "construction refusée : cette consultation a déjà été consommée"},
        {"read-only", [](auto& s, auto&) { s.intent = "consult_only"; },
         "construction refusée : cette consultation est strictement read-only"},
        {"expired", [&](auto& s, auto&) { s.expires_at = now_ - 1; },
         "construction refusée : la consultation a expiré ; relance-la"},
        {"other receipt", [](auto&, auto& r) { r.consultation_id = "c2"; },
         "construction refusée : reçu de consultation inconnu"},
        {"other project", [](auto&, auto& r) { r.project_id = "autre"; },
         "construction refusée : le projet a changé depuis la consultation"},
        {"other task", [](auto&, auto& r) { r.task = "Construis un mini-jeuX"; },
         "construction refusée : la mission a changé depuis la consultation"},
        {"other synthesis", [](auto&, auto& r) { r.synthesis += "!"; },
         "construction refusée : la synthèse ne correspond pas au reçu scellé"},
        {"same digest, other kept text", [](auto& s, auto&) { s.synthesis = "autre"; },
         "construction refusée : la synthèse ne correspond pas au reçu scellé"},
        {"broken team", [](auto&, auto& r) { r.targets.push_back({"codex", "%3"}); },
         "une session tmux ne peut représenter qu'un seul agent"},
        {"other pane", [](auto&, auto& r) { r.targets[1].target = "%9"; },
         "construction refusée : l'équipe ou ses sessions ont changé depuis la consultation"},
        {"white space around", [](auto&, auto& r) {
             // Accepted only because the request is normalized before it is compared: the digest
             // of the task with its two leading spaces and newline would differ from the sealed
             // one. For the agents, trimming is not enough, as " Codex" must also be lowercased to
             // give "codex".
             r.task = "  " + r.task + "\n";
             r.synthesis = "\t" + r.synthesis + " ";
             r.consultation_id = " c1 ";
             r.agents = {" Codex", "zudar "};
         }, "ok"},
    };
    for (const auto& c : cases) {
        // A fresh matching pair for each case, so that one case's change cannot cause the refusal
        // seen in the next.
        OrchConsultationSeal s = seal_of(request_, now_);
        OrchBuildRequest r = request_;
        c.change(s, r);
        EXPECT_EQ(text_of(validate_consultation(s, r, now_)), c.expected) << c.name;
    }
    // Expiry is inclusive of its last second.
    OrchConsultationSeal s = seal_of(request_, now_);
    EXPECT_EQ(text_of(validate_consultation(s, request_, s.expires_at)), "ok");
}

TEST_F(BuildGo, TheDialogGivesAOneTimeTokenOfWhichOnlyTheDigestIsKept) {
    ScriptedConsent yes(true);
    auto go = orch_build_authorize(yes, slots_, request_);
    ASSERT_TRUE(go) << go.error();
    ASSERT_EQ(yes.asked.size(), 1u);
    EXPECT_EQ(yes.asked[0].title, "Vorlane · autoriser la construction");
    EXPECT_EQ(yes.asked[0].message,
              "Projet : atelier-vorlane\nÉquipe : codex + zudar\n\nAutoriser une construction unique liée à cette "
              "synthèse ? Les fichiers bornés pourront être modifiés et les gates du projet exécutés.");
    EXPECT_EQ(yes.asked[0].accept_label, "Construire");
    EXPECT_EQ(yes.asked[0].decline_label, "Annuler");
    // Two characters for the "go" prefix and 64 hexadecimal digits make 66.
    EXPECT_EQ(go->token.size(), 66u);
    EXPECT_TRUE(go->token.starts_with("go"));
    // The search starts at index 2 because the letters of the prefix are not themselves
    // hexadecimal digits.
    EXPECT_EQ(go->token.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    EXPECT_TRUE(go->one_shot);
    // now_ was read in SetUp, before the GO, and the clock is read again after it. The token's 90
    // seconds start somewhere between the two readings, hence a range instead of one value.
    EXPECT_GE(go->expires_at, now_ + 90);
    EXPECT_LE(go->expires_at, message::now_stamp() + 90);
    EXPECT_EQ(wire::to_json(*go).dump(),
              "{\"token\":\"" + go->token + "\",\"expiresAt\":" + std::to_string(go->expires_at) + ",\"oneShot\":true}");
    // This copy keeps the digest of the first token, and the checks below rely on that until the
    // second GO.
    const OrchConsultationSeal held = seal();
    EXPECT_EQ(held.authorization_token_sha256, sha256_hex(go->token));
    EXPECT_EQ(held.authorization_expires_at, go->expires_at);
    EXPECT_FALSE(held.consumed);

    OrchBuildRequest with_token = request_;
    with_token.authorization_token = go->token;
    // The token is still good in the second equal to its expiry and refused one second later.
    EXPECT_EQ(text_of(validate_build_authorization(held, with_token, go->expires_at)), "ok");
    const std::string refused = "construction refusée : GO desktop absent, expiré ou déjà consommé";
    EXPECT_EQ(text_of(validate_build_authorization(held, with_token, go->expires_at + 1)), refused);
    OrchBuildRequest upper = with_token;
    // Leaves the "go" prefix alone, so the refusal comes from the case of the digits: a token must
    // be given back exactly as it was issued.
    for (std::size_t i = 2; i < upper.authorization_token.size(); ++i)
        upper.authorization_token[i] = static_cast<char>(std::toupper(upper.authorization_token[i]));
    EXPECT_EQ(text_of(validate_build_authorization(held, upper, now_)), refused);
    // In turn: no token, one digit short (65 characters), the right length with a wrong prefix,
    // and the right length and prefix with a last character that is not hexadecimal.
    for (std::string bad : {std::string(""), "go" + std::string(63, 'a'), "gx" + std::string(64, 'a'),
                            "go" + std::string(63, 'a') + "g"}) {
        OrchBuildRequest r = request_;
        r.authorization_token = bad;
        EXPECT_EQ(text_of(validate_build_authorization(held, r, now_)), refused) << bad;
    }

    // A second GO replaces the first: only its token is accepted.
    auto again = orch_build_authorize(yes, slots_, request_);
    ASSERT_TRUE(again);
    // Reads the seal again, because the earlier copy still holds the first digest and would accept
    // the first token.
    EXPECT_EQ(text_of(validate_build_authorization(seal(), with_token, now_)), refused);
    with_token.authorization_token = again->token;
    EXPECT_EQ(text_of(validate_build_authorization(seal(), with_token, now_)), "ok");
}

// One dialog serves all the refusals. Its count reaches 1 with the first and stays there, which
// shows that the later ones are decided before anybody is asked.
TEST_F(BuildGo, RefusalsOfTheGo) {
    ScriptedConsent no(false);
    const OrchConsultationSeal before = seal();
    EXPECT_EQ(orch_build_authorize(no, slots_, request_).error(), "GO natif de construction annulé");
    EXPECT_EQ(no.asked.size(), 1u);
    // A declined dialog must leave the seal as it was, with no token digest added.
    EXPECT_EQ(seal().authorization_token_sha256, before.authorization_token_sha256);

    OrchBuildRequest with_token = request_;
    // Even a token of the right form is refused here: the request for a GO must come without one.
    with_token.authorization_token = "go" + std::string(64, '0');
    EXPECT_EQ(orch_build_authorize(no, slots_, with_token).error(), "autorisation de build inattendue pendant le GO");

    // A refused binding is traced under the consultation id, before any dialog.
    OrchBuildRequest other = request_;
    other.task = "autre chose";
    EXPECT_EQ(orch_build_authorize(no, slots_, other).error(),
              "construction refusée : la mission a changé depuis la consultation");
    EXPECT_EQ(no.asked.size(), 1u);
    std::vector<std::string> codes;
    diagnostics::for_each_event(ws_, [&](diagnostics::DiagnosticEvent&& e) {
        // No run exists at this point, so the event carries the consultation id where a run id
        // would be.
        if (e.run_id == "c1") codes.push_back(e.code + "/" + e.level + "/" + e.state.value_or(""));
    });
    // The comparison is with the whole list, so it also shows that the cancelled GO and the
    // unexpected token left no event under c1.
    EXPECT_EQ(codes, std::vector<std::string>{"orch_build_binding_rejected/error/failed"});

    (**slots_.consultation.lock()).reset();
    EXPECT_EQ(orch_build_authorize(no, slots_, request_).error(), "GO refusé : aucune consultation scellée");
    EXPECT_EQ(no.asked.size(), 1u);
}

TEST_F(BuildGo, ArmedOperatorMissionConsentStandsForTheDialog) {
    {
        // The inner block ends the life of this guard before orch_build_authorize is called, since
        // that call needs the same slot.
        auto held = slots_.consultation.lock();
        (**held)->operator_request_id = "r1";
        (**held)->operator_request_sha256 = std::string(64, 'e');
        (**held)->operator_mission_consent = true;
    }
    // Scripted to decline, so a GO that succeeds cannot have come from the dialog.
    ScriptedConsent no(false);
    auto go = orch_build_authorize(no, slots_, request_);
    ASSERT_TRUE(go) << go.error();
    EXPECT_TRUE(no.asked.empty());
}

TEST_F(BuildGo, ReserveCommitAndReleaseTheBuildSlot) {
    consulted_journey();
    const OrchBuildRequest r = authorized();
    ASSERT_TRUE(reserve_build_slot(slots_, ws_, r, "m1", stop("m1")));
    EXPECT_EQ(orchestrator_status(slots_)->run_id, "m1");
    // The same token again while the first build holds the slot.
    EXPECT_EQ(text_of(reserve_build_slot(slots_, ws_, r, "m2", stop("m2"))), "un plan est déjà actif : m1");

    // The run named at commit must be the one holding the slot, here m1, even though the token is
    // valid.
    EXPECT_EQ(text_of(commit_build_slot(slots_, ws_, r, "m2")), "réservation de plan absente ou remplacée");
    // The slot and token are right, but no continuity state has been begun for m1. The commit
    // requires it to be stored first.
    EXPECT_EQ(text_of(commit_build_slot(slots_, ws_, r, "m1")), "registre de continuité non committé");
    begin_continuity("m1", "autre-projet");
    EXPECT_EQ(text_of(commit_build_slot(slots_, ws_, r, "m1")), "registre de continuité incohérent avec le GO");
    // The refused commits must change neither the journey nor the seal; otherwise the retry as m3
    // below could not succeed.
    EXPECT_EQ(journey::load(root(), "c1")->status, "consulted");
    EXPECT_FALSE(seal().consumed);

    // A build that fails before its commit gives back the slot; the token
    // stays good for a new attempt.
    release_build_slot(slots_, ws_, "other", "c1");
    EXPECT_EQ(orchestrator_status(slots_)->run_id, "m1");
    release_build_slot(slots_, ws_, "m1", "c1");
    EXPECT_FALSE(orchestrator_status(slots_)->active);
    ASSERT_TRUE(reserve_build_slot(slots_, ws_, r, "m3", stop("m3")));
    begin_continuity("m3");
    ASSERT_EQ(text_of(commit_build_slot(slots_, ws_, r, "m3")), "ok");
    const auto journey = journey::load(root(), "c1");
    EXPECT_EQ(journey->status, "building");
    EXPECT_EQ(journey->build_run_id, "m3");
    const OrchConsultationSeal consumed = seal();
    // The commit marks the seal consumed and also erases the token's digest and expiry, so undoing
    // the consumption later does not bring the token back.
    EXPECT_TRUE(consumed.consumed);
    EXPECT_FALSE(consumed.authorization_token_sha256);
    EXPECT_EQ(consumed.authorization_expires_at, 0u);

    // Once committed, the token is spent, whoever holds the slot.
    release_plan(slots_, "m3");
    EXPECT_EQ(text_of(reserve_build_slot(slots_, ws_, r, "m4", stop("m4"))),
              "construction refusée : cette consultation a déjà été consommée");
    EXPECT_FALSE(orchestrator_status(slots_)->active);

    // Released after its commit, the build gives the journey back to
    // "consulted" and the seal back to unconsumed, but a new GO is needed.
    ASSERT_TRUE(reserve_plan_slot(slots_, ActivePlan{"m3", stop("m3"), 0}));
    release_build_slot(slots_, ws_, "m3", "c1");
    EXPECT_EQ(journey::load(root(), "c1")->status, "consulted");
    EXPECT_FALSE(seal().consumed);
    // The refusal is no longer about a consumed consultation: the seal is usable again, but the
    // digest erased at commit is still gone.
    EXPECT_EQ(text_of(reserve_build_slot(slots_, ws_, r, "m5", stop("m5"))),
              "construction refusée : GO desktop absent, expiré ou déjà consommé");
}

TEST_F(BuildGo, AnExpiredTokenRefusesTheReservationAndTheCommit) {
    clock::Override at(now_ + 3600);
    at.set_seconds(now_);
    consulted_journey();
    const OrchBuildRequest r = authorized();
    // Moves to the last valid second: the reservation passes at the expiry itself, and the commit
    // one second later does not. The token is therefore checked again at commit, and holding the
    // slot does not extend it.
    at.set_seconds(seal().authorization_expires_at);
    ASSERT_TRUE(reserve_build_slot(slots_, ws_, r, "m1", stop("m1")));
    begin_continuity("m1");
    at.set_seconds(seal().authorization_expires_at + 1);
    EXPECT_EQ(text_of(commit_build_slot(slots_, ws_, r, "m1")),
              "construction refusée : GO desktop absent, expiré ou déjà consommé");
    EXPECT_EQ(journey::load(root(), "c1")->status, "consulted");
    // The refused commit does not free the slot; that is left to release_build_slot. Here the
    // token has expired as well, and the active plan is the reason reported.
    EXPECT_EQ(text_of(reserve_build_slot(slots_, ws_, r, "m2", stop("m2"))), "un plan est déjà actif : m1");
}

// The page offers its stop while the GO is being asked and until the build
// holds the plan slot: a stop accepted then keeps the build from starting,
// whatever the dialog answers, and spends the token.
TEST_F(BuildGo, AStopAskedWhileTheGoIsPendingKeepsTheBuildFromStarting) {
    const std::string stopped(kStoppedBeforeStart);
    // Gives the id that was stopped or the error text. Each call is a real stop request, so
    // calling it while a GO is pending would stop that GO.
    const auto stop_answers = [&] {
        const auto stopped = orchestrator_stop(slots_);
        return stopped ? *stopped : stopped.error();
    };
    EXPECT_EQ(stop_answers(), "aucun plan actif");

    // Stopped while the dialog asks: the answer does not matter.
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        ScriptedConsent person(accept);
        // Starts as a failure, so the assertion after the GO fails if the hook was never run.
        Result<std::string> stop_reply = fail(std::string("pas appelé"));
        // The stop is called from inside ask(), on the same thread. orch_build_authorize must
        // therefore not hold, while it asks, a lock that orchestrator_stop needs.
        person.while_asking = [&] { stop_reply = orchestrator_stop(slots_); };
        auto go = orch_build_authorize(person, slots_, request_);
        ASSERT_TRUE(stop_reply) << stop_reply.error();
        // No run has an id yet, so the stop answers with the consultation's.
        EXPECT_EQ(*stop_reply, "c1");
        EXPECT_EQ(go ? "token" : go.error(), stopped);
        EXPECT_FALSE(seal().authorization_token_sha256);
        // The stop was used up by the GO it ended, and nothing is left pending for a second one.
        EXPECT_EQ(stop_answers(), "aucun plan actif");
    }

    // Stopped once the GO is given, before the build takes the slot.
    consulted_journey();
    OrchBuildRequest r = authorized();
    EXPECT_EQ(*orchestrator_stop(slots_), "c1");
    // The stop is remembered after the GO and takes effect here: the reservation fails, the slot
    // stays free and no stop file is written for m1.
    EXPECT_EQ(text_of(reserve_build_slot(slots_, ws_, r, "m1", stop("m1"))), stopped);
    EXPECT_FALSE(orchestrator_status(slots_)->active);
    EXPECT_FALSE(fs::exists(stop("m1")));
    EXPECT_FALSE(seal().authorization_token_sha256);
    EXPECT_EQ(journey::load(root(), "c1")->status, "consulted");
    EXPECT_EQ(stop_answers(), "aucun plan actif");

    // Without a stop the build takes the slot, and a stop then goes to its
    // stop file as for any plan.
    r = authorized();
    ASSERT_EQ(text_of(reserve_build_slot(slots_, ws_, r, "m2", stop("m2"))), "ok");
    EXPECT_EQ(*orchestrator_stop(slots_), "m2");
    EXPECT_TRUE(fs::exists(stop("m2")));

    // A GO whose token has expired unused no longer takes the stop.
    release_plan(slots_, "m2");
    // Sets the clock so that the token's expiry can be passed without waiting.
    clock::Override at(now_);
    r = authorized();
    at.set_seconds(seal().authorization_expires_at + 1);
    EXPECT_EQ(stop_answers(), "aucun plan actif");
    // A build refused before its reservation leaves nothing pending either.
    at.set_seconds(now_);
    r = authorized();
    // The id is given with spaces around it and must still match the pending c1.
    forget_pending_go(slots_, " c1 ");
    EXPECT_EQ(stop_answers(), "aucun plan actif");
}

TEST_F(BuildGo, AConsultationOfAnOperatorRequestBuildsOnlyForThatRequest) {
    auto request = testing_requests::plant_request(ws_, "r1", "atelier-vorlane", {"codex", "zudar"},
                                                   std::string(operator_::kConsultThenBuild));
    {
        auto held = slots_.consultation.lock();
        (**held)->operator_request_id = "r1";
        (**held)->operator_request_sha256 = request.request_sha256;
    }
    // The GO itself is granted here. The link with the operator request is what the reservation
    // refuses, because the stored request does not yet name this consultation.
    const OrchBuildRequest r = authorized();
    EXPECT_EQ(text_of(reserve_build_slot(slots_, ws_, r, "m1", stop("m1"))),
              "construction refusée : liaison Operator incohérente");
    // These fields tie the stored request to consultation c1, which is what the reservation looks
    // for.
    request.status = std::string(operator_::kConsulted);
    request.consultation_id = "c1";
    request.consultation_run_id = "o1";
    // persist_unlocked takes no lock of its own, as its name says, so it is called inside
    // with_exclusive_lock.
    const auto stored = operator_::with_exclusive_lock(ws_, [&] { return operator_::persist_unlocked(ws_, request); });
    ASSERT_TRUE(stored) << stored.error();
    // The same token passes now, so the refused reservation did not spend it.
    EXPECT_EQ(text_of(reserve_build_slot(slots_, ws_, r, "m1", stop("m1"))), "ok");
    release_plan(slots_, "m1");

    (**slots_.consultation.lock())->operator_request_id = "absent";
    // The seal now names a request that is not in the workspace, and the refusal differs from that
    // of a request found but not linked.
    EXPECT_EQ(text_of(reserve_build_slot(slots_, ws_, r, "m2", stop("m2"))),
              "construction refusée : demande Operator introuvable");
    EXPECT_FALSE(orchestrator_status(slots_)->active);
}

}  // namespace
}  // namespace vorlane::desktop
