/*
 * Runs the checks on a run's settings in a fixed order and returns at the first failure. The order
 * matters: the later steps rely on the earlier ones, so the plan is validated before its tasks are
 * walked, and the total time is known to be positive before it is compared with the plan's limit.
 * Agent names given as map keys are trimmed and put in ASCII lower case before they are compared.
 */
#include "workplan/plan_config.hpp"

#include <limits>
#include <set>
#include <vector>

#include "support/text.hpp"
#include "workplan/run_files.hpp"
#include "workplan/validate.hpp"

namespace vorlane::orchestrator {

namespace fs = std::filesystem;

std::optional<std::string> project_name_of(const fs::path& canonical_project) {
    const fs::path name = canonical_project.filename();
    // A path ending in a separator has an empty last component, as the root does, so the path must
    // be canonical: "/srv/app" gives "app", but "/srv/app/" would give none.
    if (name.empty()) return std::nullopt;
    return text::decode_lossy(name.native());
}

Result<void> PlanConfig::validate() const {
    if (auto ok = validate_run_id(run_id); !ok) return ok;
    std::error_code ec;
    // With the error code overload a path that cannot be examined counts as not a directory
    // instead of throwing.
    if (!fs::is_directory(project, ec))
        return fail("dossier projet introuvable : " + text::decode_lossy(project.native()));
    if (default_max_turns < 1 || default_max_turns > kMaxDefaultTurns)
        return fail("default_max_turns doit être compris entre 1 et " + std::to_string(kMaxDefaultTurns));
    for (auto d : {total_timeout, turn_timeout, gate_timeout, settle_for, poll_every})
        if (d <= std::chrono::nanoseconds::zero()) return fail("les durées doivent être strictement positives");
    if (settle_for >= turn_timeout) return fail("settle_for doit être inférieur au timeout d'un tour");
    // Unlike the other checks, this one reports all the problems it gets in one message.
    if (auto problems = workplan::validate(plan); !problems.empty())
        return fail("Work Plan invalide : " + text::join(problems, "; "));
    for (const workplan::PlanTask& task : plan.tasks)
        if (auto fits = attempt_records_fit(run_id, task.id); !fits) return fits;
    // A limit too large to count in seconds is no limit.
    if (plan.max_duration_min != 0 && plan.max_duration_min <= std::numeric_limits<std::uint64_t>::max() / 60) {
        // The cast drops a fraction of a second: with a limit of 60 minutes, 3600.9 s counts as
        // 3600 and passes, 3601 s is refused. The conversion to unsigned loses nothing because the
        // durations were checked to be positive above.
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(total_timeout).count();
        if (static_cast<std::uint64_t>(whole) > plan.max_duration_min * 60)
            return fail("la durée demandée dépasse la limite du Work Plan");
    }
    // A pane bound to an agent the plan does not have would serve nobody,
    // or another agent typed where the person did not mean: refused by name.
    std::set<std::string> agents;
    // Fallback agents count as agents of the plan, since a task may be handed over to one. The set
    // also removes duplicates and gives the refusal message a sorted list.
    for (const workplan::PlanTask& task : plan.tasks) {
        agents.insert(text::ascii_lower(text::trim(task.agent)));
        for (const std::string& fallback : task.fallback_agents) agents.insert(text::ascii_lower(text::trim(fallback)));
    }
    for (const auto& [agent, target] : targets)
        if (!agents.contains(text::ascii_lower(text::trim(agent))))
            return fail("cible tmux donnée pour l'agent « " + text::escape_controls(agent) +
                        " », que le Work Plan n'a pas (agents du plan : " +
                        text::join(std::vector<std::string>(agents.begin(), agents.end()), ", ") +
                        ") : rien n'a été tapé ; corrige le nom de l'agent");
    // Only the key is normalised, not the profile's own id: " Alpha " matches the id "alpha",
    // while an id written "Alpha" matches no key.
    for (const auto& [key, profile] : profiles) {
        if (auto ok = profile.validate(); !ok) return ok;
        if (text::ascii_lower(text::trim(key)) != profile.agent_id)
            return fail("profil d'exécution associé au mauvais agent");
    }
    return policy.validate();
}

}  // namespace vorlane::orchestrator
