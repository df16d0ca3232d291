// The headless executor killed (SIGKILL) right after each of its writes, in
// turn, then taken over by a resume or ended by a cancellation. The executor
// runs in a forked child; the kill falls on a condition, the write's own file
// holding what that write put there, checked inside the child the moment the
// write returns (its rename, or the close of an appended line), so that no
// later write can slip in before it. The team's clients are stand-ins that
// answer at once (a sealed synthesis, a task that writes the project's file),
// so that only the records move; a private tmux server without sessions
// stands behind the panes that the takeover and the cancellation look at.
#include <gtest/gtest.h>

#include "diagnostics/journey.hpp"
#include "operator/consultation_prompts.hpp"
#include "operator/executor.hpp"
#include "operator/go.hpp"
#include "operator/launch.hpp"
#include "operator/operator_fixtures.hpp"
#include "operator/team_work.hpp"
#include "operator/transitions.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/kill_after_write.hpp"
#include "support/outcome.hpp"
#include "usage/ledger.hpp"
#include "workplan/plan_state.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::operator_execution {
namespace {

using namespace operator_::testing;
using vorlane::testing::read_file;
namespace fs = std::filesystem;

constexpr std::string_view kSynthesis = "## Plan\n- ecrire src/hello.txt avec bonjour";

// The implementer and the reviewer each write the project's file, at once.
class WritingTasks final : public orchestrator::TaskExecutor {
public:
    pilot::PilotReport execute(const orchestrator::TaskLaunch& launch, const pilot::Observer&) const override {
        fs::create_directories(launch.pilot.project_dir / "src");
        (void)files::append_line(launch.pilot.project_dir / "src" / "hello.txt", "bonjour de " + launch.task_id);
        pilot::PilotReport report;
        report.reason = pilot::StopReason::of(pilot::StopReason::Kind::Green);
        report.run_id = launch.pilot.run_id;
        report.turns = 1;
        report.gate_runs = 1;
        return report;
    }
};

// What a kill point waits for: the file a write swapped in or appended to,
// holding what that write put there.
struct KillPoint {
    std::string name;
    std::function<bool(const fs::path& root, const fs::path& written)> reached;
    // What a cancellation at this point ends the execution as: once the
    // journey holds the build's success, the work is done and stays done.
    std::string cancel_ends;
    // Whether the request was marked consulted before the kill.
    bool request_consulted;
};

bool in_folder(const fs::path& written, const fs::path& folder, std::string_view extension) {
    return written.parent_path() == folder && written.extension() == extension;
}

using vorlane::testing::file_holds;

KillPoint execution_at(std::string stage, std::string cancel_ends = "cancelled", bool consulted = false) {
    return {"execution " + stage,
            [stage](const fs::path& root, const fs::path& w) {
                return in_folder(w, executions_dir(root), ".execution") &&
                       file_holds(w, "\"stage\": \"" + stage + "\"");
            },
            cancel_ends, consulted};
}

KillPoint journey_at(std::string status, std::string cancel_ends = "cancelled", bool consulted = true) {
    return {"journey " + status,
            [status](const fs::path& root, const fs::path& w) {
                return in_folder(w, journey::journeys_dir(root), ".state") &&
                       file_holds(w, "\"status\": \"" + status + "\"");
            },
            cancel_ends, consulted};
}

// The plan state once `done` of its tasks succeeded (and it has tasks).
KillPoint plan_state_at(std::size_t done) {
    return {"plan state " + std::to_string(done) + " task(s) green",
            [done](const fs::path& root, const fs::path& w) {
                if (w.extension() != ".state" || w.parent_path().filename() != "plans") return false;
                (void)root;
                auto text = files::read(w);
                if (!text) return false;
                auto state = orchestrator::parse_state(*text);
                if (!state || state->tasks.empty()) return false;
                std::size_t green = 0;
                for (const auto& t : state->tasks)
                    if (t.status == orchestrator::TaskStatus::Succeeded) ++green;
                return green == done;
            },
            "cancelled", true};
}

KillPoint request_consulted() {
    return {"request consulted",
            [](const fs::path& root, const fs::path& w) {
                return in_folder(w, operator_::requests_dir(config::Workspace{root}), ".request") &&
                       file_holds(w, "\"status\": \"consulted\"");
            },
            "cancelled", true};
}

KillPoint ledger_observed() {
    return {"usage ledger",
            [](const fs::path& root, const fs::path& w) {
                return w == usage_ledger::ledger_file(root) && file_holds(w, "\"execution_id\":\"ox");
            },
            "succeeded", true};
}

// The writes of the consultation, in the order the executor makes them.
std::vector<KillPoint> consultation_writes() {
    return {
        execution_at("preflight"),
        execution_at("consultation"),
        journey_at("consulted", "cancelled", false),
        request_consulted(),
        execution_at("synthesis_sealed", "cancelled", true),
    };
}

// Every write of a consult-then-build execution, in order. The plan file
// (published without replacing) is not among them: the journey's
// authorization that follows it is.
std::vector<KillPoint> build_road() {
    auto road = consultation_writes();
    for (KillPoint p : {journey_at("authorized"), execution_at("build_prepared", "cancelled", true),
                        journey_at("building"), execution_at("build_running", "cancelled", true), plan_state_at(0),
                        plan_state_at(1), plan_state_at(2), journey_at("succeeded", "succeeded"),
                        execution_at("succeeded", "succeeded", true), ledger_observed()})
        road.push_back(std::move(p));
    return road;
}

// Every write of a consultation alone.
std::vector<KillPoint> consultation_road() {
    auto road = consultation_writes();
    road.push_back(execution_at("succeeded", "succeeded", true));
    road.push_back(ledger_observed());
    return road;
}

struct Road {
    std::string intent;
    std::vector<KillPoint> points;
};

std::vector<Road> roads() { return {{"consult_then_build", build_road()}, {"consult_only", consultation_road()}}; }

class ExecutorKills : public OperatorWorkspace {
protected:
    void SetUp() override {
        OperatorWorkspace::SetUp();
        auto p = base_profile("demo", repo_.path());
        p.gates = {"test -f src/hello.txt"};
        profile_ = save_project(p);
        saved_ = team_work();
        TeamWork work;
        // A build is driven in managed workers; a consultation alone in the
        // person's own sessions.
        work.availability = [this](const config::Workspace&) {
            if (intent_ == "consult_only")
                return snapshot(
                    {pane("codex", "demo", "codex:0.0"), pane("zudar", "demo", "zudar:0.0"), local("qwen")});
            return snapshot(
                {worker("codex", "demo", "codex:0.0"), worker("zudar", "demo", "zudar:0.0"), local("qwen")});
        };
        work.consult = [](const config::Workspace& ws, const bus::Bus&, const mission::Mission&,
                          const runner::MissionRuntime&, const runner::Observer&) -> Result<runner::RunResult> {
            runner::RunResult run;
            run.id = "m" + std::to_string(message::unique_id());
            run.synthesis = std::string(kSynthesis);
            fs::create_directories(ws.root / "runs" / run.id);
            if (auto w = files::write_atomic(ws.root / "runs" / run.id / "final.md", run.synthesis); !w)
                return fail(files::error_text(w.error()));
            return run;
        };
        work.tasks = std::make_shared<const WritingTasks>();
        team_work() = std::move(work);
    }
    void TearDown() override {
        team_work() = saved_;
        OperatorWorkspace::TearDown();
    }

    // A prepared request of `intent` and its GO: the execution's id.
    std::string go(const std::string& intent) {
        intent_ = intent;
        const std::uint64_t now = message::now_stamp();
        auto r = make_request("op1", "pending", now, now + 900, {"codex", "zudar"}, intent);
        store(r);
        auto authorized = authorize_with_availability(ws(), "op1", r.request_sha256, "GO",
                                                      team_work().availability(ws()));
        EXPECT_TRUE(authorized) << authorized.error();
        return authorized ? authorized->execution.execution_id : "";
    }

    // Runs the executor in a child that dies right after the write `point`
    // waits for; false when it ended without reaching it.
    bool kill_executor_at(const KillPoint& point, const std::string& id) {
        const fs::path home = root();
        return vorlane::testing::killed_after_write(
            [&](const fs::path& written) { return point.reached(home, written); }, [&] { (void)execute(ws(), id); });
    }

    std::vector<usage_ledger::UsageObservation> observations(const std::string& id) const {
        std::vector<usage_ledger::UsageObservation> out;
        for (auto& o : usage_ledger::list(root(), 100))
            if (o.execution_id == id) out.push_back(std::move(o));
        return out;
    }

    // The project's files and their contents.
    std::map<std::string, std::string> project_files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(repo_.path())) {
            const auto rel = fs::relative(e.path(), repo_.path()).string();
            if (rel.starts_with(".git") || !e.is_regular_file()) continue;
            out[rel] = read_file(e.path());
        }
        return out;
    }

    void start_over() {
        for (const char* folder : {"operator", "journeys", "pilot", "runs", "usage", "diagnostics"})
            fs::remove_all(root() / folder);
        fs::remove_all(repo_.path() / "src");
    }

    vorlane::testing::TempGitRepo repo_;
    vorlane::testing::PrivateTmux tmux_;
    TeamWork saved_;
    std::string intent_;
};

// A resume after a kill at any write starts one new executor, which carries
// the execution to "succeeded": the build's file written, one observation,
// and the request, the journey and the plan state telling the same story.
TEST_F(ExecutorKills, AResumeAfterAKillAtAnyWriteEndsSucceededWithOneObservation) {
    const auto stand_in = [] { return Result<fs::path>(fs::path(VORLANE_EXECUTOR_STAND_IN)); };
    for (const auto& [intent, points] : roads())
    for (const KillPoint& point : points) {
        SCOPED_TRACE(intent + ": " + point.name);
        const bool build = intent == "consult_then_build";
        start_over();
        const std::string id = go(intent);
        ASSERT_TRUE(kill_executor_at(point, id)) << "never reached";
        const auto killed = load(ws(), id).value();

        auto resumed = launch(ws(), id, stand_in);
        ASSERT_TRUE(resumed) << resumed.error();
        EXPECT_EQ(resumed->spawned, !is_terminal(killed.status)) << killed.status;
        auto done = execute(ws(), id);
        ASSERT_TRUE(done) << done.error();

        const auto e = load(ws(), id).value();
        EXPECT_EQ(e.status, "succeeded") << e.reason.value_or("");
        ASSERT_TRUE(e.consultation_id && e.consultation_run_id);
        ASSERT_EQ(e.build_run_id.has_value(), build);
        const auto r = operator_::load(ws(), "op1").value();
        EXPECT_EQ(r.status, "consulted");
        EXPECT_EQ(r.consultation_id, e.consultation_id);
        const auto j = journey::load(root(), *e.consultation_id).value();
        EXPECT_EQ(j.status, build ? "succeeded" : "consulted");
        EXPECT_EQ(j.build_run_id, e.build_run_id);
        if (build) {
            auto state = orchestrator::load_state(*orchestrator::state_file(root(), *e.build_run_id));
            ASSERT_TRUE(state) << state.error();
            for (const auto& t : state->tasks) EXPECT_EQ(t.status, orchestrator::TaskStatus::Succeeded) << t.id;
        }
        EXPECT_EQ(fs::exists(repo_.path() / "src/hello.txt"), build);
        const auto seen = observations(id);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].terminal_status, "succeeded");
        EXPECT_EQ(seen[0].run_id, build ? *e.build_run_id : *e.consultation_run_id);
        EXPECT_FALSE(fs::exists(stop_path(root(), id)));
    }
}

// A team client that writes while the consultation's executor is dead: the
// executor that takes it over judges the project against the baseline taken
// before the first prompt, never against one that already holds the write.
// Without that baseline (gone, another execution's taken after the write,
// a link, cut short) the consultation can no longer be checked: each way,
// the execution fails, named, and builds nothing.
TEST_F(ExecutorKills, AWriteWhileTheConsultationsExecutorWasDeadFailsItWithoutABuild) {
    const std::string cannot_check = "la consultation ne peut plus être vérifiée : ";
    struct Case {
        std::string name;
        // What happens to the saved baseline `own`, given the baseline
        // `other` that another execution of the project took after the write.
        std::function<void(const fs::path& own, const fs::path& other)> then;
        // The execution's error; "{}" stands for the baseline's name.
        std::string error;
    };
    const std::vector<Case> cases{
        {"kept", [](const fs::path&, const fs::path&) {},
         "consultation lecture seule violee: 1 mutation(s) hors autorisation : [\"src/rw1.txt\"]"},
        {"removed", [](const fs::path& own, const fs::path&) { fs::remove(own); },
         cannot_check + "sa ligne de base {} a disparu après ses prompts"},
        {"removed with the prompts record",
         [](const fs::path& own, const fs::path&) {
             fs::remove(own);
             fs::remove(own.parent_path() / (own.stem().string() + ".prompts"));
         },
         cannot_check + "sa ligne de base {} a disparu après ses prompts"},
        {"another's copied over",
         [](const fs::path& own, const fs::path& other) {
             fs::copy_file(other, own, fs::copy_options::overwrite_existing);
         },
         cannot_check + "la ligne de base {} est celle d'une autre exécution"},
        {"another's hard-linked over",
         [](const fs::path& own, const fs::path& other) {
             fs::remove(own);
             fs::create_hard_link(other, own);
         },
         cannot_check + "la ligne de base {} est celle d'une autre exécution"},
        {"another's linked over",
         [](const fs::path& own, const fs::path& other) {
             fs::remove(own);
             fs::create_symlink(other, own);
         },
         cannot_check + "la ligne de base {} n'est pas un fichier ordinaire"},
        {"another's retitled as this execution's",
         [](const fs::path& own, const fs::path& other) {
             const std::string mine = read_file(own), theirs = read_file(other);
             ASSERT_TRUE(files::write_atomic(own, mine.substr(0, mine.find('\n')) +
                                                      theirs.substr(theirs.find('\n'))));
         },
         cannot_check + "la ligne de base {} n'est pas celle prise avant ses prompts"},
        {"cut short",
         [](const fs::path& own, const fs::path&) { fs::resize_file(own, fs::file_size(own) / 2); },
         "ligne de base de la consultation illisible"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        const std::string id = go("consult_then_build");
        ASSERT_TRUE(kill_executor_at(execution_at("consultation"), id)) << "never reached";
        const fs::path own = consultation_baseline_path(root(), id);
        ASSERT_TRUE(fs::exists(own));
        repo_.write("src/rw1.txt", "écrit pendant la panne\n");
        ASSERT_TRUE(consultation_baseline(root(), "ox-autre", fs::canonical(repo_.path()), false));
        c.then(own, consultation_baseline_path(root(), "ox-autre"));
        if (HasFatalFailure()) return;

        std::string error = c.error;
        if (const auto at = error.find("{}"); at != std::string::npos)
            error.replace(at, 2, "« operator/executions/." + id + ".baseline »");
        EXPECT_EQ(vorlane::testing::outcome(execute(ws(), id)), error);
        const auto e = load(ws(), id).value();
        EXPECT_EQ(e.status, "failed");
        EXPECT_EQ(e.reason, error);
        EXPECT_FALSE(e.consultation_id);
        EXPECT_FALSE(e.build_run_id);
        EXPECT_FALSE(fs::exists(repo_.path() / "src/hello.txt"));
        EXPECT_EQ(operator_::load(ws(), "op1").value().status, "failed");
        EXPECT_FALSE(fs::exists(own));
        EXPECT_FALSE(fs::exists(consultation_prompts_path(root(), id)));
    }
}

// A cancellation after a kill at any write ends the execution at once, as
// the journey ended when it already holds the build's success, cancelled
// otherwise; nothing is written into the project after its answer, even by
// a resume asked for later.
TEST_F(ExecutorKills, ACancelAfterAKillAtAnyWriteEndsItAndNothingIsWrittenAfter) {
    const auto stand_in = [] { return Result<fs::path>(fs::path(VORLANE_EXECUTOR_STAND_IN)); };
    for (const auto& [intent, points] : roads())
    for (const KillPoint& point : points) {
        SCOPED_TRACE(intent + ": " + point.name);
        start_over();
        const std::string id = go(intent);
        ASSERT_TRUE(kill_executor_at(point, id)) << "never reached";

        auto answer = cancel(ws(), id);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, point.cancel_ends) << answer->reason.value_or("");
        const auto project = project_files();

        auto again = launch(ws(), id, stand_in);
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(again->spawned);
        (void)execute(ws(), id);
        EXPECT_EQ(project_files(), project);

        const auto e = load(ws(), id).value();
        EXPECT_EQ(e.status, point.cancel_ends);
        const auto r = operator_::load(ws(), "op1").value();
        EXPECT_EQ(r.status, point.request_consulted ? "consulted" : "declined");
        if (e.consultation_id) {
            const auto j = journey::load(root(), *e.consultation_id).value();
            // A build recorded in the execution ends with it; one that was
            // never recorded leaves the journey as the consultation sealed it.
            EXPECT_EQ(j.status, e.build_run_id ? point.cancel_ends : "consulted");
            EXPECT_EQ(j.build_run_id, e.build_run_id);
        }
        const auto seen = observations(id);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].terminal_status, point.cancel_ends);
    }
}

}  // namespace
}  // namespace vorlane::operator_execution
