/*
 * Runs one consultation: checks the request, reserves the engine's slot, runs the mission on a
 * worker and seals its synthesis into a receipt. Trace events mark the passage from one stage to
 * the next, and a refusal ends the run where it occurs. The run id ties together the slot, the
 * journal and a stop file, through which the deadline watchdog reaches the mission. After the
 * mission the slot is released first, then the Git boundary is judged before the mission's own
 * outcome. The seal enters the shared slots after its journey is stored on disk.
 */
#include "consultation.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "agent_target.hpp"
#include "consultation_trace.hpp"
#include "diagnostics/journal.hpp"
#include "diagnostics/journey.hpp"
#include "missions/mission_journal.hpp"
#include "missions/runner.hpp"
#include "operator/request.hpp"
#include "operator_lane.hpp"
#include "pilot/git_boundary.hpp"
#include "runtime.hpp"
#include "slots.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/bus.hpp"
#include "workspace/platform.hpp"
#include "workspace/projects.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

namespace {

// Seconds allowed to the first trace event, counted from its reception.
constexpr std::uint64_t kTraceWindow = 900;

std::string clean_agent(std::string_view name) { return text::ascii_lower(text::trim(name)); }

// The slot's deadline: now + (agents + 1) × 180 s, saturating.
std::uint64_t slot_deadline(std::size_t agents) {
    // Three agents give (3 + 1) × 180 = 720 s from now. Saturating keeps a huge count at the
    // largest stamp instead of wrapping to a past one.
    const std::uint64_t span = saturating_mul<std::uint64_t>(saturating_add<std::uint64_t>(agents, 1), 180);
    return saturating_add(message::now_stamp(), span);
}

// The synthesis that the observer leaves for the run.
struct SynthesisSlot {
    // The observer writes during the mission and run_orch reads afterwards, both under this mutex.
    // The text stays empty if no final event came; a later one replaces an earlier one.
    std::mutex mutex;
    std::optional<std::string> text;
};

// One consultation's trace writer: events go under the run id and project.
class Trace {
public:
    Trace(const config::Workspace& ws, std::string run_id, std::string project_id)
        : ws_(ws), run_id_(std::move(run_id)), project_id_(std::move(project_id)) {}

    // An event whose write may fail without consequence.
    void trace(const TraceCode& event, std::optional<std::uint64_t> deadline = std::nullopt) const {
        (void)record_orch_trace_event(ws_, run_id_, project_id_, event, deadline);
    }
    // An event whose failed write ends the command with the journal's text.
    Result<void> journal(const TraceCode& event, std::optional<std::uint64_t> deadline = std::nullopt) const {
        // Used at the stages that must leave a record: the caller stops when this write fails,
        // whereas trace() ignores the failure.
        return record_orch_trace_event(ws_, run_id_, project_id_, event, deadline);
    }
    // A failure traced with `event`, answered with `text`.
    std::unexpected<std::string> refuse(const TraceCode& event, std::string text) const {
        // A failed write is ignored here, so the caller still gets the refusal itself and not a
        // journal error.
        trace(event);
        return std::unexpected(std::move(text));
    }
    // An error event of the engine (journal failures ignored).
    void record(std::string_view code, std::string_view message, bool retryable = true) const {
        (void)diagnostics::record_error(ws_, "mission", code, run_id_, project_id_, message, retryable);
    }

private:
    // Held by reference: the Workspace must outlive this object. The two ids are owned copies.
    const config::Workspace& ws_;
    std::string run_id_;
    std::string project_id_;
};

// Takes its argument by value, so sorting leaves the caller's list in its own order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
}

// The run must be exactly the request that the lane authorised.
bool matches_request(const ActiveOperatorContext& context, const RunOrchRequest& request,
                     std::string_view project_id) {
    if (context.project_id != project_id) return false;
    // The hash is taken on the trimmed task: white space around it makes no difference, any change
    // inside it does.
    if (context.task_sha256 != sha256_hex(text::trim(request.task))) return false;
    std::vector<std::string> agents;
    for (const auto& a : request.agents) agents.push_back(clean_agent(a));
    // Order is ignored but repeats count: codex, grok equals grok, codex, while codex, codex
    // differs from codex. The granted names are compared as stored; the asked ones are trimmed and
    // lower-cased first.
    if (sorted(context.selected_agents) != sorted(std::move(agents))) return false;
    std::vector<std::pair<std::string, std::string>> granted, asked;
    for (const auto& b : context.bindings) granted.emplace_back(b.agent_id, b.target);
    for (const auto& t : request.targets) asked.emplace_back(clean_agent(t.agent), std::string(text::trim(t.target)));
    std::ranges::sort(granted);
    std::ranges::sort(asked);
    // Agent and target are compared as pairs, so the same two panes exchanged between two agents
    // count as a drift.
    return granted == asked;
}

// Page events of the mission; the journal gets the states only.
void observe(AppHandle& app, const config::Workspace& ws, std::string_view run_id, std::string_view project_id,
             SynthesisSlot& synthesis, runner::Event event) {
    (void)diagnostics::record_runner_event(ws, run_id, project_id, event);
    // Each kind of event has its branch, and the last one takes whatever remains as the final
    // text. A new event type with a text member would land there and be stored as the synthesis,
    // so give it its own branch.
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, runner::Phase>) {
                emit(app.events, "orch:phase", e.text);
            } else if constexpr (std::is_same_v<E, runner::AgentState>) {
                emit(app.events, "orch:agent-state",
                     OrchAgentStateDto{e.agent, std::string(runner::to_string(e.state)), e.deadline_at, e.detail});
            } else if constexpr (std::is_same_v<E, runner::Response>) {
                emit(app.events, "orch:response", ResponseDto{e.agent, e.text});
            } else if constexpr (std::is_same_v<E, runner::Ended>) {
                // The consultation's result tells the page how it ended.
            } else {
                {
                    // The text is stored before the page hears of it, and the lock ends with this
                    // block so that emitting never happens while it is held.
                    std::lock_guard hold(synthesis.mutex);
                    synthesis.text = e.text;
                }
                emit(app.events, "orch:final", e.text);
            }
        },
        event);
}

// The reservation's refusal as its trace event.
const TraceCode* reservation_trace(std::string_view refusal) {
    // The refusal is recognised by its exact wording, so changing a text in the reservation means
    // changing it here too. An unknown text gives null and no trace event.
    if (refusal == "verrou de démarrage indisponible") return &trace::kReservationLockFailed;
    if (refusal == "une boucle Pilote est déjà active") return &trace::kConflictPilot;
    if (refusal == "un Work Plan est déjà actif") return &trace::kConflictPlan;
    if (refusal.starts_with("une mission Dozezariz est déjà active")) return &trace::kConflictConsultation;
    return nullptr;
}

}  // namespace

Result<std::optional<ActiveOperatorContext>> bind_operator_context(
    const std::optional<ActiveOperatorContext>& context, const std::optional<std::string>& request_id,
    const std::optional<std::string>& request_sha256) {
    if (!request_id) {
        // With neither id, hash nor context the run is an ordinary one and gets an empty context.
        // An active context or a lone hash without an id is refused, so an ordinary run cannot
        // start beside a claimed request.
        if (!request_sha256 && !context) return std::optional<ActiveOperatorContext>{};
        return fail(orch_ui_error(ui::kOperatorUnbound));
    }
    const std::string_view id = text::trim(*request_id);
    const std::string_view sha = request_sha256 ? text::trim(*request_sha256) : std::string_view{};
    // Id and hash must both be present, non-empty after trimming and equal to the active
    // context's; a right id with another hash is refused like no context at all.
    if (!request_sha256 || !context || id.empty() || sha.empty() || context->request_id != id ||
        context->request_sha256 != sha)
        return fail(orch_ui_error(ui::kOperatorUnbound));
    return context;
}

fs::path consultation_stop_file(const fs::path& root, std::string_view run_id) {
    // Run id r7 gives orchestra/r7.stop under the root; whoever stops a run must build the path
    // the same way.
    return root / "orchestra" / (std::string(run_id) + ".stop");
}

void start_consultation_watchdog(std::string run_id, fs::path stop_file, std::uint64_t deadline) {
    // The thread is detached and may outlive the caller, so it owns its id and path. A deadline
    // already past skips the sleep, which also keeps the unsigned difference from wrapping.
    std::thread([run_id = std::move(run_id), stop_file = std::move(stop_file), deadline] {
        const std::uint64_t now = message::now_stamp();
        if (now < deadline) std::this_thread::sleep_for(std::chrono::seconds(deadline - now));
        {
            auto slot = engine_slots().orch.lock();
            // By the deadline the run may have ended or another may hold the slot; writing is done
            // only if the slot still names this run.
            if (!slot || !**slot || (**slot)->run_id != run_id) return;
        }
        std::error_code ec;
        fs::create_directories(stop_file.parent_path(), ec);
        (void)files::write_atomic(stop_file, "expired\n", 0644);
    }).detach();
}

Result<OrchConsultationReceipt> run_orch(AppHandle& app, const RunOrchRequest& request) {
    EngineSlots& slots = engine_slots();

    // Checks. The consulted project is one the desktop knows: nothing of the
    // run, its journal included, is written where the workspace lies in it.
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    const std::string project_id(text::trim(request.project_id));
    auto run_id = resolve_orch_trace_id(request.trace_id, request.operator_request_id);
    if (!run_id) return fail(run_id.error());
    const Trace t(ws, *run_id, project_id);
    if (auto ok = t.journal(trace::kBackendReceived, saturating_add(message::now_stamp(), kTraceWindow)); !ok)
        return fail(ok.error());
    const std::string task(text::trim(request.task));
    if (task.empty()) return t.refuse(trace::kTaskEmpty, "tâche vide");
    if (request.agents.empty()) return t.refuse(trace::kTeamEmpty, "aucune IA sélectionnée");
    // Computed early so that an invalid team is refused before the lane is consulted; the same
    // hash is sealed at the end.
    auto team_sha256 = orch_team_sha256(request.agents, request.targets);
    if (!team_sha256) return t.refuse(trace::kTeamInvalid, team_sha256.error());

    auto lane_context = active_context();
    if (!lane_context) return t.refuse(trace::kBindingRejected, lane_context.error());
    auto bound = bind_operator_context(*lane_context, request.operator_request_id, request.operator_request_sha256);
    if (!bound) return t.refuse(trace::kBindingRejected, bound.error());
    const std::optional<ActiveOperatorContext> context = std::move(*bound);
    if (context && !matches_request(*context, request, project_id))
        return t.refuse(trace::kRequestDrift, orch_ui_error(ui::kOperatorDrift));

    const auto profile = projects::find(ws, project_id);
    if (!profile) return t.refuse(trace::kProjectMissing, "projet de consultation introuvable");
    std::error_code ec;
    // canonical() fails on a missing folder and resolves links, so the session checks and the Git
    // boundary work on the real path. The detailed error goes to the journal and the page gets the
    // general one.
    const fs::path folder = fs::canonical(platform::host_path(profile->local_path), ec);
    if (ec) {
        t.record("consultation_project_unavailable", files::error_text(ec));
        return fail(orch_ui_error(ui::kProject));
    }
    if (auto ok = t.journal(trace::kProjectReady); !ok) return fail(ok.error());

    std::map<std::string, std::string> target_map;
    for (const auto& entry : request.targets) {
        const std::string agent = clean_agent(entry.agent);
        if (std::ranges::find(request.agents, agent) == request.agents.end())
            return t.refuse(trace::kTargetNotSelected, "cible fournie pour un agent non sélectionné : " + agent);
        const std::string target(text::trim(entry.target));
        if (auto checked = validate_agent_target(agent, target, false, folder, profile->id); !checked) {
            t.record("consultation_session_rejected", checked.error());
            return fail(orch_ui_error(ui::kSession, agent));
        }
        // emplace() leaves an existing entry alone and reports false, so a second target for an
        // agent is refused instead of replacing the first.
        if (!target_map.emplace(agent, target).second)
            return t.refuse(trace::kTargetDuplicated, "cible tmux dupliquée pour " + agent);
    }
    if (auto ok = t.journal(trace::kSessionsValidated); !ok) return fail(ok.error());

    std::optional<pilot::GitBoundary> boundary;
    // The repository's state is captured before the mission to be compared after it. Without .git
    // there is nothing to compare, so one cloud agent is enough to refuse the run; other teams go
    // on with no boundary and skip the later check.
    if (fs::exists(folder / ".git", ec)) {
        auto captured = pilot::GitBoundary::read_only(folder);
        if (!captured) {
            t.record("consultation_git_preflight_failed", captured.error());
            return fail(orch_ui_error(ui::kGitPreflight));
        }
        boundary = std::move(*captured);
    } else if (std::ranges::any_of(request.agents, [](const std::string& name) {
                   const auto entry = agent::find(name);
                   return entry && entry->kind == agent::AgentKind::Cloud;
               })) {
        t.trace(trace::kBoundaryUnavailable);
        return fail(orch_ui_error(ui::kReadonlyBoundary));
    }
    if (auto ok = t.journal(trace::kBoundaryReady); !ok) return fail(ok.error());

    const fs::path stop_file = consultation_stop_file(ws.root, *run_id);
    mission::Mission mission;
    // The mission gets the task as sent; the trimmed copy serves the emptiness check and the
    // receipt.
    mission.task = request.task;
    mission.agents = request.agents;
    mission.synth = std::string(kConsultationSynth);
    mission.wait = kConsultationWait;
    mission.runs = 1;
    runner::MissionRuntime runtime;
    // The same path goes into the slot's record and to the watchdog, so a stop written by either
    // route reaches this mission.
    runtime.cancel_file = stop_file;
    runtime.pane_targets = target_map;
    runtime.preflight = true;

    // Reservation. The lane is asked again while the slot is held, and a stop
    // file left by an earlier run of this id is removed only then: a start
    // refused as busy never erases the stop or expiry mark of the live run
    // that holds this id.
    bool traced = false;
    // Runs inside the reservation. It sets traced when it refuses by itself, so that the refusal
    // is not looked up among the reservation's own conflicts afterwards.
    const auto while_held = [&]() -> Result<void> {
        if (context) {
            auto again = active_context();
            if (!again) {
                traced = true;
                return fail(again.error());
            }
            // The context may have expired or changed since the first check, as the sessions and
            // the repository were examined in between.
            auto rebound = bind_operator_context(*again, context->request_id, context->request_sha256);
            if (!rebound) {
                traced = true;
                t.trace(trace::kBindingExpiredBeforeStart);
                return fail(rebound.error());
            }
        }
        // The abort mark of that earlier run goes with it: left behind, it
        // would make a stop asked of this run read as the mission's own.
        std::error_code removed;
        fs::remove(stop_file, removed);
        // Removing a file that does not exist is no error, so a fresh run id passes both removals;
        // the mark is tried only if the stop file went without error.
        if (!removed) fs::remove(runner::abort_mark(stop_file), removed);
        if (removed) {
            traced = true;
            t.trace(trace::kTombstoneCleanupFailed);
            return fail(files::error_text(removed));
        }
        return {};
    };
    ActiveOrch record{*run_id, stop_file, 0, slot_deadline(request.agents.size())};
    if (auto reserved = reserve_consultation(slots, std::move(record), while_held); !reserved) {
        if (!traced)
            if (const TraceCode* event = reservation_trace(reserved.error())) t.trace(*event);
        return fail(reserved.error());
    }
    if (auto ok = t.journal(trace::kRunReserved, slot_deadline(request.agents.size())); !ok) {
        // From here the slot is held: leaving without this release would keep later consultations
        // refused as busy.
        release_consultation(slots, *run_id);
        return fail(ok.error());
    }
    // Started after the reservation because the watchdog looks for the run in the slot: with a
    // deadline already past, it would otherwise find nothing and give up.
    if (context) start_consultation_watchdog(*run_id, stop_file, context->expires_at);

    // The mission, on a blocking worker.
    SynthesisSlot synthesis;
    // The body captures locals by reference, so it must have ended before this function goes on.
    // Its outcome is kept rather than returned, since the cleanup below has to happen after a
    // failure too.
    const Result<void> mission_outcome = run_blocking("worker Dozezariz interrompu", [&]() -> Result<void> {
        if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
        auto bus = bus::Bus::make(ws);
        if (!bus) return fail(files::error_text(bus.error()));
        const runner::Observer observer = [&](runner::Event e) {
            observe(app, ws, *run_id, project_id, synthesis, std::move(e));
        };
        auto ran = runner::run_mission_with_runtime(ws, *bus, mission, runtime, observer);
        if (!ran) return fail(ran.error());
        return {};
    });

    // After the mission, whatever its outcome.
    release_consultation(slots, *run_id);
    // Only a stop somebody asked for (the page's stop, the Operator lane's
    // abort, the deadline watchdog) makes the run cancelled; the stop file
    // the mission wrote itself to halt the other members after one failed
    // leaves it failed, as that member's failure.
    const runner::CancelOrigin origin = runner::cancel_origin(stop_file);
    // The origin is read first because this clears the files it is read from; the next run must
    // not find them.
    runner::clear_cancel(stop_file);
    if (boundary) {
        // Checked before the mission's outcome, so a change to the repository is reported even
        // when the mission failed or was cancelled.
        auto violations = boundary->violations();
        if (!violations) {
            t.record("consultation_boundary_check_failed", violations.error());
            return fail(orch_ui_error(ui::kGitCheck));
        }
        if (!violations->empty()) {
            t.record("consultation_boundary_violation",
                     "mutation Git détectée pendant la consultation ; chemins non journalisés", false);
            return fail(orch_ui_error(ui::kBoundary));
        }
    }
    if (!mission_outcome) {
        t.record("consultation_failed", mission_outcome.error());
        // With no stop file, a message holding "annul" in any ASCII case, such as "Mission
        // annulée", still counts as cancelled. When the mission wrote the stop itself, the wording
        // is not considered and the run is failed.
        const bool annulled = origin == runner::CancelOrigin::None &&
                              text::contains(text::ascii_lower(mission_outcome.error()), "annul");
        return fail(orch_ui_error(origin == runner::CancelOrigin::Asked || annulled ? ui::kCancelled : ui::kRun));
    }
    std::string final_synthesis;
    {
        std::lock_guard hold(synthesis.mutex);
        // White space alone counts as no synthesis, so an empty answer is never sealed.
        if (!synthesis.text || text::trim(*synthesis.text).empty()) return fail(orch_ui_error(ui::kNoSynthesis));
        final_synthesis = *synthesis.text;
    }

    // Sealing.
    const std::uint64_t now = message::now_stamp();
    // One stamp serves both the receipt and the journey, so their times agree.
    auto sealed = consultation_receipt(*run_id, project_id, task, final_synthesis, *team_sha256, context, now);
    if (context) {
        // Read from disk again because the mission took time: the request must still exist, carry
        // the same hash, be claimed and not have expired, or nothing is sealed.
        const auto stored = operator_::load(ws, context->request_id);
        if (!stored) return fail(orch_ui_error(ui::kOperatorGone));
        if (stored->request_sha256 != context->request_sha256 || stored->status != operator_::kClaimed ||
            stored->expired(message::now_stamp()))
            return fail(orch_ui_error(ui::kOperatorExpired));
    }
    auto journey = journey::JourneyState::consulted(sealed.seal.consultation_id, project_id, *run_id,
                                                    sealed.seal.task_sha256, sealed.seal.spec_sha256,
                                                    sealed.seal.team_sha256, now, sealed.seal.expires_at);
    if (!journey) return fail(journey.error());
    if (context) {
        journey = std::move(*journey).bind_operator(context->request_id, context->request_sha256);
        if (!journey) return fail(journey.error());
    }
    // Stored before the seal is put into the slot, so a seal found in memory has its journey on
    // disk; a failed write leaves the previous seal in place.
    if (auto stored = journey::persist_consulted(ws.root, *journey); !stored) {
        t.trace(trace::kSealFailed);
        return fail(orch_ui_error(ui::kReceipt, stored.error()));
    }
    {
        auto held = slots.consultation.lock();
        if (!held) return fail("registre de consultation indisponible");
        **held = sealed.seal;
    }
    const TraceCode& done = context && context->mission_consent ? trace::kMissionSealed : trace::kSealed;
    if (auto ok = t.journal(done, sealed.receipt.expires_at); !ok) return fail(ok.error());
    return std::move(sealed.receipt);
}

}  // namespace vorlane::desktop
