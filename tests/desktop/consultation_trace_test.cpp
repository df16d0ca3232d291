// Consultation traces: the trace id, the page's two trace commands and the
// events they leave in the journal, and the UI error text.
#include "consultation_trace.hpp"

#include <gtest/gtest.h>

#include "diagnostics/health.hpp"
#include "diagnostics/incidents.hpp"
#include "diagnostics/journal.hpp"
#include "diagnostics/runs.hpp"
#include "operator_requests.hpp"
#include "support/fixtures.hpp"
#include "workspace/projects.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;
using testing_requests::plant_request;

// A blank text counts as absent, and a trace given together with a request must be equal to it.
// The accepted ids are trimmed; a dot, a colon or a length of 121 makes an id invalid, whichever
// of the two arguments brought it.
TEST(TraceId, ResolvesFromTheRequestTheTraceOrANewId) {
    using O = std::optional<std::string>;
    struct Case {
        O trace, request;
        std::string expected;  // "o…" for a new id
    } cases[] = {
        {O{}, O{}, "o…"},
        {O{"  "}, O{""}, "o…"},
        {O{" t-1 "}, O{}, "t-1"},
        {O{}, O{" req_2 "}, "req_2"},
        {O{"req_2"}, O{"req_2"}, "req_2"},
        {O{"t-1"}, O{"req_2"}, "la trace ne correspond pas à la demande Operator"},
        {O{std::string(121, 'a')}, O{}, "identifiant de trace invalide"},
        {O{"a.b"}, O{}, "identifiant de trace invalide"},
        {O{}, O{"req:2"}, "identifiant de trace invalide"},
    };
    for (const auto& c : cases) {
        auto id = resolve_orch_trace_id(c.trace, c.request);
        // Success and refusal are folded into one string, so a single column of the table can hold
        // either the id or the error text.
        const std::string got = id ? *id : id.error();
        if (c.expected == "o…") {
            ASSERT_TRUE(id);
            // A new id can't be predicted, so its shape is checked: the letter o, then at least
            // one character, and nothing but digits after the first. The size test matters because
            // a bare "o" would pass the digit search.
            EXPECT_TRUE(got.size() > 1 && got[0] == 'o' && got.find_first_not_of("0123456789", 1) == std::string::npos)
                << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// The first call joins three free texts. The other two start from a predefined error and put the
// given detail, an agent name or a cause, inside its message while the hint stays fixed.
TEST(UiError, JoinsCodeMessageAndHintWithMiddleDots) {
    EXPECT_EQ(orch_ui_error("ORCH-X", "m", "h"), "ORCH-X \u00B7 m \u00B7 h");
    EXPECT_EQ(orch_ui_error(ui::kSession, "codex"),
              "ORCH-SESSION · La session codex n'est pas prête pour ce projet. · Rouvre-la depuis la carte de "
              "l'agent puis rafraîchis.");
    EXPECT_EQ(orch_ui_error(ui::kReceipt, "disque plein"),
              "ORCH-RECEIPT · La synthese est terminee mais son recu n'a pas pu etre scelle : disque plein · Corrige "
              "le stockage local puis relance la consultation.");
}

// Gives each test a workspace with two saved projects, so that a request can be tried against a
// project it doesn't belong to.
class ConsultationTraces : public testing::TempWorkspace {
protected:
    void SetUp() override {
        // The base fixture is set up first because root() and home(), used just below, come from
        // it.
        TempWorkspace::SetUp();
        ws_ = config::Workspace{root()};
        ASSERT_TRUE(ws_.ensure());
        for (const std::string id : {"atelier-vorlane", "autre-vorlane"}) {
            projects::ProjectProfile p;
            p.id = id;
            p.name = id;
            p.local_path = (home() / id).string();
            fs::create_directories(p.local_path);
            ASSERT_TRUE(projects::save(ws_, p));
        }
    }
    std::vector<diagnostics::DiagnosticEvent> events() const {
        std::vector<diagnostics::DiagnosticEvent> out;
        diagnostics::for_each_event(ws_, [&](diagnostics::DiagnosticEvent&& e) { out.push_back(std::move(e)); });
        return out;
    }
    config::Workspace ws_;
};

TEST_F(ConsultationTraces, StartOpensANewTraceWithItsSubmitEvent) {
    // The clock is moved one hour ahead before now is read, so the expected deadline of now + 900
    // is measured on the same clock as the command's.
    clock::Override at(message::now_stamp() + 3600);
    const std::uint64_t now = message::now_stamp();
    // The project id is given with blanks around it, and the journal below must hold it trimmed.
    auto id = orch_trace_start(" atelier-vorlane ", std::nullopt);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(id->starts_with("o"));
    const auto journal = events();
    ASSERT_EQ(journal.size(), 1u);
    const auto& e = journal[0];
    EXPECT_EQ(e.component, "mission");
    EXPECT_EQ(e.code, "orch_ui_submit");
    EXPECT_EQ(e.level, "info");
    EXPECT_EQ(e.run_id, *id);
    EXPECT_EQ(e.project_id, "atelier-vorlane");
    EXPECT_EQ(e.state, "requested");
    EXPECT_EQ(e.deadline_at, now + 900);
    EXPECT_EQ(e.message, "Commande de consultation reçue par le backend ; contenu de mission non journalisé");
    EXPECT_FALSE(e.terminal);
    EXPECT_FALSE(e.retryable);

    EXPECT_EQ(orch_trace_start("inconnu", std::nullopt).error(), "projet de trace introuvable");
}

// A live request of the same project lends its trimmed id to the trace. Expiry and a foreign
// project share one refusal text, while an unknown request has its own.
TEST_F(ConsultationTraces, StartWithAnOperatorRequestTakesItsIdWhenItIsLiveAndOfTheProject) {
    plant_request(ws_, "req-live", "atelier-vorlane", {"qwen"});
    plant_request(ws_, "req-autre", "autre-vorlane", {"qwen"});
    plant_request(ws_, "req-court", "atelier-vorlane", {"qwen"}, "consult_only", 60);
    EXPECT_EQ(orch_trace_start("atelier-vorlane", " req-live "), "req-live");
    EXPECT_EQ(orch_trace_start("atelier-vorlane", "req-autre").error(),
              "demande Operator de trace expirée ou liée à un autre projet");
    EXPECT_EQ(orch_trace_start("atelier-vorlane", "req-absente").error(), "demande Operator de trace introuvable");
    // The request planted with a life of 60 seconds is one second past it here, so the refusal is
    // due to its age: its project is the right one.
    clock::Override later(message::now_stamp() + 61);
    EXPECT_EQ(orch_trace_start("atelier-vorlane", "req-court").error(),
              "demande Operator de trace expirée ou liée à un autre projet");
}

TEST_F(ConsultationTraces, ASealedConsultationNeverBuiltEndsItsRunWithoutAnIncident) {
    // The trace of a consultation as its run writes it, up to the seal (plain
    // or serving an Operator mission); no build follows. Past every deadline
    // it wrote, the seal's expiry last, the run is ended, not stale: no
    // incident, full health.
    const std::uint64_t now = message::now_stamp();
    // The expiry lies beyond the 900 and 600 second deadlines of the earlier events, so at expiry
    // + 1 each deadline in the trace has passed.
    const std::uint64_t expiry = now + 3600;
    for (const std::string id : {"o-seul", "req-mission"}) {
        ASSERT_TRUE(record_orch_trace_event(ws_, id, "atelier-vorlane", trace::kUiSubmit, now + 900));
        ASSERT_TRUE(orch_trace_checkpoint(id, "atelier-vorlane", "preflight_started"));
        ASSERT_TRUE(record_orch_trace_event(ws_, id, "atelier-vorlane", trace::kBackendReceived, now + 900));
        ASSERT_TRUE(record_orch_trace_event(ws_, id, "atelier-vorlane", trace::kRunReserved, now + 600));
        // The two kinds of seal event must both end the run, so each of the two runs gets one of
        // them.
        const TraceCode& sealed = id == "o-seul" ? trace::kSealed : trace::kMissionSealed;
        ASSERT_TRUE(record_orch_trace_event(ws_, id, "atelier-vorlane", sealed, expiry));
    }
    clock::Override after(expiry + 1);
    const auto runs = diagnostics::runs(ws_, 50);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        EXPECT_TRUE(run.terminal) << run.run_id;
        EXPECT_FALSE(run.stale) << run.run_id;
        EXPECT_EQ(run.state, "consulted") << run.run_id;
    }
    EXPECT_TRUE(diagnostics::incidents(ws_, 50, true).empty());
    const auto health = diagnostics::health_score(ws_);
    EXPECT_EQ(health.score, 100);
    EXPECT_TRUE(health.healthy);
    EXPECT_EQ(health.stale_runs, 0u);
}

// Progress stages leave the run open; the failing ones end it in the state failed, with
// task_changed at warning level rather than error.
TEST_F(ConsultationTraces, CheckpointsMapEachStageToItsEvent) {
    struct Case {
        std::string stage, code, level, state;
        bool terminal;
    } cases[] = {
        {"preflight_started", "orch_preflight_started", "info", "running", false},
        {"sessions_resolved", "orch_sessions_resolved", "info", "running", false},
        {"preflight_failed", "orch_preflight_failed", "error", "failed", true},
        {"preflight_rejected", "orch_preflight_rejected", "error", "failed", true},
        {"task_changed", "orch_task_changed", "warning", "failed", true},
    };
    // All the stages are written before the journal is read, so the comparison by index below also
    // checks that events come back in the order of writing.
    for (const auto& c : cases) ASSERT_TRUE(orch_trace_checkpoint(" o12 ", " p ", c.stage)) << c.stage;
    const auto journal = events();
    ASSERT_EQ(journal.size(), std::size(cases));
    for (std::size_t i = 0; i < journal.size(); ++i) {
        EXPECT_EQ(journal[i].code, cases[i].code);
        EXPECT_EQ(journal[i].level, cases[i].level);
        EXPECT_EQ(journal[i].state, cases[i].state);
        EXPECT_EQ(journal[i].terminal, cases[i].terminal);
        // The terminal flag serves for both columns: a stage that ends the run may be tried again,
        // and one that doesn't has nothing to retry.
        EXPECT_EQ(journal[i].retryable, cases[i].terminal);
        EXPECT_EQ(journal[i].run_id, "o12");
        EXPECT_EQ(journal[i].project_id, "p");
        EXPECT_TRUE(journal[i].deadline_at);
    }
    // Unlike the two ids, the stage is matched exactly, and one leading blank makes it unknown.
    EXPECT_EQ(orch_trace_checkpoint("o12", "p", " preflight_started").error(), "étape de trace Dozezariz inconnue");
    EXPECT_EQ(orch_trace_checkpoint(std::string(121, 'o'), "p", "preflight_started").error(),
              "identifiant de trace invalide");
    // Neither refused checkpoint added an event to the journal.
    EXPECT_EQ(events().size(), std::size(cases));
}

}  // namespace
}  // namespace vorlane::desktop
