#pragma once
// Autonomy grants: a human's bounded, expiring consent that lets the system
// resume, retry or fail over on one project without asking again. Each
// automatic transition is counted in the grant itself, so the consent wears
// out; a grant whose seal, shape or bounds do not hold counts as no grant.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "support/result.hpp"

namespace vorlane::autonomy {

inline constexpr std::string_view kGrantSchema = "vorlane.autonomy-grant.v1";
inline constexpr std::string_view kGrantLockName = "autonomy-grants";
inline constexpr std::uint64_t kMaxGrantSeconds = 604800;

struct AutonomyPermissions {
    bool auto_resume = false;
    bool auto_retry = false;
    bool auto_agent_failover = false;
    bool auto_local_fallback = false;
    bool auto_model_switch = false;
    bool auto_mode_switch = false;
};

// The kinds of automatic transition; kind n is allowed by permission n.
enum class AutonomyTransition : std::uint8_t { Resume, Retry, AgentFailover, LocalFallback, ModelSwitch, ModeSwitch };

// "resume", "retry", "agent_failover", "local_fallback", "model_switch", "mode_switch".
std::string_view to_string(AutonomyTransition kind);
std::optional<AutonomyTransition> parse_transition(std::string_view id);

bool permits(const AutonomyPermissions& permissions, AutonomyTransition kind);

struct AutonomyGrant {
    std::string schema{kGrantSchema};
    std::string grant_id;
    std::string project_id;
    std::optional<std::string> run_id;
    std::string policy_sha256;
    std::vector<std::string> allowed_agents;
    AutonomyPermissions permissions;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;
    std::uint16_t max_retries = 0;
    std::uint16_t max_transitions = 0;
    std::uint16_t transitions_used = 0;
    std::optional<std::uint64_t> revoked_at;
    std::string grant_sha256;

    // A new valid, sealed grant (not saved).
    static Result<AutonomyGrant> issue(std::string_view project_id, std::optional<std::string_view> run_id,
                                       std::string_view policy_seal, const std::vector<std::string>& agents,
                                       std::uint64_t now, std::uint64_t duration_seconds, std::uint16_t max_retries,
                                       std::uint16_t max_transitions, const AutonomyPermissions& permissions);

    // Bounds first ("consentement autonome hors bornes"), then the perimeter
    // ("périmètre autonome invalide").
    Result<void> validate_shape() const;
    // The SHA-256 of the compact JSON of this grant with an empty seal.
    Result<std::string> compute_sha256() const;
    // The shape, then the stored seal against a fresh one.
    Result<void> validate() const;
    // Whether the grant lets the caller act now for this project, run and policy.
    bool active_for(std::string_view project_id, std::optional<std::string_view> run_id,
                    std::string_view policy_seal, std::uint64_t now) const;
    // Whether the grant permits this kind of transition and, when an agent
    // is named, lets that agent (cleaned) take it.
    bool allows(AutonomyTransition kind, std::optional<std::string_view> agent) const;
};

// The stored form, keys in declared order.
json::OrderedJson grant_to_json(const AutonomyGrant& grant);
// Reads the stored form: every field required but the run id and the
// revocation time (absent or null), each of its JSON type and width; unknown
// keys are ignored. Its message never reaches a caller of `load`.
Result<AutonomyGrant> parse_grant(std::string_view text);

// Trims, keeps ASCII letters and digits and "-", ".", "_" (the first 96) and
// lower-cases the letters.
std::string clean_id(std::string_view text);

// "<root>/autonomy/<clean project id>.json".
std::filesystem::path grant_path(const std::filesystem::path& root, std::string_view project_id);

// The project's valid grant, or none when the file is missing or fails in any way.
std::optional<AutonomyGrant> load(const std::filesystem::path& root, std::string_view project_id);

// Writes the grant under the lock; returns the file's path.
Result<std::filesystem::path> save(const std::filesystem::path& root, const AutonomyGrant& grant);

// Writes the grant whole (mode 0600) and renames it over the previous one, so
// the project is never left without its grant; for callers holding the lock.
Result<std::filesystem::path> save_unlocked(const std::filesystem::path& root, const AutonomyGrant& grant);

// Marks the project's grant revoked at `now`.
Result<AutonomyGrant> revoke(const std::filesystem::path& root, std::string_view project_id, std::uint64_t now);

// The agents of a grant when a person names none.
inline const std::vector<std::string> kDefaultGrantAgents = {"zudar", "grok", "qwen"};

// What a person asks of a project's grant; the options it did not give keep
// these values.
struct GrantRequest {
    std::vector<std::string> agents;  // the pieces given, empty for the default
    std::uint64_t lifetime_seconds = 24 * 3600;
    std::uint16_t max_retries = 5;
    std::uint16_t max_transitions = 16;
};

// Issues and saves a grant of every permission for the project, under the
// grants' lock, unless the project already holds one that is active for the
// current policy. The agents are trimmed and ASCII lower-cased, empty pieces
// dropped (none left: zudar, grok, qwen), kimi removed, and each must be a
// roster agent; retries and transitions of 0 count as 1.
Result<AutonomyGrant> issue_project_grant(const std::filesystem::path& root, std::string_view project_id,
                                          const GrantRequest& request, std::string_view policy_seal,
                                          std::uint64_t now);

// Counts one automatic transition against the project's grant, when it is
// active and allows this kind and agent; returns the grant as saved.
Result<AutonomyGrant> consume_transition(const std::filesystem::path& root, std::string_view project_id,
                                         std::optional<std::string_view> run_id, std::string_view policy_seal,
                                         std::uint64_t now, AutonomyTransition kind,
                                         std::optional<std::string_view> agent_id);

}  // namespace vorlane::autonomy
