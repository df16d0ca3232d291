// The Operator road with real parts only: a Git project with its project
// file and gate, two stand-in agent clients as managed workers in a private
// tmux server, the stand-in local model server for the synthesis, and the
// real `vorlane` binary as the detached executor. Prepare, GO, launch; the
// executor consults, generates the build plan and builds to green. A second
// execution is killed during its build, taken over and resumed to green; a third is
// cancelled during its consultation and ends cancelled with no executor left;
// a fourth is cancelled during its build, and its busy worker is stopped.
// A consultation alone, in a session kept by hand, ends succeeded; one whose
// agent writes into the project fails.
#include <signal.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "diagnostics/journey.hpp"
#include "operator/availability.hpp"
#include "operator/build_plan.hpp"
#include "operator/go.hpp"
#include "operator/launch.hpp"
#include "operator/prepare.hpp"
#include "operator/request.hpp"
#include "pilot/launch_flags.hpp"
#include "pilot/receipts.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "workplan/plan_state.hpp"
#include "workspace/interprocess_lock.hpp"
#include "workspace/projects.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
namespace ox = operator_execution;
using namespace std::chrono_literals;
using testing::read_file;

class OperatorExecuteE2eTest : public testing::TempWorkspace {
protected:
    testing::OllamaStub models_;
    testing::PrivateTmux tmux_;
    testing::TempGitRepo repo_;
    testing::TempDir logs_;
    // Each executor met, named exactly (pid and start), as its owner text names it.
    std::vector<interprocess_lock::LeaseHolder> executors_;

    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("OLLAMA_HOST", models_.host());
        projects::ProjectProfile p;
        p.id = "demo";
        p.name = "demo";
        p.kind = "app";
        p.local_path = repo_.path().string();
        p.allowed_paths = {"src"};
        p.gates = {"test -f src/hello.txt"};
        p.preferred_agents = {"codex", "zudar"};
        auto saved = projects::save(ws(), p);
        ASSERT_TRUE(saved) << saved.error();
        // The two clients run as managed workers of the project.
        start("codex", {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen"});
        start("zudar", {"--permission-mode", "auto"});
    }

    void TearDown() override {
        // Whatever happened, no executor outlives the test. Only the very
        // process met is killed: a pid freed since may already be another's
        // (pids wrap within a minute of a loaded suite).
        for (const auto& executor : executors_)
            if (!interprocess_lock::exact_holder_gone(executor)) ::kill(static_cast<int>(*executor.pid), SIGKILL);
    }

    config::Workspace ws() const { return config::Workspace{root()}; }

    void start(const std::string& agent, std::vector<std::string> args, bool worker = true) {
        args.insert(args.end(), {"--log", log(agent)});
        tmux_.new_session(agent, testing::agent_client_command(agent, args, repo_.path()));
        if (worker)
            tmux_.tmux({"set-option", "-p", "-t", agent, std::string(pilot::WORKER_MARK_OPTION), "write:" + agent});
        const std::string screen = tmux_.wait_for(agent, agent == "zudar" ? "auto mode on" : "? for shortcuts");
        ASSERT_TRUE(text::contains(screen, agent == "zudar" ? "auto mode on" : "? for shortcuts")) << screen;
    }

    std::string log(const std::string& agent) const { return (logs_ / (agent + ".log")).string(); }
    std::string prompts(const std::string& agent) const { return fs::exists(log(agent)) ? read_file(log(agent)) : ""; }

    // Prepare, GO and launch the detached executor (the built binary).
    ox::OperatorExecution go(const std::string& task, const std::string& intent = "consult_then_build",
                             const std::vector<std::string>& agents = {"codex", "zudar"}) {
        auto prepared = operator_::prepare_with_availability(ws(), "demo", task, agents, intent, 900,
                                                             operator_::observe_availability(ws()));
        EXPECT_TRUE(prepared) << prepared.error();
        if (!prepared) return {};
        auto authorized =
            ox::authorize(ws(), prepared->request.request_id, prepared->request.request_sha256, "GO");
        EXPECT_TRUE(authorized) << authorized.error();
        if (!authorized) return {};
        auto launched = relaunch(authorized->execution.execution_id);
        return launched;
    }

    ox::OperatorExecution relaunch(const std::string& id) {
        auto launched = ox::launch(ws(), id, [] { return Result<fs::path>(fs::path(VORLANE_BIN)); });
        EXPECT_TRUE(launched) << launched.error();
        if (!launched) return {};
        EXPECT_TRUE(launched->spawned);
        return launched->execution;
    }

    // The execution's executor: the process that holds its executor lock,
    // or, before it takes it, the one its launcher noted (from the launch's
    // return until the executor ends).
    int executor_pid(const std::string& id) {
        const fs::path owner =
            ox::executions_dir(root()) / ("." + ox::executor_lock_name(id) + ".lease") / "owner";
        const auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
        while (std::chrono::steady_clock::now() < until) {
            for (const fs::path& named : {owner, ox::executor_process_path(root(), id)}) {
                const auto holder = interprocess_lock::parse_owner(fs::exists(named) ? read_file(named) : "");
                if (!holder.pid || !holder.start_ticks) continue;
                executors_.push_back(holder);
                return static_cast<int>(*holder.pid);
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "aucun moteur ne tient l'exécution " << id;
        return -1;
    }

    // Asks for the cancellation of `id` while its executor `pid` is held
    // still (every thread of it stopped), so that the answer is the one for
    // an executor at work whatever the machine's speed: the executor meets
    // the stop file only once it runs again. Left running, an executor that
    // sees the stop file before the cancellation has read the record back
    // ends the execution first, and the answer is then already "cancelled".
    Result<ox::OperatorExecution> cancel_while_held(const std::string& id, int pid) {
        EXPECT_EQ(::kill(pid, SIGSTOP), 0);
        wait_until([&] { return all_threads_stopped(pid); }, "le moteur ne s'arrête pas");
        auto answer = ox::cancel(ws(), id);
        EXPECT_EQ(::kill(pid, SIGCONT), 0);
        return answer;
    }

    static bool all_threads_stopped(int pid) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            const std::string stat = read_file(task.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
        }
        return !ec;
    }

    // Polls the record until `done` holds or `limit` runs out.
    ox::OperatorExecution wait_record(const std::string& id, const std::function<bool(const ox::OperatorExecution&)>& done,
                                      std::chrono::seconds limit = 90s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::optional<ox::OperatorExecution> e;
        while (std::chrono::steady_clock::now() < until) {
            e = ox::load(ws(), id);
            if (e && done(*e)) return *e;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "état attendu non atteint : " << (e ? e->status + "/" + e->stage : "introuvable");
        return e.value_or(ox::OperatorExecution{});
    }
    static bool settled(const ox::OperatorExecution& e) { return ox::is_terminal(e.status) || e.status == "paused"; }

    void wait_until(const std::function<bool()>& done, const std::string& what, std::chrono::seconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << what;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // Waits until the agent's screen no longer shows work in progress.
    void wait_idle(const std::string& session) {
        wait_until([&] { return !text::contains(tmux_.capture(session), "esc to interrupt"); }, session + " occupé");
    }

    std::set<std::string> codes(const std::string& run) const {
        std::set<std::string> out;
        diagnostics::for_each_event(ws(), [&](diagnostics::DiagnosticEvent&& e) {
            if (e.run_id == run) out.insert(e.code);
        });
        return out;
    }

    // Every observation of a run, whoever recorded it.
    std::size_t observations_of_run(const std::string& run) const {
        std::size_t n = 0;
        for (const auto& o : usage_ledger::list(root(), 5000)) n += o.run_id == run ? 1 : 0;
        return n;
    }

    std::vector<usage_ledger::UsageObservation> usage_of(const std::string& id) const {
        std::vector<usage_ledger::UsageObservation> out;
        for (auto& o : usage_ledger::list(root(), 5000))
            if (o.execution_id == id) out.push_back(std::move(o));
        return out;
    }

    fs::path state_path(const std::string& run) const { return root() / "pilot/plans" / (run + ".state"); }
};

TEST_F(OperatorExecuteE2eTest, BuildsToGreenResumesAfterAKillAndEndsCancelledOnRequest) {
    // 1. GO, consultation, generated plan, build to green.
    const std::string task1 = "Ajoute le fichier de salutation «WRITE src/hello.txt bonjour»";
    const auto first = go(task1);
    ASSERT_FALSE(first.execution_id.empty());
    const int pid1 = executor_pid(first.execution_id);
    const auto done = wait_record(first.execution_id, settled);
    ASSERT_EQ(done.status, "succeeded") << done.reason.value_or("");
    EXPECT_EQ(done.stage, "succeeded");
    EXPECT_FALSE(done.reason);
    EXPECT_TRUE(testing::wait_process_gone(pid1));
    EXPECT_EQ(read_file(repo_.path() / "src/hello.txt"), "bonjour");
    // The consultation put the task to both workers, read-only.
    EXPECT_TRUE(text::contains(prompts("codex"), "CONTRIBUTION D'ÉQUIPE")) << prompts("codex");
    EXPECT_TRUE(text::contains(prompts("zudar"), "CONTRIBUTION D'ÉQUIPE"));

    const auto request = operator_::load(ws(), done.request_id);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->status, "consulted");
    EXPECT_EQ(request->consultation_id, done.consultation_id);
    ASSERT_TRUE(done.consultation_id && done.build_run_id && done.plan_file);
    const auto journey = journey::load(root(), *done.consultation_id);
    ASSERT_TRUE(journey);
    EXPECT_EQ(journey->status, "succeeded");
    EXPECT_EQ(journey->build_run_id, done.build_run_id);
    EXPECT_EQ(journey->completed_tasks, 2u);
    EXPECT_EQ(journey->total_tasks, 2u);
    EXPECT_EQ(journey->operator_request_id, done.request_id);
    EXPECT_EQ(journey->expires_at, journey->created_at + 3600);

    // The generated plan: implementer codex, reviewer zudar, the project's gate.
    EXPECT_EQ(*done.plan_file, "operator/executions/plans/" + done.execution_id + ".toml");
    const std::string plan_text = read_file(root() / *done.plan_file);
    EXPECT_TRUE(text::contains(plan_text, "agent = \"codex\"\nfallback_agents = [\"zudar\"]\n")) << plan_text;
    EXPECT_TRUE(text::contains(plan_text, "agent = \"zudar\"\nfallback_agents = [\"codex\"]\n"));
    EXPECT_TRUE(text::contains(plan_text, "gate = [\"test -f src/hello.txt\"]\n"));
    const auto state = orchestrator::load_state(state_path(*done.build_run_id));
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->completed);
    ASSERT_EQ(state->tasks.size(), 2u);
    EXPECT_EQ(state->tasks[0].id, "implementation");
    EXPECT_EQ(state->tasks[0].status, orchestrator::TaskStatus::Succeeded);
    EXPECT_EQ(state->tasks[1].status, orchestrator::TaskStatus::Succeeded);
    std::size_t receipts = 0;
    for (const auto& r : pilot::list_receipts(root(), 50))
        if (text::contains(r.run_id, *done.build_run_id)) ++receipts;
    EXPECT_EQ(receipts, 2u);

    const auto usage = usage_of(done.execution_id);
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].terminal_status, "succeeded");
    EXPECT_EQ(usage[0].surface, "operator");
    EXPECT_EQ(usage[0].run_id, *done.build_run_id);
    EXPECT_EQ(usage[0].intent, "consult_then_build");
    EXPECT_TRUE(usage[0].gate_success);
    // One build, one observation: its plan run records none of its own, and
    // the counts of its two tasks are in the execution's.
    EXPECT_EQ(observations_of_run(*done.build_run_id), 1u);
    EXPECT_GE(usage[0].gate_runs, 2u);
    EXPECT_GE(usage[0].turns_total, 2u);
    const auto shown = testing::run_vorlane({"usage", "show"});
    EXPECT_TRUE(text::starts_with(shown.out, "── LEDGER D'USAGE · 1 obs ──\n")) << shown.out;
    const auto executor_codes = codes(done.execution_id);
    for (const char* code : {"operator_conversation_go_recorded", "operator_headless_succeeded"})
        EXPECT_TRUE(executor_codes.contains(code)) << code;
    EXPECT_TRUE(codes(done.request_id).contains("operator_consultation_linked"));
    const auto plan_codes = codes(*done.build_run_id);
    for (const char* code : {"plan_started", "plan_task_succeeded", "plan_completed"})
        EXPECT_TRUE(plan_codes.contains(code)) << code;
    EXPECT_FALSE(fs::exists(ox::stop_path(root(), done.execution_id)));

    // 2. An executor killed during its build; the build resumes to green.
    fs::remove_all(repo_.path() / "src");
    wait_idle("codex");
    wait_idle("zudar");
    const std::string before = prompts("codex");
    const std::size_t codex_prompts = text::lines(before).size();
    const auto second = go("Ajoute encore le fichier de salutation «SLEEP 1 ;; WRITE src/hello.txt salut»");
    ASSERT_FALSE(second.execution_id.empty());
    const std::string id2 = second.execution_id;
    const int pid2 = executor_pid(id2);
    wait_until([&] {
                   const std::string now = prompts("codex");
                   return text::contains(now, "[VORLANE PILOT") && text::lines(now).size() >= codex_prompts + 2;
               },
               "la construction n'a pas commencé");
    const auto building = ox::load(ws(), id2);
    ASSERT_TRUE(building);
    EXPECT_EQ(building->status, "building");
    ASSERT_EQ(::kill(pid2, SIGKILL), 0);
    EXPECT_TRUE(testing::wait_process_gone(pid2));
    wait_idle("codex");

    // Run by hand, the executor takes over the build of the dead one; when
    // it cannot read the stored plan, the build is left paused, resumable,
    // with its journey.
    ASSERT_TRUE(building->plan_file);
    const fs::path plan_path = root() / *building->plan_file;
    fs::rename(plan_path, plan_path.string() + ".aside");
    const auto unreadable = testing::run_vorlane({"operator-execute", id2});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err, "erreur : Work Plan de reprise illisible: fichier ou dossier introuvable\n");
    const auto paused = ox::load(ws(), id2);
    ASSERT_TRUE(paused && paused->build_run_id);
    EXPECT_EQ(paused->status, "paused");
    EXPECT_EQ(paused->stage, "build_interrupted");
    EXPECT_EQ(journey::load(root(), *paused->consultation_id)->status, "paused");
    for (const char* code : {"operator_executor_taken_over", "operator_build_interrupted"})
        EXPECT_TRUE(codes(id2).contains(code)) << code;
    fs::rename(plan_path.string() + ".aside", plan_path);

    {
        // A resume within 20 s of the first start would be held back.
        clock::Override later(message::now_stamp() + 30);
        relaunch(id2);
    }
    const int pid2b = executor_pid(id2);
    const auto resumed = wait_record(id2, [](const auto& e) { return settled(e) && e.stage != "build_interrupted"; });
    ASSERT_EQ(resumed.status, "succeeded") << resumed.reason.value_or("");
    EXPECT_TRUE(testing::wait_process_gone(pid2b));
    EXPECT_EQ(resumed.build_run_id, paused->build_run_id);
    EXPECT_EQ(resumed.launch_attempts, 2u);
    EXPECT_EQ(read_file(repo_.path() / "src/hello.txt"), "salut");
    EXPECT_EQ(journey::load(root(), *resumed.consultation_id)->status, "succeeded");
    const auto resumed_state = orchestrator::load_state(state_path(*resumed.build_run_id));
    ASSERT_TRUE(resumed_state);
    EXPECT_TRUE(resumed_state->completed);
    const auto usage2 = usage_of(id2);
    ASSERT_EQ(usage2.size(), 1u);
    EXPECT_EQ(usage2[0].retries, 1u);
    // Paused, then resumed to green: still one run, one observation.
    EXPECT_EQ(observations_of_run(*resumed.build_run_id), 1u);
    EXPECT_TRUE(text::starts_with(testing::run_vorlane({"usage", "show"}).out, "── LEDGER D'USAGE · 2 obs ──\n"));

    // 3. A cancellation during the consultation: the execution ends
    // cancelled, the request declined, no plan, no executor left.
    wait_idle("codex");
    wait_idle("zudar");
    const auto third = go("SLEEP 30 ;; SAY consultation longue avant toute construction");
    ASSERT_FALSE(third.execution_id.empty());
    const std::string id3 = third.execution_id;
    const int pid3 = executor_pid(id3);
    // The record says the consultation runs, and codex's pane shows it at work.
    const auto consulting = wait_record(id3, [](const auto& e) { return e.stage == "consultation" || settled(e); });
    ASSERT_EQ(consulting.status + "/" + consulting.stage, "running/consultation");
    wait_until([&] { return text::contains(tmux_.capture("codex"), "esc to interrupt"); },
               "la consultation n'a pas commencé");
    auto cancelling = cancel_while_held(id3, pid3);
    ASSERT_TRUE(cancelling) << cancelling.error();
    EXPECT_EQ(cancelling->status, "cancelling");
    const auto cancelled = wait_record(id3, settled);
    EXPECT_EQ(cancelled.status, "cancelled");
    EXPECT_EQ(cancelled.stage, "cancelled");
    EXPECT_TRUE(testing::wait_process_gone(pid3));
    EXPECT_FALSE(cancelled.build_run_id);
    EXPECT_FALSE(fs::exists(root() / ox::plan_relative_path(id3)));
    EXPECT_EQ(operator_::load(ws(), cancelled.request_id)->status, "declined");
    EXPECT_TRUE(codes(id3).contains("operator_headless_cancelled"));
    EXPECT_FALSE(fs::exists(repo_.path() / "src/hello.txt.tmp"));
}

TEST_F(OperatorExecuteE2eTest, ACancelDuringTheBuildStopsItsBusyWorkerAndEndsCancelled) {
    const auto e = go("Ajoute lentement le fichier de salutation «SLEEP 30 ;; WRITE src/hello.txt lent»");
    ASSERT_FALSE(e.execution_id.empty());
    const int pid = executor_pid(e.execution_id);
    wait_until([&] { return text::contains(prompts("codex"), "[VORLANE PILOT"); }, "la construction n'a pas commencé");
    wait_until([&] { return text::contains(tmux_.capture("codex"), "esc to interrupt"); }, "codex au repos");
    auto cancelling = cancel_while_held(e.execution_id, pid);
    ASSERT_TRUE(cancelling) << cancelling.error();
    EXPECT_EQ(cancelling->status, "cancelling");
    ASSERT_TRUE(cancelling->build_run_id);

    // Well before its 30 s of work, the worker is back at its composer.
    const auto cancelled = wait_record(e.execution_id, settled, 20s);
    EXPECT_EQ(cancelled.status, "cancelled");
    EXPECT_EQ(cancelled.reason, "execution annulee");
    EXPECT_TRUE(testing::wait_process_gone(pid));
    EXPECT_FALSE(text::contains(tmux_.capture("codex"), "esc to interrupt")) << tmux_.capture("codex");
    EXPECT_FALSE(text::contains(prompts("zudar"), "[VORLANE PILOT"));
    EXPECT_EQ(journey::load(root(), *cancelled.consultation_id)->status, "cancelled");
    const auto usage = usage_of(e.execution_id);
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].terminal_status, "cancelled");
    EXPECT_FALSE(usage[0].gate_success);
}

// Workers that leave during the consultation make it fail: the mission's own
// stop of the other members is no cancellation by the user.
TEST_F(OperatorExecuteE2eTest, WorkersLostDuringTheConsultationFailItWithoutCallingItCancelled) {
    const auto e = go("QUIT ;; SAY je quitte la session");
    ASSERT_FALSE(e.execution_id.empty());
    const int pid = executor_pid(e.execution_id);
    const auto failed = wait_record(e.execution_id, settled);
    EXPECT_EQ(failed.status, "failed") << failed.reason.value_or("");
    EXPECT_TRUE(testing::wait_process_gone(pid));
    EXPECT_FALSE(failed.consultation_id);
    // The mission stopped its other members through the execution's stop file.
    EXPECT_EQ(read_file(ox::stop_path(root(), e.execution_id)), "stop\n");
    EXPECT_EQ(operator_::load(ws(), failed.request_id)->status, "failed");
    EXPECT_TRUE(codes(e.execution_id).contains("operator_headless_failed"));
    EXPECT_FALSE(codes(e.execution_id).contains("operator_headless_cancelled"));
}

// A consultation without a build, in a session the user keeps by hand: the
// execution ends with its sealed consultation, and its usage is the
// consultation's. An agent that writes into the project while consulted
// fails the execution instead.
TEST_F(OperatorExecuteE2eTest, AConsultationAloneEndsSucceededAndAWritingAgentFailsIt) {
    start("grok", {}, false);
    const auto e = go("Explique le role du fichier de salutation", "consult_only", {"grok"});
    ASSERT_FALSE(e.execution_id.empty());
    const int pid = executor_pid(e.execution_id);
    const auto done = wait_record(e.execution_id, settled);
    ASSERT_EQ(done.status, "succeeded") << done.reason.value_or("");
    EXPECT_TRUE(testing::wait_process_gone(pid));
    EXPECT_TRUE(text::contains(prompts("grok"), "CONTRIBUTION D'ÉQUIPE")) << prompts("grok");
    EXPECT_EQ(prompts("codex"), "");
    ASSERT_TRUE(done.consultation_id && done.consultation_run_id);
    EXPECT_FALSE(done.build_run_id);
    EXPECT_FALSE(done.plan_file);
    EXPECT_FALSE(fs::exists(root() / ox::plan_relative_path(e.execution_id)));
    EXPECT_EQ(journey::load(root(), *done.consultation_id)->status, "consulted");
    EXPECT_EQ(operator_::load(ws(), done.request_id)->status, "consulted");
    const auto usage = usage_of(e.execution_id);
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].run_id, *done.consultation_run_id);
    EXPECT_EQ(usage[0].terminal_status, "succeeded");
    EXPECT_EQ(usage[0].intent, "consult_only");

    wait_idle("grok");
    const auto w = go("WRITE notes/intrus.txt ecrit pendant la consultation", "consult_only", {"grok"});
    ASSERT_FALSE(w.execution_id.empty());
    const int wpid = executor_pid(w.execution_id);
    const auto failed = wait_record(w.execution_id, settled);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.reason, "consultation lecture seule violee: 1 mutation(s) hors autorisation : [\"notes/intrus.txt\"]");
    EXPECT_TRUE(testing::wait_process_gone(wpid));
    EXPECT_TRUE(fs::exists(repo_.path() / "notes/intrus.txt"));
    EXPECT_FALSE(failed.consultation_id);
    EXPECT_EQ(operator_::load(ws(), failed.request_id)->status, "failed");
    EXPECT_TRUE(codes(w.execution_id).contains("operator_headless_failed"));
    // The record names the path; the journal only says how many.
    diagnostics::for_each_event(ws(), [&](diagnostics::DiagnosticEvent&& ev) {
        if (ev.run_id == w.execution_id || ev.run_id == failed.request_id) {
            EXPECT_EQ(ev.message.find("intrus.txt"), std::string::npos) << ev.code << " : " << ev.message;
        }
    });
    EXPECT_TRUE(usage_of(w.execution_id).empty());
}

// A pipe the consulted agent puts in the project's Git folder fails the
// consultation at once, named, before any build; the check never waits on it.
TEST_F(OperatorExecuteE2eTest, APipeAConsultedAgentPutsInTheGitFolderFailsItNamed) {
    start("grok", {}, false);
    const auto w = go("RUN mkfifo .git/info/grafts", "consult_only", {"grok"});
    ASSERT_FALSE(w.execution_id.empty());
    const auto failed = wait_record(w.execution_id, settled);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.reason,
              "consultation lecture seule violee: 1 mutation(s) hors autorisation : [\".git/info/grafts\"]");
    EXPECT_FALSE(failed.build_run_id);
}

}  // namespace
}  // namespace vorlane
