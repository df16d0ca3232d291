#pragma once
// The seal of a Dozezariz consultation: the digests of its task, its
// synthesis and its team, kept in memory (the register `consultation` of the
// engine slots) so that a build can later start only from exactly what was
// consulted, and the receipt handed to the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "requests.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

struct OrchConsultationSeal {
    std::string consultation_id;  // "c" and a unique id; also the journey's id
    std::string project_id;
    std::string task_sha256;
    std::string spec_sha256;
    std::string team_sha256;
    std::string intent;  // "consult_then_build" or "consult_only"
    std::string synthesis;    // the trimmed synthesis
    std::optional<std::string> operator_request_id;
    std::optional<std::string> operator_request_sha256;
    std::optional<std::string> authorization_token_sha256;
    std::uint64_t expires_at = 0;
    std::uint64_t authorization_expires_at = 0;
    bool operator_mission_consent = false;
    bool consumed = false;
};

// What a consultation bound to an Operator request knows of it.
struct ActiveOperatorContext {
    std::string request_id;
    std::string request_sha256;
    std::string project_id;
    std::string intent;
    std::string task_sha256;
    std::vector<std::string> selected_agents;
    std::vector<OperatorTargetBindingDto> bindings;
    std::uint64_t expires_at = 0;
    bool mission_consent = false;
};

// How long a seal can start a build.
inline constexpr std::uint64_t kSealLifetime = 900;

// The SHA-256 of the text's UTF-8 bytes, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// The canonical text of a team: "agent:{name}\n" for each agent name
// (trimmed, ASCII lower-cased, sorted by bytes), then
// "target:{agent}={target}\n" for each binding (agent likewise, target
// trimmed, sorted by agent then target). Fails with the first broken rule:
// an empty or repeated name, an empty or shared binding, a binding of an
// agent outside the team, an unknown agent, a cloud agent without a pane, a
// local model with one, the GPU worker.
Result<std::string> orch_team_text(const std::vector<std::string>& agents,
                                   const std::vector<OrchTargetRequest>& targets);
// `sha256_hex` of the canonical team text.
Result<std::string> orch_team_sha256(const std::vector<std::string>& agents,
                                     const std::vector<OrchTargetRequest>& targets);

struct SealedConsultation {
    OrchConsultationSeal seal;
    OrchConsultationReceipt receipt;
};

// Seals a finished consultation at `now`; the task and synthesis are trimmed
// before they are digested. Never fails.
SealedConsultation consultation_receipt(std::string_view run_id, std::string_view project_id, std::string_view task,
                                        std::string_view synthesis, std::string_view team_sha256,
                                        const std::optional<ActiveOperatorContext>& context, std::uint64_t now);

}  // namespace vorlane::desktop
