#pragma once
// The two files of one plan run under "<root>/pilot/plans": its state file and
// its stop file, and the one operation that asks a running plan to stop.

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace vorlane::orchestrator {

inline constexpr std::size_t kMaxRunIdBytes = 120;

// 1 to 120 ASCII letters, digits, "-" or "_" (never trimmed), else
// "identifiant de plan invalide". Such an id is also a safe file-name stem.
Result<void> validate_run_id(std::string_view run_id);

// "<root>/pilot/plans/<run id>.state".
Result<std::filesystem::path> state_file(const std::filesystem::path& root, std::string_view run_id);

// "<root>/pilot/plans/<run id>.stop".
Result<std::filesystem::path> stop_file(const std::filesystem::path& root, std::string_view run_id);

// Writes "stop\n" at the run's stop file (creating its folders) and returns
// its path. The file is a request: nothing checks that the run exists.
Result<std::filesystem::path> request_stop(const std::filesystem::path& root, std::string_view run_id);

}  // namespace vorlane::orchestrator
