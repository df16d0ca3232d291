/*
 * Turns the result of a Work Plan run into one recorded ending, then frees the plan slot.
 * finalize_build_attempt passes the result to record_outcome, which lays the figures found by
 * plan_receipt_evidence over it and then tries success, cancellation, pause and block in that
 * order. Each branch moves the journey first and the continuity state second, and returns the
 * first error met. build_reason_code serves the pause branch, turning free failure text into a
 * code.
 */
#include "build_outcome.hpp"

#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journey.hpp"
#include "pilot/git_boundary.hpp"
#include "support/clock.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workplan/plan_state.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::desktop {

namespace {

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (text::contains(text, w)) return true;
    return false;
}

// Expects text already lowered. The codes must match whole, while the phrases may sit inside a
// longer message: the text of kStoppedBeforeStart counts as a cancellation because it contains
// "arrêt demandé".
bool is_cancellation(std::string_view lowered) {
    return lowered == "human_cancelled" || lowered == "cancelled" || has_any(lowered, {"arrêt demandé", "arret demande"});
}

// The view points into the string it is given, so that string must stay unchanged while the view
// is in use.
std::optional<std::string_view> optional_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

std::optional<PlanReceiptEvidence> plan_receipt_evidence(const config::Workspace& ws, std::string_view run_id) {
    auto path = orchestrator::state_file(ws.root, run_id);
    if (!path) return std::nullopt;
    auto state = orchestrator::load_state(*path);
    if (!state) return std::nullopt;
    PlanReceiptEvidence e;
    e.total_tasks = state->tasks.size();
    for (const orchestrator::TaskState& t : state->tasks) {
        // With three tasks of which only the first succeeded, completed_tasks is 1 and failed_task
        // is the second; the third changes neither.
        if (t.status == orchestrator::TaskStatus::Succeeded) {
            ++e.completed_tasks;
        } else if (!e.failed_task) {
            e.failed_task = t.id;
            // The reason comes from the same task as failed_task. If it is blank, no later task's
            // reason takes its place.
            const std::string_view reason = text::trim(t.reason);
            if (!reason.empty()) e.failed_reason = std::string(reason);
        }
        // Outside the branches, so the gate runs of succeeded tasks count too.
        e.gate_runs = saturating_add(e.gate_runs, t.gate_runs);
    }
    return e;
}

// The rows overlap, so their order decides: a text with "session", "indisponible" and "quota"
// gives session_unavailable, because that row comes before the quota one.
std::optional<std::string_view> build_reason_code(std::string_view reason) {
    const std::string lowered = text::ascii_lower(reason);
    const std::string_view t = lowered;
    if (has_any(t, {"durée totale du plan dépassée", "total timeout"})) return "duration_exceeded";
    if (has_any(t, {"aucun agent autorisé", "aucun agent autorise"})) return "resources_unavailable";
    // "indisponible" or "introuvable" alone says too little, so "session" must appear as well; the
    // tmux phrases are specific enough to stand alone.
    if ((text::contains(t, "session") && has_any(t, {"indisponible", "introuvable", "pas prête", "pas prete"})) ||
        has_any(t, {"panneau tmux introuvable", "tmux indisponible"}))
        return "session_unavailable";
    if (has_any(t, {"quota", "rate limit"})) return "quota_exhausted";
    // The two words need not be adjacent: "model x is unavailable" matches.
    if (text::contains(t, "model") && text::contains(t, "unavailable")) return "model_unavailable";
    // Every engine's busy refusal: the plan's "déjà actif", the pilot loop's
    // and the consultation's "déjà active", unaccented or in English.
    if (has_any(t, {"déjà actif", "deja actif", "déjà active", "deja active", "already active"})) return "engine_busy";
    if (text::contains(t, "thread orchestre interrompu")) return "process_interrupted";
    return std::nullopt;
}

namespace {

Result<PlanRunDto> record_outcome(const config::Workspace& ws, const std::filesystem::path& project_folder,
                                  std::string_view journey_id, std::string_view run_id, std::uint64_t planned_tasks,
                                  Result<PlanRunDto> outcome) {
    const auto evidence = plan_receipt_evidence(ws, run_id);

    PlanRunDto dto;
    if (outcome) {
        dto = std::move(*outcome);
    } else {
        // A run that ended in an error has no DTO, so one is built from the plan state, or from
        // the planned count when that state cannot be loaded.
        dto.run_id = std::string(run_id);
        dto.completed_tasks = evidence ? evidence->completed_tasks : 0;
        dto.total_tasks = evidence ? evidence->total_tasks : planned_tasks;
        if (evidence) dto.failed_task = evidence->failed_task;
        dto.reason = outcome.error();
        dto.state_file = fmt::format("continuity/{}.json", run_id);
        // If the changes cannot be listed, the field keeps its default and the outcome is still
        // recorded.
        if (auto changes = pilot::worktree_changes(project_folder)) dto.worktree_changes = std::move(*changes);
        // Provisional: the branch that records the ending replaces it.
        dto.continuity_status = std::string(continuity::kBuilding);
    }

    std::uint32_t gate_runs = 0;
    // The plan state takes precedence over the counts the run reported, on success as well.
    if (evidence) {
        dto.completed_tasks = evidence->completed_tasks;
        dto.total_tasks = evidence->total_tasks;
        gate_runs = evidence->gate_runs;
    } else if (dto.total_tasks < planned_tasks) {
        // Without evidence the total is only ever raised: 0 of 0 with 3 planned becomes 0 of 3.
        dto.total_tasks = planned_tasks;
    }
    if (evidence && evidence->failed_task) dto.failed_task = evidence->failed_task;
    if (evidence && evidence->failed_reason) dto.reason = evidence->failed_reason;

    // Copies the journey's new id and status into the result; on error the result is left as it
    // was.
    const auto settle = [&](const Result<journey::JourneyState>& j) -> Result<void> {
        if (!j) return fail(j.error());
        dto.journey_id = j->journey_id;
        dto.journey_status = j->status;
        return {};
    };
    // A copy, because the branches below overwrite dto.reason.
    const std::string root_reason = dto.reason.value_or("");
    const std::string lowered = text::ascii_lower(root_reason);

    // Tested before the reason is read, so a successful run is not recorded as cancelled because
    // of its wording.
    if (dto.success) {
        if (auto j = settle(journey::finish(ws.root, journey_id, run_id, true, dto.completed_tasks, dto.total_tasks,
                                            gate_runs, std::nullopt, optional_view(dto.reason)));
            !j)
            return fail(j.error());
        if (auto c = continuity::finish(ws, run_id, true, std::nullopt, message::now_stamp()); !c)
            return fail(c.error());
        dto.continuity_status = std::string(continuity::kSucceeded);
        return dto;
    }
    if (is_cancellation(lowered)) {
        if (auto j = settle(journey::cancel_build(ws.root, journey_id, run_id, dto.completed_tasks, dto.total_tasks,
                                                  gate_runs, optional_view(dto.failed_task)));
            !j)
            return fail(j.error());
        if (auto c = continuity::cancel(ws, run_id, message::now_stamp()); !c) return fail(c.error());
        // The free text gives way to one fixed code, whichever wording led here.
        dto.reason = "human_cancelled";
        dto.continuity_status = std::string(continuity::kCancelled);
        return dto;
    }

    // A reason that is already a retryable code is kept as it is; other text goes through the
    // table, so "rate limit reached" becomes quota_exhausted. When the evidence has a reason,
    // root_reason equals it, so the second test matters for runs without one.
    std::optional<std::string> code;
    if (evidence && evidence->failed_reason && continuity::retryable_reason(*evidence->failed_reason))
        code = *evidence->failed_reason;
    else if (continuity::retryable_reason(root_reason))
        code = root_reason;
    else if (auto row = build_reason_code(root_reason))
        code = std::string(*row);

    // Having a code is what makes the build resumable; without one it falls through to the blocked
    // ending.
    if (code) {
        if (auto j = settle(journey::pause_build(ws.root, journey_id, run_id, *code, dto.completed_tasks,
                                                 dto.total_tasks, optional_view(dto.failed_task), gate_runs));
            !j)
            return fail(j.error());
        if (auto c = continuity::pause(ws, run_id, *code, message::now_stamp()); !c) return fail(c.error());
        dto.reason = std::move(*code);
        dto.recoverable = true;
        dto.continuity_status = std::string(continuity::kWaitingResources);
        return dto;
    }
    // What is left is a failure with no retryable code, recorded with its own reason text.
    if (auto j = settle(journey::finish(ws.root, journey_id, run_id, false, dto.completed_tasks, dto.total_tasks,
                                        gate_runs, optional_view(dto.failed_task), optional_view(dto.reason)));
        !j)
        return fail(j.error());
    if (auto c = continuity::finish(ws, run_id, false, optional_view(dto.reason), message::now_stamp()); !c)
        return fail(c.error());
    dto.continuity_status = std::string(continuity::kBlocked);
    return dto;
}

}  // namespace

Result<PlanRunDto> finalize_build_attempt(EngineSlots& slots, const config::Workspace& ws,
                                          const std::filesystem::path& project_folder, std::string_view journey_id,
                                          std::string_view run_id, std::uint64_t planned_tasks,
                                          Result<PlanRunDto> outcome) {
    // The slot is freed only once both records say how the build ended: while
    // it is held, the build is known to be alive and nothing takes its
    // "building" state for one that a dead process left.
    auto recorded = record_outcome(ws, project_folder, journey_id, run_id, planned_tasks, std::move(outcome));
    // Runs whether or not the recording succeeded, so an error there does not keep the slot taken.
    release_plan(slots, run_id);
    return recorded;
}

}  // namespace vorlane::desktop
