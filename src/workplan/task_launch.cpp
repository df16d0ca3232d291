#include "workplan/task_launch.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "diagnostics/journal.hpp"
#include "pilot/gate.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/prompts.hpp"
#include "pilot/screen.hpp"
#include "pilot/pane_lease.hpp"
#include "pilot/pane_target.hpp"
#include "pilot/tmux_pane.hpp"
#include "pilot/tmux_provider.hpp"
#include "support/saturating.hpp"
#include "workplan/run_files.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/autonomy.hpp"
#include "support/clock.hpp"

namespace vorlane::orchestrator {

namespace fs = std::filesystem;
using execution_profile::ExecutionProfile;
using execution_profile::QuotaState;
using std::chrono::nanoseconds;

namespace {

std::string objective_of(const workplan::WorkPlan& plan, const workplan::PlanTask& task) {
    return task.objective ? *task.objective : workplan::default_objective(plan, task);
}

std::string target_of(const PlanConfig& settings, const workplan::PlanTask& task, std::string_view agent) {
    if (agent == task.agent && task.target) return *task.target;
    if (auto it = settings.targets.find(std::string(agent)); it != settings.targets.end()) return it->second;
    if (auto it = settings.targets.find(text::ascii_lower(agent)); it != settings.targets.end()) return it->second;
    return std::string(agent);
}

// A report of an attempt that never reached the pilot loop.
pilot::PilotReport refused(const TaskLaunch& launch, pilot::StopReason reason) {
    return pilot::PilotReport{std::move(reason), launch.pilot.run_id, std::nullopt, 0, 0};
}

// What a resume says of a client still at work on the interrupted turn.
std::string still_at_work_text(const TaskLaunch& launch) {
    return fmt::format("le panneau de {} travaille encore au tour interrompu ; relance la reprise une fois {} "
                       "revenu à son compositeur",
                       launch.agent, launch.agent);
}

// A pane that did not come to rest within the turn's limit, told as it is
// now (`pilot::tell_unsettled`): a client at work is working on the turn
// still; anything else (a client just done, a person's draft, a dialog) is
// the preflight's to judge. `pane` is tmux's id of the leased pane.
std::optional<pilot::StopReason> unsettled(const TaskLaunch& launch, const std::string& pane) {
    auto told = pilot::tell_unsettled(pane, still_at_work_text(launch), launch.pilot.stop_file);
    if (told) return std::nullopt;
    if (pilot::is_stopped_waiting(told.error())) return pilot::StopReason::of(pilot::StopReason::Kind::Cancelled);
    return pilot::StopReason::agent_error(told.error());
}

// A run cut before its prompt: a client still at work (on a turn of an
// earlier attempt, or on keys it has not read yet) is waited for, within the
// turn's limit. A prompt of vorlane's left in its composer once it has read
// everything is no work of its: it is cleared next.
std::optional<pilot::StopReason> wait_while_at_work(const TaskLaunch& launch, const std::string& pane) {
    const auto until = std::chrono::steady_clock::now() + launch.pilot.turn_timeout;
    while (true) {
        auto view = pilot::TmuxPane::capture_view(pane);
        if (!view || !pilot::at_work(*view)) return std::nullopt;
        if (pilot::cancelled(launch.pilot.stop_file)) return pilot::StopReason::of(pilot::StopReason::Kind::Cancelled);
        if (std::chrono::steady_clock::now() >= until)
            return pilot::StopReason::agent_error(still_at_work_text(launch));
        std::this_thread::sleep_for(launch.pilot.poll_interval);
    }
}

// A pane vorlane's keys may still be on their way into, or whose composer
// holds vorlane's own prompt: the turn is over, and the composer empty of
// that prompt, when the pane has come to rest (see
// `TmuxPane::wait_for_rest`), within the turn's limit.
std::optional<pilot::StopReason> wait_for_cut_turn(const TaskLaunch& launch, const std::string& pane_id) {
    pilot::TmuxPane pane(pane_id);
    pane.patience = launch.pilot.turn_timeout;
    auto rest = pane.wait_for_rest(launch.pilot.turn_timeout, launch.pilot.settle_for, launch.pilot.poll_interval,
                                   launch.pilot.stop_file);
    if (!rest) {
        // A pane that cannot be read: the connection to it tells why.
        if (pilot::pane_lost(rest.error())) return std::nullopt;
        return pilot::StopReason::agent_error(rest.error());
    }
    if (*rest == pilot::WaitOutcome::Cancelled) return pilot::StopReason::of(pilot::StopReason::Kind::Cancelled);
    if (*rest == pilot::WaitOutcome::TimedOut) return unsettled(launch, pane_id);
    return std::nullopt;
}

// Whether the pane's history shows a prompt of one of the task's attempts
// that its client got: a header left unsent in the composer does not count.
bool shows_cut_prompt(const TaskLaunch& launch, const std::string& pane) {
    auto view = pilot::TmuxPane::capture_view(pane);
    if (!view) return false;
    const std::string& id = launch.pilot.run_id;
    const std::string stem = id.substr(0, id.find_last_not_of("0123456789") + 1);
    std::size_t unsent = 0;
    if (auto draft = pilot::composer_draft_text(view->composer, pilot::ComposerReading::View))
        unsent = pilot::prompt_headers_of(*draft, stem);
    return pilot::prompt_headers_of(view->full, stem) > unsent;
}

// The channel of an attempt, which tells the launch of each prompt before
// its first keystroke.
class AnnouncingChannel final : public pilot::AgentChannel {
public:
    AnnouncingChannel(pilot::AgentChannel& inner, const std::function<Result<void>(std::uint32_t)>& before)
        : inner_(inner), before_(before) {}

    Result<void> send(const std::string& prompt) override {
        ++turn_;  // the loop sends one prompt per turn
        if (before_)
            if (auto recorded = before_(turn_); !recorded)
                return fail("agent_error:prompt_record:" + recorded.error() + " — consigne non envoyée");
        return inner_.send(prompt);
    }
    Result<pilot::WaitOutcome> wait_until_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds settle,
                                               std::chrono::nanoseconds poll,
                                               const std::optional<fs::path>& stop_file) override {
        return inner_.wait_until_idle(limit, settle, poll, stop_file);
    }

private:
    pilot::AgentChannel& inner_;
    const std::function<Result<void>(std::uint32_t)>& before_;
    std::uint32_t turn_ = 0;
};

constexpr std::string_view kOnePanePerAgent = "un même panneau tmux ne peut pas représenter deux agents";

// The pane of the launch: the run's, resolved once, or this attempt's own.
Result<std::string> launch_pane(const TaskLaunch& launch) {
    if (launch.panes) return launch.panes->pane_for(launch.agent, launch.target, launch.pilot.project_dir);
    return pilot::resolve_agent_pane(launch.target, launch.agent, launch.pilot.project_dir);
}

}  // namespace

Result<std::string> RunPanes::pane_for(std::string_view agent, std::string_view target,
                                       const std::optional<fs::path>& project) {
    const std::string name = text::ascii_lower(text::trim(agent));
    std::lock_guard guard(lock_);
    if (auto bound = panes_.find(name); bound != panes_.end() && bound->second.target == target) {
        // The same pane, still this agent's in the project, and still the
        // client checked there first.
        auto again = pilot::resolve_agent_pane(bound->second.pane, agent, project);
        if (!again) return fail(pilot::by_role(std::move(again.error()), {bound->second.pane}, target));
        if (auto same = pilot::check_pinned_client(bound->second.pane); !same) return fail(same.error());
        return bound->second.pane;
    }
    auto pane = pilot::resolve_agent_pane(target, agent, project);
    if (!pane) return pane;
    for (const auto& [other, bound] : panes_)
        if (other != name && bound.pane == *pane) return fail(std::string(kOnePanePerAgent));
    auto pin = pilot::ClientPin::take(*pane, agent);
    if (!pin) return fail(pin.error());
    panes_.insert_or_assign(name, Bound{std::string(target), *pane, std::move(*pin)});
    return pane;
}

Result<void> distinct_agent_panes(const PlanConfig& settings) {
    std::vector<std::pair<std::string, std::string>> bound;  // agent, target
    for (const auto& [agent, target] : settings.targets) bound.emplace_back(text::ascii_lower(text::trim(agent)), target);
    for (const workplan::PlanTask& task : settings.plan.tasks)
        if (task.target) bound.emplace_back(text::ascii_lower(text::trim(task.agent)), *task.target);
    std::map<std::string, std::string> owner;  // pane (or target) → agent
    for (const auto& [agent, target] : bound) {
        if (target.empty() || target.starts_with("pane-")) continue;
        auto pane = pilot::resolve_pane(target);
        const std::string key = pane ? *pane : target;
        auto [it, fresh] = owner.try_emplace(key, agent);
        if (!fresh && it->second != agent) return fail(std::string(kOnePanePerAgent));
    }
    return {};
}

Result<TaskLaunch> build_launch(const PlanConfig& settings, const workplan::PlanTask& task, std::string_view agent,
                                std::uint32_t attempt, const fs::path& stop_file, nanoseconds remaining) {
    const workplan::WorkPlan& plan = settings.plan;
    const std::vector<std::string>& paths = task.allowed_paths.empty() ? plan.allowed_paths : task.allowed_paths;
    const std::vector<std::string>& gate = task.gate.empty() ? plan.gate : task.gate;
    for (const std::string& command : gate)
        if (auto ok = pilot::validate_gate_command(command); !ok) return std::unexpected(ok.error());

    const nanoseconds bounded = std::min(remaining, settings.total_timeout);
    // The contract and the passport count whole seconds: a part of a second
    // left counts as one, so that the attempt's authority never ends before
    // its time does (and a run with less than a second left is refused as
    // out of time by the loop, never as a contract its settings break).
    const auto bounded_secs = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::seconds>(bounded).count()));

    TaskLaunch launch;
    launch.task_id = task.id;
    launch.agent = std::string(agent);
    launch.target = target_of(settings, task, agent);
    launch.panes = settings.panes;
    launch.gate = gate;

    pilot::PilotConfig& p = launch.pilot;
    p.run_id = attempt_run_id(settings.run_id, task.id, attempt);
    p.project_dir = settings.project;
    pilot::authorize(p, {objective_of(plan, task), std::string(agent), task.role, paths, gate, plan.cloud_tokens_max,
                         bounded_secs, bounded_secs});
    p.stop_file = stop_file;
    p.total_timeout = bounded;
    p.turn_timeout = std::min(bounded, settings.turn_timeout);
    p.gate_timeout = std::min(bounded, settings.gate_timeout);
    p.settle_for = settings.settle_for;
    p.poll_interval = settings.poll_every;
    p.max_turns = task.max_turns ? task.max_turns : settings.default_max_turns;
    p.require_agent_run = task.require_agent_run;
    p.git_boundary = settings.git_boundary;
    if (auto ok = p.validate(); !ok) return std::unexpected(ok.error());
    return launch;
}

pilot::PilotReport run_attempt(const TaskLaunch& launch, pilot::AgentChannel& channel,
                               const pilot::ObjectiveGate& gate, const pilot::Observer& observer,
                               bool cut_prompt_delivered) {
    pilot::PilotConfig config = launch.pilot;
    const bool carried_on = launch.after_prompt && cut_prompt_delivered;
    // The agent got the task's prompt before the cut, or an earlier attempt
    // delivered one: a green gate is that agent run's work.
    if (carried_on || launch.agent_ran) config.require_agent_run = false;
    AnnouncingChannel announcing(channel, launch.before_prompt);
    pilot::PilotReport report = pilot::run_loop(config, announcing, gate, observer);
    if (carried_on) report.turns = saturating_add<std::uint32_t>(report.turns, 1);
    return report;
}

pilot::PilotReport TmuxTaskExecutor::execute(const TaskLaunch& launch, const pilot::Observer& observer) const {
    using pilot::StopReason;
    // The pane is this task's alone, from the first look at it to the end
    // of its last turn: another vorlane process (the same plan run twice, a
    // loop on the same client) would otherwise type into it meanwhile, or
    // take this task's prompt on its way to Enter for a leftover. A process
    // that holds it is waited for within the turn's limit; its work is then
    // judged by this task's first gate.
    // A stop asked meanwhile ends the attempt as cancelled, nothing typed.
    // The target is first resolved to the one pane it names exactly, the
    // agent's own and working in the plan's project: a window of that name
    // in another session, a pane sealed for another agent or one whose
    // client writes outside the project's boundary is refused, nothing typed.
    // A plan run resolves it once for all its tasks (`RunPanes`), and the
    // client checked there is the only one the attempt types to.
    auto resolved = launch_pane(launch);
    auto pin = resolved ? pilot::ClientPin::take(*resolved, launch.agent) : Result<pilot::ClientPin>(std::unexpected(resolved.error()));
    auto lease = pin ? pilot::PaneLease::take(*resolved, launch.pilot.turn_timeout, launch.pilot.stop_file)
                     : Result<pilot::PaneLease>(std::unexpected(pin.error()));
    // What the attempt says of its pane names the agent (`pilot::by_role`):
    // the person's target may hold another program's pane by the time the
    // plan's verdict is read, and the verdict goes to records and journals.
    const std::string pane = lease ? lease->pane_id() : resolved.value_or(std::string());
    const auto stopped = [&](StopReason reason) {
        reason.text = pilot::by_role(std::move(reason.text), {launch.target, pane}, launch.agent);
        return refused(launch, std::move(reason));
    };
    if (!lease && pilot::is_stopped_waiting(lease.error())) return stopped(StopReason::of(StopReason::Kind::Cancelled));
    if (!lease) return stopped(StopReason::agent_error(lease.error()));
    // From here the pane is reached by tmux's own id for it: a person
    // renaming, moving or swapping it mid-attempt changes nothing of the
    // attempt's pane.
    if (launch.after_interruption)
        if (auto stop = launch.after_prompt ? wait_for_cut_turn(launch, pane) : wait_while_at_work(launch, pane))
            return stopped(std::move(*stop));
    // The turn the previous attempt left to the agent is over before the
    // gate judges it, and nothing is typed on top of it.
    if (launch.awaits_turn && !launch.after_interruption)
        if (auto stop = wait_for_cut_turn(launch, pane)) return stopped(std::move(*stop));
    // What vorlane left in the pane is cleared before the client is judged:
    // the preflight would take it for a person's draft, and the next prompt
    // would land on it.
    if (pilot::left_by_vorlane(pane))
        if (auto stop = wait_for_cut_turn(launch, pane)) return stopped(std::move(*stop));
    const auto provider = provider::TmuxProvider::make(launch.agent, pane);
    auto preflight = provider.preflight(provider::RequestKind::Build);
    if (!preflight)
        return stopped(StopReason::agent_error(
            fmt::format("préflight de {} impossible : {}", launch.agent, preflight.error().message)));
    if (!preflight->ready_for_writing)
        return stopped(StopReason::agent_error(
            fmt::format("session {} non prête pour la construction : {}", launch.agent, preflight->detail)));
    auto connected = pilot::TmuxPane::connect(pane);
    if (!connected) return stopped(StopReason::agent_error(connected.error()));
    connected->wait_as(launch.pilot);
    provider::TmuxProviderHandle channel(std::move(*connected), launch.agent);
    channel.named = launch.target;
    auto gate = pilot::CommandGate::make(launch.pilot.project_dir, launch.gate);
    if (!gate) return refused(launch, StopReason::gate_error(gate.error()));
    return run_attempt(launch, channel, *gate, observer, launch.after_prompt && shows_cut_prompt(launch, pane));
}

Result<void> TmuxTaskExecutor::end_turn(const TaskLaunch& launch) const {
    // How long an interrupted client may take to come to rest.
    constexpr std::chrono::seconds kRestAfterInterrupt{30};
    // Only the pane the target names exactly, the agent's own in the
    // project, gets a key: no pane, no client at work in it.
    auto resolved = launch_pane(launch);
    if (!resolved) return {};
    auto view = pilot::TmuxPane::capture_view(*resolved);
    if (!view) return {};
    // Never past the plan's deadline: the wait is part of the plan's time.
    nanoseconds patience = std::min<nanoseconds>(launch.pilot.turn_timeout, kRestAfterInterrupt);
    if (launch.pilot.deadline) patience = std::min(patience, clock::time_left(*launch.pilot.deadline));
    auto lease = pilot::PaneLease::take(*resolved, patience);
    const auto by_role = [&](std::string text) {
        return fail(pilot::by_role(std::move(text), {launch.target, *resolved}, launch.agent));
    };
    if (!lease) return by_role(lease.error());
    pilot::TmuxPane pane(lease->pane_id());
    pane.patience = patience;
    if (pilot::at_work(*view))
        if (auto interrupted = pane.interrupt_active(launch.agent); !interrupted) return by_role(interrupted.error());
    auto rest = pane.wait_for_rest(patience,
                                   launch.pilot.settle_for, launch.pilot.poll_interval, launch.pilot.stop_file);
    if (!rest) {
        if (pilot::pane_lost(rest.error())) return {};
        return by_role(rest.error());
    }
    if (*rest == pilot::WaitOutcome::Cancelled) return fail("arrêt demandé");
    if (*rest == pilot::WaitOutcome::TimedOut)
        return fail(fmt::format("le panneau de {} n'est pas revenu au repos", launch.agent));
    return {};
}

bool quota_is_short(QuotaState quota) {
    return quota == QuotaState::Low || quota == QuotaState::Critical || quota == QuotaState::Exhausted;
}

std::string execution_profile_identity(const PlanConfig& settings, std::string_view agent) {
    if (auto it = settings.profiles.find(std::string(agent)); it != settings.profiles.end())
        return it->second.identity();
    if (auto a = agent::find(agent); a && a->model) return ExecutionProfile::local(agent, *a->model).identity();
    return fmt::format("unknown:unknown:{}:unknown:default", agent);
}

void refresh_observed_profiles(PlanConfig& settings) {
    auto profiles = settings.profiles;
    for (const auto& [agent, target] : settings.targets) {
        if (target.empty() || target.starts_with("pane-")) continue;
        // Only the pane the target names exactly is read.
        auto pane = pilot::resolve_pane(target);
        if (!pane) continue;
        if (auto readiness = pilot::inspect_tmux_client(*pane, agent))
            profiles.insert_or_assign(agent, readiness->profile);
    }
    settings.profiles = std::move(profiles);
}

std::optional<execution_profile::ContinuationChoice> pending_profile_confirmation(const PlanConfig& settings,
                                                                                  const workplan::PlanTask& task) {
    auto current = settings.profiles.find(task.agent);
    if (current == settings.profiles.end() || !quota_is_short(current->second.quota_state)) return std::nullopt;
    std::vector<ExecutionProfile> candidates;
    for (const auto& [name, profile] : settings.profiles) candidates.push_back(profile);
    std::set<std::string> available{task.agent};
    std::vector<std::string> names{task.agent};
    names.insert(names.end(), task.fallback_agents.begin(), task.fallback_agents.end());
    for (const std::string& name : names) {
        available.insert(name);
        if (auto a = agent::find(name); a && a->kind != agent::AgentKind::Cloud && a->model)
            candidates.push_back(ExecutionProfile::local(name, *a->model));
    }
    auto choice = execution_profile::recommend_continuation(current->second, candidates, settings.policy, available,
                                                            task.task_class, task.role);
    if (!choice.requires_human_or_adapter_confirmation) return std::nullopt;
    return choice;
}

void note_observed_mode_recovery(const PlanConfig& settings, const PlanState& state) {
    const std::string project = settings.project_name.value_or(state.project);
    for (const workplan::PlanTask& task : settings.plan.tasks) {
        auto profile = settings.profiles.find(task.agent);
        if (profile == settings.profiles.end() || quota_is_short(profile->second.quota_state)) continue;
        auto t = std::find_if(state.tasks.begin(), state.tasks.end(),
                              [&](const TaskState& s) { return s.id == task.id; });
        if (t == state.tasks.end() || t->reason != "client_attention_required") continue;
        (void)autonomy::consume_transition(settings.home, project, settings.run_id, state.execution_policy_sha256,
                                           message::now_stamp(), autonomy::AutonomyTransition::ModeSwitch,
                                           task.agent);
        (void)diagnostics::record(
            config::Workspace{settings.home},
            diagnostics::DiagnosticEvent::make(
                "continuity", "info", "mode_switch_observed",
                fmt::format("profil observe sain pour {} apres attention humaine · {}", task.agent,
                            profile->second.identity()))
                .with_run(settings.run_id)
                .with_project(project)
                .with_task(task.id)
                .with_agent(task.agent)
                .with_state("building"));
    }
}

}  // namespace vorlane::orchestrator
