#include "workplan/plan_file.hpp"

#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workplan/validate.hpp"

namespace vorlane::workplan {

Result<WorkPlan> read_file(const std::string& path) {
    auto bytes = files::read(path);
    if (!bytes) return fail("lecture de « " + path + " » impossible : " + files::error_text(bytes.error()));
    if (!text::is_valid_utf8(*bytes)) return fail("le Work Plan « " + path + " » n'est pas un texte UTF-8 valide");
    return parse(*bytes);
}

Result<LoopTerms> loop_terms(const std::filesystem::path& plan_file, const std::optional<std::string>& task_id,
                             std::string_view agent) {
    auto content = files::read(plan_file);
    if (!content) return fail(files::error_text(content.error()));
    const WorkPlan plan = parse(*content);
    if (auto problems = validate(plan); !problems.empty())
        return fail("Work Plan invalide : " + text::join(problems, "; "));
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
    if (!agent.empty() && text::ascii_lower(agent) != text::ascii_lower(task->agent))
        return fail("l'agent --agent ne correspond pas au contrat de la tâche (" + task->agent + ")");
    LoopTerms terms;
    terms.agent = task->agent;
    terms.objective = default_objective(plan, *task);
    terms.gate = plan.gate;
    terms.allowed_paths = plan.allowed_paths;
    if (plan.max_duration_min > 0) terms.total_secs = saturating_mul<std::uint64_t>(plan.max_duration_min, 60);
    terms.cloud_tokens_max = plan.cloud_tokens_max;
    return terms;
}

}  // namespace vorlane::workplan
