#pragma once
// How one agent runs at a given moment: provider, client, model, mode,
// reasoning effort and how much of its subscription is left. A profile is
// declared, local, or read off the screen of an official client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_fwd.hpp"
#include "support/result.hpp"

namespace vorlane::execution_profile {

inline constexpr std::string_view PROFILE_SCHEMA = "vorlane.execution-profile.v1";

// The ordered reasoning-effort scale, lowest first, plus "unknown", which is
// never compared as a level.
class EffortLevel {
public:
    enum Value : std::uint8_t { Minimal, Low, Medium, High, Ultra, Unknown };

    constexpr EffortLevel() = default;
    constexpr EffortLevel(Value v) : value_(v) {}

    // Lenient reading of a word shown by a client or typed by a user: trimmed,
    // ASCII lower-cased, looked up whole among the words and their synonyms
    // ("mini", "light", "med", "standard", "xhigh", "max", "maximum").
    // Anything else is Unknown.
    static EffortLevel parse(std::string_view text);

    // Strict reading of the stored form: exactly one of the six lower-case
    // words; anything else is an error naming them.
    static Result<EffortLevel> from_word(std::string_view word);
    static Result<EffortLevel> from_json(const json::Json& value);
    static Result<EffortLevel> from_json(const json::OrderedJson& value);

    constexpr Value value() const { return value_; }
    // The stored word: "minimal", "low", "medium", "high", "ultra" or "unknown".
    std::string_view word() const;
    constexpr bool known() const { return value_ != Unknown; }
    // Comparisons on the scale; false whenever either side is Unknown.
    constexpr bool at_least(EffortLevel other) const {
        return known() && other.known() && value_ >= other.value_;
    }
    constexpr bool lower_than(EffortLevel other) const {
        return known() && other.known() && value_ < other.value_;
    }
    friend constexpr bool operator==(EffortLevel, EffortLevel) = default;

private:
    Value value_ = Unknown;
};

std::string_view to_string(EffortLevel level);

enum class QuotaState { Healthy, Low, Critical, Exhausted, Unlimited, Unknown };

// "healthy", "low", "critical", "exhausted", "unlimited", "unknown".
std::string_view to_string(QuotaState state);
// Exactly one of those six words; nothing otherwise.
std::optional<QuotaState> parse_quota_state(std::string_view word);

// The characters a profile value may hold: ASCII letters (either case), digits
// and "+-.:[]_".
bool is_profile_value_char(char c);

// Keeps ASCII letters, digits and "+-.:[]_" of the trimmed text, at most 96 of
// them, lower-cased; every other character is dropped without a substitute.
std::string clean_value(std::string_view text);

struct ExecutionProfile {
    std::string schema = std::string(PROFILE_SCHEMA);
    std::string agent_id;
    std::string provider_id;
    std::string client_id;
    std::string source;  // "declared", "local_runtime" or "client_ui"
    std::optional<std::string> model_id;
    std::optional<std::string> mode_id;  // absent: the client's default mode
    EffortLevel effort;
    QuotaState quota_state = QuotaState::Unknown;

    // A model served by the local model server: always unlimited, effort unknown.
    static ExecutionProfile local(std::string_view agent, std::string_view model);
    // The profile an official client shows on its screen; never fails.
    static ExecutionProfile observed(std::string_view agent, std::string_view screen);

    // "{provider}:{client}:{agent}:{model or unknown}:{mode or default}";
    // two profiles with equal identity are the same profile.
    std::string identity() const;
    // The first problem as a French message.
    Result<void> validate() const;

    friend bool operator==(const ExecutionProfile&, const ExecutionProfile&) = default;
};

}  // namespace vorlane::execution_profile
