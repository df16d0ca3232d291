#pragma once
// The shadow forecast: for one task and several candidate arrangements, the
// cloud tokens, local tokens and delay each would cost, with a risk level and
// a reason, read from what past team missions left in their run folders —
// without running any model or touching any subscription. It never writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/config.hpp"

namespace vorlane::shadow {

// One measured run read back from a journal.
struct Sample {
    std::optional<double> cloud_tk;
    std::optional<double> local_tk;
    std::optional<double> delay_s;
    std::optional<double> total_tk;  // legacy journal.md samples only
    std::optional<std::string> arrangement;
    std::optional<std::string> task_key;
};

// The journal.tsv rows and the legacy journal.md samples of every run folder.
struct History {
    std::vector<Sample> rows;
    std::vector<Sample> legacy;
};

struct ShadowEstimate {
    std::optional<std::uint64_t> cloud_tk;
    std::optional<std::uint64_t> local_tk;
    std::optional<double> delay_s;
    std::vector<std::string> arrangement;
    std::string risk;  // "faible", "élevée" or "inconnue"
    std::string reason;
};

// One estimate per arrangement, in order. Never fails: what cannot be read
// only means fewer samples.
std::vector<ShadowEstimate> estimate(const config::Workspace& ws, std::string_view task,
                                     const std::vector<std::vector<std::string>>& arrangements);

// "zudar+qwen · cloud ~1200 tk · local inconnu tk · délai 12.3s · risque faible · …".
std::string summary(const ShadowEstimate& estimate);

// The first run of digits and full stops from the first ASCII digit, read as
// a decimal number; none without a digit or when the run does not parse.
std::optional<double> parse_number(std::string_view text);

// Reads the journals of every run folder under "runs".
History read_history(const config::Workspace& ws);

// Samples of the arrangement on the task; without any, samples of the
// arrangement on any task; possibly none.
std::vector<const Sample*> selected_samples(const std::vector<Sample>& samples, std::string_view arrangement,
                                            std::string_view task_key);

enum class Measure { CloudTk, LocalTk, DelayS, TotalTk };
// The mean of the measure over the samples that have it; none when none has.
std::optional<double> average(const std::vector<const Sample*>& samples, Measure measure);

}  // namespace vorlane::shadow
