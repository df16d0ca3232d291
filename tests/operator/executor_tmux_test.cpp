// The headless executor's own decisions: when it starts at all, how every
// error ends the execution and tells the request, how a cancellation always
// wins, and what the build does with a plan it cannot carry, a stop file
// seen before it starts, and a plan that stays red. The agents' panes are
// absent here (a private tmux server without sessions, a local model server
// that refuses): the roads with clients are the end-to-end test's.
#include "operator/executor.hpp"

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "diagnostics/journey.hpp"
#include "operator/advance.hpp"
#include "operator/build_plan.hpp"
#include "operator/build_run.hpp"
#include "operator/finish.hpp"
#include "operator/operator_fixtures.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/ollama_stub.hpp"
#include "support/outcome.hpp"
#include "usage/ledger.hpp"
#include "workplan/format.hpp"
#include "workplan/run_files.hpp"
#include "workspace/interprocess_lock.hpp"

namespace vorlane::operator_execution {
namespace {

using namespace operator_::testing;
using vorlane::testing::outcome;
using vorlane::testing::read_file;
using vorlane::testing::write_file;
namespace fs = std::filesystem;

class Executor : public OperatorWorkspace {
protected:
    void SetUp() override {
        OperatorWorkspace::SetUp();
        env_.set("OLLAMA_HOST", refusing_.host());
        now_ = message::now_stamp();
    }

    // A request of `status` and its execution of `status_e`, both live.
    OperatorExecution stored_pair(const std::string& status, const std::string& request_status = "claimed",
                                  std::string intent = "consult_then_build") {
        auto r = make_request("op1", request_status, now_, now_ + 900, {"codex", "zudar"}, intent);
        OperatorWorkspace::store(r);
        auto e = make_execution("ox1", status, now_, now_ + 900, "op1");
        e.request_sha256 = r.request_sha256;
        e.task_sha256 = r.task_sha256;
        e.intent = r.intent;
        e.selected_agents = r.selected_agents;
        if (request_status == "consulted") {
            e.consultation_id = "j1";
            e.consultation_run_id = "m1";
        }
        store_execution(e);
        return e;
    }

    void store_execution(const OperatorExecution& e) {
        auto locks = lock_executions(root());
        ASSERT_TRUE(locks) << locks.error();
        ASSERT_TRUE(persist_unlocked(root(), e));
    }

    // The consultation's receipt "j1", bound to request op1.
    void store_journey() {
        const auto r = operator_::load(ws(), "op1");
        ASSERT_TRUE(r);
        auto j = journey::JourneyState::consulted("j1", "demo", "m1", r->task_sha256, std::string(64, 'e'),
                                                  std::string(64, 'f'), now_, now_ + 3600);
        ASSERT_TRUE(j) << j.error();
        auto bound = std::move(*j).bind_operator("op1", r->request_sha256);
        ASSERT_TRUE(bound) << bound.error();
        ASSERT_TRUE(journey::persist_consulted(root(), *bound));
    }

    std::vector<diagnostics::DiagnosticEvent> executor_events() const {
        return diagnostics::recent(ws(), 50, diagnostics::EventFilter{std::nullopt, "operator-executor", std::nullopt});
    }
    std::vector<std::string> executor_codes() const {
        std::vector<std::string> out;
        for (const auto& e : executor_events()) out.push_back(e.code);
        return out;
    }

    OperatorExecution record() const { return load(ws(), "ox1").value(); }
    std::string request_status() const { return operator_::load(ws(), "op1").value().status; }

    vorlane::testing::PrivateTmux tmux_;
    vorlane::testing::RefusingPort refusing_;
    std::uint64_t now_ = 0;
};

TEST_F(Executor, StartsOnlyWhenItCanAndLeavesFinalExecutionsAlone) {
    EXPECT_EQ(outcome(execute(ws(), "ox404")), "execution Operator introuvable");
    EXPECT_EQ(outcome(execute(ws(), "ox/1")), "identifiant execution invalide");

    // Another executor holds the execution: nothing is read or written.
    stored_pair("authorized");
    const std::string before = read_file(execution_path(root(), "ox1"));
    {
        auto held = interprocess_lock::InterprocessLock::acquire(executions_dir(root()), executor_lock_name("ox1"));
        ASSERT_TRUE(held);
        EXPECT_EQ(outcome(execute(ws(), " ox1 ")), interprocess_lock::busy_message(executor_lock_name("ox1")));
    }
    EXPECT_EQ(read_file(execution_path(root(), "ox1")), before);

    for (const char* status : {"succeeded", "failed", "cancelled"}) {
        auto e = record();
        e.status = e.stage = status;
        store_execution(e);
        const std::string stored = read_file(execution_path(root(), "ox1"));
        auto done = execute(ws(), "ox1");
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->status, status);
        EXPECT_EQ(read_file(execution_path(root(), "ox1")), stored);
    }
    EXPECT_TRUE(executor_events().empty());
}

// Every error after the record was found ends the execution: cancelled when
// a cancellation reached it, failed otherwise; the request hears of it.
TEST_F(Executor, AnErrorEndsTheExecutionAndTellsTheRequest) {
    struct Case {
        std::string status, stage;
        std::string stop_file;  // its content; "" for none
        std::string error, ends, request, code;
    };
    const std::vector<Case> cases = {
        {"paused", "build_paused", "", "GO deja consomme depuis paused", "failed", "failed",
         "operator_headless_failed"},
        {"paused", "build_paused", "cancel\n", "GO deja consomme depuis paused", "cancelled", "declined",
         "operator_headless_cancelled"},
        // The team mission's own "stop" after a failed member is no cancellation.
        {"paused", "build_paused", "stop\n", "GO deja consomme depuis paused", "failed", "failed",
         "operator_headless_failed"},
        // A cancellation recorded without its stop file still wins, even when
        // the executor that should have ended it died.
        {"cancelling", "cancelling", "", "execution annulee", "cancelled", "declined",
         "operator_headless_cancelled"},
        // A consultation whose executor died, cancelled before its record said so.
        {"running", "consultation", "cancel\n", "execution annulee", "cancelled", "declined",
         "operator_headless_cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + " + " + c.stop_file);
        fs::remove_all(root() / "operator");
        fs::remove_all(root() / "diagnostics");
        fs::remove_all(usage_ledger::ledger_dir(root()));
        auto e = stored_pair(c.status);
        e.stage = c.stage;
        store_execution(e);
        if (!c.stop_file.empty()) write_file(stop_path(root(), "ox1"), c.stop_file);
        EXPECT_EQ(outcome(execute(ws(), "ox1")), c.error);
        const auto after = record();
        EXPECT_EQ(after.status, c.ends);
        EXPECT_EQ(after.stage, c.ends);
        EXPECT_EQ(after.reason, c.error);
        EXPECT_TRUE(after.finished_at);
        EXPECT_EQ(request_status(), c.request);
        const auto events = executor_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, c.code);
        EXPECT_EQ(events[0].message, c.error);
        EXPECT_EQ(events[0].retryable, c.ends == "failed");
        EXPECT_TRUE(events[0].terminal);
        // The stop file stays for a later look.
        EXPECT_EQ(fs::exists(stop_path(root(), "ox1")), !c.stop_file.empty());
        // A cancellation ended here is observed as one ended by the cancel
        // call; a failure of the executor records none.
        const auto usage = usage_ledger::list(root(), 10);
        ASSERT_EQ(usage.size(), c.ends == "cancelled" ? 1u : 0u);
        if (!usage.empty()) {
            EXPECT_EQ(usage[0].terminal_status, "cancelled");
            EXPECT_EQ(usage[0].execution_id, "ox1");
        }
    }
}

// A stop file left from an earlier run does not cancel a fresh start: it is
// removed when the record turns "running". A preflight left by a dead
// executor is taken back first.
TEST_F(Executor, AFreshStartRemovesAStaleStopFileAndRecoversADeadPreflight) {
    for (const std::string status : {"authorized", "running"}) {
        SCOPED_TRACE(status);
        fs::remove_all(root() / "operator");
        fs::remove_all(root() / "diagnostics");
        // The request expired meanwhile: re-entering it fails after the move.
        auto r = make_request("op1", "claimed", 1000, 1900, {"codex", "zudar"}, "consult_then_build");
        OperatorWorkspace::store(r);
        auto e = make_execution("ox1", status, 1000, 1900, "op1");
        e.stage = status == "running" ? "preflight" : "authorized";
        e.request_sha256 = r.request_sha256;
        store_execution(e);
        write_file(stop_path(root(), "ox1"), "cancel\n");
        EXPECT_EQ(outcome(execute(ws(), "ox1")), "demande Operator expiree");
        const auto after = record();
        EXPECT_EQ(after.status, "failed");
        EXPECT_TRUE(after.started_at);
        EXPECT_FALSE(fs::exists(stop_path(root(), "ox1")));
        EXPECT_EQ(request_status(), "failed");
        const auto codes = executor_codes();  // newest first
        if (status == "running")
            EXPECT_EQ(codes, (std::vector<std::string>{"operator_headless_failed", "operator_preflight_recovered"}));
        else
            EXPECT_EQ(codes, std::vector<std::string>{"operator_headless_failed"});
    }
}

// A record that an executor should be carrying, found by this one (which
// holds the executor lock): the executor that carried it died, and this one
// takes it over from where the records stand. A consultation cut short runs
// again under the same GO (here its contract no longer holds, so it then
// fails); a sealed consultation or a build goes on only with its request
// still consulted.
TEST_F(Executor, ARecordLeftByADeadExecutorIsTakenOver) {
    struct Case {
        std::string status, stage, request_status;
        std::string error;  // "" for whatever the fresh start's check says
        std::string ends;
    };
    const std::vector<Case> cases = {
        {"running", "consultation", "claimed", "", "failed"},
        {"consulted", "synthesis_sealed", "claimed", "demande Operator non consultee pour reprise", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fs::remove_all(root() / "operator");
        fs::remove_all(root() / "diagnostics");
        auto e = stored_pair(c.status, c.request_status);
        e.stage = c.stage;
        store_execution(e);
        const auto error = outcome(execute(ws(), "ox1"));
        if (c.error.empty())
            EXPECT_FALSE(error.starts_with("GO deja consomme")) << error;
        else
            EXPECT_EQ(error, c.error);
        const auto after = record();
        EXPECT_EQ(after.status, c.ends);
        EXPECT_EQ(after.reason, error);
        const auto codes = executor_codes();  // newest first
        ASSERT_EQ(codes.size(), 2u);
        EXPECT_EQ(codes[1], "operator_executor_taken_over");
        if (c.status == "running") {
            EXPECT_TRUE(after.started_at >= std::optional<std::uint64_t>(now_));
        }
    }

    // A build whose executor died: reconciled, paused, then resumed from its
    // plan file; without the file it waits, paused, for a later resume.
    fs::remove_all(root() / "operator");
    fs::remove_all(root() / "diagnostics");
    auto b = stored_pair("building", "consulted");
    b.stage = "build_running";
    b.build_run_id = "m9";
    b.plan_file = plan_relative_path("ox1");
    store_execution(b);
    store_journey();
    ASSERT_TRUE(journey::authorize(root(), "j1", "m9"));
    ASSERT_TRUE(journey::mark_building(root(), "j1", "m9"));
    const auto error = outcome(execute(ws(), "ox1"));
    EXPECT_FALSE(error.empty());
    const auto after = record();
    EXPECT_EQ(after.status, "paused");
    EXPECT_EQ(after.stage, "build_interrupted");
    EXPECT_EQ(journey::load(root(), "j1")->status, "paused");
    const auto codes = executor_codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), "operator_build_interrupted");
    EXPECT_EQ(codes.back(), "operator_executor_taken_over");
}

// Once a cancellation reached the record, no change of the executor moves
// it anywhere but "cancelled".
TEST_F(Executor, ACancellationReachingTheRecordIsNeverOverwritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"running", ""},
        {"consulted", ""},
        {"building", ""},
        {"paused", ""},
        {"cancelling", "execution annulee"},
        {"cancelled", "execution annulee"},
        {"succeeded", "execution deja terminee depuis succeeded"},
        {"failed", "execution deja terminee depuis failed"},
    };
    for (const auto& [status, refusal] : cases) {
        SCOPED_TRACE(status);
        auto e = make_execution("ox1", status, now_, now_ + 900);
        store_execution(e);
        const std::string before = read_file(execution_path(root(), "ox1"));
        auto moved = advance_stage(root(), "ox1", kBuilding, "build_running");
        EXPECT_EQ(moved ? "" : moved.error(), refusal);
        if (!refusal.empty()) {
            EXPECT_EQ(read_file(execution_path(root(), "ox1")), before);
        }
    }

    // A finish asking for success ends a cancelling execution cancelled.
    auto e = make_execution("ox1", "cancelling", now_, now_ + 900);
    store_execution(e);
    auto finished = finish_execution(root(), "ox1", true, std::nullopt);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, "cancelled");
    EXPECT_EQ(finished->reason, "execution annulee");
    EXPECT_EQ(usage_ledger::list(root(), 10).at(0).terminal_status, "cancelled");
}

class ExecutorBuild : public Executor {
protected:
    void SetUp() override {
        Executor::SetUp();
        stored_pair("consulted", "consulted");
        store_journey();
    }
    const BoundTargets targets_{{"codex", "codex:0.0"}, {"zudar", "zudar:0.0"}};

    Result<OperatorExecution> start(const projects::ProjectProfile& p) {
        return start_build(root(), record(), p, project_dir(), targets_, kTask, "## Contraintes\n- aucune");
    }
};

TEST_F(ExecutorBuild, APlanThatCannotCarryTheSealedGatesIsNotWrittenAndTheExecutionPauses) {
    auto one = start_build(root(), record(), profile(), project_dir(), {{"codex", "codex:0.0"}}, kTask, "s");
    EXPECT_EQ(outcome(one), "construction exige deux workers cloud exacts");
    EXPECT_EQ(record().status, "consulted");

    auto p = profile();
    p.gates = {"make test, lint"};
    auto paused = start(p);
    ASSERT_TRUE(paused) << paused.error();
    const std::string reason =
        "plan de construction refuse: le gate 1 du projet contient une virgule ou un guillemet que le Work Plan ne "
        "transcrit pas tels quels";
    EXPECT_EQ(paused->status, "paused");
    EXPECT_EQ(paused->stage, "build_paused");
    EXPECT_EQ(paused->reason, reason);
    EXPECT_FALSE(paused->build_run_id);
    EXPECT_FALSE(fs::exists(root() / plan_relative_path("ox1")));
    EXPECT_EQ(journey::load(root(), "j1")->status, "consulted");
    const auto events = executor_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "operator_build_paused");
    EXPECT_TRUE(events[0].retryable);
    EXPECT_EQ(events[0].message, reason);
}

// A cancellation seen before the build begins: the plan never runs, the
// journey and the execution end cancelled, and the usage is recorded.
TEST_F(ExecutorBuild, AStopFileSeenBeforeTheBuildStartsCancelsItWithoutRunningThePlan) {
    write_file(stop_path(root(), "ox1"), "cancel\n");
    auto done = start(profile());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status, "cancelled");
    EXPECT_EQ(done->reason, "execution annulee");
    ASSERT_TRUE(done->build_run_id);
    EXPECT_EQ(read_file(root() / *done->plan_file), read_file(root() / plan_relative_path("ox1")));
    EXPECT_FALSE(fs::exists(*orchestrator::state_file(root(), *done->build_run_id)));
    const auto j = journey::load(root(), "j1");
    EXPECT_EQ(j->status, "cancelled");
    EXPECT_EQ(j->build_run_id, done->build_run_id);
    auto usage = usage_ledger::list(root(), 10);
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].terminal_status, "cancelled");
    EXPECT_EQ(usage[0].run_id, *done->build_run_id);
    EXPECT_EQ(usage[0].gate_runs, 0u);
    EXPECT_FALSE(usage[0].gate_success);
    EXPECT_EQ(executor_codes(), std::vector<std::string>{"operator_headless_cancelled"});
}

// A plan that cannot turn green (its workers' panes are gone) pauses the
// build, resumable, and records no usage; a resume that finds the request
// no longer consulted leaves it paused.
TEST_F(ExecutorBuild, APlanThatStaysRedPausesTheBuildAndAResumeChecksTheRequestFirst) {
    auto paused = start(profile());
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ(paused->status, "paused");
    EXPECT_EQ(paused->stage, "build_paused");
    ASSERT_TRUE(paused->reason && paused->build_run_id);
    const auto j = journey::load(root(), "j1");
    EXPECT_EQ(j->status, "paused");
    EXPECT_EQ(j->total_tasks, 2u);
    EXPECT_EQ(j->completed_tasks, 0u);
    EXPECT_TRUE(fs::exists(*orchestrator::state_file(root(), *paused->build_run_id)));
    for (const auto& o : usage_ledger::list(root(), 10)) EXPECT_NE(o.execution_id, "ox1");
    EXPECT_EQ(executor_codes(), std::vector<std::string>{"operator_build_paused"});

    auto r = operator_::load(ws(), "op1").value();
    r.status = "claimed";
    r.consultation_id.reset();
    r.consultation_run_id.reset();
    OperatorWorkspace::store(r);
    EXPECT_EQ(outcome(execute(ws(), "ox1")), "demande Operator non consultee pour reprise");
    const auto after = record();
    EXPECT_EQ(after.status, "paused");
    EXPECT_EQ(after.stage, "build_interrupted");
    EXPECT_EQ(after.build_run_id, paused->build_run_id);
    EXPECT_EQ(journey::load(root(), "j1")->status, "paused");
    EXPECT_EQ(executor_codes().front(), "operator_build_interrupted");
}

// The plan run's own stop file, without the execution's (a cancellation
// whose first file was lost): the run that it stopped is a cancellation,
// not a pause to resume later.
TEST_F(ExecutorBuild, APlanStoppedByItsOwnStopFileEndsTheBuildCancelled) {
    auto paused = start(profile());
    ASSERT_TRUE(paused && paused->build_run_id) << (paused ? "" : paused.error());
    ASSERT_EQ(paused->status, "paused");
    const std::string run_id = *paused->build_run_id;
    write_file(*orchestrator::stop_file(root(), run_id), "cancel\n");
    ASSERT_FALSE(fs::exists(stop_path(root(), "ox1")));

    const auto plan = workplan::parse(read_file(root() / *paused->plan_file));
    auto done = run_build_plan(root(), *paused, profile(), project_dir(), targets_, plan, true);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status, "cancelled");
    EXPECT_EQ(done->reason, "execution annulee");
    EXPECT_EQ(done->build_run_id, run_id);
    const auto j = journey::load(root(), "j1");
    EXPECT_EQ(j->status, "cancelled");
    EXPECT_EQ(j->total_tasks, 2u);
    std::vector<usage_ledger::UsageObservation> usage;
    for (auto& o : usage_ledger::list(root(), 50))
        if (o.execution_id == "ox1") usage.push_back(std::move(o));
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].terminal_status, "cancelled");
    EXPECT_EQ(usage[0].run_id, run_id);
    EXPECT_EQ(executor_codes().front(), "operator_headless_cancelled");
}

}  // namespace
}  // namespace vorlane::operator_execution
