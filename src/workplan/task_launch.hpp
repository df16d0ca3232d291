#pragma once
// One attempt of a plan task: the launch built for a chosen agent, the
// executor that carries it out through the pilot loop in the agent's tmux
// pane, and what the run knows of the agents' execution profiles.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/loop.hpp"
#include "pilot/pane_client.hpp"
#include "pilot/pilot_config.hpp"
#include "support/result.hpp"
#include "workplan/format.hpp"
#include "workplan/plan_config.hpp"
#include "workplan/plan_state.hpp"
#include "workspace/continuation.hpp"

namespace vorlane::orchestrator {

// The panes of one plan run. Each agent's target is resolved once, the
// first time a task of that agent needs its pane, to the one pane it names
// exactly (the agent's own, in the project), and the client checked there
// is pinned for the run: every later task of the agent goes to that pane
// while that client runs in it. A session renamed, or another one given
// the target's name between two tasks, changes nothing; a client
// respawned or replaced in the pane gets nothing more, the task stopped
// saying so. A pane that another agent of the run has is refused ("un même
// panneau tmux ne peut pas représenter deux agents").
class RunPanes {
public:
    // tmux's id of `agent`'s pane for the run, its seal and folder checked
    // again; or why none, nothing typed.
    Result<std::string> pane_for(std::string_view agent, std::string_view target,
                                 const std::optional<std::filesystem::path>& project);

private:
    struct Bound {
        std::string target;
        std::string pane;
        pilot::ClientPin pin;
    };
    std::mutex lock_;
    std::map<std::string, Bound> panes_;  // by agent
};

// "un même panneau tmux ne peut pas représenter deux agents", when two of
// the run's agents (its bound targets, or a task's own) name one pane; the
// targets tmux cannot resolve now are left to the tasks' own checks.
Result<void> distinct_agent_panes(const PlanConfig& settings);

struct TaskLaunch {
    std::string task_id;
    std::string agent;   // the chosen agent's short name, unchanged
    std::string target;  // the tmux target of its pane
    // The run's panes, when it has them: the target is then resolved once
    // for the whole run.
    std::shared_ptr<RunPanes> panes;
    std::vector<std::string> gate;
    pilot::PilotConfig pilot;
    // The task's previous attempt was cut short (its process killed): its
    // agent may still be finishing that attempt's turn in its pane.
    bool after_interruption = false;
    // ...once its prompt may have been on its way: that prompt is never
    // typed again. Its turn is awaited, within the turn's limit, even from a
    // client that has not shown itself at work yet; when the pane's history
    // shows the prompt of one of the task's attempts, the agent has run
    // (a green gate then needs no other prompt) and that turn is counted.
    bool after_prompt = false;
    // A prompt of an earlier attempt of the task reached an agent (its turn
    // was counted): the agent run the task may require took place, and a
    // gate found green is that run's work, never asked for again.
    bool agent_ran = false;
    // The task's previous attempt, by this agent, ended with its last turn
    // possibly still the agent's (past the turn's limit, stopped or lost
    // during the wait): the pane is waited for until at rest, within the
    // turn's limit, before anything is judged or sent.
    bool awaits_turn = false;
    // Called with the turn before the first keystroke of each of the
    // attempt's prompts: the run records that the prompt may be on its way.
    // A refusal types nothing and ends the attempt.
    std::function<Result<void>(std::uint32_t turn)> before_prompt;
};

// The attempt `attempt` of the task by `agent`, bounded by the plan time
// left; the first refused gate command or the pilot's own refusal otherwise.
Result<TaskLaunch> build_launch(const PlanConfig& settings, const workplan::PlanTask& task, std::string_view agent,
                                std::uint32_t attempt, const std::filesystem::path& stop_file,
                                std::chrono::nanoseconds remaining);

// The pilot loop of a launch over a channel: every prompt is announced to
// the launch before its first keystroke. `cut_prompt_delivered` says whether
// the pane shows the prompt of the cut attempt (see `after_prompt`).
pilot::PilotReport run_attempt(const TaskLaunch& launch, pilot::AgentChannel& channel,
                               const pilot::ObjectiveGate& gate, const pilot::Observer& observer,
                               bool cut_prompt_delivered);

// Carries out one launch. Never fails: a problem before or outside the pilot
// loop is a report stopped by AgentError or GateError.
class TaskExecutor {
public:
    virtual ~TaskExecutor() = default;
    virtual pilot::PilotReport execute(const TaskLaunch& launch, const pilot::Observer& observer) const = 0;
    // Before a task whose turn outlived its limit goes to another agent:
    // whatever the launch's agent may still be doing on it is ended, so that
    // two agents never work on one task at once. A failure keeps the task
    // with that agent.
    virtual Result<void> end_turn(const TaskLaunch&) const { return {}; }
};

// Checks that the client in the agent's pane is ready to build, connects to
// the pane and runs the pilot loop there. After an interruption, a client
// still at work on the cut attempt's turn is waited for, within the turn's
// time limit, before anything is sent or judged; after a prompt, until its
// screen has settled. Holds no state.
class TmuxTaskExecutor final : public TaskExecutor {
public:
    pilot::PilotReport execute(const TaskLaunch& launch, const pilot::Observer& observer) const override;
    // Interrupts the client if it is at work, then waits until its pane is
    // at rest, vorlane's own unsent prompt cleared.
    Result<void> end_turn(const TaskLaunch& launch) const override;
};

// Low, critical or exhausted: a quota that makes a fallback worth considering.
bool quota_is_short(execution_profile::QuotaState quota);

// "{provider}:{client}:{agent}:{model}:{mode}" of the agent's known profile,
// of its local model, or "unknown:unknown:{agent}:unknown:default".
std::string execution_profile_identity(const PlanConfig& settings, std::string_view agent);

// Replaces the profiles of the agents bound to a pane (targets beginning with
// "pane-" aside) by what their clients show now; unreachable clients keep theirs.
void refresh_observed_profiles(PlanConfig& settings);

// After a resume: for each task stopped for client attention whose agent's
// profile is healthy again, counts a mode switch against the project's
// autonomy grant and journals it. The task itself is left to run again.
void note_observed_mode_recovery(const PlanConfig& settings, const PlanState& state);

// The continuation that needs a human (or the client's adapter) before the
// task may run, when its agent's observed quota is running short.
std::optional<execution_profile::ContinuationChoice> pending_profile_confirmation(const PlanConfig& settings,
                                                                                  const workplan::PlanTask& task);

}  // namespace vorlane::orchestrator
