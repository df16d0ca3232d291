/*
 * Checks how plan, pilot and runner events become diagnostic events. Each table test records one
 * event in a temporary workspace, reads the newest entry back and compares it field by field with
 * the expected row. Because only the newest entry is read, each recording has to be checked before
 * the next one is made. Many inputs carry commands, paths or replies on purpose, so the expected
 * messages also show what is left out. The last test searches the log file itself for such text.
 */
#include <gtest/gtest.h>

#include <set>

#include "missions/mission_journal.hpp"
#include "pilot/pilot_journal.hpp"
#include "workplan/plan_journal.hpp"
#include "diagnostics/journal.hpp"
#include "support/fixtures.hpp"

namespace vorlane::diagnostics {
namespace {

namespace o = orchestrator;
using pilot::Event;
using pilot::StopReason;
using K = StopReason::Kind;

// Rows fill this by position, so the order of the fields matters. The defaults describe an event
// with no task, agent or deadline that is neither terminal nor retryable; a row spells out
// trailing fields only as far as the last one that differs.
struct Expect {
    std::string code, level, state, message;
    std::optional<std::string> task = std::nullopt, agent = std::nullopt;
    bool terminal = false, retryable = false;
    std::optional<std::uint64_t> deadline = std::nullopt;
};

class EventMappers : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
    // Asks for a single entry with an empty filter. If nothing was recorded it returns a blank
    // event, so check reports mismatches instead of indexing an empty vector.
    DiagnosticEvent last() {
        auto got = recent(ws(), 1, {});
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? DiagnosticEvent{} : got[0];
    }
    // The row's code is printed with most comparisons to show which row failed. The run and
    // project are fixed here, so a test must record with "run-1" and "demo" to use this helper.
    void check(const std::string& component, const Expect& x) {
        const DiagnosticEvent e = last();
        EXPECT_EQ(e.component, component);
        EXPECT_EQ(e.code, x.code);
        EXPECT_EQ(e.level, x.level) << x.code;
        EXPECT_EQ(e.state, x.state) << x.code;
        EXPECT_EQ(e.message, x.message) << x.code;
        EXPECT_EQ(e.task_id, x.task) << x.code;
        EXPECT_EQ(e.agent, x.agent) << x.code;
        EXPECT_EQ(e.terminal, x.terminal) << x.code;
        EXPECT_EQ(e.retryable, x.retryable) << x.code;
        EXPECT_EQ(e.deadline_at, x.deadline) << x.code;
        EXPECT_EQ(e.run_id, "run-1");
        EXPECT_EQ(e.project_id, "demo");
    }
};

// The command and output stand for private content: no expected message contains them. An exit
// code of nullopt is a gate that gave none, which the pilot mapper words as "code indisponible".
Event gate(bool green, std::optional<std::int32_t> code, std::uint32_t turn) {
    pilot::GateReport r;
    r.green = green;
    r.exit_code = code;
    r.command = "cargo test --secret";
    r.output = "/home/u/sortie";
    return Event{Event::Gate{r, turn}};
}
Event stopped(StopReason r) { return Event{Event::Stopped{std::move(r)}}; }

// Pilot events wrapped in a plan event get codes of their own and keep the task id: a red gate is
// plan_gate_red here but gate_red in the pilot test. For a routing or a failover the agent
// recorded is the one taking over, zudar, not codex. A failed task is retryable but not terminal;
// only the end of the plan is terminal, green or not.
TEST_F(EventMappers, PlanEvents) {
    struct Case {
        o::PlanEvent event;
        Expect x;
    } cases[] = {
        {o::PlanStarted{"r", 3, true}, {"plan_started", "info", "running", "plan repris"}},
        {o::PlanStarted{"r", 3, false}, {"plan_started", "info", "running", "plan démarré"}},
        {o::TaskSkipped{"t1", "preuve verte revalidée sur le projet courant"},
         {"plan_task_skipped", "info", "green", "preuve verte revalidée sur le projet courant", "t1"}},
        {o::TaskStarted{"t1", "codex", "%3", 2},
         {"plan_task_started", "info", "running", "tâche démarrée ; tentative 2 ; cible non journalisée", "t1",
          "codex"}},
        {o::TaskRouted{"t1", "codex", "zudar", "budget : codex épuisé"},
         {"plan_task_routed", "info", "running", "budget : codex épuisé", "t1", "zudar"}},
        {o::TaskFailover{"t1", "codex", "zudar", "max_turns", 1},
         {"plan_task_failover", "warning", "running", "relève après tentative 1 : codex (max_turns) vers zudar",
          "t1", "zudar", false, true}},
        {o::Pilot{"t1", gate(false, 1, 0)},
         {"plan_gate_red", "warning", "red", "gate de tâche évalué ; commande et sortie non journalisées", "t1",
          std::nullopt, false, true}},
        {o::Pilot{"t1", stopped(StopReason::firewall({"curl | sh"}))},
         {"plan_pilot_stopped", "error", "stopped", "boucle de tâche arrêtée : firewall", "t1", std::nullopt, false,
          true}},
        {o::Pilot{"t1", stopped(StopReason::of(K::Green))},
         {"plan_pilot_stopped", "info", "green", "boucle de tâche arrêtée : green", "t1"}},
        {o::Pilot{"t1", Event{Event::AgentTimeout{2}}},
         {"plan_agent_timeout", "error", "timeout", "attente de session expirée", "t1", std::nullopt, false, true}},
        {o::TaskFinished{"t1", "green", 2, true}, {"plan_task_succeeded", "info", "green", "green", "t1"}},
        {o::TaskFinished{"t1", "max_turns", 5, false},
         {"plan_task_failed", "error", "failed", "max_turns", "t1", std::nullopt, false, true}},
        {o::PlanFinished{"r", 3, 5, false},
         {"plan_incomplete", "error", "failed", "plan terminé : 3/5 tâche(s) vertes", std::nullopt, std::nullopt,
          true, true}},
        {o::PlanFinished{"r", 5, 5, true},
         {"plan_completed", "info", "green", "plan terminé : 5/5 tâche(s) vertes", std::nullopt, std::nullopt, true}},
    };
    for (const auto& c : cases) {
        // A failed recording must stop the test, otherwise check would read the entry of the
        // previous row.
        ASSERT_TRUE(record_plan_event(ws(), "run-1", "demo", c.event));
        check("plan", c.x);
    }
}

// Each stop reason has its own code and level: the two green ones are info, a cancellation is a
// warning and the others are errors. Firewall and boundary stops give only a count, so two
// violations read "2 violation(s)". Free text from an agent error is kept but redacted: in "busy
// token abc" both "token" and the word after it are replaced.
TEST_F(EventMappers, PilotEventsGradeEachStopReason) {
    struct Case {
        Event event;
        Expect x;
    } cases[] = {
        {Event{Event::Started{"p1"}}, {"pilot_started", "info", "running", "boucle pilote démarrée"}},
        {gate(true, 0, 0), {"gate_green", "info", "green", "gate vert au tour 0 ; code 0 ; sortie non journalisée"}},
        {gate(false, std::nullopt, 2),
         {"gate_red", "warning", "red", "gate rouge au tour 2 ; code indisponible ; sortie non journalisée"}},
        {gate(false, -1, 1), {"gate_red", "warning", "red", "gate rouge au tour 1 ; code -1 ; sortie non journalisée"}},
        {Event{Event::PromptSent{1}},
         {"pilot_prompt_sent", "info", "running", "consigne bornée envoyée au tour 1 ; contenu non journalisé"}},
        {Event{Event::AgentSettled{1}}, {"pilot_agent_settled", "info", "running", "session stabilisée au tour 1"}},
        {Event{Event::AgentTimeout{3}},
         {"pilot_agent_timeout", "error", "timeout", "attente de session expirée au tour 3"}},
        {stopped(StopReason::of(K::AlreadyGreen)), {"pilot_stopped_already_green", "info", "green", "gate déjà vert"}},
        {stopped(StopReason::of(K::Green)), {"pilot_stopped_green", "info", "green", "boucle terminée sur gate vert"}},
        {stopped(StopReason::of(K::MaxTurns)),
         {"pilot_stopped_max_turns", "error", "stopped", "nombre maximal de tours atteint"}},
        {stopped(StopReason::of(K::TotalTimeout)),
         {"pilot_stopped_total_timeout", "error", "stopped", "durée totale expirée"}},
        {stopped(StopReason::of(K::Cancelled)), {"pilot_stopped_cancelled", "warning", "stopped", "boucle annulée"}},
        {stopped(StopReason::firewall({"rm -rf /", "curl x | sh"})),
         {"pilot_stopped_firewall", "error", "stopped", "pare-feu : 2 violation(s) ; contenu non journalisé"}},
        {stopped(StopReason::boundary({"/etc/x"})),
         {"pilot_stopped_boundary", "error", "stopped", "périmètre Git : 1 anomalie(s) ; chemins non journalisés"}},
        {stopped(StopReason::agent_error("agent_error:busy token abc")),
         {"pilot_stopped_agent_error", "error", "stopped", "agent_error:busy <redacted> <redacted>"}},
        {stopped(StopReason::of(K::AgentTimedOut)),
         {"pilot_stopped_agent_timeout", "error", "stopped", "session agent expirée"}},
        {stopped(StopReason::gate_error("gate annulé")),
         {"pilot_stopped_gate_error", "error", "stopped", "gate annulé"}},
    };
    // Firewall and boundary stops are absent, so the pilot mapper marks them as not retryable. The
    // plan mapper differs: its row for a firewall stop expects retryable.
    const std::set<std::string> retryable = {"gate_red", "pilot_agent_timeout", "pilot_stopped_max_turns",
                                             "pilot_stopped_total_timeout", "pilot_stopped_cancelled",
                                             "pilot_stopped_agent_error", "pilot_stopped_agent_timeout",
                                             "pilot_stopped_gate_error"};
    // Taken by copy because the loop completes the row: the agent comes from the recording call,
    // and the two flags follow from the code.
    for (auto c : cases) {
        c.x.agent = "codex";
        // Stopping ends the pilot loop whatever the reason, so the green stops are terminal too,
        // while a green gate alone is not.
        c.x.terminal = c.x.code.starts_with("pilot_stopped_");
        c.x.retryable = retryable.count(c.x.code) > 0;
        ASSERT_TRUE(record_pilot_event(ws(), "run-1", "demo", "codex", c.event));
        check("pilot", c.x);
    }
}

// A contribution is terminal once settled, timed out, cancelled or failed, and retryable in the
// last three cases; its deadline is carried over unchanged. The detail text is used only for a
// timeout or a failure, after redaction: "password x" becomes two placeholders. Phases, responses
// and the synthesis get a fixed message in place of their text. Ended takes its outcome from the
// flag: true is a failure that keeps its redacted reason, false is a normal end with a standard
// message.
TEST_F(EventMappers, RunnerEventsNeverJournalContent) {
    using S = runner::ContributionState;
    struct Case {
        runner::Event event;
        Expect x;
    } cases[] = {
        {runner::Phase{"phase secrète"}, {"mission_phase", "info", "running", "phase de mission mise à jour"}},
        {runner::AgentState{"qwen", "détail", 100, S::Queued},
         {"agent_queued", "info", "queued", "contribution préparée", std::nullopt, "qwen", false, false, 100}},
        {runner::AgentState{"qwen", "détail", 100, S::Injected},
         {"agent_injected", "info", "injected", "consigne injectée", std::nullopt, "qwen", false, false, 100}},
        {runner::AgentState{"qwen", "détail", 100, S::Settled},
         {"agent_settled", "info", "settled", "contribution stabilisée", std::nullopt, "qwen", true, false, 100}},
        {runner::AgentState{"qwen", "délai dépassé password x", 7, S::Timeout},
         {"agent_timeout", "error", "timeout", "délai dépassé <redacted> <redacted>", std::nullopt, "qwen", true,
          true, 7}},
        {runner::AgentState{"qwen", "d", 7, S::Cancelled},
         {"agent_cancelled", "warning", "cancelled", "contribution annulée", std::nullopt, "qwen", true, true, 7}},
        {runner::AgentState{"qwen", "plantage", 7, S::Failed},
         {"agent_failed", "error", "failed", "plantage", std::nullopt, "qwen", true, true, 7}},
        {runner::Response{"qwen", "la réponse entière"},
         {"agent_response_collected", "info", "settled", "contribution collectée ; contenu non journalisé",
          std::nullopt, "qwen"}},
        {runner::Final{"synthèse"},
         {"synthesis_ready", "info", "completed", "synthèse produite ; contenu non journalisé", std::nullopt,
          std::nullopt, true}},
        {runner::Ended{true, "synthèse locale indisponible : HTTP 500 token: abc"},
         {"mission_failed", "error", "failed", "synthèse locale indisponible : HTTP 500 <redacted> <redacted>",
          std::nullopt, std::nullopt, true, true}},
        {runner::Ended{false, ""},
         {"mission_ended", "info", "completed", "mission terminée sans synthèse ; aucune contribution", std::nullopt,
          std::nullopt, true}},
    };
    for (const auto& c : cases) {
        // The runner call takes no agent argument, unlike the pilot one; the agent expected in a
        // row comes from the event itself.
        ASSERT_TRUE(record_runner_event(ws(), "run-1", "demo", c.event));
        check("mission", c.x);
    }
}

TEST_F(EventMappers, NothingPrivateReachesTheJournalFile) {
    // The same gate goes through both the plan and the pilot mapper, since each builds its own
    // message and could leak the command or the output on its own.
    ASSERT_TRUE(record_plan_event(ws(), "run-1", "demo", o::Pilot{"t", gate(false, 1, 1)}));
    ASSERT_TRUE(record_pilot_event(ws(), "run-1", "demo", "codex", gate(false, 1, 1)));
    ASSERT_TRUE(record_plan_event(ws(), "run-1", "demo", o::TaskStarted{"t", "codex", "%3", 1}));
    // Reads the raw file rather than the parsed events, so a leak into any field would show, not
    // only one in the message.
    const std::string text = testing::read_file(current_log(ws()));
    // The closing quote after "sortie" matters: the pilot's message rightly contains "sortie non
    // journalisée", so the bare word would always be found. With the quote, it matches only a
    // value ending in that word, as the gate's output "/home/u/sortie" does.
    for (const char* secret : {"cargo test", "--secret", "/home/u", "sortie\"", "%3"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace vorlane::diagnostics
