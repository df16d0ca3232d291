#pragma once
// The two texts through which the pilot loop talks to an agent, and the
// authorisation every prompt needs before it is pasted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/gate.hpp"
#include "pilot/pilot_config.hpp"

namespace vorlane::pilot {

// The first-turn prompt: the task and its bounds.
std::string initial_prompt(const PilotConfig& config);

// How many headers of prompts of an attempt whose run id is `attempt_stem`
// followed by its number (the stem of "m1-t1-a2" is "m1-t1-a") a pane's text
// holds: "[VORLANE PILOT m1-t1-a2 · tour 1/5]", wrapped over rows or not (a
// narrow pane breaks it after any word). The evidence, in a pane's history,
// that such a prompt reached its client.
std::size_t prompt_headers_of(std::string_view pane_text, std::string_view attempt_stem);

// The prompt of turn `turn`: the red gate, its code and its cleaned output,
// which ends the prompt.
std::string feedback_prompt(const PilotConfig& config, std::uint32_t turn, const GateReport& last);

// What a gate's output may not carry into a prompt: a secret, or an attempt
// to get around human validation; one "diagnostic du gate : {}" per category.
// A mere mention of a shell command, a deletion or a branch change is not
// refused there: it is the ordinary talk of a failing build, shown to the
// agent after cleaning.
std::vector<std::string> gate_output_findings(std::string_view output);

// Nothing when the prompt may be injected, else every refusal reason. The
// prompt is judged by the injection authority, except for `gate_output`, the
// cleaned gate output that ends a feedback prompt: that part is judged by
// `gate_output_findings`, the same rule the loop applies before building the
// prompt, so both agree on what stops a run.
std::expected<void, std::vector<std::string>> authorize_prompt(const PilotConfig& config, std::string_view prompt,
                                                               std::string_view gate_output = {});

}  // namespace vorlane::pilot
