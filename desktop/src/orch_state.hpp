#pragma once
// The Dozezariz view's working state across restarts of the program: the
// chosen project, the task text, the team, the run status and the last event
// shown, in "orchestra/ui-state.json" of the workspace. A run that was still
// going when the program stopped loads as interrupted, once, so the page
// never shows it as running and never starts it again by itself.

#include <filesystem>
#include <string>
#include <string_view>

#include "requests.hpp"
#include "support/result.hpp"

namespace vorlane::desktop::orch_state {

inline constexpr std::string_view kSchema = "vorlane-orch-ui-state-v1";

// Trimmed, then only ASCII letters, digits, "-", "_", "." and ":", at most 120.
std::string safe_id(std::string_view text);

// The state as it may be kept: known schema, clean ids, a task without NUL of
// at most 12 000 characters, roster agents (no GPU worker) sorted and unique,
// a known status word (else "idle"), a known event level (else "info"), a
// clean event code and a redacted event message. Never fails.
OrchUiState normalize(OrchUiState state);

// "<root>/orchestra/ui-state.json".
std::filesystem::path file_path(const std::filesystem::path& root);

// The stored state, normalised; a running one becomes "interrupted" with the
// restart event. The default state when the file is missing, unreadable or
// of another schema. Never fails, never writes.
OrchUiState load(const std::filesystem::path& root);

// Writes the normalised state whole (mode 0600 before it takes the file's
// name) and returns it; the previous file stays until the new one replaces it.
Result<OrchUiState> save(const std::filesystem::path& root, OrchUiState state);

// The state as the records tell what happened since its last event: when the
// newest build journey of its project changed at or after that event and its
// GO was given, the status and the last event are the journey's (GO given,
// build started, interrupted, green, failed or cancelled). The page saves its
// state for a consultation and a GO it cancels only; a build's end, or a kill
// during one, is on the journey. A state never saved is left as it is.
OrchUiState told_by_records(const std::filesystem::path& root, OrchUiState state);

// The two page commands. Loading an interrupted state saves it again at once
// (that save's outcome is ignored); the state returned is then told by the
// records.
OrchUiState orch_ui_state_load();
Result<OrchUiState> orch_ui_state_save(OrchUiState state);

}  // namespace vorlane::desktop::orch_state
