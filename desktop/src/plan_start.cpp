/*
 * Runs Work Plans for the desktop page, previews them and lists the stored ones. Both start
 * commands go through run_plan, which settles the plan, project, agent panes and execution policy
 * before it takes or confirms the plan slot, then hands one config to the orchestrator and turns
 * its report into the page's record. The Slot value passed in decides who reserves the slot and
 * who frees it. While the plan runs, PlanObserver journals the orchestrator's events and sends
 * them on, keeping the count of completed tasks between calls. The preview shares the plan reading
 * and the approval rule with the run but takes no slot.
 */
#include "plan_start.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "agent_target.hpp"
#include "pilot/git_boundary.hpp"
#include "pilot/pane_listing.hpp"
#include "runtime.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/overloaded.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workplan/canonical.hpp"
#include "workplan/orchestrator.hpp"
#include "workplan/plan_file.hpp"
#include "workplan/plan_journal.hpp"
#include "workplan/plan_state.hpp"
#include "workplan/run_files.hpp"
#include "workplan/validate.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/platform.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;
namespace o = orchestrator;

namespace {

// Caps the changed paths sent with a run's result: 350 changes go out as the first 200.
constexpr std::size_t kWorktreeChanges = 200;
// Handed to list_states as its limit; the history loop keeps the rows in the order it receives
// them.
constexpr std::size_t kHistoryLimit = 12;
// Entries must stay lower case and free of outer blanks, because only the plan's side is trimmed
// and lowered before the comparison. Their order is the order in which the refusal message names
// them.
constexpr std::array<std::string_view, 2> kApprovals = {"write_files", "execute_commands"};

// The required approvals the plan does not name, in their order.
std::vector<std::string> missing_approvals(const workplan::WorkPlan& plan) {
    // A plan that lists only " Write_Files " yields {"execute_commands"}. An empty result means
    // that the contract is met; other approvals in the plan are ignored.
    std::vector<std::string> missing;
    for (std::string_view needed : kApprovals) {
        const bool named = std::any_of(plan.require_human_approval.begin(), plan.require_human_approval.end(),
                                       [&](const std::string& entry) {
                                           return text::ascii_lower(text::trim(entry)) == needed;
                                       });
        if (!named) missing.emplace_back(needed);
    }
    return missing;
}

// The plan file read, parsed and valid.
Result<workplan::WorkPlan> checked_plan(const std::string& plan_path) {
    // Trimmed first, so blanks around a pasted path do not become part of the file name.
    auto plan = workplan::read_file(std::string(text::trim(plan_path)));
    if (!plan) return fail("Work Plan illisible : " + plan.error());
    // The problems come as a list and are joined, so one refusal shows them together instead of
    // one per attempt.
    if (auto problems = workplan::validate(*plan); !problems.empty())
        return fail("Work Plan invalide : " + text::join(problems, "; "));
    return plan;
}

void remove_quietly(const fs::path& path) {
    // The error_code overload reports a failure instead of throwing, and the code is then dropped.
    // An absent file is no error for it.
    std::error_code ec;
    fs::remove(path, ec);
}

std::string gate_message(const pilot::GateReport& report) {
    // Tested before the colour, so an expired gate gets its own line whatever green and exit_code
    // hold.
    if (report.timed_out) return fmt::format("Gate expiré · {}", report.command);
    if (report.green) return fmt::format("Gate vert · {} · code 0", report.command);
    // A command "make test" that exits with 2 gives "Gate rouge · make test · code 2"; a report
    // without an exit code ends in "inconnu".
    return fmt::format("Gate rouge · {} · code {}", report.command,
                       report.exit_code ? std::to_string(*report.exit_code) : "inconnu");
}

// The state file as the page names it: relative to the workspace. A run
// refused before its task loop names none.
std::string state_file_text(const fs::path& root, const o::PlanReport& report) {
    if (!report.started) return {};
    // Compares the path texts without touching the disk. With root /w, /w/plans/m7.state becomes
    // plans/m7.state, while /x/m7.state becomes ../x/m7.state and is replaced by the conventional
    // name below.
    const fs::path relative = report.state_file.lexically_relative(root);
    // The emptiness test must come before the look at the first component, since an empty path has
    // none to dereference. It also covers two paths that have no relative form.
    if (report.state_file.empty() || relative.empty() || *relative.begin() == "..")
        return fmt::format("plans/{}.state", report.run_id);
    return text::decode_lossy(relative.generic_string());
}

}  // namespace

// Turns the missing approvals into one refusal that names them all. run_plan stops on it, whereas
// the preview only reports the same check as a flag.
Result<void> validate_plan_approval_contract(const workplan::WorkPlan& plan) {
    const auto missing = missing_approvals(plan);
    if (missing.empty()) return {};
    return fail(fmt::format("Work Plan refusé : approbation humaine obligatoire manquante ({})",
                            text::join(missing, ", ")));
}

// Journals first, then fills one record by the event's type and emits it. The journal's result is
// discarded, so a failed journal write stops neither the page event nor the run.
void PlanObserver::operator()(const o::PlanEvent& event) {
    (void)diagnostics::record_plan_event(ws_, run_id_, project_, event);
    PlanEventDto dto{};
    dto.run_id = run_id_;
    // The total given at construction serves by default; the started and finished events replace
    // it with the orchestrator's own figure.
    dto.total_tasks = total_tasks_;
    std::visit(
        Overloaded{
            [&](const o::PlanStarted& e) {
                dto.kind = "started";
                dto.status = "running";
                dto.message = resume_ ? "Reprise du plan" : "Plan démarré";
                dto.total_tasks = e.total_tasks;
            },
            [&](const o::TaskSkipped& e) {
                // A skipped task counts as completed and shows green. In a resumed plan of 5
                // tasks, 2 skipped and then 1 successful give 3 of 5.
                completed_ = saturating_add(completed_, std::uint64_t{1});
                dto.task_id = e.task;
                dto.kind = "skipped";
                dto.status = "green";
                dto.message = e.detail;
            },
            [&](const o::TaskRouted& e) {
                dto.task_id = e.task;
                dto.agent = e.agent;
                dto.kind = "routed";
                dto.status = "running";
                dto.message = fmt::format("{} → {} · {}", e.declared_agent, e.agent, e.reason);
            },
            [&](const o::TaskStarted& e) {
                dto.task_id = e.task;
                dto.agent = e.agent;
                dto.kind = "task_started";
                dto.status = "running";
                dto.message = fmt::format("{} · tentative {}", e.agent, e.attempt);
            },
            [&](const o::TaskFailover& e) {
                dto.task_id = e.task;
                // Names the agent that takes over; the one that gave up appears only in the
                // message.
                dto.agent = e.to_agent;
                dto.kind = "failover";
                dto.status = "running";
                dto.message = fmt::format("Relève après tentative {} · {} ({}) → {}", e.attempt, e.from_agent, e.reason,
                                          e.to_agent);
            },
            [&](const o::Pilot& e) {
                // Loop events carry the task but leave the agent unset, so the page receives null
                // for it.
                dto.task_id = e.task;
                std::visit(Overloaded{
                               [&](const pilot::Event::Started&) {
                                   dto.kind = "pilot_started";
                                   dto.status = "running";
                                   dto.message = "Boucle démarrée";
                               },
                               [&](const pilot::Event::Gate& g) {
                                   dto.kind = "gate";
                                   // The only place that sends "red": a failed gate inside the
                                   // loop is not yet the end of the task, which TaskFinished
                                   // reports as "blocked".
                                   dto.status = g.report.green ? "green" : "red";
                                   dto.message = gate_message(g.report);
                               },
                               [&](const pilot::Event::PromptSent& p) {
                                   dto.kind = "dispatch";
                                   dto.status = "running";
                                   // Turn 1 carries the objective; later turns carry a correction.
                                   dto.message = p.turn == 1 ? "Objectif envoyé" : "Correction envoyée";
                               },
                               [&](const pilot::Event::AgentSettled&) {
                                   dto.kind = "settled";
                                   dto.status = "running";
                                   dto.message = "Panneau stabilisé";
                               },
                               [&](const pilot::Event::AgentTimeout&) {
                                   dto.kind = "timeout";
                                   dto.status = "blocked";
                                   dto.message = "Attente expirée";
                               },
                               [&](const pilot::Event::Stopped&) {
                                   dto.kind = "pilot_stopped";
                                   // Still "running", because the end of the loop does not settle
                                   // the task: its verdict comes with TaskFinished.
                                   dto.status = "running";
                                   dto.message = "Boucle terminée";
                               },
                           },
                           e.event.value);
            },
            [&](const o::TaskFinished& e) {
                // A failed task leaves the count as it was.
                if (e.success) completed_ = saturating_add(completed_, std::uint64_t{1});
                dto.task_id = e.task;
                dto.kind = "task_finished";
                dto.status = e.success ? "green" : "blocked";
                dto.message = e.reason;
            },
            [&](const o::PlanFinished& e) {
                dto.kind = "finished";
                dto.status = e.success ? "green" : "blocked";
                dto.message = e.success ? "Plan entièrement vert" : "Plan suspendu, reprise disponible";
                dto.completed_tasks = e.completed_tasks;
                dto.total_tasks = e.total_tasks;
            },
        },
        event);
    // PlanFinished has already set the report's own count, which must not be overwritten. Reading
    // the counter after the visit includes the task that this event completes, so the third
    // success shows 3 and not 2.
    if (!std::holds_alternative<o::PlanFinished>(event)) dto.completed_tasks = completed_;
    emit(sink_, "orchestrator:event", dto);
}

namespace {

// How the run stands to the plan slot.
enum class Slot {
    Own,       // it reserves the slot and frees it at its end
    Reserved,  // the caller reserved it; the run frees it at its end
    Held,      // the caller holds it and frees it once it has recorded the
               // outcome; a stop asked since it took the slot is for this run
};

// Makes its refusals in order, with the slot taken as late as possible. Between reserving the slot
// and release_plan there is no early return; adding one would leave the slot occupied after an Own
// run.
Result<PlanRunDto> run_plan(AppHandle& app, EngineSlots& slots, const PlanStartRequest& request, Slot slot_use) {
    // True for Reserved as well as Held: in both cases the slot must already name this run.
    const bool held = slot_use != Slot::Own;
    auto plan = checked_plan(request.plan_path);
    if (!plan) return fail(std::move(plan.error()));
    if (auto approved = validate_plan_approval_contract(*plan); !approved) return fail(std::move(approved.error()));

    std::error_code ec;
    // canonical resolves links and needs the path to exist, so a missing project is refused here
    // and the later checks work on the real directory.
    const fs::path project = fs::canonical(platform::host_path(std::string(text::trim(request.project))), ec);
    if (ec) return fail("projet introuvable : " + files::error_text(ec));
    // Refused before anything of the run is written: its state, journal and
    // usage observation would land among the person's files.
    if (auto apart = pilot::workspace_apart_from_project(project); !apart) return fail(std::move(apart.error()));
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));

    // One id names a run with stored state and the other a run about to start, so a request with
    // both has no single meaning.
    if (request.resume_run_id && request.reserved_run_id)
        return fail("un plan ne peut pas être repris et pré-réservé simultanément");
    const std::string run_id = request.resume_run_id     ? *request.resume_run_id
                               : request.reserved_run_id ? *request.reserved_run_id
                                                         : "m" + std::to_string(message::unique_id());
    // A resume of a run that left no state is refused, as the command line
    // refuses it, before anything of it is checked, announced or written.
    if (request.resume_run_id) {
        if (auto resumable = o::check_resumable(ws.root, run_id); !resumable) return fail(std::move(resumable.error()));
        // The Plans view resumes only what can run: not a run that a live
        // process (this one or another) holds, nor one that has completed.
        // A build's recovery, which holds the plan slot for its build, may
        // resume a plan that completed while the window was gone: the
        // orchestrator then finds it green and the build's journey ends so.
        if (slot_use != Slot::Held) {
            auto state = o::state_file(ws.root, run_id);
            // A state that cannot be located or read is passed on below as not completed; its
            // error is not reported here.
            auto stored = state ? o::load_state(*state) : Result<o::PlanState>(fail(state.error()));
            if (auto offered = o::check_offered_resume(ws.root, run_id, stored && stored->completed); !offered)
                return fail(std::move(offered.error()));
        }
    }

    std::map<std::string, std::string> bindings;
    // Counts the usable rows, to be compared with the map's size after the loop.
    std::size_t kept = 0;
    for (const PlanTargetRequest& row : request.targets) {
        const std::string agent = text::ascii_lower(text::trim(row.agent));
        const std::string target(text::trim(row.target));
        // Must come before the count: a half-filled row is skipped, and counting it would make the
        // request look like a duplicate.
        if (agent.empty() || target.empty()) continue;
        ++kept;
        bindings.emplace(agent, target);
    }
    // emplace keeps the first row of a repeated key. Rows "Alpha" and "alpha" both lower to
    // "alpha", so kept is 2 while the map holds 1, and the request is refused.
    if (bindings.size() < kept) return fail("une session tmux ne peut représenter qu'un seul agent");
    for (const auto& [agent, target] : bindings)
        if (auto checked = validate_agent_target(agent, target, true, project, std::nullopt); !checked)
            return fail(std::move(checked.error()));
    // A pane whose inspection fails simply gets no entry here; the run goes on without an observed
    // profile for that agent.
    std::map<std::string, execution_profile::ExecutionProfile> observed;
    for (const auto& [agent, target] : bindings)
        if (auto readiness = pilot::inspect_tmux_client(target, agent)) observed.emplace(agent, readiness->profile);
    // Panes named inside the plan itself pass the same check as those bound by the request.
    for (const workplan::PlanTask& task : plan->tasks)
        if (task.target)
            if (auto checked = validate_agent_target(task.agent, *task.target, true, project, std::nullopt); !checked)
                return fail(std::move(checked.error()));

    auto stop_file = o::stop_file(ws.root, run_id);
    if (!stop_file) return fail(std::move(stop_file.error()));
    auto policy = execution_profile::load_policy(ws.root);
    if (!policy) return fail(std::move(policy.error()));
    // Sealed before the policy is moved into the config. The policy compared with the expected
    // digest is thus the very one the run uses; without an expected digest nothing is compared.
    auto seal = execution_profile::policy_sha256(*policy);
    if (!seal) return fail(std::move(seal.error()));
    if (request.expected_policy_sha256 && *request.expected_policy_sha256 != *seal)
        return fail("politique d'exécution modifiée depuis le GO ; reprise humaine requise");

    o::PlanConfig config;
    config.run_id = run_id;
    config.project = project;
    config.home = ws.root;
    // Copied, not moved: the observer still reads the number of tasks from plan further down.
    config.plan = *plan;
    config.policy = std::move(*policy);
    config.project_name = o::project_name_of(project);
    config.total_timeout = saturating_seconds(request.total_timeout_secs);
    config.turn_timeout = saturating_seconds(request.turn_timeout_secs);
    config.gate_timeout = saturating_seconds(request.gate_timeout_secs);
    config.settle_for = saturating_seconds(request.settle_secs);
    config.poll_every = std::chrono::seconds(1);
    // bindings and observed are emptied into the config here, so nothing below may read them.
    config.targets = std::move(bindings);
    config.profiles = std::move(observed);
    config.default_max_turns = request.max_turns;
    // Follows the resume id alone, so a run under a reserved id starts fresh.
    config.resume = request.resume_run_id.has_value();
    config.git_boundary = true;
    config.refresh_observed_profiles = true;
    if (auto valid = config.validate(); !valid) return fail(std::move(valid.error()));

    if (held) {
        // The lock lives only in this block and is released before the plan runs, so the slot can
        // be consulted during the run.
        auto slot = slots.plan.lock();
        if (!slot) return fail("état orchestre indisponible");
        // Without the id comparison, a run could go on under a slot that meanwhile belongs to
        // another.
        if (!**slot || (**slot)->run_id != run_id) return fail("réservation de plan absente ou remplacée");
    } else if (auto reserved = reserve_plan_slot(slots, ActivePlan{run_id, *stop_file, 0}); !reserved) {
        return fail(std::move(reserved.error()));
    }
    // A stop file left by an earlier run of this id is removed only now that
    // the slot is this run's: removed before, it could be the pending stop
    // request of a run of the same id still going, which the start would
    // then be refused beside.
    if (slot_use != Slot::Held) remove_quietly(*stop_file);

    // The lambda works on this function's locals by reference. The observer is passed with
    // std::ref so that its completed count stays in one object instead of in copies.
    auto report = run_blocking("thread orchestre interrompu", [&]() -> Result<o::PlanReport> {
        PlanObserver observer(ws, run_id, config.project_name, plan->tasks.size(), config.resume, app.events);
        return o::execute_plan_with(config, o::TmuxTaskExecutor{}, std::ref(observer));
    });

    if (slot_use != Slot::Held) release_plan(slots, run_id);
    // Done in every mode and before the error check, so a run that failed leaves no stop request
    // behind for the next one with its id.
    remove_quietly(*stop_file);
    if (!report) return fail(std::move(report.error()));

    PlanRunDto dto;
    dto.run_id = report->run_id;
    dto.success = report->success;
    dto.completed_tasks = report->completed_tasks;
    dto.total_tasks = report->total_tasks;
    dto.failed_task = report->failed_task;
    dto.reason = report->reason;
    dto.state_file = state_file_text(ws.root, *report);
    // A failed listing does not fail the answer: the plan's outcome is returned with an empty
    // list.
    if (auto changes = pilot::worktree_changes(project)) {
        if (changes->size() > kWorktreeChanges) changes->resize(kWorktreeChanges);
        dto.worktree_changes = std::move(*changes);
    }
    // Journey id, journey status and the recoverable flag keep their defaults here.
    dto.continuity_status = "not_applicable";
    return dto;
}

}  // namespace

Result<PlanRunDto> orchestrator_start(AppHandle& app, EngineSlots& slots, const PlanStartRequest& request) {
    // A reserved id means that the slot is already taken for this run, so reserving it again would
    // be refused.
    return run_plan(app, slots, request, request.reserved_run_id ? Slot::Reserved : Slot::Own);
}

Result<PlanRunDto> orchestrator_run_held(AppHandle& app, EngineSlots& slots, const PlanStartRequest& request) {
    return run_plan(app, slots, request, Slot::Held);
}

// Stops on an unreadable or invalid plan like a run, but a missing approval only clears
// approval_contract_ready, so the page can show a plan that orchestrator_start would refuse.
Result<PlanPreviewDto> orchestrator_preview(const std::string& plan_path) {
    auto plan = checked_plan(plan_path);
    if (!plan) return fail(std::move(plan.error()));
    PlanPreviewDto dto;
    dto.mission = plan->mission;
    dto.digest = o::plan_digest(*plan);
    dto.max_duration_min = plan->max_duration_min;
    dto.require_human_approval = plan->require_human_approval;
    dto.approval_contract_ready = missing_approvals(*plan).empty();
    // A task's own gates replace the plan's instead of adding to them. With 3 plan gates, a task
    // without gates counts 3 and a task with 1 counts 1. An empty routing is shown as "fixed".
    for (const workplan::PlanTask& t : plan->tasks)
        dto.tasks.push_back(PlanPreviewTaskDto{
            .id = t.id,
            .agent = t.agent,
            .fallback_agents = t.fallback_agents,
            .routing = t.routing.empty() ? "fixed" : t.routing,
            .role = t.role,
            .target = t.target,
            .gate_count = t.gate.empty() ? plan->gate.size() : t.gate.size(),
        });
    return dto;
}

std::vector<PlanStateDto> orchestrator_history() {
    std::vector<PlanStateDto> out;
    const fs::path root = config::Workspace::resolve().root;
    for (const o::PlanState& s : o::list_states(root, kHistoryLimit)) {
        PlanStateDto row{};
        row.run_id = s.run_id;
        row.project = s.project;
        row.completed = s.completed;
        row.updated_at = s.updated_at;
        for (const o::TaskState& t : s.tasks)
            row.tasks.push_back(PlanTaskStateDto{t.id, t.agent, std::string(o::to_string(t.status)), t.reason,
                                                 t.attempts, t.execution_profile_id});
        // The offer is worked out at each call from the run's present situation, not read from the
        // stored state. With no default case, a compiler can warn when RunOffer gains a value;
        // such a value would leave the offer empty.
        switch (o::run_offer(root, s.run_id, s.completed)) {
            case o::RunOffer::Running: row.offer = "running"; break;
            case o::RunOffer::Finished: row.offer = "finished"; break;
            case o::RunOffer::Resumable: row.offer = "resumable"; break;
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace vorlane::desktop
