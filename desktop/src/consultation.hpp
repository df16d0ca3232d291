#pragma once
// The Dozezariz consultation: a team of agents (cloud clients in the exact
// panes the page bound to them, local models) answers one task read-only.
// Everything that can be checked is checked before any agent is asked; the
// consultation slot is reserved under the start lock; the team mission runs
// on a blocking worker while its progress goes to the page; no agent may
// change the project's Git work tree; the synthesis is sealed with a journey
// receipt. A consultation may serve the Operator lane's active request, and
// is then bound to it from start to seal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "consultation_seal.hpp"
#include "records.hpp"
#include "requests.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

// The arguments of `run_orch`, as the page sends them.
struct RunOrchRequest {
    std::string task;
    std::string project_id;
    std::vector<std::string> agents;
    std::vector<OrchTargetRequest> targets;
    std::optional<std::string> operator_request_id;
    std::optional<std::string> operator_request_sha256;
    std::optional<std::string> trace_id;
};

// What the synthesis agent is and how long each agent is waited for.
inline constexpr std::string_view kConsultationSynth = "qwen";
inline constexpr std::uint64_t kConsultationWait = 180;

// The run bound to the lane's active request, or none when neither a request
// nor a context is there; the "ORCH-OPERATOR-BINDING" UI error otherwise
// (a context without a request id, a request id without its digest or
// context, or ids that differ from the context's).
Result<std::optional<ActiveOperatorContext>> bind_operator_context(
    const std::optional<ActiveOperatorContext>& context, const std::optional<std::string>& request_id,
    const std::optional<std::string>& request_sha256);

// "<root>/orchestra/<run id>.stop".
std::filesystem::path consultation_stop_file(const std::filesystem::path& root, std::string_view run_id);

// Runs one consultation to its seal; the receipt, or one French text (plain,
// or a UI error "{code} · {message} · {hint}").
Result<OrchConsultationReceipt> run_orch(AppHandle& app, const RunOrchRequest& request);

// The watchdog of a bound run: at `deadline` (Unix seconds), when the same
// run still holds the consultation slot, writes "expired\n" into its stop
// file. Runs on a detached thread of its own.
void start_consultation_watchdog(std::string run_id, std::filesystem::path stop_file, std::uint64_t deadline);

}  // namespace vorlane::desktop
