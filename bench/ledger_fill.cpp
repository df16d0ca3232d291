/*
 * Builds a whole usage ledger in memory and writes it in one go, replacing the file, so that a
 * bench gets thousands of observations without recording them one by one. Every varied field
 * derives from the index, so the same count gives the same observations each time. Each one is
 * completed, then hashed, then turned into a line.
 */
#include "ledger_fill.hpp"

#include <algorithm>
#include <string>

#include "support/files.hpp"
#include "usage/ledger.hpp"

namespace vorlane::bench {

void fill_ledger(const std::filesystem::path& root, std::size_t count) {
    const char* agents[][2] = {{"codex", "zudar"}, {"grok", "qwen"}, {"codex", "qwen"}, {"zudar", "kimi"}};
    const char* statuses[] = {"succeeded", "failed", "succeeded", "cancelled", "succeeded"};
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        usage_ledger::UsageObservation o;
        o.schema = std::string(usage_ledger::kObservationSchema);
        o.observation_id = "uo" + std::to_string(1'700'000'000'000'000ull + i * 7919);
        // Thirteen seconds apart: with 5000 observations the last one, i = 4999, is at 1760064987.
        o.recorded_at = 1'760'000'000 + i * 13;
        o.project_id = "projet-" + std::to_string(i % 7);
        o.run_id = "plan-" + std::to_string(i);
        if (i % 3 == 0) o.execution_id = "opx-" + std::to_string(i);
        o.intent = i % 3 == 0 ? "consult_then_build" : "workplan";
        o.task_class = i % 2 ? "hard" : "simple";
        o.agents = {agents[i % 4][0], agents[i % 4][1]};
        // Sorted before the arrangement is joined from it below: for i = 3, zudar and kimi give
        // "kimi+zudar".
        std::sort(o.agents.begin(), o.agents.end());
        o.elapsed_secs = 30 + i % 900;
        o.turns_total = static_cast<std::uint32_t>(i % 11);
        o.gate_runs = static_cast<std::uint32_t>(i % 4);
        o.retries = static_cast<std::uint32_t>(i % 2);
        o.terminal_status = statuses[i % 5];
        o.gate_success = o.terminal_status == "succeeded";
        if (i % 4 == 0) o.quota_before = "healthy";
        o.monthly_cost_status = "unknown";
        o.token_kind = i % 5 == 0 ? "measured" : "unknown";
        if (i % 5 == 0) {
            o.measured_prompt_tokens = 1200 + i;
            o.measured_generated_tokens = 300 + i;
        }
        o.surface = i % 3 == 0 ? "operator" : "workplan";
        o.arrangement = o.agents[0] + "+" + o.agents[1];
        // Computed last, once every other field is set, since a later change would not be covered
        // by the hash.
        o.observation_sha256 = *o.compute_sha256();
        text += *o.to_line() + "\n";
    }
    std::filesystem::create_directories(usage_ledger::ledger_dir(root));
    (void)files::write_atomic(usage_ledger::ledger_file(root), text, 0600);
}

}  // namespace vorlane::bench
