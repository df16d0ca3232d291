/*
 * Builds a few project files with a local model from one panel request and sums the outcome up in
 * one record. The request is checked and completed with defaults first, then the workspace gate is
 * asked, and only then does the construction run. Usage is recorded for each report before
 * rollbacks are looked at. The answer mixes totals over all reports with details of the last one.
 */
#include "local_construct_command.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "missions/local_construct.hpp"
#include "support/clock.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "workspace/config.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

namespace {

// Used when the request's gate is absent or blank.
constexpr std::string_view kDefaultGate = "cargo test";
constexpr std::string_view kDefaultModel = "qwen2.5:latest";
constexpr std::size_t kGateOutputChars = 500;

// relativePath split at every ",", each part trimmed, empty parts dropped.
std::vector<std::string> targets_of(std::string_view relative_path) {
    // For example "src/a.rs, ,tests/b.rs" gives two targets, "src/a.rs" and "tests/b.rs". Repeated
    // paths are kept, and the order of the request is preserved.
    std::vector<std::string> out;
    for (const std::string& part : text::split(relative_path, ",")) {
        const std::string_view trimmed = text::trim(part);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

// The request's text unless it is absent or blank.
std::string or_default(const std::optional<std::string>& given, std::string_view fallback) {
    // Trimming serves the test only: a text with content is returned with its outer spaces, while
    // one made of spaces alone gives the fallback.
    if (!given || text::trim(*given).empty()) return std::string(fallback);
    return *given;
}

// Linux file names may hold bytes that are not valid text, so the result is for display and may
// not lead back to the same file.
std::string path_text(const fs::path& p) { return text::decode_lossy(p.native()); }

}  // namespace

Result<LocalConstructUiResult> local_construct_run(const LocalConstructUiRequest& request) {
    const fs::path project(std::string(text::trim(request.project_path)));
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as missing instead of
    // throwing.
    if (project.empty() || !fs::is_directory(project, ec)) return fail("chemin de projet introuvable");
    const std::vector<std::string> targets = targets_of(request.relative_path);
    if (targets.empty()) return fail("chemin relatif requis (1–3 fichiers, séparés par des virgules)");
    if (targets.size() > local_construct::MAX_FILES) return fail("maximum 3 fichiers par construction locale");
    const std::string objective(text::trim(request.objective));
    if (objective.empty()) return fail("objectif requis");
    // Refused before anything is written, the project's files included:
    // the construction's usage record would land among the person's files.
    const config::Workspace ws = config::Workspace::resolve();
    // The requested project is passed along so that the check covers the very folder about to be
    // built in.
    if (auto apart = workspace_apart_from_known_projects(ws, {project}); !apart) return fail(std::move(apart.error()));

    local_construct::LocalConstructRequest construct;
    construct.project_root = project;
    // Only the first target fits this field; the full list goes to construct_many beside the
    // request.
    construct.relative_path = targets.front();
    construct.objective = objective;
    construct.model = or_default(request.model, kDefaultModel);
    construct.gate_commands = {or_default(request.gate, kDefaultGate)};
    construct.allowed_prefixes = {"src/", "tests/", "scripts/"};
    construct.gate_timeout = std::chrono::seconds(180);
    // Absent gives 3 and 0 is raised to 1; anything above MAX_TURNS is lowered to it.
    construct.max_turns = std::clamp(request.max_turns.value_or(3), std::uint32_t{1}, local_construct::MAX_TURNS);
    construct.dry_run = request.dry_run.value_or(false);

    const std::uint64_t started_at = message::now_stamp();
    auto reports = local_construct::construct_many(construct, targets);
    if (!reports) return fail(std::move(reports.error()));
    // The summary below calls back() on the reports, which is undefined for an empty list.
    if (reports->empty()) return fail("aucune construction produite");
    const std::uint64_t finished_at = message::now_stamp();
    // Comes before the rollback check, so usage is recorded even when the command then fails. A
    // failed record is ignored, and all reports share the same start and end stamps.
    for (const auto& report : *reports)
        (void)local_construct::record_usage(ws.root, report, "local-construct-ui", started_at, finished_at);
    // A target someone wrote to meanwhile kept their text: the project is
    // not as the result would tell, so the command fails and says why.
    if (auto kept = local_construct::rollback_notes(*reports)) return fail(std::move(*kept));

    const local_construct::LocalConstructReport& last = reports->back();
    LocalConstructUiResult out;
    // One file that was not promoted makes the whole result not promoted.
    out.promoted = std::all_of(reports->begin(), reports->end(), [](const auto& r) { return r.promoted; });
    out.dry_run = last.dry_run;
    out.gate_passed = last.gate.green;
    std::vector<std::string> paths;
    for (const auto& r : *reports) {
        // Turns and bytes are totals: files that took 2 and 3 turns give 5. A sum too large for
        // its type stays at the maximum instead of wrapping round.
        out.turns_used = saturating_add(out.turns_used, r.turns);
        out.bytes_written = saturating_add(out.bytes_written, static_cast<std::uint64_t>(r.bytes));
        paths.push_back(r.relative_path);
    }
    out.relative_path = text::join(paths, ",");
    out.final_path = path_text(last.target_path);
    out.staged_path = path_text(last.staging_path);
    out.language = last.language;
    out.token_kind = last.token_source;
    out.measured_prompt_tokens = last.prompt_tokens;
    out.measured_generated_tokens = last.generated_tokens;
    out.gate_output = text::take_chars(last.gate.output, kGateOutputChars);
    // The model after defaulting, so the page sees the one used even when the request named none.
    out.model = construct.model;
    return out;
}

}  // namespace vorlane::desktop
