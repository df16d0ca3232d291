#include "workplan/format.hpp"

#include "support/text.hpp"

namespace vorlane::workplan {

namespace {

// Every leading and every trailing double quote goes; nothing else changes,
// so white space inside the quotes stays and a backslash is ordinary text.
std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

std::optional<std::string> optional_text(std::string_view raw) {
    const std::string_view v = strip_quotes(raw);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// Brackets stripped, split at every comma (quotes do not protect a comma),
// each piece trimmed and unquoted, empty pieces dropped.
std::vector<std::string> list(std::string_view raw) {
    while (!raw.empty() && raw.front() == '[') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == ']') raw.remove_suffix(1);
    std::vector<std::string> items;
    for (const std::string& piece : text::split(raw, ",")) {
        const std::string_view item = strip_quotes(text::trim(piece));
        if (!item.empty()) items.emplace_back(item);
    }
    return items;
}

// An optional "+" then ASCII digits only; anything else, or a value beyond
// the field's range, reads as 0.
std::uint64_t number_u64(std::string_view raw) {
    return text::parse_u64(strip_quotes(raw), true).value_or(0);
}

std::uint32_t number_u32(std::string_view raw) {
    return text::parse_u32(strip_quotes(raw), true).value_or(0);
}

bool flag(std::string_view raw) { return strip_quotes(raw) == "true"; }

void set_plan_key(WorkPlan& plan, std::string_view key, std::string_view raw) {
    if (key == "version") plan.version = strip_quotes(raw);
    else if (key == "mission") plan.mission = strip_quotes(raw);
    else if (key == "gate") plan.gate = list(raw);
    else if (key == "allowed_paths") plan.allowed_paths = list(raw);
    else if (key == "cloud_tokens_max") plan.cloud_tokens_max = number_u64(raw);
    else if (key == "max_duration_min") plan.max_duration_min = number_u64(raw);
    else if (key == "budget_threshold") plan.budget_threshold = number_u64(raw);
    else if (key == "require_human_approval") plan.require_human_approval = list(raw);
}

void set_task_key(PlanTask& task, std::string_view key, std::string_view raw) {
    if (key == "id") task.id = strip_quotes(raw);
    else if (key == "role") task.role = strip_quotes(raw);
    else if (key == "agent") task.agent = strip_quotes(raw);
    else if (key == "input") task.input = optional_text(raw);
    else if (key == "output") task.output = optional_text(raw);
    else if (key == "target") task.target = optional_text(raw);
    else if (key == "routing") task.routing = strip_quotes(raw);
    else if (key == "objective") task.objective = optional_text(raw);
    else if (key == "max_turns") task.max_turns = number_u32(raw);
    else if (key == "task_class") task.task_class = strip_quotes(raw);
    else if (key == "depends_on") task.depends_on = list(raw);
    else if (key == "allowed_paths") task.allowed_paths = list(raw);
    else if (key == "fallback_agents") task.fallback_agents = list(raw);
    else if (key == "gate") task.gate = list(raw);
    else if (key == "require_agent_run") task.require_agent_run = flag(raw);
}

}  // namespace

std::string unq(std::string_view raw) { return std::string(strip_quotes(text::trim(raw))); }

WorkPlan parse(std::string_view text) {
    WorkPlan plan;
    std::optional<PlanTask> current;
    for (const std::string_view raw_line : text::lines(text)) {
        // A byte-order mark is not white space: a first line behind one is
        // not recognised, exactly as written.
        const std::string_view line = text::trim(raw_line);
        if (line.empty() || line.front() == '#') continue;
        if (line == "[[tasks]]") {
            if (current) plan.tasks.push_back(std::move(*current));
            current.emplace();
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = text::trim(line.substr(0, eq));
        const std::string_view raw = text::trim(line.substr(eq + 1));
        // Once the first task has begun, only task keys count: a plan key
        // written there is lost, while "gate" and "allowed_paths" set the task's lists.
        if (current) set_task_key(*current, key, raw);
        else set_plan_key(plan, key, raw);
    }
    if (current) plan.tasks.push_back(std::move(*current));
    return plan;
}

}  // namespace vorlane::workplan
