#include "operator/executor.hpp"

#include "diagnostics/journey.hpp"
#include "diagnostics/redaction.hpp"
#include "missions/mission_journal.hpp"
#include "missions/runner.hpp"
#include "operator/advance.hpp"
#include "operator/build_plan.hpp"
#include "operator/build_run.hpp"
#include "operator/consultation_prompts.hpp"
#include "operator/finish.hpp"
#include "operator/go.hpp"
#include "operator/launch.hpp"
#include "operator/team_work.hpp"
#include "operator/transitions.hpp"
#include "pilot/git_boundary.hpp"
#include "pilot/loop.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/bus.hpp"
#include "workspace/interprocess_lock.hpp"
#include "workspace/mission.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPreflightRecovered = "Processus precedent interrompu; reprise headless sous le meme GO.";
// Why a build taken over from a dead executor was paused before resuming.
constexpr std::string_view kTakeoverReason = "moteur precedent interrompu; reprise sous le GO existant";
// "authorized" to "running" / "preflight". A stop file found here was left
// by an earlier run of the execution and is removed under the locks: any
// cancellation that comes later finds the record running and leaves a stop
// file that stays until the execution ends.
Result<OperatorExecution> take_authorized(const fs::path& root, const std::string& id) {
    const auto authorized = [](const OperatorExecution& e) -> Result<void> {
        if (e.status != kAuthorized) return fail("GO deja consomme depuis " + e.status);
        return {};
    };
    return update(
        root, id,
        [&](OperatorExecution& e, std::uint64_t now) {
            runner::clear_cancel(stop_path(root, id));
            e.status = std::string(kRunning);
            e.stage = "preflight";
            e.started_at = now;
            e.updated_at = now;
        },
        authorized);
}

// The consultation's journey receipt, bound to the request and stored.
Result<void> seal_journey(const fs::path& root, const std::string& journey_id, const operator_::OperatorRequest& request,
                          const ExecutionContract& contract, const std::string& run_id, const std::string& synthesis,
                          const std::string& team_sha256) {
    const std::uint64_t now = message::now_stamp();
    auto state = journey::JourneyState::consulted(journey_id, contract.profile.id, run_id, request.task_sha256,
                                                  digest::sha256_hex(text::trim(synthesis)), team_sha256, now,
                                                  saturating_add(now, kConsultationValidity));
    if (!state) return fail(state.error());
    auto bound = std::move(*state).bind_operator(request.request_id, request.request_sha256);
    if (!bound) return fail(bound.error());
    if (auto stored = journey::persist_consulted(root, *bound); !stored) return fail(stored.error());
    return {};
}

// Every error after the record was found ends here: the execution is
// cancelled when a cancellation reached it, paused when a build was under
// way, failed otherwise; the request and the journal are told. The error is
// handed back unchanged.
Result<OperatorExecution> end_with_error(const config::Workspace& ws, const OperatorExecution& first,
                                         const std::string& error) {
    const fs::path& root = ws.root;
    OperatorExecution record = load(ws, first.execution_id).value_or(first);
    // A build whose journey already ended has its outcome: the execution
    // ends as its journey did, whatever failed after.
    if (auto ended = ended_journey(root, record); ended && !is_terminal(record.status)) {
        if (auto done = finish_as_journey_ended(root, record, *ended)) return fail(error);
    }
    bool cancelled = cancel_requested(root, record);
    if (!cancelled && record.build_run_id) {
        if (auto paused = pause_interrupted_build(root, record, error)) {
            record_execution_event(root, *paused, "warning", "operator_build_interrupted", "paused", error, true, true);
            return fail(error);
        }
        record = load(ws, first.execution_id).value_or(record);
        cancelled = cancel_requested(root, record);
    }
    // Decided again under the locks: a record that a cancellation reached
    // meanwhile is only ever ended "cancelled".
    auto ended = update(root, record.execution_id, [&](OperatorExecution& e, std::uint64_t now) {
        if (is_terminal(e.status)) return;
        const bool cancel = cancelled || e.status == kCancelling;
        e.status = std::string(cancel ? kCancelled : kFailed);
        e.stage = e.status;
        e.reason = diagnostics::sanitize_message(error);
        e.finished_at = now;
        e.updated_at = now;
    });
    if (ended) record = std::move(*ended);
    forget_consultation_prompts(root, record.execution_id);
    if (record.status == kCancelled) cancelled = true;
    else if (record.status == kFailed) cancelled = false;

    // One run, one observation, whichever process ends it: a cancellation
    // ended here counts as one ended by the cancel call.
    if (record.status == kCancelled) (void)observe_once(root, record.execution_id);
    if (!record.consultation_id) {
        if (cancelled)
            (void)operator_::decline(ws, record.request_id, record.request_sha256, kCancelledText);
        else
            (void)operator_::mark_failed(ws, record.request_id, record.request_sha256, error);
    } else if (cancelled && record.build_run_id) {
        // The build's journey ends with the execution rather than staying open.
        (void)cancel_build_journey(root, record);
    } else if (!record.build_run_id) {
        // A build authorised in the journey by an executor that died before
        // recording it: the execution never built, nor does the journey.
        (void)release_unrecorded_authorization(root, record);
    }
    if (cancelled)
        record_execution_event(root, record, "warning", "operator_headless_cancelled", "cancelled", error, true, false);
    else
        record_execution_event(root, record, "error", "operator_headless_failed", "failed", error, true, true);
    return fail(error);
}

Result<OperatorExecution> execute_initial(const config::Workspace& ws, const std::string& id, bool consultation_begun);

// The synthesis that the consultation sealed, read back from its run folder
// and checked against the journey receipt's digest.
Result<std::string> sealed_synthesis(const fs::path& root, const OperatorExecution& e) {
    if (!e.consultation_id || !e.consultation_run_id) return fail("parcours de construction absent");
    auto journey = journey::load(root, *e.consultation_id);
    auto text = files::read(root / "runs" / *e.consultation_run_id / "final.md");
    if (!journey || !text || digest::sha256_hex(text::trim(*text)) != journey->spec_sha256)
        return fail("synthese scellee introuvable pour la reprise");
    return std::move(*text);
}

// A consultation sealed by an executor that died before its build began:
// the build is generated and run from the sealed synthesis.
Result<OperatorExecution> build_after_seal(const config::Workspace& ws, const OperatorExecution& e) {
    const fs::path& root = ws.root;
    auto request = operator_::load(ws, e.request_id);
    if (!request) return fail("demande Operator introuvable");
    if (request->status != operator_::kConsulted) return fail("demande Operator non consultee pour reprise");
    auto contract = revalidate_contract(ws, e, *request);
    if (!contract) return fail(contract.error());
    auto synthesis = sealed_synthesis(root, e);
    if (!synthesis) return fail(synthesis.error());
    // A plan file and a journey authorization that the dead executor left
    // without recording them in the execution are no one's: the build is
    // prepared again under a new run id.
    if (auto released = release_unrecorded_authorization(root, e); !released) return fail(released.error());
    std::error_code ec;
    fs::remove(root / plan_relative_path(e.execution_id), ec);
    return start_build(root, e, contract->profile, contract->project_root, bound_targets(contract->bindings),
                       request->task, *synthesis);
}

// A sealed consultation goes on: finished for a consultation alone, built
// otherwise.
Result<OperatorExecution> carry_on_sealed(const config::Workspace& ws, const OperatorExecution& e) {
    if (e.intent == operator_::kConsultOnly) return finish_execution(ws.root, e.execution_id, true, std::nullopt);
    return build_after_seal(ws, e);
}

// The request that the dead executor marked consulted before it could seal
// the execution: its consultation stands, and the execution records it.
std::optional<operator_::OperatorRequest> consulted_for(const config::Workspace& ws, const OperatorExecution& e) {
    auto request = operator_::load(ws, e.request_id);
    if (!request || request->status != operator_::kConsulted || request->request_sha256 != e.request_sha256 ||
        !request->consultation_id || !request->consultation_run_id)
        return std::nullopt;
    const auto j = journey::load(ws.root, *request->consultation_id);
    if (!j || j->operator_request_id != request->request_id) return std::nullopt;
    return request;
}

// The clients of a consultation cut short may still be at work on the dead
// executor's prompts, or hold a paste of it that nobody will send: each is
// waited for, within the consultation's turn limit, until it is at rest with
// vorlane's unsent prompt cleared from its composer. A client is interrupted
// only by a cancellation, or once its turn outlasts that limit.
Result<void> await_consultation_panes(const config::Workspace& ws, const OperatorExecution& e) {
    const BoundTargets panes = team_panes(ws, e);
    const fs::path stop = stop_path(ws.root, e.execution_id);
    // A "stop" that the dead executor's mission left is no cancellation:
    // only one written from now on ends the wait.
    std::optional<fs::path> watch = stop;
    if (std::error_code ec; fs::exists(stop, ec) && !stop_file_cancels(ws.root, e.execution_id)) watch.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kConsultationWait);
    for (const auto& [agent, target] : panes) {
        const auto left = std::max<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(),
                                                             std::chrono::nanoseconds(0));
        auto rest = pilot::TmuxPane(target).wait_for_rest(left, kPaneSettle, kPanePoll, watch);
        // A pane that cannot be read is the contract's to refuse; one whose
        // composer keeps vorlane's prompt says what a person must do there.
        if (!rest) {
            if (pilot::pane_lost(rest.error())) continue;
            return fail(rest.error());
        }
        if (*rest == pilot::WaitOutcome::Cancelled) {
            stop_busy_clients(panes, std::chrono::milliseconds(0));
            return fail(std::string(kCancelledText));
        }
        if (*rest == pilot::WaitOutcome::TimedOut) {
            stop_busy_clients(panes, kClientSettle);
            return fail(agent + " n'a pas terminé avant le délai et a été arrêté");
        }
    }
    return {};
}

}  // namespace

Result<OperatorExecution> pause_interrupted_build(const fs::path& root, const OperatorExecution& execution,
                                                  std::string_view reason) {
    if (!execution.consultation_id) return fail("parcours de construction absent");
    if (!execution.build_run_id) return fail("run de construction absent");
    const PlanCheckpoint progress = plan_checkpoint(root, *execution.build_run_id);
    if (auto j = journey::reconcile_interrupted(root, *execution.consultation_id, *execution.build_run_id,
                                                progress.completed_tasks, progress.total_tasks, progress.gate_runs,
                                                progress.failed_task, reason);
        !j)
        return fail(j.error());
    return advance_stage(root, execution.execution_id, kPaused, "build_interrupted", reason);
}

namespace {

// The start of an "authorized" execution: its consultation, then its finish
// or its build. `consultation_begun` when it resumes a consultation a dead
// executor had begun, whose prompts may have gone out.
Result<OperatorExecution> execute_initial(const config::Workspace& ws, const std::string& id,
                                          bool consultation_begun) {
    const fs::path& root = ws.root;
    auto running = take_authorized(root, id);
    if (!running) return running;

    auto request = operator_::resume_claim(ws, running->request_id, running->request_sha256);
    if (!request) return fail(request.error());
    auto contract = revalidate_contract(ws, *running, *request);
    if (!contract) return fail(contract.error());
    // Taken once, before the first prompt: a consultation that a dead
    // executor had begun is judged against the baseline that one took, or
    // not at all.
    auto baseline = consultation_baseline(root, id, contract->project_root, consultation_begun);
    if (!baseline) return fail(baseline.error());
    const pilot::GitBoundary& boundary = baseline->boundary;

    const BoundTargets targets = bound_targets(contract->bindings);
    runner::MissionRuntime runtime;
    runtime.cancel_file = stop_path(root, id);
    runtime.pane_targets = targets;
    runtime.preflight = true;
    mission::Mission mission;
    mission.task = request->task;
    mission.agents = request->selected_agents;
    mission.synth = std::string(kSynthesizer);
    mission.tests.clear();
    mission.wait = kConsultationWait;
    mission.runs = 1;
    // Which prompt each pane gets is recorded before the first keystroke: an
    // executor killed at any instant after leaves its successor the means to
    // take the reply rather than prompt a client twice.
    std::vector<std::string> typed;
    for (const std::string& agent : mission.agents)
        if (targets.contains(agent)) typed.push_back(agent);
    auto nonces = record_consultation_prompts(root, id, typed, baseline->sha256);
    if (!nonces) return fail(nonces.error());
    runtime.prompt_nonces = std::move(*nonces);

    auto consulting = advance_stage(root, id, kRunning, "consultation");
    if (!consulting) return consulting;
    auto bus = bus::Bus::make(ws);
    if (!bus) return fail(files::error_text(bus.error()));
    const std::string project_id = running->project_id;
    const runner::Observer observer = [&](runner::Event event) {
        (void)diagnostics::record_runner_event(ws, id, project_id, event);
    };
    auto run = team_work().consult(ws, *bus, mission, runtime, observer);
    if (!run) return fail(run.error());
    // A cancellation during the consultation ends the execution before
    // anything is sealed in its name.
    if (stop_file_cancels(root, id)) return fail(std::string(kCancelledText));

    auto violations = boundary.violations([&] { return stop_file_cancels(root, id); });
    if (!violations) return fail(stop_file_cancels(root, id) ? std::string(kCancelledText) : violations.error());
    if (!violations->empty())
        return fail("consultation lecture seule violee: " + std::to_string(violations->size()) +
                    " mutation(s) hors autorisation : " + pilot::quoted_list(*violations));
    if (text::trim(run->synthesis).empty()) return fail(std::string(kNoSynthesis));

    const std::string consultation_id = "j" + std::to_string(message::unique_id());
    const std::string team_sha256 = worker_contract_digest(contract->bindings);
    if (auto sealed = seal_journey(root, consultation_id, *request, *contract, run->id, run->synthesis, team_sha256);
        !sealed)
        return fail(sealed.error());
    if (auto marked = operator_::mark_consulted(ws, request->request_id, request->request_sha256, consultation_id,
                                                team_sha256);
        !marked)
        return fail(marked.error());
    auto consulted = advance(root, id, seal_consultation_change(consultation_id, run->id));
    if (!consulted) return consulted;
    forget_consultation_prompts(root, id);

    if (request->intent == operator_::kConsultOnly) return finish_execution(root, id, true, std::nullopt);
    return start_build(root, *consulted, contract->profile, contract->project_root, targets, request->task,
                       run->synthesis);
}

}  // namespace

Result<OperatorExecution> execute(const config::Workspace& ws, std::string_view execution_id) {
    if (auto ok = ws.ensure(); !ok) return fail(files::error_text(ok.error()));
    auto id = clean_id(execution_id, "execution");
    if (!id) return fail(id.error());
    // One executor per execution, for its whole run.
    auto lock = interprocess_lock::InterprocessLock::acquire(executions_dir(ws.root), executor_lock_name(*id));
    if (!lock) return fail(lock.error());
    const ExecutorNote note(ws.root, *id, lock->owner_text());
    auto first = load(ws, *id);
    if (!first) return fail("execution Operator introuvable");
    if (is_terminal(first->status)) {
        // Its finisher may have died before recording the observation.
        (void)observe_once(ws.root, *id);
        return *first;
    }
    // A build whose journey already ended died between the journey's write
    // and the execution's: it ends as its journey did.
    if (auto ended = ended_journey(ws.root, *first)) {
        auto done = finish_as_journey_ended(ws.root, *first, *ended);
        if (done) return done;
        return end_with_error(ws, *first, done.error());
    }

    // Holding the executor lock, this executor is the only one: a record
    // that an executor should be carrying was left by one that died. Its
    // team's clients may still be busy with the dead executor's turn: a
    // build's, which nobody will read, is stopped before the work goes on;
    // a consultation's is waited for and its reply taken.
    const bool left_by_dead = first->status == kCancelling || first->status == kConsulted ||
                              first->status == kBuilding ||
                              (first->status == kRunning && first->stage != "preflight");
    if (left_by_dead) {
        // The cancellation its dead executor never completed.
        const bool cancelled = first->status == kCancelling || stop_file_cancels(ws.root, *id);
        if (cancelled || first->status != kRunning) stop_busy_clients(team_panes(ws, *first), kClientSettle);
        if (cancelled) return end_with_error(ws, *first, std::string(kCancelledText));
        record_execution_event(ws.root, *first, "warning", "operator_executor_taken_over", first->status,
                               kPreflightRecovered, false, true);
    }

    Result<OperatorExecution> outcome;
    if (first->status == kRunning && first->stage != "preflight") {
        if (auto request = consulted_for(ws, *first)) {
            // Sealed and marked in the request, not yet in the execution.
            auto consulted = advance(
                ws.root, *id, seal_consultation_change(*request->consultation_id, *request->consultation_run_id));
            if (consulted) forget_consultation_prompts(ws.root, *id);
            outcome = consulted ? carry_on_sealed(ws, *consulted) : Result<OperatorExecution>(fail(consulted.error()));
        } else {
            // A consultation cut short: run again under the same GO; the
            // request is still only claimed. Its panes are waited for first,
            // then each reply the dead executor's prompts got is taken.
            if (auto rest = await_consultation_panes(ws, *first); !rest)
                return end_with_error(ws, *first, rest.error());
            auto recovered = advance(ws.root, *id, recover_consultation_change());
            if (!recovered) return end_with_error(ws, *first, recovered.error());
            outcome = execute_initial(ws, *id, true);
        }
    } else if (first->status == kConsulted && !first->build_run_id) {
        outcome = carry_on_sealed(ws, *first);
    } else if (first->status == kBuilding && first->build_run_id) {
        // A build cut short: its journey is reconciled with the plan's
        // progress, then the build resumes from its plan state.
        auto paused = pause_interrupted_build(ws.root, *first, kTakeoverReason);
        outcome = paused ? resume_build(ws.root, *paused) : Result<OperatorExecution>(fail(paused.error()));
    } else if (first->status == kRunning && first->stage == "preflight") {
        // An executor died during its preflight: take the execution back
        // under the same GO and start again.
        auto recovered = advance(ws.root, *id, recover_preflight_change());
        if (!recovered) {
            if (recovered.error() == kCancelledText) return end_with_error(ws, *first, recovered.error());
            return recovered;
        }
        record_execution_event(ws.root, *recovered, "warning", "operator_preflight_recovered", "authorized",
                               kPreflightRecovered, false, true);
        outcome = execute_initial(ws, *id, false);
    } else if (first->status == kPaused && first->build_run_id) {
        outcome = resume_build(ws.root, *first);
    } else {
        outcome = execute_initial(ws, *id, false);
    }
    if (outcome) return outcome;
    return end_with_error(ws, *first, outcome.error());
}

}  // namespace vorlane::operator_execution
