// Plan runs stopped by SIGKILL right after each of their writes in turn (on
// the write itself, through the run's write probe), then resumed twice; and
// two resumes of one run started together. The agent acts when it gets its
// prompt: it makes its task's gate file and appends the task to the
// project's log of changes, so a task done twice shows there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "pilot/gate.hpp"
#include "pilot/receipts.hpp"
#include "support/fixtures.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "workplan/orchestrator.hpp"
#include "workplan/plan_fixtures.hpp"
#include "workplan/plan_journal.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kGateFile = {{"t1", "src/a.txt"}, {"t2", "src/b.txt"}};

// The agent's side of one attempt: acts on the prompt as it is sent.
class ActingChannel final : public pilot::AgentChannel {
public:
    ActingChannel(fs::path project, fs::path prompts, std::string task, std::function<void()> before)
        : project_(std::move(project)), prompts_(std::move(prompts)), task_(std::move(task)), before_(std::move(before)) {}

    Result<void> send(const std::string&) override {
        if (before_) before_();
        append(prompts_, task_);
        append(project_ / "changes.txt", task_);
        fs::create_directories(project_ / "src");
        testing::write_file(project_ / kGateFile.at(task_), task_);
        return {};
    }
    Result<pilot::WaitOutcome> wait_until_idle(std::chrono::nanoseconds, std::chrono::nanoseconds,
                                               std::chrono::nanoseconds,
                                               const std::optional<fs::path>&) override {
        return pilot::WaitOutcome::Idle;
    }

private:
    fs::path project_;
    fs::path prompts_;
    std::string task_;
    std::function<void()> before_;

    static void append(const fs::path& file, const std::string& line) {
        const std::string before = fs::exists(file) ? testing::read_file(file) : std::string();
        testing::write_file(file, before + line + "\n");
    }
};

// The real attempt (its prompts announced, its loop and gate), with the
// acting agent in place of a pane. Its log of prompts stands for the pane's
// history: the evidence that a cut attempt's prompt was delivered.
class ActingExecutor final : public TaskExecutor {
public:
    // `before` runs as each prompt arrives, before the agent acts.
    explicit ActingExecutor(fs::path prompts, std::function<void()> before = {})
        : prompts_(std::move(prompts)), before_(std::move(before)) {}
    pilot::PilotReport execute(const TaskLaunch& launch, const pilot::Observer& observer) const override {
        auto gate = pilot::CommandGate::make(launch.pilot.project_dir, launch.gate);
        if (!gate) return {pilot::StopReason::gate_error(gate.error()), launch.pilot.run_id, std::nullopt, 0, 0};
        ActingChannel channel(launch.pilot.project_dir, prompts_, launch.task_id, before_);
        const std::string log = fs::exists(prompts_) ? testing::read_file(prompts_) : std::string();
        const auto lines = text::lines(log);
        const bool delivered = std::find(lines.begin(), lines.end(), launch.task_id) != lines.end();
        return run_attempt(launch, channel, *gate, observer, delivered);
    }

private:
    fs::path prompts_;
    std::function<void()> before_;
};

// A workspace, a project and a folder of the test's own files, with the
// runs, kills and checks made in them.
class RunBench {
public:
    testing::TempDir home_;
    testing::TempDir project_;
    testing::TempDir files_;
    testing::TempDir user_;
    testing::ScopedEnv env_;

    RunBench() {
        env_.set("HOME", user_.path().string());
        env_.set("VORLANE_HOME", home_.path().string());
    }

    PlanConfig settings(bool require_agent_run) const {
        PlanConfig c = fixtures::valid_settings(home_.path(), project_.path());
        c.run_id = "m1";
        c.plan.gate = {};
        workplan::PlanTask t1 = c.plan.tasks[0];
        t1.agent = "codex";
        t1.gate = {"test -f src/a.txt"};
        t1.require_agent_run = require_agent_run;
        workplan::PlanTask t2 = t1;
        t2.id = "t2";
        t2.agent = "grok";
        t2.gate = {"test -f src/b.txt"};
        t2.depends_on = {"t1"};
        c.plan.tasks = {t1, t2};
        c.targets = {{"codex", "w:1"}, {"grok", "w:2"}};
        c.turn_timeout = 30s;
        c.gate_timeout = 20s;
        c.settle_for = 1s;
        c.poll_every = 1s;
        return c;
    }

    fs::path prompts() const { return files_ / "prompts.txt"; }
    fs::path plans() const { return home_ / "pilot/plans"; }
    std::string read_or_empty(const fs::path& p) const { return fs::exists(p) ? testing::read_file(p) : ""; }

    // What the CLI's observer does: every event journalled, the journal line
    // then counting as one of the run's writes.
    static PlanObserver journaling(const PlanConfig& c) {
        return [ws = config::Workspace{c.home}, run = c.run_id, probe = c.after_write](PlanEvent e) {
            (void)diagnostics::record_plan_event(ws, run, std::string("projet"), e);
            if (probe) probe("journal");
        };
    }

    PlanReport run_here(const PlanConfig& c) const {
        return execute_plan_with(c, ActingExecutor(prompts()), journaling(c));
    }

    // Runs the plan in a child process killed right after its `n`th write
    // (1 = the first); the child's pid when it was, nothing when the run
    // ended before making that many writes.
    std::optional<pid_t> run_killed_after(PlanConfig c, int n) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int count = 0;
            c.after_write = [&count, n](std::string_view) {
                if (++count == n) ::raise(SIGKILL);
            };
            (void)run_here(c);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return pid;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run's process failed";
        return std::nullopt;
    }

    std::vector<diagnostics::DiagnosticEvent> journal() const {
        std::vector<diagnostics::DiagnosticEvent> events;
        diagnostics::for_each_event(config::Workspace{home_.path()},
                                    [&](diagnostics::DiagnosticEvent&& e) { events.push_back(std::move(e)); });
        return events;
    }

    std::vector<usage_ledger::UsageObservation> observations() const {
        std::vector<usage_ledger::UsageObservation> found;
        const std::string ledger = read_or_empty(usage_ledger::ledger_file(home_.path()));
        for (auto line : text::lines(ledger))
            if (auto o = usage_ledger::UsageObservation::from_line(line)) found.push_back(*o);
        return found;
    }

    // No green is on disk only as a journal line: a task the journal calls
    // green has its green receipt and its green state.
    void expect_journal_backed_by_files(const std::string& where) const {
        auto state = load_state(plans() / "m1.state");
        ASSERT_TRUE(state) << where;
        for (const auto& e : journal()) {
            const bool green = e.code == "plan_gate_green" || e.code == "plan_task_succeeded" ||
                               (e.code == "plan_pilot_stopped" && e.state == "green");
            if (!green || !e.task_id) continue;
            const auto t = std::find_if(state->tasks.begin(), state->tasks.end(),
                                        [&](const TaskState& s) { return s.id == *e.task_id; });
            ASSERT_NE(t, state->tasks.end());
            EXPECT_EQ(t->status, TaskStatus::Succeeded) << where << ": " << e.code << " " << *e.task_id;
            const auto receipt = pilot::load_receipt(home_.path(), attempt_run_id("m1", t->id, t->attempts));
            EXPECT_TRUE(receipt && receipt->success) << where << ": " << e.code << " " << *e.task_id;
        }
    }

    // Every store of the run tells the same story: each task done once, one
    // prompt per task, one observation with the run's counts.
    void expect_done_once(const std::string& where) const {
        EXPECT_EQ(read_or_empty(project_ / "changes.txt"), "t1\nt2\n") << where;
        EXPECT_EQ(read_or_empty(prompts()), "t1\nt2\n") << where;
        const auto state = load_state(plans() / "m1.state");
        ASSERT_TRUE(state) << where;
        EXPECT_TRUE(state->completed) << where;
        std::uint32_t retries = 0, turns = 0;
        for (const TaskState& t : state->tasks) {
            EXPECT_EQ(t.status, TaskStatus::Succeeded) << where << " " << t.id;
            EXPECT_EQ(t.tried_agents, std::vector<std::string>{t.agent}) << where << " " << t.id;
            const auto receipt = pilot::load_receipt(home_.path(), attempt_run_id("m1", t.id, t.attempts));
            EXPECT_TRUE(receipt && receipt->success) << where << " " << t.id;
            retries += t.attempts - 1;
            turns += t.turns;
        }
        EXPECT_EQ(turns, 2u) << where;
        const auto seen = observations();
        ASSERT_EQ(seen.size(), 1u) << where;
        const auto& o = seen[0];
        EXPECT_EQ(o.run_id, "m1");
        EXPECT_EQ(o.terminal_status, "succeeded") << where;
        EXPECT_TRUE(o.gate_success) << where;
        EXPECT_EQ(o.turns_total, 2u) << where;
        EXPECT_EQ(o.retries, retries) << where;
        EXPECT_EQ(o.failovers, 0u) << where;
        EXPECT_EQ(o.agents, (std::vector<std::string>{"codex", "grok"})) << where;
        std::optional<std::string> last;
        for (const auto& e : journal())
            if (e.component == "plan" && e.terminal) last = e.code;
        EXPECT_EQ(last, "plan_completed") << where;
        // Nothing of a write or of a holder is left: no temporary file, no
        // backup, no lease still taken.
        for (const auto& entry : fs::directory_iterator(plans())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".bak") || name.ends_with(".lease"))
                << where << ": left in the plans folder: " << name;
        }
    }

    void reset() {
        for (const fs::path& dir : {home_.path(), project_.path(), files_.path()})
            for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
    // Kills a run after each of its writes in turn, resumes it twice and
    // checks every store each time; stops at the first round that fails.
    void kill_after_each_write(bool require_agent_run) {
        int kills = 0;
        for (int n = 1;; ++n) {
            reset();
            const std::string where =
                std::string(require_agent_run ? "require_agent_run, " : "") + "killed after write " + std::to_string(n);
            const auto killed = run_killed_after(settings(require_agent_run), n);
            if (!killed) break;
            ++kills;
            expect_journal_backed_by_files(where);
            // What a kill between the two renames of a state write leaves: the
            // previous version linked aside under the writer's temporary name,
            // which carries the killed writer's mark (its start read as any
            // other: the pid is gone, or names a process started later).
            const stale_files::ProcessMark writer{static_cast<std::uint32_t>(*killed), 1,
                                                  stale_files::self_mark().pid_namespace};
            if (fs::exists(plans() / "m1.state"))
                fs::create_hard_link(plans() / "m1.state",
                                     plans() / (".m1.state.bak." + stale_files::mark_text(writer) + ".7.tmp"));
            PlanConfig resume = settings(require_agent_run);
            resume.resume = true;
            for (int i = 0; i < 2; ++i) {
                const PlanReport r = run_here(resume);
                EXPECT_TRUE(r.success) << where << ": " << r.reason.value_or("");
                EXPECT_FALSE(r.usage_error) << where << ": " << r.usage_error.value_or("");
            }
            expect_done_once(where);
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GE(kills, 20) << "a run makes more writes than that";
    }
};

// Each variant in a process of its own, side by side: the gate commands of
// the many runs dominate the time. A failure is printed by the process that
// met it and fails it.
TEST(PlanInterruption, KilledAfterEachWriteAndResumedEveryTaskIsDoneOnce) {
    std::vector<pid_t> variants;
    for (const bool require_agent_run : {false, true}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool failed = false;
            {
                RunBench bench;
                bench.kill_after_each_write(require_agent_run);
                failed = ::testing::Test::HasFailure();
            }
            std::fflush(stdout);
            ::_exit(failed ? 1 : 0);
        }
        variants.push_back(pid);
    }
    for (pid_t pid : variants) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the variant's failures above";
    }
}

class PlanInterruptionTest : public ::testing::Test, protected RunBench {};

TEST_F(PlanInterruptionTest, TwoResumesStartedTogetherRunOnceAndTheOtherIsRefusedAtOnce) {
    ASSERT_TRUE(run_killed_after(settings(true), 3));  // t1 is running
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char byte = 0;
            (void)!::read(go[0], &byte, 1);
            PlanConfig c = settings(true);
            c.resume = true;
            int events = 0;
            const PlanObserver counting = [&, inner = journaling(c)](PlanEvent e) {
                ++events;
                inner(std::move(e));
            };
            // The resume that runs keeps its agent's first prompt until the
            // other one has ended, so both are alive together however the
            // two processes are scheduled.
            const fs::path other = files_ / ("resume" + std::to_string(1 - i));
            const auto until = std::chrono::steady_clock::now() + 60s;
            const auto wait_for_other = [&] {
                while (!fs::exists(other) && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(5ms);
            };
            const PlanReport r = execute_plan_with(c, ActingExecutor(prompts(), wait_for_other), counting);
            testing::write_file(files_ / ("resume" + std::to_string(i)),
                                std::string(r.success ? "green" : "refused") + "|" + std::to_string(events) + "|" +
                                    r.reason.value_or(""));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // both start now
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> outcomes;
    for (int i = 0; i < 2; ++i) outcomes.push_back(testing::read_file(files_ / ("resume" + std::to_string(i))));
    std::sort(outcomes.begin(), outcomes.end());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].starts_with("green|")) << outcomes[0];
    EXPECT_EQ(outcomes[1],
              "refused|0|le plan m1 est déjà en cours dans un autre processus ; attends sa fin ou arrête-le avec "
              "vorlane orchestrate stop m1");
    expect_done_once("two resumes");
}

}  // namespace
}  // namespace vorlane::orchestrator
