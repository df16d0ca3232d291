/*
 * Collects what is wrong with a Work Plan and puts its tasks in dependency order. validate looks
 * at the plan's own fields, hands the tasks in file order to check_task, then appends the error of
 * topo_order if there is one. The helpers append to one shared problems list instead of returning
 * a status, so a bad entry does not hide the next. The id set, the record names and the plan-wide
 * flags live for one validate call and carry what earlier tasks have shown to later ones.
 */
#include "workplan/validate.hpp"

#include <deque>
#include <map>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "pilot/gate.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/text.hpp"
#include "workplan/plan_state.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::workplan {

namespace {

std::string quoted_task(const std::string& id) { return "tâche « " + id + " »"; }

// Which plan-wide lists already had their entries checked: a plan-wide
// list is reported once, at the first task that uses it, and not once per
// task (a plan of thousands of tasks under thousands of bad plan-wide
// entries would otherwise list millions of problems).
struct PlanWideChecked {
    bool paths = false;
    bool gate = false;
};

void check_paths(const std::vector<std::string>& paths, const std::string& who, std::vector<std::string>& problems) {
    for (const std::string& path : paths) {
        if (!is_portable_path(path)) problems.push_back(who + " : chemin non portable « " + path + " »");
    }
}

void check_gate(const std::vector<std::string>& gate, const std::string& who, std::vector<std::string>& problems) {
    for (const std::string& command : gate) {
        if (auto ok = pilot::validate_gate_command(command); !ok)
            problems.push_back(who + " : gate invalide (" + ok.error() + ")");
    }
}

// The id a task's records are named after, and the first task that gave it.
using RecordNames = std::map<std::string, std::string>;

// A failed check adds a sentence and the later checks still run. Only the id checks form a chain,
// so a task yields at most one problem about its id. seen_ids, record_names and checked must be
// the same objects for all tasks of a plan, or duplicates and file-name clashes go unnoticed.
void check_task(const WorkPlan& plan, const PlanTask& task, std::set<std::string>& seen_ids, RecordNames& record_names,
                PlanWideChecked& checked, std::vector<std::string>& problems) {
    const std::string who = quoted_task(task.id);

    // A duplicate is reported at every later occurrence and not tested for
    // portability: the first occurrence alone carries that problem.
    if (text::trim(task.id).empty()) {
        problems.push_back("tâche sans id");
    } else if (!seen_ids.insert(task.id).second) {
        problems.push_back("id dupliqué : " + task.id);
    } else if (!is_portable_name(task.id)) {
        problems.push_back("id de tâche non portable : " + task.id);
    } else if (task.id.size() > orchestrator::kStateFieldChars) {
        // The run's state keeps no more of it: the run could not be resumed.
        problems.push_back(fmt::format("{} : id de plus de {} caractères", who, orchestrator::kStateFieldChars));
    } else if (auto [first, fresh] = record_names.try_emplace(orchestrator::attempt_task_part(task.id), task.id);
               !fresh) {
        // Both tasks' attempts would write the same receipts.
        problems.push_back(who + " : id confondu avec celui de la " + quoted_task(first->second) +
                           " dans les noms de fichiers");
    }

    if (text::trim(task.agent).empty()) problems.push_back(who + " sans agent responsable");
    // An empty routing or task_class is accepted as not given. The comparison is exact, so
    // "Budget" is refused.
    if (!task.routing.empty() && task.routing != "fixed" && task.routing != "budget")
        problems.push_back(who + " : routing doit valoir fixed ou budget");
    if (!task.task_class.empty() && task.task_class != "simple" && task.task_class != "hard")
        problems.push_back(who + " : task_class doit valoir simple ou hard");

    // Seeded with the responsible agent, so naming it again as a fallback counts as a duplicate:
    // agent "codex" with fallbacks "grok", "codex" reports "codex".
    std::set<std::string> agents{task.agent};
    for (const std::string& fallback : task.fallback_agents) {
        if (!is_portable_name(fallback))
            problems.push_back(who + " : agent de secours non portable « " + fallback + " »");
        else if (!agents.insert(fallback).second)
            problems.push_back(who + " : agent de secours dupliqué « " + fallback + " »");
    }
    if (task.routing == "budget" && task.fallback_agents.empty())
        problems.push_back(who + " : routing budget sans agent de secours");

    if (task.gate.empty() && plan.gate.empty())
        problems.push_back(who + " sans commande de vérification (gate)");
    if (task.allowed_paths.empty() && plan.allowed_paths.empty())
        problems.push_back(who + " sans chemin autorisé");
    // 20 is accepted; 21 is the first value reported.
    if (task.max_turns > 20) problems.push_back(who + " dépasse la limite de 20 tours");

    if (task.target) {
        if (auto ok = pilot::validate_tmux_target(*task.target); !ok) problems.push_back(who + " : " + ok.error());
    }
    // A task's own list stands in for the plan's, which is looked at only for a task without one.
    // std::exchange sets the flag and returns its old value, false just once per validate call. If
    // all tasks bring their own paths, the plan's are not checked; the gate below works alike.
    if (!task.allowed_paths.empty()) {
        check_paths(task.allowed_paths, who, problems);
    } else if (!std::exchange(checked.paths, true)) {
        check_paths(plan.allowed_paths, "plan", problems);
    }
    if (!task.gate.empty()) {
        check_gate(task.gate, who, problems);
    } else if (!std::exchange(checked.gate, true)) {
        check_gate(plan.gate, "plan", problems);
    }
}

}  // namespace

bool is_portable_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!text::is_ascii_alnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

bool is_portable_path(std::string_view s) {
    if (s.empty() || s.front() == '/') return false;
    if (s.find('\\') != s.npos || s.find(':') != s.npos) return false;
    // Whole components are compared: "a/../b" is refused while "a..b" passes.
    for (const std::string& component : text::split(s, "/")) {
        if (component == "..") return false;
    }
    return true;
}

std::vector<std::string> validate(const WorkPlan& plan) {
    std::vector<std::string> problems;
    if (text::trim(plan.version).empty()) problems.push_back("version manquante");
    if (text::trim(plan.mission).empty()) problems.push_back("mission manquante");
    if (plan.tasks.empty()) problems.push_back("aucune tâche");
    std::set<std::string> seen_ids;
    RecordNames record_names;
    PlanWideChecked checked;
    for (const PlanTask& task : plan.tasks) check_task(plan, task, seen_ids, record_names, checked, problems);
    // Runs even when the checks above found problems. A plan without tasks gets an empty order, so
    // it is not also reported as a cycle.
    if (auto order = topo_order(plan); !order) problems.push_back(order.error());
    return problems;
}

Result<std::vector<std::string>> topo_order(const WorkPlan& plan) {
    // An id that occurs twice is collected twice but counted once: the order
    // then comes up short, which reads as a cycle.
    struct Node {
        long long in_degree = 0;
        std::vector<std::string> dependents;
    };
    std::map<std::string, Node> nodes;
    // All ids go in before any dependency is read, so a task may depend on one that stands later
    // in the file.
    for (const PlanTask& task : plan.tasks) nodes.try_emplace(task.id);
    for (const PlanTask& task : plan.tasks) {
        for (const std::string& dep : task.depends_on) {
            const auto it = nodes.find(dep);
            if (it == nodes.end())
                return fail(quoted_task(task.id) + " dépend d'un id inconnu « " + dep + " »");
            // The edge runs from the dependency to the task waiting for it. A dependency listed
            // twice adds two edges and two to in_degree, and the loop below takes both off again.
            it->second.dependents.push_back(task.id);
            nodes[task.id].in_degree += 1;
        }
    }
    std::deque<std::string> queue;
    for (const PlanTask& task : plan.tasks) {
        if (nodes[task.id].in_degree == 0) queue.push_back(task.id);
    }
    std::vector<std::string> order;
    // With a, b needing a, and c needing a and b, the counts start at 0, 1, 2. Taking a leaves 0
    // and 1 and queues b; taking b brings c to 0, giving a, b, c.
    while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        for (const std::string& dependent : nodes[id].dependents) {
            if (--nodes[dependent].in_degree == 0) queue.push_back(dependent);
        }
        order.push_back(std::move(id));
    }
    // Tasks on a cycle, or behind one, never reach a count of 0 and so are not queued: x and y
    // needing each other give 0 of 2.
    if (order.size() < plan.tasks.size()) return fail("cycle de dépendances détecté");
    return order;
}

}  // namespace vorlane::workplan
