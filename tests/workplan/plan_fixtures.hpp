#pragma once
// Valid run settings for tests to start from and bend: one task "t1" given to
// codex, gate "make test", the default policy and the command line's limits.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/kill_after_child.hpp"
#include "workplan/orchestrator.hpp"
#include "workplan/plan_config.hpp"
#include "workplan/plan_state.hpp"
#include "workplan/task_launch.hpp"

namespace vorlane::orchestrator::fixtures {

inline PlanConfig valid_settings(const std::filesystem::path& home, const std::filesystem::path& project) {
    using namespace std::chrono_literals;
    PlanConfig c;
    c.run_id = "m1";
    c.project = project;
    c.home = home;
    c.plan.version = "1";
    c.plan.mission = "Mission";
    c.plan.gate = {"make test"};
    c.plan.allowed_paths = {"src"};
    workplan::PlanTask t;
    t.id = "t1";
    t.role = "coder";
    t.agent = "codex";
    c.plan.tasks = {t};
    c.policy = execution_profile::ContinuationPolicy::make_default();
    c.total_timeout = 3600s;
    c.turn_timeout = 240s;
    c.gate_timeout = 120s;
    c.settle_for = 8s;
    c.poll_every = 2s;
    c.default_max_turns = 5;
    return c;
}

// Where a run is killed around its first task's prompt: right after the state
// write that marks the prompt as on its way (nothing typed yet), right after
// the tmux command that pasted it or the one that typed its Enter, or right
// after its last keystroke (the paste mark removed).
enum class KillAt { Mark, Paste, Enter, Keystroke };

// How a run that should have been killed ended instead, written by the
// child where its parent reads it, so that a kill point never reached says why.
inline std::filesystem::path run_end_note(const PlanConfig& c) { return c.home / "killed-run-end.txt"; }

inline void run_to_its_kill(const PlanConfig& c) {
    const PlanReport r = execute_plan_with(c, TmuxTaskExecutor{}, [](PlanEvent) {});
    std::ofstream note(run_end_note(c));
    note << (r.success ? "success" : "failure") << " : " << r.reason.value_or("");
    if (auto s = load_state(c.home / "pilot/plans" / (c.run_id + ".state")); s && !s->tasks.empty())
        note << " ; first task: " << s->tasks[0].reason;
}

inline std::string how_the_run_ended(const PlanConfig& c) {
    std::ifstream in(run_end_note(c));
    std::stringstream said;
    said << in.rdbuf();
    return "the run was not killed; it ended: " + said.str();
}

// Runs the plan through the tmux panes in a child process killed at `at`.
inline void run_killed(PlanConfig c, KillAt at) {
    if (at == KillAt::Paste || at == KillAt::Enter) {
        const bool killed = vorlane::testing::killed_after_child(
            at == KillAt::Paste ? vorlane::testing::tmux_paste : vorlane::testing::tmux_enter,
            [&] { run_to_its_kill(c); });
        ASSERT_TRUE(killed) << how_the_run_ended(c);
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        c.after_write = [at, state = c.home / "pilot/plans" / (c.run_id + ".state")](std::string_view what) {
            if (at == KillAt::Keystroke && what == "prompt") ::raise(SIGKILL);
            if (at != KillAt::Mark || what != "state") return;
            auto s = load_state(state);
            if (s && s->tasks[0].reason.starts_with(kPromptSentPrefix)) ::raise(SIGKILL);
        };
        run_to_its_kill(c);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << how_the_run_ended(c);
}

// Runs the plan (a resume, when `c.resume` is set) in a child process killed
// right after the `nth` press of `key` ("BSpace", "C-u") in its clearing of a
// prompt left in the composer: a beginning of that prompt, from its header
// on, stays there.
inline void run_killed_while_clearing(PlanConfig c, const std::string& key, int nth) {
    const bool killed = vorlane::testing::killed_after_child(
        [key, nth, pressed = 0](const std::vector<std::string>& argv) mutable {
            return vorlane::testing::tmux_key(argv, key) && ++pressed == nth;
        },
        [&] { run_to_its_kill(c); });
    ASSERT_TRUE(killed) << how_the_run_ended(c);
}

}  // namespace vorlane::orchestrator::fixtures
