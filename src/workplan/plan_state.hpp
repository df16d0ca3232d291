#pragma once
// The durable state of one plan run: a small line-oriented text file per run
// under "pilot/plans", rewritten after every change of a task and read back to
// resume the run or to list the history of runs. Its digests and seal tie it
// to the Work Plan, the project folder and the continuation policy it was
// started with.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workplan/plan_config.hpp"

namespace vorlane::orchestrator {

inline constexpr std::string_view kPlanStateSchema = "vorlane-plan-state-v3";
// The most characters a text field keeps in the file.
inline constexpr std::size_t kStateFieldChars = 120;

enum class TaskStatus { Pending, Running, Succeeded, Failed };

// The reasons of a task whose attempt was cut short by the end of its
// process: before its agent was prompted, or after (the agent may then have
// done the task's work; a resume does not ask it for that work again).
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kInterruptedAfterPrompt = "interrupted_after_prompt";
// The reason of a running task from just before the first keystroke of the
// prompt of turn N: "prompt_sent_N" (that prompt may be on its way).
inline constexpr std::string_view kPromptSentPrefix = "prompt_sent_";

// "pending", "running", "succeeded", "failed": the words of the file.
std::string_view to_string(TaskStatus status);
// Exactly one of the four words; nothing otherwise.
std::optional<TaskStatus> parse_task_status(std::string_view word);

struct TaskState {
    std::string id;
    std::string agent;                      // empty until the task is routed
    std::vector<std::string> tried_agents;  // in the order they were tried
    std::string execution_profile_id;
    std::string reason;                     // short code of the last outcome
    std::uint32_t attempts = 0;
    std::uint32_t turns = 0;
    std::uint32_t gate_runs = 0;
    TaskStatus status = TaskStatus::Pending;
    friend bool operator==(const TaskState&, const TaskState&) = default;
};

struct PlanState {
    std::string run_id;
    std::string plan_digest;
    std::string project;
    std::string project_digest;
    std::string execution_policy_sha256;
    std::vector<TaskState> tasks;  // in the plan's task order
    std::uint64_t started_at = 0;
    std::uint64_t updated_at = 0;
    bool completed = false;
    friend bool operator==(const PlanState&, const PlanState&) = default;
};

// The whole text of the state file: nine header lines, then one task line per
// task; every text field cleaned to identifier characters (at most 120).
std::string render_state(const PlanState& state);

// Reads the text of a state file; the first problem is its French message.
Result<PlanState> parse_state(std::string_view text);

// "fnv1a64:" and 16 hexadecimal digits of the canonical project folder (the
// path's bytes read as UTF-8 with replacement).
std::string project_digest(const std::filesystem::path& canonical_project);

// Writes the state whole under "<root>/pilot/plans/<run id>.state" and returns
// that path. The previous version is linked aside as "<run id>.state.bak"
// before the new one is renamed over it, so the state file is never missing,
// even when the writer dies between the two steps; the backup is removed once
// the new version is in place; temporary files that killed writers left in
// the folder are cleared. Neither `updated_at` nor `completed` is touched.
Result<std::filesystem::path> persist_state(const std::filesystem::path& root, const PlanState& state);

// A new state for the run (written at once), or, when the settings resume,
// the stored one once it is proved to belong to the same plan, project,
// policy and tasks. A task found running was interrupted: when the receipt
// of its attempt was written, the attempt ended as that receipt says (its
// turns and gate runs counted); otherwise it becomes failed, "interrupted",
// or "interrupted_after_prompt" with the turns before the one whose prompt
// may have been on its way. A resumed state is returned without being written.
Result<PlanState> prepare_state(const PlanConfig& settings, std::string_view plan_digest);

// Reads one state file.
Result<PlanState> load_state(const std::filesystem::path& path);

// The states of "<root>/pilot/plans" that load, most recently updated first
// (folder order among equal times), at most `max`. Never fails.
std::vector<PlanState> list_states(const std::filesystem::path& root, std::size_t max);

}  // namespace vorlane::orchestrator
