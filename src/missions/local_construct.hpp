#pragma once
// Local construction: a local model writes one to three project files, and a
// file stays in the project only when the project's gate goes green with it
// in place. Each generated text is staged under ".vorlane/local-stage", put at
// its target with the previous content kept beside it as "<name>.vorlane-bak",
// gated, then promoted or rolled back. A red gate, a dry run, any error after
// a file was placed, a stop signal or a closed window puts the project back
// as it was, the backups removed; a target someone wrote to since vorlane
// placed its file keeps their text and its backup, and the report says so.
// A green gate promotes only the files vorlane placed, as it placed them:
// when a target holds anything else once the gate ends, the gate judged
// that, and nothing of the construction is promoted.
// Nothing is written where a path leads out of the project through a
// symbolic link.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pilot/gate.hpp"
#include "support/result.hpp"

namespace vorlane::local_construct {

// Sent with every model call.
inline constexpr std::string_view SYSTEM =
    "Tu es un agent de construction locale Vorlane. Réponds UNIQUEMENT avec un fichier complet dans un bloc de "
    "code fencé Markdown (```lang ... ```). Pas de prose hors du bloc. Le fichier doit satisfaire le gate projet.";

inline constexpr std::uint32_t MAX_TURNS = 5;
inline constexpr std::size_t MAX_FILES = 3;
// The most of a red gate's cleaned output quoted back to the model.
inline constexpr std::size_t DIAGNOSTIC_CHARS = 600;

inline constexpr std::string_view STAGE_DIR = ".vorlane/local-stage";
inline constexpr std::string_view BACKUP_SUFFIX = ".vorlane-bak";

struct LocalConstructRequest {
    std::filesystem::path project_root;
    std::string relative_path;
    std::string objective;
    std::string model;
    std::vector<std::string> gate_commands;
    std::vector<std::string> allowed_prefixes;
    std::optional<std::string> supplied_reply;  // used instead of asking the model
    std::chrono::nanoseconds gate_timeout{std::chrono::seconds(180)};
    std::uint32_t max_turns = 3;
    bool dry_run = false;
};

struct LocalConstructReport {
    std::string relative_path;
    std::filesystem::path staging_path;
    std::filesystem::path target_path;
    pilot::GateReport gate;
    std::optional<std::string> language;
    std::string model;
    std::size_t bytes = 0;
    std::uint32_t turns = 0;
    std::uint32_t gate_runs = 0;
    bool promoted = false;
    bool dry_run = false;
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> generated_tokens;
    std::string token_source = "unknown";
    // What the rollback left in place: the target was written by someone
    // else after vorlane placed its file (their text kept, the backup beside
    // it), or could not be put back. One sentence, naming the file. Always
    // set when a green gate, out of a dry run, promotes nothing.
    std::optional<std::string> rollback_note;
};

// The path cleaned for use: white space trimmed, every leading "./" removed.
// Files are built from this text only, so what was checked is what is written.
std::string clean_relative_path(std::string_view relative_path);

// Refuses an empty, absolute, climbing or NUL-holding path, or one outside the
// allowed prefixes.
Result<void> validate_relative_path(std::string_view relative_path, const std::vector<std::string>& allowed_prefixes);

// Drops an extended-length prefix ("\\?\" or "//?/") from the path's text.
std::filesystem::path normalize_project_root(const std::filesystem::path& root);

struct Fence {
    std::optional<std::string> info;  // the text after the opening fence, trimmed
    std::string code;                 // trailing line feeds removed
};
// The first fenced block that is not blank.
std::optional<Fence> extract_primary_fence(std::string_view reply);

// One attempt: stage the reply's code, place it, run the gate, keep or roll back.
Result<LocalConstructReport> apply_generated_text(const LocalConstructRequest& request, std::string_view reply);

// The prompt of one turn, with the correction block when a diagnostic is given.
std::string turn_prompt(const LocalConstructRequest& request, std::string_view diagnostic);
// The objective of one file of a batch.
std::string batch_objective(std::string_view objective, std::string_view path, const std::vector<std::string>& paths);

// Builds the request's file in up to five turns, asking again after a red gate.
Result<LocalConstructReport> construct(const LocalConstructRequest& request);

// Builds one to three files; two or three are each tried alone, then placed
// and gated together, promoted or rolled back as one.
Result<std::vector<LocalConstructReport>> construct_many(const LocalConstructRequest& request,
                                                         const std::vector<std::string>& paths);

// What the rollbacks of these reports left in place, their notes joined
// with " ; "; nothing when every rolled-back file is as it was.
std::optional<std::string> rollback_notes(const std::vector<LocalConstructReport>& reports);

// One usage observation of the report (surface "local_construct"). A green
// gate that promoted nothing, or a dry run's over a target someone wrote to,
// judged someone else's text: no success is recorded.
Result<void> record_usage(const std::filesystem::path& workspace_root, const LocalConstructReport& report,
                          std::string_view project_id, std::uint64_t started_at, std::uint64_t finished_at);

}  // namespace vorlane::local_construct
