/*
 * Loads a Work Plan file and prints a report on it, its digest or its canonical JSON. cmd_plan
 * checks the words and reads the file once; validate_plan writes the report for people, while the
 * other two outputs go to stdout bare, fit for a pipe. Text taken from the plan passes through
 * `shown` on its way into the report.
 */
#include "cli/plan_commands.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "support/files.hpp"
#include "support/text.hpp"
#include "workplan/canonical.hpp"
#include "workplan/format.hpp"
#include "workplan/plan_file.hpp"
#include "workplan/validate.hpp"
#include "support/json.hpp"

namespace vorlane {

namespace {


// A value of the plan as shown: control characters escaped, line breaks
// included, so a plan cannot drive the terminal.
std::string shown(std::string_view value) { return text::escape_controls(value); }
// Joins before escaping, so the separator is escaped too and must hold no control characters
// itself.
std::string shown(const std::vector<std::string>& values, std::string_view sep) {
    return shown(text::join(values, sep));
}

// Pads on the right to `width` characters; a longer text is kept whole.
std::string padded(const std::string& s, std::size_t width) {
    // Counts characters, not bytes, so an accented id still lines up: "é" takes two bytes in UTF-8
    // but one column. At width 6, "grok" gets two spaces.
    const std::size_t n = text::char_count(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

// Dependencies appear only when there are some. Fallback agents appear only under "budget"
// routing, even if the task lists them under another one.
std::string task_line(const workplan::PlanTask& task) {
    const std::string deps = task.depends_on.empty() ? "" : "  ⟵ " + shown(task.depends_on, ", ");
    const std::string fallback = task.routing == "budget" ? " · secours " + shown(task.fallback_agents, ",") : "";
    return fmt::format("   • {} [{}] {} → {}{}{}\n", padded(shown(task.id), 14), padded(shown(task.agent), 6),
                       shown(task.role), shown(task.output.value_or("—")), deps, fallback);
}

// The digest is worked out before anything is written, so its failure leaves no half report. A
// plan with problems still shows its header and digest, then each problem; the failure is quiet
// because the report has already told the reason.
CmdResult validate_plan(const workplan::WorkPlan& plan) {
    const std::vector<std::string> problems = workplan::validate(plan);
    auto digest = workplan::content_sha256(plan);
    if (!digest) return io_other(digest.error());
    write_out(fmt::format("📋 Work Plan « {} » (v{}) — {} tâche(s), budget {} tk / {} min\n", shown(plan.mission),
                          shown(plan.version), plan.tasks.size(), plan.cloud_tokens_max, plan.max_duration_min));
    write_out(fmt::format("🔏 content_sha256={}\n", *digest));
    if (!problems.empty()) {
        std::string out = fmt::format("❌ {} problème(s) :\n", problems.size());
        for (const std::string& p : problems) out += fmt::format("   • {}\n", shown(p));
        write_out(out);
        return quiet_failure();
    }
    // A plan without problems always has an order: a missing id or a cycle is a problem.
    const std::vector<std::string> order = workplan::topo_order(plan).value_or(std::vector<std::string>{});
    std::string out = fmt::format("✅ VALIDE. Ordre d'exécution : {}\n", shown(order, " → "));
    for (const workplan::PlanTask& task : plan.tasks) out += task_line(task);
    if (!plan.require_human_approval.empty())
        out += fmt::format("   🔒 validation humaine requise : {}\n", shown(plan.require_human_approval, ", "));
    write_out(out);
    return {};
}

}  // namespace

// The count is tested first, which makes both args[0] and args[1] exist below. "canonical" is
// accepted as another word for "export-canonical".
CmdResult cmd_plan(const Args& args) {
    const bool known = args.size() >= 2 && (args[0] == "validate" || args[0] == "digest" ||
                                            args[0] == "canonical" || args[0] == "export-canonical");
    if (!known) return usage_exit("usage : vorlane plan <validate|digest|export-canonical> <vorlane-work.toml>");
    auto plan = workplan::read_file(args[1]);
    if (!plan) return io_other(plan.error());

    if (args[0] == "validate") return validate_plan(*plan);

    auto digest = workplan::content_sha256(*plan);
    if (!digest) return io_other(digest.error());
    if (args[0] == "digest") {
        write_out(*digest + "\n");
        return {};
    }
    auto canonical = workplan::canonical_json(*plan);
    if (!canonical) return io_other(canonical.error());
    write_out(*canonical + "\n");
    // The JSON is flushed before the digest goes to stderr, so the two keep their order on a
    // shared terminal. With stdout redirected, the file receives the JSON alone.
    std::fflush(stdout);
    std::fputs(("content_sha256=" + *digest + "\n").c_str(), stderr);
    return {};
}

}  // namespace vorlane
