#pragma once
// The continuation policy: the user's standing rules on minimum effort per
// kind of task and on the fallbacks the system may recommend when a quota runs
// low, kept in "execution-policy.json" and sealed by the SHA-256 of its
// compact form.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "support/result.hpp"
#include "workspace/execution_profile.hpp"

namespace vorlane::execution_profile {

inline constexpr std::string_view kPolicySchema = "vorlane.execution-policy.v1";
inline constexpr std::string_view kPolicyFileName = "execution-policy.json";
inline constexpr std::size_t kMaxPolicyProfiles = 64;

// One declared profile to fall back on.
struct ProfilePreference {
    std::string agent_id;
    std::string provider_id;
    std::string client_id;
    std::optional<std::string> model_id;
    std::optional<std::string> mode_id;
    EffortLevel effort = EffortLevel::Unknown;
    std::uint16_t priority = 0;

    // The identity text of the declared profile; two preferences with the
    // same key are duplicates whatever their effort and priority.
    std::string key() const;
};

// One profile that could take over from the current one.
struct ExecutionCandidate {
    ExecutionProfile profile;
    std::uint16_t priority = 0;  // lower is tried first
    bool available = false;      // its agent is among the available ones
    bool observed = false;       // a live client shows this profile now
};

struct ContinuationPolicy {
    std::string schema{kPolicySchema};
    std::string mode_change{"recommend_only"};  // or "adapter_confirmed"
    EffortLevel simple_minimum_effort = EffortLevel::Low;
    EffortLevel hard_minimum_effort = EffortLevel::High;
    EffortLevel review_minimum_effort = EffortLevel::High;
    bool allow_lower_effort = true;
    bool allow_model_switch = true;
    bool allow_agent_switch = true;
    bool allow_local = true;
    std::vector<ProfilePreference> profiles;

    // The policy in force when no file exists.
    static ContinuationPolicy make_default();

    // The first problem as a French message.
    Result<void> validate() const;

    // The declared profiles as candidates, lowest priority first (list order
    // among equals), available when their agent is in `available_agents`.
    std::vector<ExecutionCandidate> declared_candidates(const std::set<std::string>& available_agents) const;
};

// Declares a profile: any profile of the same identity (agent, provider,
// client, model, mode) is replaced by it, at the end of the list.
void declare_profile(ContinuationPolicy& policy, ProfilePreference profile);

// Removes every profile of the agent with exactly this model and mode (an
// absent value matches only an absent one); returns how many were removed.
std::size_t remove_profiles(ContinuationPolicy& policy, std::string_view agent_id,
                            const std::optional<std::string>& model_id, const std::optional<std::string>& mode_id);

// A profile seen on a live client replaces whatever was declared for the same
// agent, model and mode, from any provider or client.
void put_observed_profile(ContinuationPolicy& policy, ProfilePreference profile);

// The written form: the ten keys in declared order, both optional profile
// keys always present (null when absent).
json::OrderedJson policy_to_json(const ContinuationPolicy& policy);

// Reads the stored form; any departure from it gives
// "politique d'exécution illisible". Unknown keys are ignored.
Result<ContinuationPolicy> parse_policy(std::string_view text);

// The file of the policy in a workspace folder.
std::filesystem::path policy_path(const std::filesystem::path& workspace);

// The validated policy of the workspace, the default one when no file is there.
Result<ContinuationPolicy> load_policy(const std::filesystem::path& workspace);

// The lease of the policy file, in the workspace folder: every write of the
// policy holds it (and a process mutex).
inline constexpr std::string_view kPolicyLock = "execution-policy";

// Validates and writes the policy whole (mode 0600); returns the file's path.
// The file is replaced by a rename after the current one is linked aside, so a
// reader never finds it missing, even if the writer is killed midway.
Result<std::filesystem::path> save_policy(const std::filesystem::path& workspace, const ContinuationPolicy& policy);

// Reads the policy, lets `change` alter it and, when it says it did, writes
// it back (validated), all under the policy's locks, so that a change made
// meanwhile by another process is never overwritten. Returns the policy as
// stored afterwards, or the first error (the lock's, the reading's, the
// change's own, the validation's or the write's).
Result<ContinuationPolicy> update_policy(const std::filesystem::path& workspace,
                                         const std::function<Result<bool>(ContinuationPolicy&)>& change);

// SHA-256 of the compact JSON of a valid policy, 64 lower-case hex characters.
Result<std::string> policy_sha256(const ContinuationPolicy& policy);

}  // namespace vorlane::execution_profile
