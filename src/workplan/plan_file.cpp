/*
 * Turns a plan file into a parsed plan, or into the terms for running one of its tasks. Reading
 * and checking are separate steps: the reader refuses only what it cannot load as text, and the
 * plan's content is checked when the terms are built. Those terms are copies, so they outlive the
 * plan they were taken from.
 */
#include "workplan/plan_file.hpp"

#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workplan/validate.hpp"

namespace vorlane::workplan {

Result<WorkPlan> read_file(const std::string& path) {
    // The escaped form is for messages only; the file is opened by the path as given.
    const std::string shown = text::escape_controls(path);
    // Only a regular file, opened without blocking and read within a bound:
    // a FIFO, /dev/zero or a huge file is refused, never waited on or loaded.
    auto bytes = files::read(path, kMaxPlanBytes);
    // The two specific errors are tested before the general one, which would otherwise take them
    // over with a less precise message.
    if (!bytes && bytes.error() == std::errc::file_too_large)
        return fail("le Work Plan « " + shown + " » dépasse la taille maximale de " +
                    std::to_string(kMaxPlanBytes / (1024 * 1024)) + " Mio");
    if (!bytes && bytes.error() == files::not_regular_file())
        return fail("le Work Plan « " + shown + " » n'est pas un fichier ordinaire");
    if (!bytes) return fail("lecture de « " + shown + " » impossible : " + files::error_text(bytes.error()));
    if (!text::is_valid_utf8(*bytes)) return fail("le Work Plan « " + shown + " » n'est pas un texte UTF-8 valide");
    // The parser has no failure result: lines and keys it does not know are skipped, so success
    // here does not mean the plan is valid.
    return parse(*bytes);
}

Result<LoopTerms> loop_terms(const std::filesystem::path& plan_file, const std::optional<std::string>& task_id,
                             std::string_view agent) {
    auto read = read_file(plan_file.string());
    if (!read) return fail(read.error());
    const WorkPlan plan = std::move(*read);
    if (auto problems = validate(plan); !problems.empty())
        return fail("Work Plan invalide : " + text::join(problems, "; "));
    // Points into the local plan, so it is valid only until this function returns.
    const PlanTask* task = nullptr;
    if (task_id) {
        for (const auto& t : plan.tasks)
            if (t.id == *task_id) {
                task = &t;
                break;
            }
        if (!task) return fail("tâche « " + *task_id + " » absente du Work Plan");
    } else if (plan.tasks.size() == 1) {
        task = &plan.tasks.front();
    } else {
        return fail("le Work Plan contient plusieurs tâches : ajoute --task <id>");
    }
    // An empty name means no agent was given. Surrounding spaces are not removed before the
    // comparison.
    if (!agent.empty() && text::ascii_lower(agent) != text::ascii_lower(task->agent))
        return fail("l'agent --agent ne correspond pas au contrat de la tâche (" + task->agent + ")");
    LoopTerms terms;
    terms.agent = task->agent;
    terms.objective = default_objective(plan, *task);
    // The gate and the allowed paths come from the plan level; the task's own lists of the same
    // names are not copied into the terms.
    terms.gate = plan.gate;
    terms.allowed_paths = plan.allowed_paths;
    // Zero means no limit and leaves the field empty; 90 minutes become 5400 seconds. Saturation
    // keeps a huge value from wrapping round to a short limit.
    if (plan.max_duration_min > 0) terms.total_secs = saturating_mul<std::uint64_t>(plan.max_duration_min, 60);
    terms.cloud_tokens_max = plan.cloud_tokens_max;
    return terms;
}

}  // namespace vorlane::workplan
