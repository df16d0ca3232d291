#include "workplan/orchestrator.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "diagnostics/journal.hpp"
#include "pilot/gate.hpp"
#include "pilot/receipts.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workplan/canonical.hpp"
#include "workplan/routing.hpp"
#include "workplan/run_files.hpp"
#include "workplan/task_launch.hpp"
#include "workplan/validate.hpp"
#include "workspace/agent.hpp"
#include "workspace/autonomy.hpp"
#include "support/clock.hpp"

namespace vorlane::orchestrator {

namespace fs = std::filesystem;
using pilot::StopReason;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kStopRequested = "arrêt demandé";
constexpr std::string_view kOutOfTime = "durée totale du plan dépassée";

// A stop reason for the run's report: its id, and the text of its kind when
// it has one (why the agent or the gate failed), or the paths a boundary stop
// names, so the person sees what to look at.
std::string stop_text(const StopReason& reason) {
    if (reason.kind == StopReason::Kind::Boundary && !reason.boundary_failed() && !reason.items.empty())
        return fmt::format("{} : {}", reason.id(), pilot::quoted_list(reason.items));
    if (reason.text.empty()) return std::string(reason.id());
    return fmt::format("{} : {}", reason.id(), reason.text);
}

// Whether a task's last attempt was cut short by the end of its process.
bool cut_short(const TaskState& ts) { return ts.reason == kInterrupted || ts.reason == kInterruptedAfterPrompt; }

// Whether a task's last attempt, after prompts reached its agent, ended
// while a turn may still be the agent's: past the turn's limit or out of the
// plan's time, stopped or cut off from the pane during the wait.
bool turn_left_open(const TaskState& ts) {
    using K = StopReason::Kind;
    return ts.status == TaskStatus::Failed && ts.turns > 0 &&
           (ts.reason == StopReason::of(K::AgentTimedOut).id() || ts.reason == StopReason::of(K::TotalTimeout).id() ||
            ts.reason == StopReason::of(K::Cancelled).id() || ts.reason == StopReason::of(K::AgentError).id());
}

// Why a run stops at an attempt that ended this way: past the turn's limit,
// the turn is the client's still, in its pane, and a resume once it is done
// judges its work without asking for it again. The pane is named by its
// agent: the target the person gave may hold another program's pane by now
// (the panes swapped, a window renamed or moved).
std::string failure_text(const StopReason& reason, const TaskLaunch& launch) {
    if (reason.kind != StopReason::Kind::AgentTimedOut) return stop_text(reason);
    return fmt::format("{} : le tour de {} a dépassé sa limite et reste le sien dans son panneau ; relance la "
                       "reprise une fois {} revenu à son compositeur : son travail sera jugé sans nouvelle consigne",
                       reason.id(), launch.agent, launch.agent);
}

// The failures another agent may fix.
bool allows_hand_over(StopReason::Kind kind) {
    return kind == StopReason::Kind::MaxTurns || kind == StopReason::Kind::AgentError ||
           kind == StopReason::Kind::AgentTimedOut;
}

// One run, from its prepared state to its report.
class PlanRun {
public:
    PlanRun(PlanConfig settings, const TaskExecutor& executor, const PlanObserver& observer, PlanState state,
            fs::path state_path, fs::path stop_path)
        : cfg_(std::move(settings)),
          executor_(executor),
          observer_(observer),
          state_(std::move(state)),
          state_path_(std::move(state_path)),
          stop_path_(std::move(stop_path)) {}

    PlanReport run(const std::vector<std::string>& order) {
        deadline_ = clock::deadline_after(cfg_.total_timeout);
        planned_ = order.size();
        for (const std::string& id : order) {
            const workplan::PlanTask& task =
                *std::find_if(cfg_.plan.tasks.begin(), cfg_.plan.tasks.end(),
                              [&](const workplan::PlanTask& t) { return t.id == id; });
            TaskState& ts = *std::find_if(state_.tasks.begin(), state_.tasks.end(),
                                          [&](const TaskState& t) { return t.id == id; });
            if (auto end = run_task(task, ts)) return std::move(*end);
        }
        announce();
        return finish_report(cfg_, state_, state_path_, true, std::nullopt, std::nullopt, observer_);
    }

private:
    PlanConfig cfg_;
    const TaskExecutor& executor_;
    const PlanObserver& observer_;
    PlanState state_;
    fs::path state_path_;
    fs::path stop_path_;
    clock::Deadline deadline_;
    std::size_t planned_ = 0;
    // Whether the run has begun: told to the observer once its first task
    // is under way (its first attempt recorded, a green task checked again,
    // or an end reached), so that a run stopped before that is told as
    // never started, with no start in anyone's records.
    bool announced_ = false;

    void announce() {
        if (announced_) return;
        announced_ = true;
        observer_(PlanStarted{cfg_.run_id, planned_, cfg_.resume});
    }

    void tell(PlanEvent event) {
        announce();
        observer_(std::move(event));
    }

    PlanReport end(const std::string& task, std::string reason) {
        announce();
        return finish_report(cfg_, state_, state_path_, false, task, std::move(reason), observer_);
    }

    // A write that fails before the run has begun stops a run that ran
    // nothing: it is told as not started. A new run takes back the state it
    // had just written, so that nothing waits for a resume; a resume keeps
    // the state it found, which is unchanged.
    PlanReport not_started(const std::string& task, const std::string& error) const {
        std::string reason = fmt::format("état de la tâche {} non écrit : {} ; rien n'a été lancé", task, error);
        std::error_code ec;
        if (!cfg_.resume && !fs::remove(state_path_, ec) && ec)
            reason += fmt::format(" ; état initial non retiré : {} ({})", text::escape_controls(state_path_.native()),
                                  files::error_text(ec));
        return rejected_report(cfg_, std::move(reason));
    }

    Result<fs::path> stamp_and_persist() {
        state_.updated_at = message::now_stamp();
        auto written = persist_state(cfg_.home, state_);
        if (written) wrote("state");
        return written;
    }

    void wrote(std::string_view what) const {
        if (cfg_.after_write) cfg_.after_write(what);
    }

    // The candidates of a task, the agent of an attempt cut short or that
    // left a turn open first: a resume carries on with it rather than handing
    // the task over.
    std::vector<std::string> candidates_of(const workplan::PlanTask& task, const TaskState& ts) const {
        std::vector<std::string> candidates = task_candidates(cfg_, task, state_);
        if (cut_short(ts) || turn_left_open(ts))
            if (auto it = std::find(candidates.begin(), candidates.end(), ts.agent); it != candidates.end())
                std::rotate(candidates.begin(), it, it + 1);
        return candidates;
    }

    std::string project() const { return cfg_.project_name.value_or(state_.project); }

    // The plan time left for the next task or attempt, or nothing when the
    // plan's time is spent. A turn is judged settled only after its pane has
    // stayed still for the settle time, so a remainder no longer than that
    // leaves no room for a turn: the plan's time is spent, not its settings
    // at fault.
    std::optional<nanoseconds> time_left() const {
        const nanoseconds left = clock::time_left(deadline_);
        if (left <= cfg_.settle_for) return std::nullopt;
        return left;
    }

    // The report that ends the run at this task, or nothing when the task is green.
    std::optional<PlanReport> run_task(const workplan::PlanTask& task, TaskState& ts) {
        if (pilot::cancelled(stop_path_)) return end(task.id, std::string(kStopRequested));
        auto left = time_left();
        if (!left) return end(task.id, std::string(kOutOfTime));

        if (ts.status == TaskStatus::Succeeded) {
            auto proved = revalidate(task, ts, *left);
            if (!proved) return std::move(proved.error());
            if (*proved) return std::nullopt;
        }

        if (auto choice = pending_profile_confirmation(cfg_, task)) {
            ts.status = TaskStatus::Failed;
            ts.agent = task.agent;
            ts.execution_profile_id = execution_profile_identity(cfg_, task.agent);
            ts.reason = "client_attention_required";
            state_.updated_at = message::now_stamp();
            tell(TaskFinished{task.id,
                                   "client_attention_required:" + std::string(execution_profile::to_string(choice->action)),
                                   0, false});
            return end(task.id, "client_attention_required");
        }

        const std::vector<std::string> candidates = candidates_of(task, ts);
        if (candidates.empty()) return end(task.id, "aucun agent autorisé n'est disponible pour cette tâche");
        // An attempt cut short by the end of its process: its agent may still
        // be at work on it, and when it was prompted, the work it was asked
        // for is judged by the gate before it is asked again.
        const bool interrupted = cut_short(ts);
        const bool agent_ran = ts.reason == kInterruptedAfterPrompt;
        const std::string interrupted_agent = interrupted ? ts.agent : std::string();
        const bool open_turn = turn_left_open(ts);
        const std::string last_agent = ts.agent;
        const std::string open_reason = ts.reason;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (pilot::cancelled(stop_path_)) return end(task.id, std::string(kStopRequested));
            left = time_left();
            if (!left) return end(task.id, std::string(kOutOfTime));
            const std::uint32_t attempt = saturating_add<std::uint32_t>(ts.attempts, 1);
            auto launch = build_launch(cfg_, task, candidates[i], attempt, stop_path_, *left);
            if (!launch) return end(task.id, launch.error());
            // The attempt keeps the plan's clock: its waits for the pane, its
            // Git boundary and its turns all come out of the plan's time.
            launch->pilot.deadline = deadline_;

            const bool carries_on = i == 0 && interrupted && launch->agent == interrupted_agent;
            launch->after_interruption = carries_on;
            launch->after_prompt = carries_on && agent_ran;
            launch->awaits_turn = i == 0 && open_turn && launch->agent == last_agent;
            launch->agent_ran = ts.turns > 0;
            // Record first, then type: once the mark is written, a kill at
            // any instant leaves a task a resume takes as prompted, which it
            // never prompts again. A mark that cannot be written types nothing.
            bool typed = false;
            launch->before_prompt = [&](std::uint32_t turn) -> Result<void> {
                ts.reason = fmt::format("{}{}", kPromptSentPrefix, turn);
                if (auto w = stamp_and_persist(); !w) return fail(w.error());
                typed = true;
                return {};
            };

            ts.status = TaskStatus::Running;
            ts.agent = launch->agent;
            ts.execution_profile_id = execution_profile_identity(cfg_, launch->agent);
            // The same agent again is a retry, not a change of agent.
            if (ts.tried_agents.empty() || ts.tried_agents.back() != launch->agent)
                ts.tried_agents.push_back(launch->agent);
            ts.attempts = attempt;
            // Only the agent that was prompted carries that mark on.
            if (ts.reason == kInterruptedAfterPrompt && !(carries_on && agent_ran))
                ts.reason = std::string(kInterrupted);
            if (auto w = stamp_and_persist(); !w) {
                if (!announced_) return not_started(task.id, w.error());
                return unpersisted(fmt::format("état de la tâche {} non persisté : {}", task.id, w.error()));
            }
            announce();

            if (task.routing == "budget" || i > 0 || launch->agent != task.agent)
                tell(TaskRouted{task.id, task.agent, launch->agent, route_reason(cfg_, task, launch->agent)});
            if (i > 0 && launch->agent != task.agent) consume_transition(task, launch->agent);
            tell(TaskStarted{task.id, launch->agent, launch->target, attempt});

            // A green gate and the loop's end are told once the receipt and
            // the state hold them: the journal never holds a green that the
            // run's own files do not.
            std::vector<pilot::Event> held;
            auto release = [&] {
                for (const pilot::Event& e : held) tell(Pilot{task.id, e});
                held.clear();
            };
            const pilot::PilotReport report = executor_.execute(*launch, [&](const pilot::Event& e) {
                const auto* gate = std::get_if<pilot::Event::Gate>(&e.value);
                if ((gate && gate->report.green) || std::holds_alternative<pilot::Event::Stopped>(e.value)) {
                    held.push_back(e);
                    return;
                }
                release();
                // The prompt's last keystroke is behind: a test stops the run here.
                if (std::holds_alternative<pilot::Event::PromptSent>(e.value)) wrote("prompt");
                tell(Pilot{task.id, e});
            });
            auto receipt = pilot::persist_receipt(cfg_.home, launch->pilot, report);
            if (receipt) wrote("receipt");
            const bool success = report.reason.success() && receipt.has_value();
            // An attempt that carried on a prompted one and typed nothing
            // (its client still at work past the turn's limit, not ready, a
            // stop) leaves the mark: the prompt may still be worked on, and
            // neither a later resume nor another agent is asked for it again.
            const bool keeps_mark = launch->after_prompt && !typed && !success;
            // Likewise, an attempt that found the agent still at work on the
            // turn left open types nothing, hands nothing over, and leaves
            // the turn open for the next resume.
            const bool keeps_turn = launch->awaits_turn && !typed && !success;
            ts.status = success ? TaskStatus::Succeeded : TaskStatus::Failed;
            const std::string verdict = receipt ? std::string(report.reason.id()) : "receipt_persistence_error";
            ts.reason = keeps_mark ? std::string(kInterruptedAfterPrompt)
                        : keeps_turn ? open_reason
                                     : verdict;
            ts.turns = saturating_add(ts.turns, report.turns);
            ts.gate_runs = saturating_add(ts.gate_runs, report.gate_runs);
            if (auto w = stamp_and_persist(); !w) {
                release();
                return end(task.id, "état de tâche non persisté : " + w.error());
            }
            release();
            // An attempt that leaves the turn open as it found it is told by
            // its own verdict, the one the run ends on: the open turn is the
            // state's, for the next resume.
            tell(TaskFinished{task.id, keeps_turn ? verdict : ts.reason, report.turns, success});
            if (success) return std::nullopt;

            // The attempt's time is the plan's: an attempt out of time is
            // the plan out of time.
            std::string failure = !receipt ? "reçu de preuve non persisté : " + receipt.error()
                                  : report.reason.kind == StopReason::Kind::TotalTimeout
                                      ? std::string(kOutOfTime)
                                      : failure_text(report.reason, *launch);
            if (i + 1 < candidates.size() && receipt && !keeps_mark && !keeps_turn &&
                allows_hand_over(report.reason.kind)) {
                // The next agent has the plan's clock too: with no time left
                // for a turn of its own, the plan is out of time, and a turn past
                // its limit stays open for the resume.
                if (!time_left()) return end(task.id, std::string(kOutOfTime));
                // A turn past its limit may still be under way in its pane:
                // it is ended before another agent is given the task, or the
                // task stays with its agent, its turn left open.
                if (report.reason.kind == StopReason::Kind::AgentTimedOut)
                    if (auto ended = executor_.end_turn(*launch); !ended) {
                        // A stop asked while the turn was being ended is what
                        // ended the run, not the turn's limit; nor is it when
                        // the plan's time ran out meanwhile.
                        if (pilot::cancelled(stop_path_)) return end(task.id, std::string(kStopRequested));
                        if (!time_left()) return end(task.id, std::string(kOutOfTime));
                        return end(task.id, std::move(failure));
                    }
                tell(TaskFailover{task.id, launch->agent, candidates[i + 1], std::string(report.reason.id()),
                                       attempt});
                continue;
            }
            return end(task.id, std::move(failure));
        }
        return end(task.id, std::string(kOutOfTime));  // not reached: the last candidate always ends the run
    }

    // A task found green in a resumed state runs its gate once more: true when
    // it is still green; false when it must run again; the report that ends
    // the run otherwise.
    // A resumed run whose state could not be written again ends there: it
    // had started, and its earlier state file stays for the next resume.
    PlanReport unpersisted(std::string message) const {
        PlanReport report = rejected_report(cfg_, std::move(message));
        report.state_file = state_path_;
        report.started = true;
        return report;
    }

    std::expected<bool, PlanReport> revalidate(const workplan::PlanTask& task, TaskState& ts, nanoseconds left) {
        // The gate runs on the project: the run has begun.
        announce();
        const std::string agent = ts.agent.empty() ? task.agent : ts.agent;
        auto launch = build_launch(cfg_, task, agent, std::max<std::uint32_t>(ts.attempts, 1), stop_path_, left);
        if (!launch) return std::unexpected(end(task.id, launch.error()));
        auto gate = pilot::CommandGate::make(launch->pilot.project_dir, launch->gate);
        if (!gate) return std::unexpected(end(task.id, "revalidation de reprise impossible : " + gate.error()));
        auto report = gate->evaluate(std::min(left, cfg_.gate_timeout), stop_path_);
        if (report && report->green) {
            tell(TaskSkipped{task.id, "preuve verte revalidée sur le projet courant"});
            return true;
        }
        ts.status = TaskStatus::Failed;
        if (!report) {
            ts.reason = "resume_gate_error";
            if (auto w = persist_state(cfg_.home, state_); w)
                wrote("state");
            else
                return std::unexpected(unpersisted(
                    fmt::format("revalidation de reprise impossible : {} ; état non persisté : {}", report.error(),
                                w.error())));
        } else {
            ts.reason = "resume_gate_red";
        }
        if (auto w = stamp_and_persist(); !w)
            return std::unexpected(unpersisted("état de revalidation non persisté : " + w.error()));
        return false;
    }

    // A hand-over to another agent wears out the project's autonomy grant; a
    // run without one goes on and says so in the journal.
    void consume_transition(const workplan::PlanTask& task, const std::string& agent) {
        auto known = agent::find(agent);
        const auto kind = known && known->kind != agent::AgentKind::Cloud ? autonomy::AutonomyTransition::LocalFallback
                                                                           : autonomy::AutonomyTransition::AgentFailover;
        auto consumed = autonomy::consume_transition(cfg_.home, project(), cfg_.run_id, state_.execution_policy_sha256,
                                                     message::now_stamp(), kind, agent);
        if (consumed) return;
        (void)diagnostics::record(config::Workspace{cfg_.home},
                                  diagnostics::DiagnosticEvent::make("autonomy", "info", "autonomy_transition_skipped",
                                                                     consumed.error())
                                      .with_run(cfg_.run_id)
                                      .with_project(project())
                                      .with_task(task.id)
                                      .with_agent(agent)
                                      .with_state("running"));
    }
};

// Removes the run's stop file, when the settings ask for it, as the run
// starts and again as it ends (whatever its end), while the run id is held.
class StopRequestClearance {
public:
    StopRequestClearance(bool clear, std::optional<fs::path> path) : path_(clear ? std::move(path) : std::nullopt) {
        remove();
    }
    ~StopRequestClearance() { remove(); }
    StopRequestClearance(const StopRequestClearance&) = delete;
    StopRequestClearance& operator=(const StopRequestClearance&) = delete;

private:
    std::optional<fs::path> path_;
    void remove() const {
        std::error_code ec;
        if (path_) fs::remove(*path_, ec);
    }
};

}  // namespace

PlanReport execute_plan_with(const PlanConfig& settings, const TaskExecutor& executor, const PlanObserver& observer) {
    auto path = state_file(settings.home, settings.run_id);
    const fs::path state_path = path ? *path : settings.home / "plans" / "invalid.state";
    if (auto ok = settings.validate(); !ok) return rejected_report(settings, ok.error());
    // One process runs a run id at a time, from before its state is read or
    // its panes looked at, to after its last write.
    auto held = hold_run(settings.home, settings.run_id);
    if (!held) return rejected_report(settings, held.error());
    auto stop_of_run = stop_file(settings.home, settings.run_id);
    const StopRequestClearance clearance(settings.clear_stop_request,
                                         stop_of_run ? std::optional<fs::path>(*stop_of_run) : std::nullopt);

    PlanConfig cfg = settings;
    if (auto distinct = distinct_agent_panes(cfg); !distinct) return rejected_report(cfg, distinct.error());
    // This run's panes: resolved afresh, whatever an earlier run of the
    // same id (a resume) had.
    cfg.panes = std::make_shared<RunPanes>();
    if (cfg.refresh_observed_profiles) refresh_observed_profiles(cfg);
    auto state = prepare_state(cfg, plan_digest(cfg.plan));
    if (!state) return rejected_report(cfg, state.error());
    if (cfg.resume) note_observed_mode_recovery(cfg, *state);
    auto order = workplan::topo_order(cfg.plan);
    if (!order) return rejected_report(cfg, order.error());
    auto stop_path = stop_file(cfg.home, cfg.run_id);
    if (!stop_path) return rejected_report(cfg, stop_path.error());
    PlanRun run(std::move(cfg), executor, observer, std::move(*state), state_path, std::move(*stop_path));
    return run.run(*order);
}

}  // namespace vorlane::orchestrator
