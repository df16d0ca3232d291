#include "workplan/orchestrator.hpp"

#include <deque>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "workplan/canonical.hpp"
#include "workplan/plan_fixtures.hpp"
#include "workplan/run_files.hpp"
#include "workspace/writer_faults.hpp"

namespace vorlane::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pilot::StopReason;
using Kind = StopReason::Kind;

// One scripted attempt: how it ends, and what the "agent" does meanwhile.
struct Step {
    StopReason reason;
    std::uint32_t turns = 1;
    std::function<void()> effect = {};
};

// Plays the attempts it was given, in order, and notes every launch.
class ScriptedExecutor final : public TaskExecutor {
public:
    mutable std::deque<Step> steps;
    mutable std::vector<std::string> calls;  // "task agent attempt target"
    mutable std::vector<TaskLaunch> launches;

    pilot::PilotReport execute(const TaskLaunch& launch, const pilot::Observer& observer) const override {
        calls.push_back(launch.task_id + " " + launch.agent + " " + std::to_string(launch.pilot.run_id.back() - '0') +
                        " " + launch.target);
        launches.push_back(launch);
        if (steps.empty()) ADD_FAILURE() << "attempt not scripted: " << launch.task_id;
        Step step = steps.empty() ? Step{StopReason::of(Kind::Green)} : steps.front();
        if (!steps.empty()) steps.pop_front();
        observer(pilot::Event{pilot::Event::Started{launch.pilot.run_id}});
        if (step.effect) step.effect();
        observer(pilot::Event{pilot::Event::Stopped{step.reason}});
        return pilot::PilotReport{step.reason, launch.pilot.run_id, std::nullopt, step.turns, step.turns};
    }
};

// A compact trace of the events the observer received (pilot events left out).
std::string trace(const PlanEvent& e) {
    struct V {
        std::string operator()(const PlanStarted& x) { return std::string(x.resumed ? "resumed " : "started ") + std::to_string(x.total_tasks); }
        std::string operator()(const TaskSkipped& x) { return "skipped " + x.task; }
        std::string operator()(const TaskStarted& x) { return "start " + x.task + " " + x.agent + " " + std::to_string(x.attempt); }
        std::string operator()(const TaskRouted& x) { return "routed " + x.task + " " + x.declared_agent + ">" + x.agent; }
        std::string operator()(const TaskFailover& x) {
            return "failover " + x.task + " " + x.from_agent + ">" + x.to_agent + " " + x.reason + " " + std::to_string(x.attempt);
        }
        std::string operator()(const Pilot&) { return ""; }
        std::string operator()(const TaskFinished& x) {
            return "finished " + x.task + " " + x.reason + (x.success ? " ok" : " ko");
        }
        std::string operator()(const PlanFinished& x) {
            return "plan " + std::to_string(x.completed_tasks) + "/" + std::to_string(x.total_tasks) + (x.success ? " ok" : " ko");
        }
    };
    return std::visit(V{}, e);
}

class PlanRunTest : public ::testing::Test {
protected:
    testing::TempDir home_;
    testing::TempDir project_;
    ScriptedExecutor exec_;
    std::vector<std::string> events_;

    void SetUp() override { testing::write_file(project_ / "ok", "vert\n"); }

    PlanConfig settings(std::string run_id = "m1") const {
        PlanConfig c = fixtures::valid_settings(home_.path(), project_.path());
        c.run_id = std::move(run_id);
        c.plan.mission = "Livrer la démo";
        c.plan.gate = {"test -f ok"};
        workplan::PlanTask t1;
        t1.id = "t1";
        t1.role = "coder";
        t1.agent = "codex";
        t1.fallback_agents = {"grok"};
        workplan::PlanTask t2;
        t2.id = "t2";
        t2.role = "coder";
        t2.agent = "codex";
        t2.depends_on = {"t1"};
        c.plan.tasks = {t1, t2};
        c.total_timeout = 600s;
        c.turn_timeout = 60s;
        c.gate_timeout = 30s;
        c.settle_for = 1s;
        c.poll_every = 1s;
        c.targets = {{"codex", "w:1"}, {"grok", "w:2"}};
        c.default_max_turns = 3;
        return c;
    }

    PlanReport run(const PlanConfig& c) {
        return execute_plan_with(c, exec_, [&](PlanEvent e) {
            if (auto line = trace(e); !line.empty()) events_.push_back(line);
        });
    }

    PlanState stored(const std::string& run_id = "m1") const {
        return load_state(home_ / "pilot/plans" / (run_id + ".state")).value();
    }
    fs::path stop_path(const std::string& run_id = "m1") const { return home_ / "pilot/plans" / (run_id + ".stop"); }
    std::vector<usage_ledger::UsageObservation> usage() const { return usage_ledger::list(home_.path(), 100); }
    // The run's latest observation, in the ledger's file order.
    usage_ledger::UsageObservation usage_of(const std::string& run_id) const {
        std::optional<usage_ledger::UsageObservation> last;
        const std::string ledger = testing::read_file(usage_ledger::ledger_file(home_.path()));
        for (auto line : text::lines(ledger))
            if (auto o = usage_ledger::UsageObservation::from_line(line); o && o->run_id == run_id) last = o;
        if (!last) ADD_FAILURE() << "no usage observation for " << run_id;
        return last.value_or(usage_ledger::UsageObservation{});
    }
};

using Lines = std::vector<std::string>;

TEST_F(PlanRunTest, GreenPlanRunsEveryTaskOnceAndCompletes) {
    exec_.steps = {{StopReason::of(Kind::Green), 2}, {StopReason::of(Kind::AlreadyGreen), 0}};
    const PlanReport r = run(settings());
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.completed_tasks, 2u);
    EXPECT_EQ(r.total_tasks, 2u);
    EXPECT_FALSE(r.reason);
    EXPECT_FALSE(r.failed_task);
    EXPECT_EQ(r.state_file, home_ / "pilot/plans/m1.state");
    EXPECT_EQ(events_, (Lines{"started 2", "start t1 codex 1", "finished t1 green ok", "start t2 codex 1",
                              "finished t2 already_green ok", "plan 2/2 ok"}));
    EXPECT_EQ(exec_.calls, (Lines{"t1 codex 1 w:1", "t2 codex 1 w:1"}));
    const PlanState s = stored();
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.tasks[0].status, TaskStatus::Succeeded);
    EXPECT_EQ(s.tasks[0].reason, "green");
    EXPECT_EQ(s.tasks[0].turns, 2u);
    EXPECT_EQ(s.tasks[0].tried_agents, Lines{"codex"});
    EXPECT_EQ(s.tasks[0].execution_profile_id, "unknown:unknown:codex:unknown:default");
    EXPECT_TRUE(fs::exists(home_ / "pilot/receipts/m1-t1-a1.receipt"));
    const auto obs = usage();
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].terminal_status, "succeeded");
    EXPECT_TRUE(obs[0].gate_success);
    EXPECT_EQ(obs[0].agents, Lines{"codex"});
    EXPECT_EQ(obs[0].surface, "workplan");
    EXPECT_EQ(obs[0].intent, "workplan");
    EXPECT_EQ(obs[0].human_interventions, 1u);
    EXPECT_EQ(obs[0].turns_total, 2u);
    // The launch carries the run's bounds and the task's contract.
    const TaskLaunch& l = exec_.launches[0];
    EXPECT_EQ(l.pilot.run_id, "m1-t1-a1");
    EXPECT_EQ(l.gate, Lines{"test -f ok"});
    EXPECT_EQ(l.pilot.contract.objective, "Livrer la démo — sous-tâche t1 (coder)");
    EXPECT_EQ(l.pilot.stop_file, stop_path());
    EXPECT_EQ(l.pilot.max_turns, 3u);
}

// Which failures hand the task over to the next candidate.
TEST_F(PlanRunTest, FailoverTable) {
    struct Case {
        Kind first;
        bool hands_over;
    };
    const std::vector<Case> cases = {{Kind::MaxTurns, true},      {Kind::AgentError, true},
                                     {Kind::AgentTimedOut, true}, {Kind::GateError, false},
                                     {Kind::Firewall, false},     {Kind::TotalTimeout, false}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "f" + std::to_string(n++);
        const std::string stop_id(StopReason::to_string(c.first));
        exec_.calls.clear();
        events_.clear();
        exec_.steps = {{c.first == Kind::AgentError ? StopReason::agent_error("x") : StopReason::of(c.first)},
                       {StopReason::of(Kind::Green)},
                       {StopReason::of(Kind::Green)}};
        const PlanReport r = run(settings(id));
        if (c.hands_over) {
            EXPECT_TRUE(r.success) << stop_id;
            EXPECT_EQ(exec_.calls, (Lines{"t1 codex 1 w:1", "t1 grok 2 w:2", "t2 codex 1 w:1"})) << stop_id;
            EXPECT_EQ(events_, (Lines{"started 2", "start t1 codex 1", "finished t1 " + stop_id + " ko",
                                      "failover t1 codex>grok " + stop_id + " 1", "routed t1 codex>grok",
                                      "start t1 grok 2", "finished t1 green ok", "start t2 codex 1",
                                      "finished t2 green ok", "plan 2/2 ok"}))
                << stop_id;
            const PlanState s = stored(id);
            EXPECT_EQ(s.tasks[0].tried_agents, (Lines{"codex", "grok"}));
            EXPECT_EQ(s.tasks[0].attempts, 2u);
            EXPECT_EQ(s.tasks[0].agent, "grok");
            EXPECT_EQ(usage_of(id).failovers, 1u);
        } else {
            EXPECT_FALSE(r.success) << stop_id;
            EXPECT_EQ(r.failed_task, "t1");
            // An attempt's time is the plan's: out of time, it is the plan's.
            EXPECT_EQ(r.reason, c.first == Kind::TotalTimeout ? "durée totale du plan dépassée" : stop_id);
            EXPECT_EQ(exec_.calls, Lines{"t1 codex 1 w:1"}) << stop_id;
            EXPECT_EQ(stored(id).tasks[0].status, TaskStatus::Failed);
            exec_.steps.clear();
        }
    }
    // A hand-over without an autonomy grant goes on and says so in the journal.
    bool skipped = false;
    diagnostics::for_each_event(config::Workspace{home_.path()}, [&](diagnostics::DiagnosticEvent&& e) {
        skipped = skipped || (e.code == "autonomy_transition_skipped" && e.agent == "grok" && e.task_id == "t1");
    });
    EXPECT_TRUE(skipped);
}

TEST_F(PlanRunTest, LastCandidateOutOfTurnsEndsTheRunWithoutHandOver) {
    PlanConfig c = settings();
    c.targets.erase("grok");  // grok has no pane: codex is the only candidate
    exec_.steps = {{StopReason::of(Kind::MaxTurns), 3}};
    const PlanReport r = run(c);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.reason, "max_turns");
    EXPECT_EQ(events_, (Lines{"started 2", "start t1 codex 1", "finished t1 max_turns ko", "plan 0/2 ko"}));
    EXPECT_EQ(usage_of("m1").terminal_status, "failed");
}

TEST_F(PlanRunTest, StopFileBetweenTasksSuspendsTheRunBeforeTheNextTask) {
    exec_.steps = {{StopReason::of(Kind::Green), 1, [&] { ASSERT_TRUE(request_stop(home_.path(), "m1")); }}};
    const PlanReport r = run(settings());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.failed_task, "t2");
    EXPECT_EQ(r.reason, "arrêt demandé");
    EXPECT_EQ(r.completed_tasks, 1u);
    EXPECT_EQ(exec_.calls.size(), 1u);
    const PlanState s = stored();
    EXPECT_FALSE(s.completed);
    EXPECT_EQ(s.tasks[1].status, TaskStatus::Pending);
    EXPECT_EQ(usage_of("m1").terminal_status, "cancelled");
    EXPECT_TRUE(fs::exists(stop_path()));  // the loop never removes the request
}

// A run killed during t2 leaves t2 running on disk; the resume turns it into
// an interrupted failure, proves t1 green again with its gate alone and runs t2.
TEST_F(PlanRunTest, ResumeAfterAKillRevalidatesGreenTasksAndRerunsTheInterruptedOne) {
    exec_.steps = {{StopReason::of(Kind::Green), 1, [&] { ASSERT_TRUE(request_stop(home_.path(), "m1")); }}};
    run(settings());
    PlanState killed = stored();
    killed.tasks[1].status = TaskStatus::Running;
    killed.tasks[1].agent = "codex";
    killed.tasks[1].attempts = 1;
    killed.tasks[1].tried_agents = {"codex"};
    ASSERT_TRUE(persist_state(home_.path(), killed));
    fs::remove(stop_path());

    events_.clear();
    exec_.calls.clear();
    exec_.steps = {{StopReason::of(Kind::Green), 2}};
    PlanConfig c = settings();
    c.resume = true;
    const PlanReport r = run(c);
    EXPECT_TRUE(r.success) << r.reason.value_or("");
    EXPECT_EQ(exec_.calls, Lines{"t2 codex 2 w:1"});
    EXPECT_EQ(events_, (Lines{"resumed 2", "skipped t1", "start t2 codex 2", "finished t2 green ok", "plan 2/2 ok"}));
    const PlanState s = stored();
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.tasks[0], killed.tasks[0]);  // a green task proved again is left as it was
    EXPECT_EQ(s.tasks[1].attempts, 2u);
    EXPECT_EQ(s.tasks[1].tried_agents, Lines{"codex"});  // the same agent again is a retry
    // The stop's observation is kept, and the resume's green end follows it.
    ASSERT_EQ(usage().size(), 2u);
    EXPECT_EQ(usage_of("m1").terminal_status, "succeeded");
}

// A run killed once t1's prompt may have been on its way: the resume carries
// the attempt on with the same agent, and when that attempt types nothing
// (its client still at work past the turn's limit) the mark stays, another
// agent is not asked, and the next resume carries it on again.
TEST_F(PlanRunTest, AResumeThatTypesNothingKeepsThePromptMark) {
    PlanConfig c = settings();
    PlanState killed = prepare_state(c, plan_digest(c.plan)).value();
    killed.tasks[0].status = TaskStatus::Running;
    killed.tasks[0].agent = "codex";
    killed.tasks[0].attempts = 1;
    killed.tasks[0].tried_agents = {"codex"};
    killed.tasks[0].reason = "prompt_sent_2";
    killed.tasks[0].turns = 1;
    ASSERT_TRUE(persist_state(home_.path(), killed));
    c.resume = true;

    exec_.steps = {{StopReason::agent_error("le panneau w:1 de codex travaille encore au tour interrompu"), 0}};
    const PlanReport first = run(c);
    EXPECT_FALSE(first.success);
    EXPECT_EQ(exec_.calls, Lines{"t1 codex 2 w:1"});  // no hand-over to grok
    ASSERT_EQ(exec_.launches.size(), 1u);
    EXPECT_TRUE(exec_.launches[0].after_interruption);
    EXPECT_TRUE(exec_.launches[0].after_prompt);
    PlanState s = stored();
    EXPECT_EQ(s.tasks[0].status, TaskStatus::Failed);
    EXPECT_EQ(s.tasks[0].reason, "interrupted_after_prompt");
    EXPECT_EQ(s.tasks[0].turns, 2u);  // turn 1, delivered before the marked one

    exec_.calls.clear();
    exec_.launches.clear();
    exec_.steps = {{StopReason::of(Kind::AlreadyGreen), 1}, {StopReason::of(Kind::Green)}};
    const PlanReport second = run(c);
    EXPECT_TRUE(second.success) << second.reason.value_or("");
    EXPECT_EQ(exec_.calls, (Lines{"t1 codex 3 w:1", "t2 codex 1 w:1"}));
    EXPECT_TRUE(exec_.launches[0].after_prompt);
    EXPECT_FALSE(exec_.launches[1].after_interruption);
    s = stored();
    EXPECT_EQ(s.tasks[0].turns, 3u);
    EXPECT_EQ(s.tasks[0].tried_agents, Lines{"codex"});
}

TEST_F(PlanRunTest, PrepareStateTurnsARunningTaskIntoAnInterruptedFailure) {
    PlanConfig c = settings();
    PlanState s = prepare_state(c, plan_digest(c.plan)).value();
    s.tasks[0].status = TaskStatus::Running;
    s.completed = true;
    ASSERT_TRUE(persist_state(home_.path(), s));
    c.resume = true;
    const PlanState resumed = prepare_state(c, plan_digest(c.plan)).value();
    EXPECT_EQ(resumed.tasks[0].status, TaskStatus::Failed);
    EXPECT_EQ(resumed.tasks[0].reason, "interrupted");
    EXPECT_FALSE(resumed.completed);
    EXPECT_EQ(stored(), s);  // nothing written until the loop's next update
}

TEST_F(PlanRunTest, ResumeRerunsAGreenTaskWhoseGateTurnedRed) {
    exec_.steps = {{StopReason::of(Kind::Green), 1, [&] { ASSERT_TRUE(request_stop(home_.path(), "m1")); }}};
    run(settings());
    fs::remove(stop_path());
    fs::remove(project_ / "ok");
    events_.clear();
    exec_.steps = {{StopReason::of(Kind::Green), 1, [&] { testing::write_file(project_ / "ok", "x"); }},
                   {StopReason::of(Kind::Green)}};
    PlanConfig c = settings();
    c.resume = true;
    EXPECT_TRUE(run(c).success);
    // codex already tried t1: the untried grok goes first.
    EXPECT_EQ(events_, (Lines{"resumed 2", "routed t1 codex>grok", "start t1 grok 2", "finished t1 green ok", "start t2 codex 1",
                              "finished t2 green ok", "plan 2/2 ok"}));
}

TEST_F(PlanRunTest, ResumeRefusals) {
    exec_.steps = {{StopReason::of(Kind::Green), 1, [&] { ASSERT_TRUE(request_stop(home_.path(), "m1")); }}};
    run(settings());
    fs::remove(stop_path());
    const std::string before = testing::read_file(home_ / "pilot/plans/m1.state");
    struct Case {
        std::string name;
        std::function<void(PlanConfig&)> change;
        std::string message;
    };
    testing::TempDir other;
    const std::vector<Case> cases = {
        {"plan", [](PlanConfig& c) { c.plan.mission = "Autre mission"; }, "reprise refusée : le Work Plan a changé"},
        {"policy", [](PlanConfig& c) { c.policy.allow_local = false; },
         "reprise refusée : la politique d'exécution a changé"},
        {"project", [&](PlanConfig& c) { c.project = other.path(); }, "reprise refusée : le projet cible a changé"},
        {"absent", [](PlanConfig& c) { c.run_id = "m2"; }, "fichier ou dossier introuvable"},
    };
    for (const Case& k : cases) {
        PlanConfig c = settings();
        c.resume = true;
        k.change(c);
        events_.clear();
        const PlanReport r = run(c);
        EXPECT_FALSE(r.success) << k.name;
        EXPECT_EQ(r.reason, k.message) << k.name;
        EXPECT_FALSE(r.failed_task) << k.name;
        EXPECT_TRUE(events_.empty()) << k.name;
    }
    EXPECT_EQ(testing::read_file(home_ / "pilot/plans/m1.state"), before);
    EXPECT_EQ(usage().size(), 1u);  // refused runs record nothing
    // A digest-neutral edit (the approval list) resumes.
    PlanConfig c = settings();
    c.resume = true;
    c.plan.require_human_approval = {"write_files"};
    exec_.steps = {{StopReason::of(Kind::Green)}};
    EXPECT_TRUE(run(c).success);
}

TEST_F(PlanRunTest, RefusedPreparationTouchesNothing) {
    PlanConfig c = settings("bad.id");
    const PlanReport r = run(c);
    // A refused run names no state file and is not taken for a started one.
    EXPECT_TRUE(r.state_file.empty());
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.reason, "identifiant de plan invalide");
    EXPECT_EQ(r.total_tasks, 2u);
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(fs::exists(home_ / "pilot"));
    EXPECT_FALSE(fs::exists(home_ / "usage"));

    exec_.steps = {{StopReason::of(Kind::Green)}, {StopReason::of(Kind::Green)}};
    ASSERT_TRUE(run(settings()).success);
    events_.clear();
    const PlanReport again = run(settings());
    EXPECT_EQ(again.reason, "un état existe déjà pour m1 ; utilise la reprise ou un nouvel identifiant");
    EXPECT_TRUE(events_.empty());
}

// A run stopped before its first task is under way by a write that fails
// (here a file-size limit) ran nothing: it is told as not started, with what
// was not written, tells the observer nothing, asks no agent, records no
// usage, and leaves no state a resume would take for a suspended run; a
// resume leaves the state it found as it was.
TEST_F(PlanRunTest, AWriteRefusedBeforeTheFirstTaskLeavesTheRunNotStarted) {
    exec_.steps = {{StopReason::of(Kind::AgentError)}, {StopReason::of(Kind::AgentError)}};
    ASSERT_FALSE(run(settings("m2")).success);
    const std::string suspended = testing::read_file(home_ / "pilot/plans/m2.state");
    const std::size_t observations = usage().size();
    events_.clear();
    exec_.calls.clear();
    const struct {
        std::string run_id;
        bool resume;
        rlim_t limit;  // from the start; a new run's own limit falls to 0 once its first state is written
    } cases[] = {{"m1", false, RLIM_INFINITY}, {"m2", true, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run_id);
        const std::string said = testing::said_with_file_size_limit(c.limit, [&] {
            PlanConfig cfg = settings(c.run_id);
            cfg.resume = c.resume;
            cfg.after_write = [](std::string_view what) {
                const rlimit none{0, 0};
                if (what == "state") ::setrlimit(RLIMIT_FSIZE, &none);
            };
            const PlanReport r = run(cfg);
            return std::string(r.started ? "démarré" : "non démarré") + " | " + r.reason.value_or("") + " | " +
                   r.state_file.string() + " | " + text::join(events_, ",") + " | " +
                   std::to_string(exec_.calls.size());
        });
        EXPECT_EQ(said, "non démarré | état de la tâche t1 non écrit : limite de taille de fichier du processus atteinte ; rien n'a été "
                        "lancé |  |  | 0");
        EXPECT_EQ(usage().size(), observations);
    }
    EXPECT_FALSE(fs::exists(home_ / "pilot/plans/m1.state"));
    EXPECT_EQ(check_resumable(home_.path(), "m1").error(), "aucun run « m1 » à reprendre (pas d'état local)");
    EXPECT_EQ(testing::read_file(home_ / "pilot/plans/m2.state"), suspended);
}

TEST_F(PlanRunTest, GreenAttemptWithoutReceiptFailsTheTask) {
    fs::create_directories(home_ / "pilot");
    testing::write_file(home_ / "pilot/receipts", "not a folder");
    exec_.steps = {{StopReason::of(Kind::Green)}};
    const PlanReport r = run(settings());
    EXPECT_FALSE(r.success);
    ASSERT_TRUE(r.reason);
    EXPECT_TRUE(r.reason->starts_with("reçu de preuve non persisté : ")) << *r.reason;
    EXPECT_EQ(stored().tasks[0].reason, "receipt_persistence_error");
    EXPECT_EQ(exec_.calls.size(), 1u);  // no hand-over
}

// The plan's time, on the clock's seam: a remainder no longer than the settle
// time leaves no room for a turn, and the run ends as out of time (never as
// settings at fault), before the next task or the next candidate; a resume
// with more time goes on from there.
// An agent whose work makes the gate green as soon as it is prompted.
class PromptedAgent final : public pilot::AgentChannel {
public:
    PromptedAgent(fs::path project, std::vector<std::string>& prompts) : project_(std::move(project)), prompts_(prompts) {}
    Result<void> send(const std::string& prompt) override {
        prompts_.push_back(prompt);
        testing::write_file(project_ / "fait", "oui\n");
        return {};
    }
    Result<pilot::WaitOutcome> wait_until_idle(std::chrono::nanoseconds, std::chrono::nanoseconds,
                                               std::chrono::nanoseconds, const std::optional<fs::path>&) override {
        return pilot::WaitOutcome::Idle;
    }

private:
    fs::path project_;
    std::vector<std::string>& prompts_;
};

// Runs each attempt through the real pilot loop, once `before_loop` has run:
// the time the executor's own steps took before the loop (the pane's lease,
// the client's checks, the Git boundary).
class PilotExecutor final : public TaskExecutor {
public:
    mutable std::function<void()> before_loop;
    mutable std::vector<std::string> prompts;
    mutable std::vector<std::string> stops;

    pilot::PilotReport execute(const TaskLaunch& launch, const pilot::Observer& observer) const override {
        if (before_loop) std::exchange(before_loop, nullptr)();
        PromptedAgent agent(launch.pilot.project_dir, prompts);
        const auto gate = pilot::CommandGate::make(launch.pilot.project_dir, launch.gate).value();
        auto report = run_attempt(launch, agent, gate, observer, false);
        stops.push_back(report.reason.debug());
        return report;
    }
};

// A plan's time is one clock: the time an attempt spends before its pilot
// loop comes out of it, and an attempt out of time is the plan out of time,
// never a refusal of its passport. Any length the settings accept works, up
// to the largest, whose passport outlives every second a clock can show.
TEST_F(PlanRunTest, APlanKeepsOneClockWhateverItsLength) {
    clock::Override held(message::now_stamp());
    struct Case {
        std::string name;
        std::chrono::nanoseconds total;
        std::chrono::seconds before_loop;
        std::size_t prompts;
        std::optional<std::string> reason;  // none: green
        std::string stop;
    };
    const Case cases[] = {
        {"time spent before the first prompt", 600s, 601s, 0, "durée totale du plan dépassée", "TotalTimeout"},
        {"the largest time", std::chrono::nanoseconds::max(), 0s, 1, std::nullopt, "Green"},
        {"time left after the steps before the loop", 600s, 300s, 1, std::nullopt, "Green"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(project_ / "fait");
        PlanConfig cfg = settings("c" + std::to_string(n++));
        cfg.plan.gate = {"test -f fait"};
        cfg.total_timeout = c.total;
        PilotExecutor exec;
        exec.before_loop = [&] { held.advance(c.before_loop); };
        const PlanReport r = execute_plan_with(cfg, exec, [](PlanEvent) {});
        EXPECT_EQ(exec.prompts.size(), c.prompts);
        ASSERT_FALSE(exec.stops.empty());
        EXPECT_EQ(exec.stops.front(), c.stop);
        EXPECT_EQ(r.success, !c.reason) << r.reason.value_or("");
        if (!c.reason) continue;
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.failed_task, "t1");
        EXPECT_EQ(stored(cfg.run_id).tasks[0].reason, "total_timeout");
    }
}

TEST_F(PlanRunTest, APlanWhoseTimeRunsShortEndsOutOfTime) {
    clock::Override held(message::now_stamp());
    struct Case {
        std::string name;
        std::chrono::seconds spent;  // by t1's first attempt
        Kind first;                  // how that attempt ends
        std::string failed_task;     // empty: the plan goes on to its end
        Lines calls;
    };
    // A 19 s plan whose turns settle in 5 s.
    const Case cases[] = {
        {"room left for t2", 9s, Kind::Green, "", {"t1 codex 1 w:1", "t2 codex 1 w:1"}},
        {"exactly the settle time left", 14s, Kind::Green, "t2", {"t1 codex 1 w:1"}},
        {"less than the settle time left", 16s, Kind::Green, "t2", {"t1 codex 1 w:1"}},
        {"no time left", 19s, Kind::Green, "t2", {"t1 codex 1 w:1"}},
        {"past the plan's time", 25s, Kind::Green, "t2", {"t1 codex 1 w:1"}},
        {"short before the next candidate", 16s, Kind::MaxTurns, "t1", {"t1 codex 1 w:1"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "d" + std::to_string(n++);
        PlanConfig cfg = settings(id);
        cfg.total_timeout = 19s;
        cfg.settle_for = 5s;
        cfg.turn_timeout = 60s;
        exec_.calls.clear();
        exec_.steps = {{StopReason::of(c.first), 1, [&] { held.advance(c.spent); }}, {StopReason::of(Kind::Green)}};
        const PlanReport r = run(cfg);
        EXPECT_EQ(exec_.calls, c.calls);
        if (c.failed_task.empty()) {
            EXPECT_TRUE(r.success) << r.reason.value_or("");
            continue;
        }
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.failed_task, c.failed_task);
        EXPECT_EQ(r.reason, "durée totale du plan dépassée");
        EXPECT_EQ(usage_of(id).terminal_status, "failed");
        EXPECT_EQ(stored(id).tasks[1].status, TaskStatus::Pending);

        // More time: the resume goes on where the run stopped.
        exec_.calls.clear();
        exec_.steps = {{StopReason::of(Kind::Green)}, {StopReason::of(Kind::Green)}};
        cfg.total_timeout = 600s;
        cfg.resume = true;
        const PlanReport resumed = run(cfg);
        EXPECT_TRUE(resumed.success) << resumed.reason.value_or("");
        EXPECT_EQ(exec_.calls.size(), c.failed_task == "t1" ? 2u : 1u);
        exec_.steps.clear();
    }
}

// A client that draws its reply for `drawing`: its pane is still, and its
// turn settled, only once it has stayed so for the settle time after that.
// Its waits move the held clock by the time they take.
class DrawingAgent final : public pilot::AgentChannel {
public:
    DrawingAgent(clock::Override& held, std::chrono::nanoseconds drawing) : held_(held), drawing_(drawing) {}
    Result<void> send(const std::string&) override { return {}; }
    Result<pilot::WaitOutcome> wait_until_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds settle,
                                               std::chrono::nanoseconds, const std::optional<fs::path>&) override {
        const auto settled_after = drawing_ + settle;
        if (limit < settled_after) {
            held_.advance(limit);
            return pilot::WaitOutcome::TimedOut;
        }
        held_.advance(settled_after);
        return pilot::WaitOutcome::Idle;
    }

private:
    clock::Override& held_;
    std::chrono::nanoseconds drawing_;
};

// Runs each attempt through the real pilot loop with a DrawingAgent, and
// notes each attempt's agent and stop, and the pilot events told.
class DrawingExecutor final : public TaskExecutor {
public:
    DrawingExecutor(clock::Override& held, std::chrono::nanoseconds drawing) : held_(held), drawing_(drawing) {}
    mutable std::vector<std::string> attempts;  // "agent Stop"
    mutable bool told_agent_timeout = false;

    pilot::PilotReport execute(const TaskLaunch& launch, const pilot::Observer& observer) const override {
        DrawingAgent agent(held_, drawing_);
        const auto gate = pilot::CommandGate::make(launch.pilot.project_dir, launch.gate).value();
        auto report = run_attempt(launch, agent, gate, [&](const pilot::Event& e) {
            told_agent_timeout = told_agent_timeout || std::holds_alternative<pilot::Event::AgentTimeout>(e.value);
            observer(e);
        }, false);
        attempts.push_back(launch.agent + " " + report.reason.debug());
        return report;
    }

private:
    clock::Override& held_;
    std::chrono::nanoseconds drawing_;
};

// One clock for the whole plan, fallback agents included: a turn whose wait
// or settle runs into the plan's end is the plan out of time, never the
// agent past its turn, and no other agent is given a task once the plan has
// no time left for a turn. A turn is told past its own limit only when that
// limit ended it.
TEST_F(PlanRunTest, APlanOutOfTimeInItsSettleOrBeforeAFallbackIsToldSo) {
    const std::string out_of_time = "durée totale du plan dépassée";
    struct Case {
        std::string name;
        std::chrono::seconds total;
        std::chrono::seconds turn;
        Lines attempts;
        std::string reason;  // or how it begins
        bool agent_timeout_told;
    };
    // The client settles 4 s after it has drawn its reply for 2 s.
    const Case cases[] = {
        {"the plan's time ends in the settle", 5s, 30s, {"codex TotalTimeout"}, out_of_time, false},
        {"the turn's limit with no plan time left for the fallback", 9s, 5s, {"codex AgentTimedOut"}, out_of_time,
         true},
        {"the turn's limit, and time for the fallback", 600s, 5s, {"codex AgentTimedOut", "grok AgentTimedOut"},
         "agent_timeout : le tour de grok a dépassé sa limite", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock::Override held(message::now_stamp());
        const auto started = clock::steady_now();
        PlanConfig cfg = settings("s" + std::to_string(n++));
        cfg.plan.gate = {"test -f fait"};
        cfg.plan.tasks[0].routing = "budget";
        cfg.total_timeout = c.total;
        cfg.turn_timeout = c.turn;
        cfg.settle_for = 4s;
        DrawingExecutor exec(held, 2s);
        std::vector<std::string> failovers;
        const PlanReport r = execute_plan_with(cfg, exec, [&](PlanEvent e) {
            if (auto* f = std::get_if<TaskFailover>(&e)) failovers.push_back(f->to_agent);
        });
        EXPECT_EQ(exec.attempts, c.attempts);
        EXPECT_EQ(failovers.size(), c.attempts.size() - 1);
        EXPECT_EQ(exec.told_agent_timeout, c.agent_timeout_told);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.failed_task, "t1");
        EXPECT_TRUE(r.reason.value_or("").starts_with(c.reason)) << r.reason.value_or("");
        // Within the plan's limit.
        EXPECT_LE(clock::steady_now() - started, c.total);
    }
}

}  // namespace
}  // namespace vorlane::orchestrator

namespace vorlane::orchestrator {
namespace {

// An agent whose quota is short, with a declared fallback that no live client
// shows, needs a human before the task may run; once its profile is healthy
// again, the resume journals the recovery and runs the task.
TEST_F(PlanRunTest, ClientAttentionStopsTheTaskUntilTheProfileIsHealthyAgain) {
    PlanConfig c = settings();
    execution_profile::ProfilePreference grok;
    grok.agent_id = "grok";
    grok.provider_id = "xai";
    grok.client_id = "grok-cli";
    grok.effort = execution_profile::EffortLevel::High;
    grok.priority = 1;
    c.policy.profiles = {grok};
    execution_profile::ExecutionProfile codex = execution_profile::ExecutionProfile::local("codex", "m");
    codex.source = "client_ui";
    codex.effort = execution_profile::EffortLevel::High;
    codex.quota_state = execution_profile::QuotaState::Exhausted;
    c.profiles = {{"codex", codex}};
    const PlanReport r = run(c);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.reason, "client_attention_required");
    EXPECT_EQ(events_, (Lines{"started 2", "finished t1 client_attention_required:switch_agent ko", "plan 0/2 ko"}));
    EXPECT_TRUE(exec_.calls.empty());
    const PlanState s = stored();
    EXPECT_EQ(s.tasks[0].status, TaskStatus::Failed);
    EXPECT_EQ(s.tasks[0].agent, "codex");
    EXPECT_EQ(s.tasks[0].execution_profile_id, codex.identity());

    events_.clear();
    c.resume = true;
    c.profiles["codex"].quota_state = execution_profile::QuotaState::Healthy;
    exec_.steps = {{StopReason::of(Kind::Green)}, {StopReason::of(Kind::Green)}};
    EXPECT_TRUE(run(c).success);
    bool noted = false;
    diagnostics::for_each_event(config::Workspace{home_.path()}, [&](diagnostics::DiagnosticEvent&& e) {
        noted = noted || (e.code == "mode_switch_observed" && e.component == "continuity" && e.task_id == "t1" &&
                          e.state == "building");
    });
    EXPECT_TRUE(noted);
}

TEST_F(PlanRunTest, UsageObservationSumsTheRunsTasks) {
    PlanConfig c = settings();
    c.plan.tasks[0].task_class = "simple";
    PlanState s = prepare_state(c, plan_digest(c.plan)).value();
    s.tasks[0].agent = "grok";
    s.tasks[0].attempts = 4;
    s.tasks[0].tried_agents = {"codex", "grok", "codex", "grok"};
    s.tasks[0].turns = 7;
    s.tasks[0].status = TaskStatus::Succeeded;
    std::vector<std::string> seen;
    const PlanReport r = finish_report(c, s, home_ / "x.state", false, std::string("t2"), std::string("arrêt demandé"),
                                       [&](PlanEvent e) { seen.push_back(trace(e)); });
    EXPECT_EQ(seen, Lines{"plan 1/2 ko"});
    EXPECT_EQ(r.completed_tasks, 1u);
    EXPECT_EQ(r.state_file, home_ / "x.state");
    const auto o = usage_of("m1");
    EXPECT_EQ(o.retries, 3u);
    EXPECT_EQ(o.failovers, 3u);  // four agents in turn: three changes of agent
    EXPECT_EQ(o.agents, (Lines{"codex", "grok"}));  // t2 never ran: its declared agent
    EXPECT_EQ(o.task_class, "simple");
    EXPECT_EQ(o.turns_total, 7u);
    EXPECT_EQ(o.terminal_status, "cancelled");
    EXPECT_FALSE(stored().completed);
}

// One run, one observation: resuming a run that already ended green proves
// its tasks again but records nothing more; a run whose observation was lost
// (its ledger busy) gets it on that resume. A run started for a caller that
// records it itself (the Operator) leaves none.
TEST_F(PlanRunTest, ARunEndedGreenKeepsItsOneObservationAcrossResumes) {
    exec_.steps = {{StopReason::of(Kind::Green), 1}, {StopReason::of(Kind::Green), 1}};
    ASSERT_TRUE(run(settings()).success);
    ASSERT_EQ(usage().size(), 1u);
    PlanConfig c = settings();
    c.resume = true;
    for (int i = 0; i < 2; ++i) {
        const PlanReport again = run(c);
        EXPECT_TRUE(again.success) << again.reason.value_or("");
        EXPECT_FALSE(again.usage_error);
    }
    EXPECT_TRUE(exec_.calls.size() == 2u) << "the resumes ran a task again";
    EXPECT_EQ(usage().size(), 1u);

    fs::remove(usage_ledger::ledger_file(home_.path()));
    EXPECT_TRUE(run(c).success);
    ASSERT_EQ(usage().size(), 1u);
    EXPECT_EQ(usage()[0].run_id, "m1");

    PlanConfig unrecorded = settings("m2");
    unrecorded.record_usage = false;
    exec_.steps = {{StopReason::of(Kind::Green), 1}, {StopReason::of(Kind::Green), 1}};
    EXPECT_TRUE(run(unrecorded).success);
    EXPECT_EQ(usage().size(), 1u);
}

// A boundary stop tells the person what to look at: the paths it names (or
// Git's reason, as the sentence it is) follow its id in the run's reason, while the task keeps the
// bare id. A path that holds the words of a person's stop is still a failure.
TEST_F(PlanRunTest, ABoundaryStopNamesItsPathsInTheRunsReason) {
    const std::vector<std::pair<StopReason, std::string>> cases = {
        {StopReason::boundary({"docs/arrêt demandé.md", "notes\tx"}),
         "boundary : [\"docs/arrêt demandé.md\", \"notes\\tx\"]"},
        {StopReason::boundary_error("le projet n'est pas un worktree Git"),
         "boundary : le projet n'est pas un worktree Git"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string run_id = "m" + std::to_string(i + 1);
        exec_.steps = {{cases[i].first, 1}};
        const PlanReport r = run(settings(run_id));
        EXPECT_EQ(r.reason, cases[i].second);
        EXPECT_EQ(r.failed_task, "t1");
        EXPECT_EQ(stored(run_id).tasks[0].reason, "boundary");
        EXPECT_EQ(usage_of(run_id).terminal_status, "failed");
    }
}

// A failure whose message holds the word of a stop ("arrêté") is still a
// failure in the usage ledger: only a person's stop is "cancelled".
TEST_F(PlanRunTest, AFailureThatSpeaksOfAStopIsNoCancel) {
    const std::vector<StopReason> cases = {
        StopReason::agent_error("le client codex s'est arrêté dès son démarrage"),
        StopReason::agent_error("codex n'a pas confirmé son arrêt dans le délai borné"),
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string run_id = "m" + std::to_string(i + 1);
        PlanConfig c = settings(run_id);
        c.targets.erase("grok");  // codex is the only candidate: no hand-over
        exec_.steps = {{cases[i], 1}};
        const PlanReport r = run(c);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(usage_of(run_id).terminal_status, "failed") << r.reason.value_or("");
    }
}

// A person's stop is "cancelled" whichever loop saw it; resumed to green,
// the run's end is recorded beside it as "succeeded", so that its last
// observation says how it ended. An interruption of the same agent counts
// as a retry, never as a failover.
TEST_F(PlanRunTest, AStoppedRunIsCancelledAndItsResumeToGreenIsRecordedAsSucceeded) {
    exec_.steps = {{StopReason::of(Kind::Cancelled), 0}};
    const PlanReport stopped = run(settings());
    EXPECT_EQ(stopped.reason, "cancelled");
    ASSERT_EQ(usage().size(), 1u);
    EXPECT_EQ(usage_of("m1").terminal_status, "cancelled");

    PlanState killed = stored();
    killed.tasks[1].status = TaskStatus::Running;
    killed.tasks[1].agent = "codex";
    killed.tasks[1].attempts = 1;
    killed.tasks[1].tried_agents = {"codex"};
    killed.tasks[0] = {"t1", "codex", {"codex"}, "", "green", 1, 1, 1, TaskStatus::Succeeded};
    ASSERT_TRUE(persist_state(home_.path(), killed));
    exec_.steps = {{StopReason::of(Kind::Green), 1}};
    PlanConfig c = settings();
    c.resume = true;
    EXPECT_TRUE(run(c).success);
    EXPECT_EQ(stored().tasks[1].tried_agents, Lines{"codex"});
    const auto ends = usage();  // newest first
    ASSERT_EQ(ends.size(), 2u);
    const auto& resumed = usage_of("m1");
    EXPECT_EQ(resumed.terminal_status, "succeeded");
    EXPECT_TRUE(resumed.gate_success);
    EXPECT_EQ(resumed.human_interventions, 0u);
    EXPECT_EQ(resumed.observation_id, usage_ledger::last_of_run(home_.path(), "m1")->observation_id);
    // The stop's own end stays as it was.
    EXPECT_EQ(std::count_if(ends.begin(), ends.end(), [](const auto& o) { return o.terminal_status == "cancelled"; }),
              1);

    PlanState repeated = stored();
    repeated.tasks[0].tried_agents = {"codex", "codex", "grok"};  // an older state's repeat
    repeated.tasks[0].attempts = 3;
    fs::remove(usage_ledger::ledger_file(home_.path()));
    finish_report(settings(), repeated, home_ / "x.state", true, std::nullopt, std::nullopt, [](PlanEvent) {});
    EXPECT_EQ(usage_of("m1").failovers, 1u);
    EXPECT_EQ(usage_of("m1").retries, 3u);
}

// The failure's own text reaches the person with its stop id.
TEST_F(PlanRunTest, AFailedAttemptsTextIsInTheRunsReason) {
    PlanConfig c = settings();
    c.plan.tasks[0].fallback_agents = {};
    c.targets.erase("grok");  // a binding for an agent the plan no longer has is refused
    exec_.steps = {{StopReason::agent_error("le panneau w:1 de codex est encore occupé"), 0}};
    const PlanReport r = run(c);
    EXPECT_EQ(r.reason, "agent_error : le panneau w:1 de codex est encore occupé");
    EXPECT_EQ(stored().tasks[0].reason, "agent_error");
}

// A run id is held by one process at a time: a second run is refused before
// it reads, writes or records anything; a holder that died is taken over.
TEST_F(PlanRunTest, ARunIdHeldElsewhereIsRefusedAtOnce) {
    auto held = hold_run(home_.path(), "m1");
    ASSERT_TRUE(held) << held.error();
    PlanConfig c = settings();
    const auto before = std::chrono::steady_clock::now();
    const PlanReport r = run(c);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s) << "refused only after the lease's own wait";
    EXPECT_EQ(r.reason, "le plan m1 est déjà en cours dans un autre processus ; attends sa fin ou arrête-le avec "
                        "vorlane orchestrate stop m1");
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(fs::exists(home_ / "pilot/plans/m1.state"));
    EXPECT_TRUE(usage().empty());
    held = hold_run(home_.path(), "m2");  // the one of m1 is released
    exec_.steps = {{StopReason::of(Kind::Green), 1}, {StopReason::of(Kind::Green), 1}};
    EXPECT_TRUE(run(c).success);
}

}  // namespace
}  // namespace vorlane::orchestrator
