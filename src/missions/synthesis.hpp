#pragma once
// The local synthesis of a team mission: which local model writes it, and
// the cleaning that keeps it a consultation (a written design) rather than a
// report of work that was never done.

#include <string>
#include <string_view>
#include <utility>

#include "workspace/mission.hpp"

namespace vorlane::runner {

inline constexpr std::string_view DEFAULT_SYNTHESIS_MODEL = "qwen2.5:latest";

// The synthesizer's model tag (a synth that names no local agent is itself
// the tag); without a synth, the first member's tag, else "qwen2.5:latest".
std::string synthesis_model(const mission::Mission& mission);

// True when the text (A-Z lowered, nothing else) holds one of the phrases that
// claim something was created, changed, tested, validated, compiled or run.
bool consultation_claims_execution(std::string_view text);

// Removes the pieces (cut at line feeds, ".", "!" and "?") that claim an
// execution, headings aside; the rest keeps or gets the consultation
// headings and a closing note. The flag tells whether anything was removed;
// when nothing was, the trimmed text comes back unchanged.
std::pair<std::string, bool> sanitize_consultation_synthesis(std::string_view text);

}  // namespace vorlane::runner
