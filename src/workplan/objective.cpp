/*
 * Joins the mission, task id and role into one French sentence, adding the input and output only
 * when present.
 */
#include "workplan/format.hpp"

namespace vorlane::workplan {

std::string default_objective(const WorkPlan& plan, const PlanTask& task) {
    std::string objective = plan.mission + " — sous-tâche " + task.id + " (" + task.role + ")";
    if (task.input) objective += " ; entrée : " + *task.input;
    if (task.output) objective += " ; sortie attendue : " + *task.output;
    return objective;
}

}  // namespace vorlane::workplan
