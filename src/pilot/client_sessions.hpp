#pragma once
// Where today's agent clients keep the record of their sessions under their
// home, and an answer found there by its run's reply marker: what vorlane
// reads when the pane no longer holds the start of a reply taller than it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::pilot {

// The folders where the client of `agent` writes its sessions: claude
// (agent "zudar") under "$CLAUDE_CONFIG_DIR" or "~/.claude", "projects";
// codex under "$CODEX_HOME" or "~/.codex", "sessions". Empty for another
// agent (today's grok keeps no record of its sessions) or without a home.
std::vector<std::filesystem::path> client_session_folders(std::string_view agent);

// An answer found in a client's record, and whether the record says that
// the turn which gave it is over: claude's message stopped at "end_turn",
// codex's "task_complete" holding its last message.
struct RecordedAnswer {
    std::string text;
    bool turn_over = false;
};

// The answer that a client recorded for a run, in the files of `folders`
// (JSON lines, or one JSON document): the text of a recorded string before
// its last line that is the line `marker` alone; else, in JSON lines, the
// words of the first turn closed after the first line that holds `opening`
// (the run's own words in its prompt): a turn the client closed is over,
// marker or not. Trimmed, its escape sequences removed whole and its other
// control characters dropped (empty when nothing else was written). The
// most recently written files are read first, only those written since
// `since` when it is given, and the last such answer of a file wins. Only
// regular files are read (no link followed), at most 8, each from its last
// 16 MiB; none when no file holds such an answer.
std::optional<RecordedAnswer> recorded_answer(const std::vector<std::filesystem::path>& folders,
                                              std::string_view marker, std::string_view opening,
                                              std::optional<std::filesystem::file_time_type> since = std::nullopt);

}  // namespace vorlane::pilot
