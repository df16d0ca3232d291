#pragma once
// Continuity states: the durable record that lets an interrupted build be
// resumed after a restart. The desktop writes them; this module holds the
// record, its rules of validity and the reading side (one file, the listing,
// the stop reasons after which a build may be resumed).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::continuity {

inline constexpr std::string_view kSchema = "vorlane-continuity-state-v1";
inline constexpr std::size_t kListCap = 200;

// Statuses: the first two are live, the last three final.
inline constexpr std::string_view kBuilding = "building";
inline constexpr std::string_view kWaitingResources = "waiting_resources";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kCancelled = "cancelled";

struct ContinuityState {
    std::string schema;
    std::string run_id;
    std::string journey_id;
    std::string project_id;
    std::string plan_file;
    std::vector<std::string> required_agents;
    std::string execution_policy_sha256;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::string status;
    std::uint32_t retry_count = 0;
    std::uint32_t max_retries = 0;
    std::uint64_t next_retry_at = 0;
    std::string last_reason;
    bool human_go_recorded = false;
    bool raw_content_stored = false;
    bool personal_paths_stored = false;

    // Checks every rule in a fixed order and normalises the state in place;
    // the first failure is returned and the state is then left partly normalised.
    Result<void> validate();

    // The 17 keys in the order of the file.
    json::OrderedJson to_json() const;

    // A new build's state, "building" with no retry used; the first id,
    // path, agent or digest that does not clean is the error.
    static Result<ContinuityState> new_with_policy(std::string_view run_id, std::string_view journey_id,
                                                   std::string_view project_id, std::string_view plan_file,
                                                   std::vector<std::string> required_agents,
                                                   std::string_view policy_sha256, std::uint64_t now);

    // Waiting for resources, with budget left, its retry time come and a
    // stop reason after which a build may be resumed.
    bool recoverable(std::uint64_t now) const;
};

// A trimmed identifier of 1 to 120 identifier characters.
Result<std::string> clean_id(std::string_view text);
// A trimmed, lower-cased SHA-256 digest in hexadecimal.
Result<std::string> clean_sha256(std::string_view text);
// A relative ".toml" path under "generated-plans/", with "/" separators.
Result<std::string> clean_plan_file(std::string_view text);
// Identifiers sorted, without duplicates, each an agent of the roster.
Result<std::vector<std::string>> normalize_agents(std::vector<std::string> agents);
// Whether a build stopped for `reason` may be resumed.
bool retryable_reason(std::string_view reason);
// The digest a state takes when its file does not name its execution policy.
std::string default_policy_sha256();

// A valid, normalised state from a file's text, or none.
std::optional<ContinuityState> parse(std::string_view text);

std::filesystem::path continuity_dir(const config::Workspace& ws);

// The valid states of the folder, most recently updated first, at most min(limit, 200).
std::vector<ContinuityState> list(const config::Workspace& ws, std::size_t limit);

// How many files of the folder hold a valid state, without the listing's cap:
// a large folder must not make readable states look unreadable.
std::uint64_t count_valid(const config::Workspace& ws);

}  // namespace vorlane::continuity
