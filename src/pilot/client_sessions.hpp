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
// codex's "task_complete" holding its last message. Or, with `failure`,
// the record's word that the turn vorlane's prompt opened ended without an
// answer (the client failed it, or it was interrupted): why, in French;
// `text` is then empty and the turn over.
struct RecordedAnswer {
    std::string text;
    bool turn_over = false;
    std::optional<std::string> failure;
};

// The answer that a client recorded for a run, in the files of `folders`
// (JSON lines, or one JSON document): the text of a recorded string before
// its last line that is the line `marker` alone; else, in JSON lines, the
// end of the turn that the person's message holding `opening` (the run's
// own words in its prompt) opened, known by the identity the client gives
// it (codex's turn id; claude's chain of entries from that message): its
// words when the client closed it, marker or not, or why it ended without
// an answer (codex's "turn_aborted" or a turn completed with an error;
// claude's API error, the person's interruption, or a person's next
// prompt in place of an answer). Another turn's words are never the
// answer. Trimmed, its escape sequences removed whole and its other
// control characters dropped (empty when nothing else was written). The
// most recently written files are read first, only those written since
// `since` when it is given, and the last such answer of a file wins. Only
// regular files are read (no link followed), at most 8, each from its last
// 16 MiB; none when no file holds such an answer.
std::optional<RecordedAnswer> recorded_answer(const std::vector<std::filesystem::path>& folders,
                                              std::string_view marker, std::string_view opening,
                                              std::optional<std::filesystem::file_time_type> since = std::nullopt);

// Why a client failed a turn, told in French from its own words (an
// error's message, the line it drew): on one line, without control
// characters, cut after 300 characters.
std::string failed_turn(std::string_view words);

}  // namespace vorlane::pilot
