/*
 * Turns a consultation's mission and synthesis into a stored Work Plan and starts the build that
 * runs it. The bound agents are first shared out as implementer, reviewer and, if one is left,
 * validator; the plan text is then written from that team and the project's gates and paths,
 * parsed back and validated. Starting the build touches three places in a fixed order: the plan
 * file, the consultation's journey and the execution record. A separate function releases a
 * journey authorization whose run never reached the record.
 */
#include "operator/build_plan.hpp"

#include <fmt/format.h>

#include "diagnostics/journey.hpp"
#include "operator/build_run.hpp"
#include "operator/advance.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workplan/format.hpp"
#include "workplan/validate.hpp"

namespace vorlane::operator_execution {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlansFolder = "operator/executions/plans";

using workplan::plan_line;
using workplan::plan_quoted;

// The values of one task. The views borrow their text, so what they point to must outlive the call
// to task_block; strings built for the task are owned. fallbacks, depends_on and max_turns already
// hold plan syntax, such as "[]" or "6", and are written without quoting.
struct TaskLines {
    std::string_view id;
    std::string_view role;
    std::string_view agent;
    std::string fallbacks;
    std::string objective;
    std::string_view input;
    std::string_view output;
    std::string_view depends_on;
    std::string_view max_turns;
};

// Appends one task table to out. allowed and gates arrive as finished arrays and are the same for
// each task, so no task gets a wider scope than the plan itself.
void task_block(std::string& out, const TaskLines& t, std::string_view allowed, std::string_view gates) {
    out += "\n[[tasks]]\n";
    plan_line(out, "id", plan_quoted(t.id));
    plan_line(out, "role", plan_quoted(t.role));
    plan_line(out, "agent", plan_quoted(t.agent));
    plan_line(out, "fallback_agents", t.fallbacks);
    plan_line(out, "routing", "\"fixed\"");
    plan_line(out, "task_class", "\"hard\"");
    plan_line(out, "objective", plan_quoted(t.objective));
    plan_line(out, "input", plan_quoted(t.input));
    plan_line(out, "output", plan_quoted(t.output));
    plan_line(out, "depends_on", t.depends_on);
    plan_line(out, "allowed_paths", allowed);
    plan_line(out, "gate", gates);
    plan_line(out, "max_turns", t.max_turns);
    plan_line(out, "require_agent_run", "true");
}

// Reports just the first entry that the plan format would alter, with its position and the kind of
// flaw.
Result<void> check_list(const std::vector<std::string>& entries, std::string_view what) {
    if (auto bad = workplan::first_untranscribable(entries))
        return fail(fmt::format("plan de construction refuse: {} {} du projet contient {} que le Work Plan ne "
                                "transcrit pas tels quels",
                                what, bad->position,
                                bad->flaw == workplan::Untranscribable::Flaw::CommaOrQuote
                                    ? "une virgule ou un guillemet"
                                    : "des blancs ou des caracteres de controle"));
    return {};
}

}  // namespace

BoundTargets bound_targets(const std::vector<operator_::OperatorTargetBinding>& bindings) {
    BoundTargets targets;
    // emplace keeps the first binding when an agent appears twice, so the size of the result
    // counts distinct agents.
    for (const auto& b : bindings) targets.emplace(b.agent, b.target);
    return targets;
}

// Tries the preferred order first, then falls back to whichever other bound agent comes first in
// the map. It is empty only when no agent besides the excluded one is bound.
std::optional<std::string> choose_agent(const BoundTargets& targets, std::span<const std::string_view> order,
                                        std::optional<std::string_view> excluded) {
    auto chosen = excluded ? workplan::first_bound(targets, order, {*excluded}) : workplan::first_bound(targets, order);
    if (chosen) return chosen;
    for (const auto& [name, target] : targets) {
        if (excluded && name == *excluded) continue;
        return name;
    }
    return std::nullopt;
}

Result<BuildTeam> build_team(const BoundTargets& targets) {
    // Counted up front because the reviewer must differ from the implementer.
    if (targets.size() < 2) return fail("construction exige deux workers cloud exacts");
    BuildTeam team;
    auto implementer = choose_agent(targets, kImplementerOrder);
    if (!implementer) return fail("worker d'implementation absent");
    team.implementer = std::move(*implementer);
    auto reviewer = choose_agent(targets, kReviewerOrder, team.implementer);
    if (!reviewer) return fail("worker de revue independant absent");
    team.reviewer = std::move(*reviewer);
    // Unlike the two other roles, this one has no fallback outside its preferred order, and its
    // absence is no error. With exactly two bound agents both are already taken, so the validator
    // stays empty and the plan has two tasks.
    team.validator = workplan::first_bound(targets, kValidatorOrder, {team.implementer, team.reviewer});
    return team;
}

std::vector<std::string> fallback_agents(const BoundTargets& targets, std::string_view agent) {
    return workplan::bound_fallbacks(targets, agent);
}

Result<void> check_transcribable(const projects::ProjectProfile& profile) {
    if (auto ok = check_list(profile.gates, "le gate"); !ok) return ok;
    return check_list(profile.allowed_paths, "le chemin autorise");
}

// Writes the plan as text, plan-wide settings first and then the tasks. The tasks form a chain:
// review depends on implementation, and validation, when present, depends on review.
std::string build_plan_text(const BoundTargets& targets, const BuildTeam& team, std::string_view mission_text,
                            std::string_view synthesis, const projects::ProjectProfile& profile) {
    const std::string mission = plan_string(mission_text);
    // The limit is applied after the conversion, so it counts characters of the converted text.
    // Only the implementation task receives this context.
    const std::string context = text::take_chars(plan_string(synthesis), kContextChars);
    const std::string allowed = plan_array(profile.allowed_paths);
    const std::string gates = plan_array(profile.gates);

    // These lines must come before the first task: in TOML, a key that follows a table header
    // belongs to that table.
    std::string out;
    plan_line(out, "version", "\"0.2\"");
    plan_line(out, "mission", plan_quoted(mission));
    plan_line(out, "cloud_tokens_max", "0");
    plan_line(out, "max_duration_min", "60");
    plan_line(out, "budget_threshold", "0");
    plan_line(out, "allowed_paths", allowed);
    plan_line(out, "gate", gates);
    plan_line(out, "require_human_approval", plan_array({"write_files", "execute_commands"}));

    task_block(out,
               {"implementation", "implementation", team.implementer,
                plan_array(fallback_agents(targets, team.implementer)),
                "Travaille dans le projet ouvert. Implemente completement la mission " + mission +
                    ". Contexte de consultation scelle (cahier des charges seulement \u2014 aucune revendication "
                    "d'execution anterieure n'est une preuve) : " +
                    context +
                    ". Execute les gates et corrige jusqu'au vert. Une proposition textuelle ne suffit pas : produis "
                    "les artefacts fonctionnels dans les seuls chemins autorises. Meme si un gate generique etait "
                    "deja vert, tu DOIS reecrire les artefacts pour satisfaire la mission (pas de already_green).",
                "synthese scellee dans le plan Vorlane", "artefacts fonctionnels du projet", "[]", "6"},
               allowed, gates);
    task_block(out,
               {"review", "reviewer", team.reviewer, plan_array(fallback_agents(targets, team.reviewer)),
                "Relis l'implementation de " + mission +
                    ", execute les gates et corrige les defauts dans le perimetre autorise. Ne cree aucun recu dans "
                    "le depot : Vorlane conserve les preuves hors projet.",
                "artefacts fonctionnels produits par implementation", "artefacts revus avec gates verts",
                "[\"implementation\"]", "4"},
               allowed, gates);
    // Without a validator the plan ends at the review, and no other task refers to "validation".
    if (team.validator) {
        task_block(out,
                   {"validation", "validator", *team.validator,
                    plan_array(fallback_agents(targets, *team.validator)),
                    "Valide la mission " + mission +
                        " sur les artefacts courants. Execute tous les gates, corrige les derniers defauts autorises "
                        "et ne declare jamais vert un gate rouge. Ne cree aucun recu dans le depot.",
                    "artefacts revus", "artefacts valides avec gates verts", "[\"review\"]", "4"},
                   allowed, gates);
    }
    return out;
}

// The name depends on the execution alone, not on the build run: execution "e7" gives
// "operator/executions/plans/e7.toml".
std::string plan_relative_path(std::string_view execution_id) {
    return std::string(kPlansFolder) + "/" + std::string(execution_id) + ".toml";
}

// Stores the plan without ever overwriting one. The early look gives a plain refusal in the usual
// case; the publication itself settles the race with another writer.
Result<void> store_plan_file(const fs::path& root, std::string_view relative, std::string_view text) {
    std::error_code ec;
    fs::create_directories(root / kPlansFolder, ec);
    if (ec) return fail(files::error_text(ec));
    const fs::path path = root / relative;
    if (!path.has_parent_path() || path.parent_path().empty()) return fail("destination sans dossier parent");
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    // symlink_status does not follow links, so even a link whose target is missing counts as
    // present.
    if (fs::exists(fs::symlink_status(path, ec))) return fail("destination deja presente");
    // Published without replacing: a plan that appeared meanwhile stays as it is.
    if (auto w = files::publish_new(path, text); !w) {
        // Another writer came between the look and the publication; the caller gets the same
        // message as for the early refusal.
        if (w.error() == std::errc::file_exists) return fail("destination deja presente");
        return fail(files::error_text(w.error()));
    }
    return {};
}

// Undoes the state start_build leaves when the journey was authorized but the record could not
// take the run id, for instance because a cancellation came first. Having nothing to undo is a
// success, and so is a journey that cannot be loaded.
Result<void> release_unrecorded_authorization(const fs::path& root, const OperatorExecution& execution) {
    // Once the record holds a run id, the authorization is no longer unrecorded and is left alone.
    if (!execution.consultation_id || execution.build_run_id) return {};
    const auto j = journey::load(root, *execution.consultation_id);
    if (!j || !j->build_run_id) return {};
    // In other states the journey keeps its run id, and nothing is released.
    if (j->status != journey::kAuthorized && j->status != journey::kBuilding && j->status != journey::kPaused)
        return {};
    // The run id comes from the journey, since the record has none to offer.
    if (auto released = journey::release_authorization(root, *execution.consultation_id, *j->build_run_id); !released)
        return fail(released.error());
    return {};
}

// Runs the checks on team and project before anything is written, then stores the plan, authorizes
// the journey, records the run and marks the journey as building, and finally runs the plan. Each
// step needs the one before it, and a failure returns at once without undoing earlier steps.
// Untranscribable gates or paths are the exception: they answer with the outcome of pausing, not
// with a plain error.
Result<OperatorExecution> start_build(const fs::path& root, const OperatorExecution& execution,
                                      const projects::ProjectProfile& profile, const fs::path& project_root,
                                      const BoundTargets& targets, std::string_view mission,
                                      std::string_view synthesis) {
    auto team = build_team(targets);
    if (!team) return fail(team.error());
    // Gates or paths that the plan would change are not the ones the GO
    // sealed: no plan is written, and the execution waits, paused.
    if (auto ok = check_transcribable(profile); !ok) return pause_build(root, execution.execution_id, ok.error());
    // Made once and passed to the journey and the record alike, so both name the same run: a
    // unique id of 42 gives "m42".
    const std::string build_run_id = "m" + std::to_string(message::unique_id());

    const std::string text = build_plan_text(targets, *team, mission, synthesis, profile);
    // The text is read back so that what gets validated and run is what the stored file says, not
    // the values it was built from.
    const workplan::WorkPlan plan = workplan::parse(text);
    if (auto problems = workplan::validate(plan); !problems.empty())
        return fail("plan de construction invalide: " + text::join(problems, "; "));

    // As the path follows from the execution id, a second start of the same execution is refused
    // while its first plan file exists.
    const std::string relative = plan_relative_path(execution.execution_id);
    if (auto stored = store_plan_file(root, relative, text); !stored) return fail(stored.error());
    if (!execution.consultation_id) return fail("parcours de consultation absent");
    const std::string& journey_id = *execution.consultation_id;
    if (auto j = journey::authorize(root, journey_id, build_run_id); !j) return fail(j.error());
    // Refused if a cancellation arrived meanwhile. The journey is then authorized for a run the
    // record does not know, which is the case release_unrecorded_authorization handles.
    auto prepared = advance(root, execution.execution_id, prepare_build_change(build_run_id, relative));
    if (!prepared) return fail(prepared.error());
    if (auto j = journey::mark_building(root, journey_id, build_run_id); !j) return fail(j.error());
    // Takes the record as just updated, since the execution passed in does not carry the new run
    // id and plan path.
    return run_build_plan(root, *prepared, profile, project_root, targets, plan, false);
}

}  // namespace vorlane::operator_execution
