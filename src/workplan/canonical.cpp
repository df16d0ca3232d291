/*
 * Derives two independent fingerprints from a parsed plan. canonical_value builds a JSON object,
 * canonical_json prints it and content_sha256 hashes that text, handing on a failure to print;
 * plan_digest hashes a flat byte string of its own instead. The order of the tasks counts in both,
 * while the lists sorted for the first count in their written order in the second.
 */
#include "workplan/canonical.hpp"

#include <algorithm>

#include "support/digest.hpp"
#include "support/json.hpp"

namespace vorlane::workplan {

namespace {

using json::Json;

Json optional_text(const std::optional<std::string>& value) {
    // Absent and empty texts both become null, so the two cannot be told apart in the canonical
    // text.
    if (!value || value->empty()) return nullptr;
    return *value;
}

Json task_value(const PlanTask& task) {
    Json v = Json::object();
    v["agent"] = task.agent;
    v["allowed_paths"] = sorted_strings(task.allowed_paths);
    // Kept in written order with its repeats, as is the gate, so swapping two entries changes the
    // SHA-256.
    v["depends_on"] = task.depends_on;
    v["fallback_agents"] = sorted_strings(task.fallback_agents);
    v["gate"] = task.gate;
    v["id"] = task.id;
    v["input"] = optional_text(task.input);
    v["max_turns"] = task.max_turns;
    v["objective"] = optional_text(task.objective);
    v["output"] = optional_text(task.output);
    v["require_agent_run"] = task.require_agent_run;
    v["role"] = task.role;
    // A block without routing gives the same text as one that says "fixed"; plan_digest takes the
    // raw field and tells them apart.
    v["routing"] = task.routing.empty() ? std::string("fixed") : task.routing;
    v["task_class"] = task.task_class.empty() ? std::string("hard") : task.task_class;
    return v;
}

}  // namespace

std::vector<std::string> sorted_strings(const std::vector<std::string>& items) {
    std::vector<std::string> out = items;
    std::sort(out.begin(), out.end());
    // unique drops only equal neighbours, so the sort must come first: b, a, b becomes a, b, b and
    // then a, b.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Json canonical_value(const WorkPlan& plan) {
    // Keys are held sorted by byte order, which is the order of the text.
    Json v = Json::object();
    v["allowed_paths"] = sorted_strings(plan.allowed_paths);
    v["budget_threshold"] = plan.budget_threshold;
    v["cloud_tokens_max"] = plan.cloud_tokens_max;
    v["gate"] = plan.gate;
    v["max_duration_min"] = plan.max_duration_min;
    v["mission"] = plan.mission;
    v["require_human_approval"] = sorted_strings(plan.require_human_approval);
    v["schema"] = kCanonicalSchema;
    Json tasks = Json::array();
    for (const PlanTask& task : plan.tasks) tasks.push_back(task_value(task));
    v["tasks"] = std::move(tasks);
    v["version"] = plan.version;
    return v;
}

Result<std::string> canonical_json(const WorkPlan& plan) {
    // An exception while building or printing the object becomes a failed result, which
    // content_sha256 passes on.
    try {
        return json::dump_compact(canonical_value(plan));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> content_sha256(const WorkPlan& plan) {
    auto text = canonical_json(plan);
    if (!text) return fail(text.error());
    return digest::sha256_hex(*text);
}

}  // namespace vorlane::workplan

namespace vorlane::orchestrator {

std::string plan_digest(const workplan::WorkPlan& plan) {
    // Every item is followed by one 0xFF byte; a list gives only its entries,
    // with no count or end mark.
    std::string bytes;
    const auto item = [&bytes](std::string_view s) {
        bytes += s;
        // 0xFF occurs in no valid UTF-8 text, so it keeps neighbouring items apart: "ab", "c" and
        // "a", "bc" give different bytes.
        bytes += '\xFF';
    };
    const auto items = [&item](const std::vector<std::string>& list) {
        for (const std::string& s : list) item(s);
    };
    // An absent text still adds its 0xFF, the same bytes as an empty one.
    const auto optional = [&item](const std::optional<std::string>& s) { item(s ? *s : std::string()); };

    item(plan.version);
    item(plan.mission);
    item(std::to_string(plan.cloud_tokens_max));
    item(std::to_string(plan.max_duration_min));
    item(std::to_string(plan.budget_threshold));
    items(plan.allowed_paths);
    items(plan.gate);
    for (const workplan::PlanTask& task : plan.tasks) {
        item(task.id);
        item(task.role);
        item(task.agent);
        items(task.fallback_agents);
        item(task.routing);
        item(task.task_class);
        optional(task.objective);
        optional(task.target);
        optional(task.input);
        optional(task.output);
        item(std::to_string(task.max_turns));
        // Added only when set, so a task without the flag gives the same bytes as if the field did
        // not exist.
        if (task.require_agent_run) item("require_agent_run=true");
        items(task.depends_on);
        items(task.allowed_paths);
        items(task.gate);
    }
    return digest::fnv1a64_text(bytes);
}

}  // namespace vorlane::orchestrator
