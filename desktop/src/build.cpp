/*
 * Turns a finished consultation into a running build. orch_build enters build_from_seal, which
 * checks the request, reserves the build slot, seals the synthesis inside the project, writes a
 * generated plan under the workspace, records the continuity state and commits the GO;
 * run_build_plan then runs the plan and hands its outcome to finalize_build_attempt. Before the
 * reservation a refusal has no slot, synthesis or plan to take back; between it and the commit,
 * each failure must remove the files written so far and release the slot. One run id links the
 * stop file, the slot, the continuity state and the run.
 */
#include "build.hpp"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "agent_target.hpp"
#include "build_authorization.hpp"
#include "build_outcome.hpp"
#include "build_plan.hpp"
#include "diagnostics/continuity_writer.hpp"
#include "pilot/git_boundary.hpp"
#include "plan_start.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workplan/format.hpp"
#include "workplan/run_files.hpp"
#include "workplan/validate.hpp"
#include "workshops.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/platform.hpp"
#include "workspace/projects.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

namespace {

// Errors are dropped because callers are already returning another failure, which must reach the
// user unchanged. A file that is already gone is no error either.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The synthesis file's text.
std::string sealed_synthesis(std::string_view task, std::string_view synthesis) {
    return fmt::format("# Synthèse de consultation Vorlane\n\nMission : {}\n\n{}\n", task, synthesis);
}

}  // namespace

// Creates the missing parent folders, then publishes the whole text under a name that must still
// be free. A bare name such as "plan.toml" has no parent and is refused.
Result<void> write_new_atomic(const fs::path& destination, std::string_view bytes) {
    if (!destination.has_parent_path() || destination.parent_path().empty())
        return fail("destination sans dossier parent");
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    if (fs::exists(destination, ec)) return fail("destination de préparation déjà présente");
    // The rename refuses to replace: a file that appeared since the test
    // above stays as it is, and the write is refused like it.
    if (auto published = files::publish_new(destination, bytes, files::kUmaskMode); !published) {
        if (published.error() == std::errc::file_exists) return fail("destination de préparation déjà présente");
        return fail(files::error_text(published.error()));
    }
    return {};
}

namespace {

Result<PlanRunDto> build_from_seal(AppHandle& app, EngineSlots& slots, const OrchBuildRequest& request) {
    // Checks.
    const std::string task(text::trim(request.task));
    if (task.empty()) return fail("mission vide");
    const std::string_view synthesis = text::trim(request.synthesis);
    if (synthesis.empty()) return fail("construction refusée : la consultation n'a produit aucune synthèse");
    // The limit is measured on the text as received, so surrounding blanks count, although only
    // the trimmed text is sealed.
    if (text::char_count(request.synthesis) > kBuildSynthesisChars)
        return fail("construction refusée : la synthèse dépasse 60 000 caractères");
    if (auto home = workshops_home(); !home) return fail(home.error());
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return fail(std::move(made.error()));
    if (auto ok = ensure_private_projects(ws); !ok) return fail(ok.error());
    const auto profile = projects::find(ws, text::trim(request.project_id));
    if (!profile) return fail("projet privé introuvable");
    const fs::path project = platform::host_path(profile->local_path);
    if (!is_git_work_tree(project))
        return fail("construction refusée : ce projet n'est pas un worktree Git local ; utilise Consultation");
    if (profile->gates.empty()) return fail("construction refusée : aucun gate n'est défini pour ce projet");
    // Refused before the synthesis, the plan and the run's state are written.
    if (auto apart = pilot::workspace_apart_from_project(project, ws.folder()); !apart)
        return fail(std::move(apart.error()));

    // Keyed by the trimmed, lower-case agent name, so " Alpha" and "alpha" are one entry.
    AvailableAgents targets;
    for (const OrchTargetRequest& t : request.targets) {
        std::string agent = text::ascii_lower(text::trim(t.agent));
        std::string target(text::trim(t.target));
        if (!agent.empty() && !target.empty()) targets.insert_or_assign(std::move(agent), std::move(target));
    }
    // Blank entries were skipped and repeated agents overwrote each other, so either case leaves
    // the map smaller than the request: two entries for the same agent give 1 < 2 and a refusal.
    if (targets.size() < request.targets.size()) return fail("cible forfait vide ou dupliquée");
    if (targets.empty()) return fail("raccorde au moins une session forfait pour construire");
    // Write readiness is required because a build changes files. Passing both the folder and the
    // project id turns on both of the optional location checks.
    for (const auto& [agent, target] : targets)
        if (auto checked = validate_agent_target(agent, target, true, project, profile->id); !checked)
            return fail(std::move(checked.error()));
    auto roles = choose_build_roles(targets);
    if (!roles) return fail(std::move(roles.error()));

    // The plan.
    const BuildArtefacts artefacts = BuildArtefacts::numbered(message::unique_id());
    const fs::path synthesis_path = project / artefacts.synthesis;
    auto plan_text = render_build_plan(task, profile->allowed_paths, profile->gates, targets, *roles, artefacts);
    if (!plan_text) return fail(std::move(plan_text.error()));
    // The rendered text is parsed back and validated, so what is checked is the very text written
    // to disk further down.
    const workplan::WorkPlan plan = workplan::parse(*plan_text);
    if (auto problems = workplan::validate(plan); !problems.empty())
        return fail("plan de construction invalide : " + text::join(problems, " ; "));
    // Kept because the parsed plan goes no further; the finalizing step receives just this count.
    const std::uint64_t planned_tasks = plan.tasks.size();

    // Chosen before the reservation because the stop file, the slot and the continuity state all
    // need it.
    const std::string run_id = "m" + std::to_string(message::unique_id());
    auto stop_file = orchestrator::stop_file(ws.root, run_id);
    if (!stop_file) return fail(std::move(stop_file.error()));

    // Reservation, files, continuity state and the durable GO.
    if (auto reserved = reserve_build_slot(slots, ws, request, run_id, *stop_file); !reserved)
        return fail(std::move(reserved.error()));
    // Captures by reference, and must be called on each failure between the reservation and the
    // commit; otherwise the slot would stay taken.
    const auto release = [&] { release_build_slot(slots, ws, run_id, request.consultation_id); };
    if (auto written = write_new_atomic(synthesis_path, sealed_synthesis(task, synthesis)); !written) {
        release();
        return fail("impossible de sceller la synthèse : " + written.error());
    }
    const fs::path plans_dir = ws.root / "generated-plans";
    std::error_code ec;
    fs::create_directories(plans_dir, ec);
    if (ec) {
        // No plan exists yet at this point, so only the synthesis is taken back before the slot is
        // released.
        remove_quietly(synthesis_path);
        release();
        return fail(files::error_text(ec));
    }
    // The number comes from its own call, separate from those behind the run id and the artefact
    // names, so do not derive one from another.
    const fs::path plan_path = plans_dir / fmt::format("build-{}.toml", message::unique_id());
    if (auto written = write_new_atomic(plan_path, *plan_text); !written) {
        remove_quietly(synthesis_path);
        release();
        return fail(std::move(written.error()));
    }
    // From here both files exist. They are deleted before the slot is released, so this attempt's
    // leftovers are gone by the time another build can reserve it.
    const auto undo = [&](std::string text) -> Result<PlanRunDto> {
        remove_quietly(plan_path);
        remove_quietly(synthesis_path);
        release();
        return fail(std::move(text));
    };
    // The continuity state stores the plan relative to the workspace root, for example
    // "generated-plans/build-7.toml". The computation is purely lexical; an empty result or a
    // leading ".." means the plan lies outside the root, and the build is undone.
    const fs::path relative = plan_path.lexically_relative(ws.root);
    if (relative.empty() || *relative.begin() == "..") return undo("Work Plan de reprise hors workspace");
    std::string relative_text = text::decode_lossy(relative.native());
    std::replace(relative_text.begin(), relative_text.end(), '\\', '/');
    auto policy = execution_profile::load_policy(ws.root);
    if (!policy) return undo(std::move(policy.error()));
    // The same hash goes into the continuity state and into the run request, so both name the
    // policy as it was loaded here.
    auto policy_sha256 = execution_profile::policy_sha256(*policy);
    if (!policy_sha256) return undo(std::move(policy_sha256.error()));
    std::vector<std::string> agents;
    for (const auto& [agent, target] : targets) agents.push_back(agent);
    auto state = continuity::ContinuityState::new_with_policy(run_id, request.consultation_id, profile->id,
                                                              relative_text, std::move(agents), *policy_sha256,
                                                              message::now_stamp());
    if (!state) return undo("registre de continuite invalide : " + state.error());
    if (auto begun = continuity::begin(ws, *state); !begun)
        return undo("registre de continuite indisponible : " + begun.error());
    // The continuity state has already begun, so a failed commit must cancel it before undo. The
    // cancel's own result is ignored, so that the commit error is the one reported.
    if (auto committed = commit_build_slot(slots, ws, request, run_id); !committed) {
        (void)continuity::cancel(ws, run_id, message::now_stamp());
        return undo("commit durable du GO impossible : " + committed.error());
    }

    // The run and its outcome.
    PlanStartRequest run;
    run.plan_path = text::decode_lossy(plan_path.native());
    run.project = profile->local_path;
    for (const OrchTargetRequest& t : request.targets) run.targets.push_back(PlanTargetRequest{t.agent, t.target});
    run.reserved_run_id = run_id;
    run.expected_policy_sha256 = *policy_sha256;
    // Past the commit nothing here calls undo: the plan and the synthesis stay in place, and the
    // outcome, good or bad, is settled by the finalizing step.
    return run_build_plan(app, slots, ws, std::move(run), project, request.consultation_id, planned_tasks);
}

}  // namespace

Result<PlanRunDto> orch_build(AppHandle& app, EngineSlots& slots, const OrchBuildRequest& request) {
    // The result is held rather than returned at once, so that the pending GO is dropped after
    // success and refusal alike.
    auto built = build_from_seal(app, slots, request);
    // A build refused before it took the plan slot leaves its GO pending no
    // longer (the reservation already closed it otherwise).
    forget_pending_go(slots, request.consultation_id);
    return built;
}

// Shared by new and resumed builds. The limits set here overwrite whatever the caller put in the
// request, so each build runs under the same bounds.
Result<PlanRunDto> run_build_plan(AppHandle& app, EngineSlots& slots, const config::Workspace& ws, PlanStartRequest run,
                                  const fs::path& project_folder, std::string_view journey_id,
                                  std::uint64_t planned_tasks) {
    // A resumed run keeps its earlier id, which wins over a reserved one; with neither, the id is
    // empty. The caller should therefore set one of the two.
    const std::string run_id = run.resume_run_id ? *run.resume_run_id : run.reserved_run_id.value_or("");
    run.max_turns = kBuildMaxTurns;
    run.total_timeout_secs = kBuildTotalTimeoutSecs;
    run.turn_timeout_secs = kBuildTurnTimeoutSecs;
    run.gate_timeout_secs = kBuildGateTimeoutSecs;
    run.settle_secs = kBuildSettleSecs;
    auto outcome = orchestrator_run_held(app, slots, run);
    // Called whether the run succeeded or failed: the outcome is passed on whole, and what this
    // returns becomes the build's answer.
    return finalize_build_attempt(slots, ws, project_folder, journey_id, run_id, planned_tasks, std::move(outcome));
}

}  // namespace vorlane::desktop
