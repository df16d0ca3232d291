#pragma once
// One sealed line of the usage ledger: what one observed run of agents used
// and how it ended. The seal covers the fields that describe the run itself;
// the token counts, surface and arrangement may be corrected later without
// breaking it. No prompt, model output or personal path is ever held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "support/result.hpp"

namespace vorlane::usage_ledger {

inline constexpr std::string_view kObservationSchema = "vorlane.usage-observation.v1";
inline constexpr std::size_t kMaxAgents = 8;
inline constexpr std::size_t kMaxIdChars = 120;
inline constexpr std::size_t kMaxArrangementBytes = 200;

struct UsageObservation {
    std::string schema;
    std::string observation_id;
    std::uint64_t recorded_at = 0;
    std::string project_id;
    std::string run_id;
    std::optional<std::string> execution_id;
    std::string intent;
    std::string task_class;
    std::vector<std::string> agents;
    std::uint64_t elapsed_secs = 0;
    std::uint32_t turns_total = 0;
    std::uint32_t gate_runs = 0;
    std::uint32_t retries = 0;
    std::uint32_t failovers = 0;
    std::uint32_t human_interventions = 0;
    std::string terminal_status;
    bool gate_success = false;
    std::optional<std::string> quota_before;
    std::optional<std::string> quota_after;
    std::string monthly_cost_status;
    std::optional<std::uint64_t> measured_prompt_tokens;
    std::optional<std::uint64_t> measured_generated_tokens;
    std::string token_kind;
    std::string surface;
    std::string arrangement;
    bool raw_content_stored = false;
    bool personal_paths_stored = false;
    std::string observation_sha256;

    // SHA-256 (lowercase hex) of the compact, key-sorted JSON of the 22
    // sealed fields; fails only with the JSON writer's own text.
    Result<std::string> compute_sha256() const;

    // Nothing when the observation holds, else the French message of the
    // first check that fails.
    Result<void> validate() const;

    // validate() without its last check, the seal.
    Result<void> validate_fields() const;

    // The stored line (without its line feed): compact JSON, the 28 keys in
    // declared order, absent values as null.
    Result<std::string> to_line() const;

    // Reads one stored line: an object (extra keys ignored, a repeated key
    // refused) or an array of the 28 values in declared order. Types are
    // checked strictly; the vocabularies and the seal are left to validate().
    static std::optional<UsageObservation> from_line(std::string_view line);

    // The observation of a stored line when it reads and validates (seal
    // included), else none: what every reader of the ledger keeps. A line in
    // the writer's own form (compact, the 28 keys in declared order, values
    // written as the writer writes them) is checked on its own bytes: its
    // sealed values are already in canonical form, so the seal is hashed
    // over them without building a JSON value. Any other line takes the
    // strict road; both give the same answer for every line.
    static std::optional<UsageObservation> read_valid(std::string_view line);

    // The strict road alone: from_line, then validate (exposed for tests).
    static std::optional<UsageObservation> read_valid_strict(std::string_view line);
};

// Trimmed, then only ASCII letters, digits, "-", "." and "_", at most 120
// kept, lower-cased; "{label} d'observation vide" when nothing is left.
Result<std::string> clean_id(std::string_view value, std::string_view label);

// One of the six quota states ("low", "healthy", "critical", "exhausted",
// "unlimited", "unknown") after trimming and ASCII lower-casing, else none.
std::optional<std::string> clean_quota(std::string_view value);

// The reading defaults of token_kind and surface.
std::string default_token_kind();
std::string default_surface();

// Whether a surface or a token kind is one a recording keeps as given.
bool is_known_surface(std::string_view surface);
bool is_recorded_token_kind(std::string_view kind);

// Keeps, in order, ASCII letters (lower-cased), digits and the given extra
// characters, stopping once `limit` characters are kept.
std::string keep_id_chars(std::string_view value, std::string_view extra, std::size_t limit);

}  // namespace vorlane::usage_ledger
