#pragma once
// Work Plan files as the front ends take them: the file read and parsed, and
// the one task a single pilot loop runs with the terms the plan sets for it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workplan/format.hpp"

namespace vorlane::workplan {

// The largest Work Plan file read: far above any plan written by hand.
inline constexpr std::size_t kMaxPlanBytes = 4 * 1024 * 1024;

// Reads and parses a Work Plan file; an unreadable or non-UTF-8 file is
// refused ("lecture de « {} » impossible : {}", "le Work Plan « {} » n'est pas
// un texte UTF-8 valide"), so is what is not a regular file ("… n'est pas un
// fichier ordinaire") or a file over kMaxPlanBytes ("… dépasse la taille
// maximale de 4 Mio"). The path is shown with its control characters escaped.
Result<WorkPlan> read_file(const std::string& path);

// What one pilot loop takes from a Work Plan task.
struct LoopTerms {
    std::string agent;  // the task's agent
    std::string objective;  // the task's default objective
    std::vector<std::string> gate;  // the plan's gate commands
    std::vector<std::string> allowed_paths;  // the plan's allowed paths
    std::optional<std::uint64_t> total_secs;  // the plan's time limit, when it sets one
    std::uint64_t cloud_tokens_max = 0;
};

// Reads the plan file (a read error is returned as is), checks the plan, picks
// the task (`task_id`, else the plan's only task) and checks that `agent`, when
// given, is the task's agent (ASCII case ignored).
Result<LoopTerms> loop_terms(const std::filesystem::path& plan_file, const std::optional<std::string>& task_id,
                             std::string_view agent);

}  // namespace vorlane::workplan
