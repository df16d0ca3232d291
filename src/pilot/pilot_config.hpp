#pragma once
// The settings of one pilot run, and the stop file through which a run is
// asked to end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.hpp"
#include "support/result.hpp"
#include "workspace/control.hpp"

namespace vorlane::pilot {

inline constexpr std::uint32_t kMaxTurns = 20;

struct PilotConfig {
    std::string run_id;
    std::filesystem::path project_dir;
    control::MissionContract contract;
    control::Passport passport;
    std::optional<std::filesystem::path> stop_file;
    std::chrono::nanoseconds total_timeout{};
    // The instant, on the steady clock seam, past which the run may not go
    // whatever its own total: the one clock of a plan, whose attempts share
    // it from before their panes and Git are looked at. None for a run timed
    // by its total alone.
    std::optional<clock::Deadline> deadline;
    std::chrono::nanoseconds turn_timeout{};
    std::chrono::nanoseconds gate_timeout{};
    std::chrono::nanoseconds settle_for{};
    std::chrono::nanoseconds poll_interval{};
    std::uint32_t max_turns = 0;
    bool require_agent_run = false;
    bool git_boundary = false;

    // The first problem of the settings, as its French message.
    Result<void> validate() const;
};

// What a bounded run of one agent may do: the mission contract allows that
// agent alone, with these paths and gate commands, for `max_duration_secs`;
// its read-write passport names `role` and expires `passport_secs` from now.
struct RunAuthority {
    std::string objective;
    std::string agent;
    std::string role;
    std::vector<std::string> allowed_paths;
    std::vector<std::string> gate;
    std::uint64_t cloud_tokens_max = 0;
    std::uint64_t max_duration_secs = 0;
    std::uint64_t passport_secs = 0;
};

// Sets the contract and the passport of `config` (whose project folder is set).
void authorize(PilotConfig& config, RunAuthority authority);

// One or more ASCII letters, digits, "-" or "_".
bool valid_run_id(std::string_view run_id);

// True when a path is given and something exists there (links followed; a
// path that cannot be examined counts as absent).
bool cancelled(const std::optional<std::filesystem::path>& stop_file);

// "<root>/pilot/<run id>.stop", or "identifiant de run invalide".
Result<std::filesystem::path> stop_file(const std::filesystem::path& root, std::string_view run_id);

// Writes "stop\n" at the run's stop file and returns its path.
Result<std::filesystem::path> request_stop(const std::filesystem::path& root, std::string_view run_id);

// The last component of a project folder as text (invalid UTF-8 replaced), or
// "project" when the folder has none (the root folder).
std::string project_name(const std::filesystem::path& project_dir);

}  // namespace vorlane::pilot
