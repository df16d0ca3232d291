#pragma once
// The usage ledger: the append-only file "usage/observations.jsonl" of the
// workspace, one sealed observation per line. Writers queue on a process
// mutex and the lease "usage-ledger"; readers take no lock and skip every
// line that does not read or validate.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "usage/observation.hpp"

namespace vorlane::usage_ledger {

// The most valid observations a recording leaves in the ledger.
inline constexpr std::size_t kKeptObservations = 5000;
// The newest valid observations a prune keeps when the ledger has gone over
// its bound: well below it, so that the next 500 recordings append alone and
// a ledger at its bound records as fast as a small one.
inline constexpr std::size_t kPrunedObservations = 4500;
// The largest window of `list`.
inline constexpr std::size_t kMaxWindow = 10000;
inline constexpr std::string_view kLedgerLock = "usage-ledger";

// What a caller reports of a finished run; `record` cleans and seals it.
struct UsageObservationInput {
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> finished_at;  // the time of recording when absent
    std::optional<std::uint64_t> measured_prompt_tokens;
    std::optional<std::uint64_t> measured_generated_tokens;
    std::string project_id;
    std::string run_id;
    std::string intent;
    std::string task_class;
    std::vector<std::string> agents;
    std::string terminal_status;
    std::string monthly_cost_status;
    std::string token_kind;
    std::string surface;
    std::string arrangement;  // derived from the agents when blank
    std::optional<std::string> execution_id;
    std::optional<std::string> quota_before;
    std::optional<std::string> quota_after;
    std::uint32_t turns_total = 0;
    std::uint32_t gate_runs = 0;
    std::uint32_t retries = 0;
    std::uint32_t failovers = 0;
    std::uint32_t human_interventions = 0;
    bool gate_success = false;
};

std::filesystem::path ledger_dir(const std::filesystem::path& root);
std::filesystem::path ledger_file(const std::filesystem::path& root);

// The observation `record` would store: cleaned, sealed and validated,
// with nothing written; its error is what makes `record` refuse the input.
Result<UsageObservation> build_observation(const UsageObservationInput& input);

// Builds, seals and validates the observation, then appends it under the
// ledger's locks, held for the append alone. Nothing is written when a step
// before the append fails. When the ledger then holds more than 5000 valid
// observations it is pruned to 4500; a prune that fails (the lease busy, a full disk)
// is left to a later recording and fails nothing, since the observation is
// stored.
Result<UsageObservation> record(const std::filesystem::path& root, const UsageObservationInput& input);

// How many times `record_with_retries` tries.
inline constexpr int kRecordAttempts = 3;

// `record`, tried again while it fails (each try waits its own time for the
// lease): what callers that report a finished run use. A failure that
// remains is the last try's message; nothing was stored.
Result<UsageObservation> record_with_retries(const std::filesystem::path& root, const UsageObservationInput& input);

// The newest valid observations, newest first (equal times in file order),
// at most `limit` of them with the limit raised to 1 and capped at 10000.
// Never fails: a missing or unreadable ledger gives an empty list, a line
// that does not read (not UTF-8, cut, too long) is skipped alone. The file is
// streamed line by line.
std::vector<UsageObservation> list(const std::filesystem::path& root, std::size_t limit);

// Streams the ledger once and hands on every line that reads and validates,
// with its place among the file's lines (0 for the first). Never fails, as
// `list`.
void for_each_valid(const std::filesystem::path& root,
                    const std::function<void(UsageObservation&&, std::size_t line)>& visit);

// The run's last valid observation in the ledger's order (its id cleaned as
// `record` cleans it), or nothing when the ledger holds none of it.
std::optional<UsageObservation> last_of_run(const std::filesystem::path& root, std::string_view run_id);

// When the ledger holds more than 5000 valid observations, keeps its 4500
// newest, in ascending recorded_at, by writing them to a temporary file
// renamed over the ledger. Takes the ledger's locks, so an append never races
// the rewrite.
Result<void> prune(const std::filesystem::path& root);

// Appends one observation's line under the ledger's locks.
Result<void> append_observation(const std::filesystem::path& root, const UsageObservation& observation);

}  // namespace vorlane::usage_ledger
