#pragma once
// Two read-only views of the usage ledger: the totals and readiness of a
// summary, and each agent's observed gate success with its Wilson 95 %
// interval, best first. Both are computed afresh from the ledger on every
// call; nothing is cached or written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "usage/observation.hpp"

namespace vorlane::usage_ledger {

inline constexpr std::string_view kSummarySchema = "vorlane.usage-ledger.v1";
// How many of the newest observations the two views read.
inline constexpr std::size_t kSummaryWindow = 5000;
// The readiness thresholds of a later learning layer.
inline constexpr std::uint64_t kReadyObservations = 30;
inline constexpr std::uint64_t kReadyProjects = 2;
inline constexpr std::size_t kMaxRecommendations = 16;

struct UsageSummary {
    std::string schema{kSummarySchema};
    std::uint64_t count = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t projects = 0;
    std::uint64_t mean_elapsed_secs = 0;
    std::uint64_t measured_token_observations = 0;
    std::uint64_t measured_prompt_tokens_total = 0;
    std::uint64_t measured_generated_tokens_total = 0;
    std::uint64_t cloud_runs = 0;
    std::uint64_t local_only_runs = 0;
    std::uint64_t cloud_gate_success = 0;
    std::uint64_t cloud_mean_elapsed_secs = 0;
    std::uint64_t arrangements = 0;
    bool ready_for_ml = false;
    std::string ready_for_ml_reason;
};

struct AgentRecommendation {
    std::string agent;
    double success_rate = 0;
    double wilson_low = 0;
    double wilson_high = 0;
    std::uint32_t observations = 0;
    std::uint32_t successes = 0;
    bool local = false;
};

// One entry of an observation's agents list names a cloud agent ("zudar",
// "codex", "grok", "kimi") once trimmed and ASCII lower-cased.
bool is_cloud_agent(std::string_view entry);

// The Wilson score interval at 95 % of s successes in n trials, each bound
// clamped to 0..1; both 0 when n is 0.
struct WilsonInterval {
    double low = 0;
    double high = 0;
};
WilsonInterval wilson_95(std::uint32_t successes, std::uint32_t observations);

// Whether a run reached none of its agents: no agent turn and an unknown
// outcome, as a run records itself when the model server refused every
// request or could not be reached. It says nothing of its agents.
bool reached_no_agent(const UsageObservation& observation);

// The views over a list of observations already read. Recommendations leave
// out the runs that reached none of their agents.
UsageSummary summarize(const std::vector<UsageObservation>& observations);
std::vector<AgentRecommendation> rank_agents(const std::vector<UsageObservation>& observations, std::size_t limit);

// The views over the 5000 newest valid observations of the workspace's
// ledger; a missing or unreadable ledger counts as empty. Never fail.
UsageSummary summary(const std::filesystem::path& root);

// The summary and the newest observations (at most `newest_limit`, listed as
// `list` lists them) from one reading of the ledger, streamed: only what the
// summary counts is kept of each of the 5000 newest, never the observations
// themselves beyond the `newest_limit` listed.
struct UsageOverview {
    UsageSummary summary;
    std::vector<UsageObservation> newest;
};
UsageOverview overview(const std::filesystem::path& root, std::size_t newest_limit);
// Best first, at most `limit` records with 0 read as 1 and more than 16 as 16.
std::vector<AgentRecommendation> recommend_agents(const std::filesystem::path& root, std::size_t limit);

// The summary and recommend_agents' records from one reading of the ledger.
struct UsageAdvice {
    UsageSummary summary;
    std::vector<AgentRecommendation> recommendations;
};
UsageAdvice advice(const std::filesystem::path& root, std::size_t limit);

}  // namespace vorlane::usage_ledger
