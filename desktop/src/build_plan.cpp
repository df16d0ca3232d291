/*
 * Chooses who works on a build and renders its Work Plan as text. choose_build_roles picks an
 * implementer, a different reviewer and, when one can be found, a validator different from both.
 * render_build_plan takes those roles, refuses gates or paths that the plan cannot carry, then
 * writes the plan-wide settings followed by a chain of tasks. Each task takes as input the file
 * named by the step before it and must leave its own file behind, which an added gate checks.
 * Nothing here is stored between calls.
 */
#include "build_plan.hpp"

#include <fmt/format.h>

#include "support/text.hpp"

namespace vorlane::desktop {

namespace {

using workplan::plan_array;
using workplan::plan_line;
using workplan::plan_quoted;
using workplan::plan_string;

// The list with one more entry at its end.
std::vector<std::string> plus(std::vector<std::string> list, std::string last) {
    // The list is taken by value, so the project's gates and paths stay unchanged for the next
    // task.
    list.push_back(std::move(last));
    return list;
}

// The gate list of a task whose artefact must exist and not be empty.
std::vector<std::string> gates_with(const std::vector<std::string>& gates, std::string_view artefact) {
    // `test -s` succeeds only for a file that exists and is larger than zero bytes, so a task
    // cannot pass without writing its report. For example, the review of build 3 gets "test -s
    // VORLANE-REVIEW-3.md".
    return plus(gates, fmt::format("test -s {}", artefact));
}

// An entry the plan cannot hold is refused rather than altered, since a changed gate or path would
// no longer be the project's own. Only the first bad entry is named.
Result<void> transcribable(const std::vector<std::string>& entries, std::string_view what) {
    const auto bad = workplan::first_untranscribable(entries);
    if (!bad) return {};
    const std::string_view flaw = bad->flaw == workplan::Untranscribable::Flaw::CommaOrQuote
                                      ? "une virgule ou un guillemet"
                                      : "des blancs ou des caractères de contrôle";
    return fail(fmt::format("construction refusée : {} {} du projet contient {} que le Work Plan ne peut pas "
                            "transcrire tel quel",
                            what, bad->position, flaw));
}

// The views refer to literals, roles and artefact names owned by others, so a Task must not
// outlive them; here each one is a temporary used within a single call. The initialisers are
// positional, so a new field or another order affects every task below.
struct Task {
    std::string_view id;
    std::string_view role;
    std::string_view agent;
    std::vector<std::string> fallbacks;
    std::string objective;
    std::string_view input;
    std::string_view output;
    // Already in plan syntax, such as "[]", because task_lines writes it without quoting.
    std::string depends_on;
    std::vector<std::string> allowed_paths;
    std::vector<std::string> gate;
    // Also written as it stands, so it must be the digits of a number.
    std::string_view max_turns;
};

// Appends one entry to the plan. In TOML, keys after a [[tasks]] header belong to that entry, so
// the plan-wide lines must all be written before the first call.
void task_lines(std::string& out, const Task& t) {
    out += "\n[[tasks]]\n";
    plan_line(out, "id", plan_quoted(t.id));
    plan_line(out, "role", plan_quoted(t.role));
    plan_line(out, "agent", plan_quoted(t.agent));
    plan_line(out, "fallback_agents", plan_array(t.fallbacks));
    plan_line(out, "routing", plan_quoted("fixed"));
    plan_line(out, "task_class", plan_quoted("hard"));
    plan_line(out, "objective", plan_quoted(t.objective));
    plan_line(out, "input", plan_quoted(t.input));
    plan_line(out, "output", plan_quoted(t.output));
    plan_line(out, "depends_on", t.depends_on);
    plan_line(out, "allowed_paths", plan_array(t.allowed_paths));
    plan_line(out, "gate", plan_array(t.gate));
    plan_line(out, "max_turns", t.max_turns);
}

}  // namespace

std::optional<std::string> choose_build_agent(const AvailableAgents& available,
                                              std::span<const std::string_view> preferred) {
    // The preferred order is tried first; failing that, the first agent in the container's own
    // order is taken. The result is therefore empty only when no agent is available.
    if (auto chosen = workplan::first_bound(available, preferred)) return chosen;
    if (available.empty()) return std::nullopt;
    return available.begin()->first;
}

std::optional<std::string> choose_review_agent(const AvailableAgents& available, std::string_view implementer) {
    // The implementer is excluded, and unlike choose_build_agent there is no falling back on
    // whatever agent is available, so this can be empty even when an implementer was found.
    return workplan::first_bound(available, workplan::kReviewerOrder, {implementer});
}

std::optional<std::string> choose_validation_agent(const AvailableAgents& available, std::string_view implementer,
                                                   std::string_view reviewer) {
    // Excludes both earlier roles, so a validator never checks its own work.
    return workplan::first_bound(available, workplan::kValidatorOrder, {implementer, reviewer});
}

std::vector<std::string> ordered_build_fallbacks(const AvailableAgents& available, std::string_view agent) {
    return workplan::bound_fallbacks(available, agent);
}

// All four names share one number: 3 gives VORLANE-SPEC-3.md, VORLANE-IMPLEMENTED-3.md, and so on.
// The values are positional and follow the field order of BuildArtefacts.
BuildArtefacts BuildArtefacts::numbered(std::uint64_t n) {
    return {fmt::format("VORLANE-SPEC-{}.md", n), fmt::format("VORLANE-IMPLEMENTED-{}.md", n),
            fmt::format("VORLANE-REVIEW-{}.md", n), fmt::format("VORLANE-VALIDATED-{}.md", n)};
}

Result<BuildRoles> choose_build_roles(const AvailableAgents& available) {
    BuildRoles roles;
    // The order matters: the reviewer is chosen against the implementer, and the validator against
    // both.
    auto implementer = choose_build_agent(available, kBuildPreferred);
    if (!implementer) return fail("raccorde au moins une session forfait pour construire");
    roles.implementer = std::move(*implementer);
    auto reviewer = choose_review_agent(available, roles.implementer);
    // A single agent is not enough to build, because nobody else could review its work.
    if (!reviewer) return fail("construction refusée : raccorde une seconde session forfait pour une relecture indépendante");
    roles.reviewer = std::move(*reviewer);
    // An empty result is not an error here; the plan then ends with the review.
    roles.validator = choose_validation_agent(available, roles.implementer, roles.reviewer);
    return roles;
}

Result<std::string> render_build_plan(std::string_view task, const std::vector<std::string>& allowed_paths,
                                      const std::vector<std::string>& gates, const AvailableAgents& available,
                                      const BuildRoles& roles, const BuildArtefacts& a) {
    // Both lists are checked before any text is produced, so a refusal leaves no partial plan.
    if (auto ok = transcribable(gates, "le gate"); !ok) return fail(ok.error());
    if (auto ok = transcribable(allowed_paths, "le chemin autorisé"); !ok) return fail(ok.error());
    // Prepared once, then used both as the mission line and inside each objective, which is quoted
    // as a whole later.
    const std::string mission = plan_string(text::trim(task));

    std::string out;
    plan_line(out, "version", plan_quoted("0.2"));
    plan_line(out, "mission", plan_quoted(mission));
    plan_line(out, "cloud_tokens_max", "0");
    // The same span as the 3600 seconds of kBuildTotalTimeoutSecs, so a change to one concerns the
    // other.
    plan_line(out, "max_duration_min", "60");
    plan_line(out, "budget_threshold", "0");
    // These are the project's own paths; the artefact names are added task by task.
    plan_line(out, "allowed_paths", plan_array(allowed_paths));
    plan_line(out, "gate", plan_array(gates));
    plan_line(out, "require_human_approval", plan_array({"write_files", "execute_commands"}));

    // The first task depends on nothing and starts from the synthesis. Besides the project's paths
    // it is given only its own artefact, not the synthesis or the later reports.
    task_lines(out, {"implementation", "implementation", roles.implementer,
                     ordered_build_fallbacks(available, roles.implementer),
                     fmt::format("Travaille dans le dossier projet indiqué par Vorlane. Lis {}, puis implémente "
                                 "réellement et complètement la mission {}. Produis les fichiers du projet, exécute "
                                 "les gates, corrige jusqu'au vert, puis écris {} avec les fichiers produits et "
                                 "validations réalisées. Une simple proposition textuelle ne satisfait pas la mission.",
                                 a.synthesis, mission, a.implemented),
                     a.synthesis, "artefacts du projet", "[]", plus(allowed_paths, a.implemented),
                     gates_with(gates, a.implemented), "6"});
    // The dependency repeats the id given to the first task, so renaming one means renaming the
    // other. The reviewer may also correct files, which is why it receives the project's paths as
    // well as its report.
    task_lines(out, {"review", "reviewer", roles.reviewer, ordered_build_fallbacks(available, roles.reviewer),
                     fmt::format("Travaille dans le même dossier projet. Relis l'implémentation de la mission {} et "
                                 "{}, exécute les gates, corrige les défauts observables dans les chemins autorisés, "
                                 "puis écris {} avec le verdict factuel.",
                                 mission, a.implemented, a.review),
                     a.implemented, a.review, plan_array({"implementation"}), plus(allowed_paths, a.review),
                     gates_with(gates, a.review), "4"});
    // With a validator the chain has three tasks, otherwise two. Validation names only the review
    // as its dependency; the implementation is covered through it.
    if (roles.validator) {
        task_lines(out, {"validation", "validator", *roles.validator,
                         ordered_build_fallbacks(available, *roles.validator),
                         fmt::format("Travaille dans le même dossier projet. Relis la mission {}, {} et {}. Exécute "
                                     "tous les gates indépendamment, corrige les derniers défauts observables dans "
                                     "les chemins autorisés, puis écris {} avec le verdict final, les commandes "
                                     "exécutées et les résultats. Ne valide jamais un gate rouge.",
                                     mission, a.implemented, a.review, a.validated),
                         a.review, a.validated, plan_array({"review"}), plus(allowed_paths, a.validated),
                         gates_with(gates, a.validated), "4"});
    }
    return out;
}

}  // namespace vorlane::desktop
