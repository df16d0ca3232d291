#pragma once
// Objective gates: shell commands run in the project folder whose exit codes
// decide whether an agent's work is done, bounded in time, cancellable by a
// stop file, with a bounded and cleaned output.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workspace/gate_command.hpp"

namespace vorlane::pilot {

// The outcome of one gate evaluation.
struct GateReport {
    std::string command;  // the deciding command; all commands joined with " ; puis " when green
    std::string output;   // bounded, cleaned output of that command (empty when green)
    std::optional<std::int32_t> exit_code;  // absent when killed by a signal or never started
    bool green = false;
    bool timed_out = false;
    bool operator==(const GateReport&) const = default;
};

class ObjectiveGate {
public:
    virtual ~ObjectiveGate() = default;
    // Runs the gate within `limit`; fails when a command cannot be run or
    // watched, or with "gate annulé" when something appears at `stop_file`.
    virtual Result<GateReport> evaluate(std::chrono::nanoseconds limit,
                                        const std::optional<std::filesystem::path>& stop_file) const = 0;
};

class CommandGate final : public ObjectiveGate {
public:
    // Refuses an empty list ("aucun gate fourni") and returns the first refused command's message.
    static Result<CommandGate> make(std::filesystem::path project_dir, std::vector<std::string> commands);

    Result<GateReport> evaluate(std::chrono::nanoseconds limit,
                                const std::optional<std::filesystem::path>& stop_file) const override;

    const std::filesystem::path& project_dir() const { return project_dir_; }
    const std::vector<std::string>& commands() const { return commands_; }

private:
    CommandGate(std::filesystem::path project_dir, std::vector<std::string> commands)
        : project_dir_(std::move(project_dir)), commands_(std::move(commands)) {}
    std::filesystem::path project_dir_;
    std::vector<std::string> commands_;
};

// An allowed write path: relative and never climbing with "..".
Result<void> validate_relative_path(std::string_view path);

// Gate output made fit to show an agent: escapes and control characters
// removed, at most 4,000 characters kept, shell operators and dangerous
// commands rewritten; "(aucun diagnostic textuel)" when nothing is left.
std::string sanitize_feedback(std::string_view output);

// The most a failing command contributes to its report, in bytes, before cleaning.
inline constexpr std::size_t kGateOutputBytes = 8000;

}  // namespace vorlane::pilot
