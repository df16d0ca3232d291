#include "missions/local_construct.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "diagnostics/redaction.hpp"
#include "local/ollama.hpp"
#include "support/files.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"
#include "workspace/projects.hpp"

namespace vorlane::local_construct {

namespace fs = std::filesystem;

namespace {

std::string sys(const std::error_code& ec) { return files::error_text(ec); }

// The most links followed on one path, as the system allows.
constexpr int kMaxLinks = 40;

// Where the checked relative path leads from the canonical project folder
// `root` when a file is written there: every link on the way (the last name
// included) followed as the system would follow it, a name that does not
// exist yet taken as the folder or file about to be made. A place outside
// the project is refused, naming the path, before anything is written: a
// link is as much a way out as "..", and Git itself writes nothing beyond
// one.
Result<fs::path> inside_project(const fs::path& root, std::string_view relative) {
    fs::path at = root;
    std::deque<std::string> rest;
    for (auto& name : text::split(relative, "/")) rest.push_back(std::move(name));
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / name;
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        std::error_code ec;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return fail(fmt::format("lien illisible sur le chemin {} : {}", relative, sys(ec)));
        if (++links > kMaxLinks) return fail(fmt::format("trop de liens symboliques sur le chemin {}", relative));
        auto names = text::split(target.native(), "/");
        rest.insert(rest.begin(), names.begin(), names.end());
        if (target.is_absolute()) at = "/";
    }
    const std::string& top = root.native();
    const std::string& place = at.native();
    if (place == top || (place.starts_with(top) && (top.ends_with('/') || place[top.size()] == '/'))) return at;
    return fail(fmt::format("chemin qui sort du projet par un lien symbolique : {} (rien n'y est écrit)", relative));
}

// What the place a file is about to be written at holds now, links not
// followed (`inside_project` has followed them already).
enum class Entry { None, File, Folder, Special };

FileResult<Entry> entry_at(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        // A name on the way that is no folder: nothing there yet, and the
        // folders' creation says why none can be made.
        if (errno == ENOENT || errno == ENOTDIR) return Entry::None;
        return std::unexpected(std::error_code{errno, std::generic_category()});
    }
    if (S_ISREG(st.st_mode)) return Entry::File;
    if (S_ISDIR(st.st_mode)) return Entry::Folder;
    return Entry::Special;
}

// Why a file is not written at a place holding a folder or a special file.
std::string refusal_of(std::string_view relative, Entry entry) {
    if (entry == Entry::Folder)
        return fmt::format("chemin qui nomme un dossier : {} (un fichier est attendu ; rien n'y est écrit)",
                           text::escape_controls(relative));
    return fmt::format(
        "chemin qui n'est pas un fichier ordinaire (tube, périphérique ou socket) : {} (rien n'y est écrit)",
        text::escape_controls(relative));
}

// The place the checked relative path leads to from the canonical project
// folder, refused before anything is written when it is a folder, or, for a
// project file (`replaceable` false), a pipe, a device or a socket: opening
// one could block or write elsewhere. A staged file is vorlane's own, so
// whatever entry sits there is replaced.
Result<fs::path> file_place(const fs::path& root, const std::string& relative, bool replaceable) {
    if (relative.ends_with('/') || relative.ends_with("/.")) return fail(refusal_of(relative, Entry::Folder));
    auto at = inside_project(root, relative);
    if (!at) return at;
    auto entry = entry_at(*at);
    if (!entry) return fail(fmt::format("cible : {}", sys(entry.error())));
    if (*entry == Entry::Folder || (*entry == Entry::Special && !replaceable)) return fail(refusal_of(relative, *entry));
    return at;
}

// Puts the text at `path` as a new file, renamed over whatever entry was
// there: nothing existing is opened, so a hard link, a pipe or a device at
// that place is replaced, never written through.
std::error_code write_new(const fs::path& path, std::string_view data, unsigned mode = files::kUmaskMode) {
    auto written = files::write_atomic(path, data, mode);
    return written ? std::error_code() : written.error();
}

fs::path backup_path_for(const fs::path& target) {
    std::string name = target.filename().native();
    if (name.empty() || !text::is_valid_utf8(name)) name = "file";
    return target.parent_path() / (name + std::string(BACKUP_SUFFIX));
}

// Whether two entries are one file: two names of it, or one name seen twice.
bool same_entry(const fs::path& a, const fs::path& b) {
    struct stat sa{}, sb{};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A new file at its target and what it takes to undo it.
struct Placed {
    fs::path target;                 // where the path led when the file was placed
    std::optional<fs::path> backup;  // the previous content, when there was one
    fs::path root;
    std::string relative;
    // The person's file as it stood at the target before the backup (device
    // and inode): still there, the new file never came.
    std::optional<std::pair<dev_t, ino_t>> original;
};

// Whether the target is still the person's own file, never replaced.
bool original_in_place(const Placed& placed) {
    struct stat there{};
    return placed.original && ::lstat(placed.target.c_str(), &there) == 0 &&
           std::pair{there.st_dev, there.st_ino} == *placed.original;
}

// Keeps the new file: the backup is no longer needed.
void keep(const Placed& placed) {
    std::error_code ignored;
    if (placed.backup) fs::remove(*placed.backup, ignored);
}

// Puts the previous content back, or removes a file that did not exist
// before. A backup is deleted only once it is back in place, so a failed
// restore still leaves the original beside the target.
void undo(const Placed& placed) {
    // The gate ran in between: a path that no longer leads where the file
    // was placed is left alone, the original still in its backup.
    if (auto again = inside_project(placed.root, placed.relative); !again || *again != placed.target) return;
    std::error_code ec;
    if (!placed.backup) {
        fs::remove(placed.target, ec);
        return;
    }
    // The person's file still at the target (the new file never came, as
    // when the file system refused to replace it): the backup, a second
    // name or a copy of it, only goes. Otherwise the backup is the previous
    // file itself, or its copy: renamed back, it is the very entry the
    // project had, its links and mode included.
    if (original_in_place(placed) || same_entry(*placed.backup, placed.target))
        fs::remove(*placed.backup, ec);
    else
        fs::rename(*placed.backup, placed.target, ec);
}

// Undoes the files in the reverse order of their placing, so a target that
// is itself another target's backup gets its content back before it is used.
void undo_all(const std::vector<Placed>& placed) {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) undo(*it);
}

// Creates the target's folders, keeps what is there as its backup, then
// puts the new content there as a new file. When that fails the target is
// undone at once: an error never leaves a half-placed file behind. A path
// leading out of the project, or to a folder, a pipe or a device, is refused
// before anything.
Result<Placed> place(const fs::path& root, const std::string& relative, std::string_view content,
                     std::string_view put_error) {
    auto resolved = file_place(root, relative, false);
    if (!resolved) return std::unexpected(resolved.error());
    const fs::path& target = *resolved;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("cible : " + sys(ec));
    Placed placed{target, std::nullopt, root, relative, std::nullopt};
    unsigned mode = files::kUmaskMode;
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) {
        // Whatever came to be there meanwhile is looked at again.
        if (!S_ISREG(st.st_mode)) return fail(refusal_of(relative, S_ISDIR(st.st_mode) ? Entry::Folder : Entry::Special));
        mode = st.st_mode & 07777;
        const fs::path backup = backup_path_for(target);
        placed.original = std::pair{st.st_dev, st.st_ino};
        // A second name of the target itself is what an attempt cut between
        // taking its backup and placing its file leaves: it holds nothing
        // the target does not, and serves as this attempt's backup. Any
        // other backup may hold the only copy of the original: it is never
        // written over.
        if (same_entry(backup, target)) {
            placed.backup = backup;
        } else {
            if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found)
                return fail("backup : une sauvegarde précédente existe déjà (" + backup.string() +
                            ") ; restaurez-la ou supprimez-la");
            // The previous file itself is kept under the backup's name (a
            // second name for it, or a copy where the file system refuses
            // one): it is never opened for writing, whatever else names it.
            if (::link(target.c_str(), backup.c_str()) != 0 &&
                !fs::copy_file(target, backup, fs::copy_options::none, ec)) {
                std::error_code ignored;
                fs::remove(backup, ignored);
                return fail("backup : " + sys(ec));
            }
            placed.backup = backup;
        }
    }
    if (auto put_ec = write_new(target, content, mode)) {
        undo(placed);
        return fail(std::string(put_error) + sys(put_ec));
    }
    return placed;
}

Result<fs::path> canonical_root(const fs::path& project_root) {
    auto root = projects::project_folder(project_root);
    if (!root) return fail("racine projet : " + root.error());
    return normalize_project_root(*root);
}

// Refuses, before anything is written, a cleaned path whose target or staged
// file leads out of the project folder `root` (canonical), or whose target
// is a folder, a pipe or a device, or whose staged file is a folder.
Result<void> both_inside(const fs::path& root, const std::string& relative) {
    if (auto target = file_place(root, relative, false); !target) return std::unexpected(target.error());
    if (auto staged = file_place(root, std::string(STAGE_DIR) + "/" + relative, true); !staged)
        return std::unexpected(staged.error());
    return {};
}

// The same, as soon as the request names its paths, so that no model is
// asked for a file that could not be written; a project folder that cannot
// be resolved is left to the attempt, which says so.
Result<void> paths_inside(const LocalConstructRequest& request, const std::vector<std::string>& paths) {
    auto root = canonical_root(request.project_root);
    if (!root) return {};
    for (const auto& p : paths)
        if (auto ok = both_inside(*root, clean_relative_path(p)); !ok) return ok;
    return {};
}

// Builds and runs the project's gate over the placed files, then keeps them
// when it is green (and this is not a dry run) and undoes them otherwise,
// also when the gate cannot be built or run.
Result<pilot::GateReport> gate_placed(const fs::path& root, const LocalConstructRequest& request,
                                      const std::vector<Placed>& placed, bool dry_run) {
    auto gate = pilot::CommandGate::make(root, request.gate_commands);
    if (!gate) {
        undo_all(placed);
        return std::unexpected(gate.error());
    }
    auto report = gate->evaluate(request.gate_timeout, std::nullopt);
    if (!report) {
        undo_all(placed);
        return std::unexpected(report.error());
    }
    if (report->green && !dry_run)
        for (const auto& p : placed) keep(p);
    else
        undo_all(placed);
    return report;
}

// The red gate's output as the model will read it: cleaned, trimmed, bounded.
std::string diagnostic_of(const pilot::GateReport& gate) {
    const std::string cleaned = diagnostics::sanitize_message(gate.output);
    const std::string_view trimmed = text::trim(cleaned);
    if (text::char_count(trimmed) <= DIAGNOSTIC_CHARS) return std::string(trimmed);
    return text::take_chars(trimmed, DIAGNOSTIC_CHARS) + "…";
}

Result<ollama::CountedReply> ask_model(const std::string& model, const std::string& prompt) {
    auto reply = ollama::Ollama::make(model).generate_preferring_counts(prompt, SYSTEM,
                                                                        clock::deadline_after(ollama::GENERATE_LIMIT));
    if (!reply) return fail(fmt::format("Ollama : {} (aussi : {})", reply.error().plain, reply.error().metered));
    return std::move(*reply);
}

}  // namespace

std::string clean_relative_path(std::string_view relative_path) {
    std::string_view s = text::trim(relative_path);
    while (s.starts_with("./")) s.remove_prefix(2);
    return std::string(s);
}

Result<void> validate_relative_path(std::string_view relative_path, const std::vector<std::string>& allowed_prefixes) {
    const std::string cleaned = clean_relative_path(relative_path);
    if (cleaned.empty()) return fail("chemin cible vide");
    if (cleaned.front() == '/' || cleaned.front() == '\\') return fail("chemin absolu interdit");
    if (text::contains(cleaned, "..")) return fail("remontée de chemin (`..`) interdite");
    if (cleaned.find('\0') != std::string::npos) return fail("chemin invalide");
    for (const auto& prefix : allowed_prefixes) {
        std::string_view bare = prefix;
        while (bare.ends_with('/')) bare.remove_suffix(1);
        if (cleaned == bare || cleaned.starts_with(prefix)) return {};
    }
    return fail("chemin hors préfixes autorisés (" + text::join(allowed_prefixes, ", ") + ")");
}

fs::path normalize_project_root(const fs::path& root) {
    const std::string s = text::decode_lossy(root.native());
    if (s.size() >= 4 && (s.starts_with("\\\\?\\") || s.starts_with("//?/"))) return fs::path(s.substr(4));
    return root;
}

std::optional<Fence> extract_primary_fence(std::string_view reply) {
    constexpr std::string_view FENCE = "```";
    if (reply.size() < 3) return std::nullopt;
    std::size_t from = 0;
    while (true) {
        const auto open = reply.find(FENCE, from);
        if (open == std::string_view::npos) return std::nullopt;
        const auto info_start = open + FENCE.size();
        const auto newline = reply.find('\n', info_start);
        const auto info_end = newline == std::string_view::npos ? reply.size() : newline;
        const auto code_start = newline == std::string_view::npos ? reply.size() : newline + 1;
        const auto close = reply.find(FENCE, code_start);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view code = reply.substr(code_start, close - code_start);
        while (code.ends_with('\n')) code.remove_suffix(1);
        if (!text::trim(code).empty()) {
            const std::string_view info = text::trim(reply.substr(info_start, info_end - info_start));
            Fence fence;
            if (!info.empty()) fence.info = std::string(info);
            fence.code = std::string(code);
            return fence;
        }
        from = close + FENCE.size();
        if (reply.size() - from < 3) return std::nullopt;
    }
}

Result<LocalConstructReport> apply_generated_text(const LocalConstructRequest& request, std::string_view reply) {
    if (auto ok = validate_relative_path(request.relative_path, request.allowed_prefixes); !ok)
        return std::unexpected(ok.error());
    const std::string relative = clean_relative_path(request.relative_path);
    const auto fence = extract_primary_fence(reply);
    if (!fence) return fail("aucun bloc de code fencé (```) trouvé dans la réponse");
    auto root = canonical_root(request.project_root);
    if (!root) return std::unexpected(root.error());

    // Both places are looked at before anything is written.
    if (auto ok = both_inside(*root, relative); !ok) return std::unexpected(ok.error());
    const std::string staged_relative = std::string(STAGE_DIR) + "/" + relative;
    auto staged_at = file_place(*root, staged_relative, true);
    if (!staged_at) return std::unexpected(staged_at.error());
    const fs::path staged = *root / staged_relative;
    std::error_code ec;
    fs::create_directories(staged_at->parent_path(), ec);
    if (ec) return fail("staging : " + sys(ec));
    if (auto wrote = write_new(*staged_at, fence->code)) return fail("écriture staging : " + sys(wrote));

    const fs::path target = *root / relative;
    auto placed = place(*root, relative, fence->code, "copie gate : ");
    if (!placed) return std::unexpected(placed.error());
    auto gate = gate_placed(*root, request, {*placed}, request.dry_run);
    if (!gate) return std::unexpected(gate.error());

    LocalConstructReport report;
    report.relative_path = request.relative_path;
    report.staging_path = staged;
    report.target_path = target;
    report.promoted = gate->green && !request.dry_run;
    report.gate = std::move(*gate);
    report.language = fence->info;
    report.model = request.model;
    report.bytes = fence->code.size();
    report.turns = 1;
    report.gate_runs = 1;
    report.dry_run = request.dry_run;
    return report;
}

std::string turn_prompt(const LocalConstructRequest& request, std::string_view diagnostic) {
    std::string prompt = fmt::format(
        "OBJECTIF :\n{}\n\nFICHIER CIBLE (relatif) : {}\nÉcris le contenu COMPLET de ce fichier, rien d'autre hors du "
        "fence.",
        text::trim(request.objective), request.relative_path);
    if (!text::trim(diagnostic).empty())
        prompt += fmt::format(
            "\n\nLE GATE A ÉCHOUÉ. Corrige le fichier en tenant compte de ce diagnostic (borné) :\n{}\nRéécris le "
            "fichier COMPLET corrigé.",
            diagnostic);
    return prompt;
}

std::string batch_objective(std::string_view objective, std::string_view path, const std::vector<std::string>& paths) {
    return fmt::format(
        "{}\n\nContexte multi-fichiers : produis UNIQUEMENT le fichier `{}` (les autres chemins de ce lot seront "
        "générés séparément : {}).",
        text::trim(objective), path, text::join(paths, ", "));
}

Result<LocalConstructReport> construct(const LocalConstructRequest& request) {
    if (auto ok = validate_relative_path(request.relative_path, request.allowed_prefixes); !ok)
        return std::unexpected(ok.error());
    if (text::trim(request.objective).empty() && !request.supplied_reply) return fail("objectif vide");
    if (auto ok = paths_inside(request, {request.relative_path}); !ok) return std::unexpected(ok.error());
    const std::uint32_t turns =
        request.supplied_reply ? 1 : std::clamp<std::uint32_t>(request.max_turns, 1, MAX_TURNS);

    std::string diagnostic;
    std::uint64_t prompt_sum = 0, generated_sum = 0;
    bool measured = false;
    LocalConstructReport latest;
    for (std::uint32_t turn = 1; turn <= turns; ++turn) {
        std::string reply;
        if (request.supplied_reply) {
            reply = *request.supplied_reply;
        } else {
            auto asked = ask_model(request.model, turn_prompt(request, diagnostic));
            if (!asked) return std::unexpected(asked.error());
            if (asked->metered) {
                prompt_sum = saturating_add(prompt_sum, asked->metered->prompt_tokens);
                generated_sum = saturating_add(generated_sum, asked->metered->generated_tokens);
                measured = true;
            }
            reply = std::move(asked->response);
        }
        auto report = apply_generated_text(request, reply);
        if (!report) return std::unexpected(report.error());
        report->turns = turn;
        report->gate_runs = turn;
        if (measured) {
            report->token_source = "measured";
            report->prompt_tokens = prompt_sum;
            report->generated_tokens = generated_sum;
        }
        if (report->gate.green) return report;
        diagnostic = diagnostic_of(report->gate);
        latest = std::move(*report);
    }
    return latest;
}

Result<std::vector<LocalConstructReport>> construct_many(const LocalConstructRequest& request,
                                                         const std::vector<std::string>& paths) {
    if (paths.empty()) return fail("aucun chemin cible");
    if (paths.size() > MAX_FILES) return fail("maximum 3 fichiers par construction locale");
    // Two spellings of one file ("src/a.rs", "./src/a.rs") are one target.
    std::vector<fs::path> seen;
    for (const auto& p : paths) {
        const fs::path normal = fs::path(clean_relative_path(p)).lexically_normal();
        if (std::find(seen.begin(), seen.end(), normal) != seen.end())
            return fail("chemins en double dans la construction multi-fichiers");
        seen.push_back(normal);
    }
    for (const auto& p : paths)
        if (auto ok = validate_relative_path(p, request.allowed_prefixes); !ok) return std::unexpected(ok.error());
    if (auto ok = paths_inside(request, paths); !ok) return std::unexpected(ok.error());

    if (paths.size() == 1) {
        LocalConstructRequest one = request;
        one.relative_path = paths.front();
        auto report = construct(one);
        if (!report) return std::unexpected(report.error());
        return std::vector<LocalConstructReport>{std::move(*report)};
    }

    // Each file is first built alone in dry-run mode: the project is left as
    // it was, and the staged text is what the batch will place.
    std::vector<LocalConstructReport> reports;
    std::vector<std::string> staged_texts;
    for (const auto& p : paths) {
        LocalConstructRequest one = request;
        one.relative_path = p;
        one.objective = batch_objective(request.objective, p, paths);
        one.dry_run = true;
        auto report = construct(one);
        if (!report) return std::unexpected(report.error());
        auto staged = files::read(report->staging_path);
        if (!staged) return fail(fmt::format("lecture staging {} : {}", p, sys(staged.error())));
        reports.push_back(std::move(*report));
        staged_texts.push_back(std::move(*staged));
    }
    if (request.dry_run) return reports;

    auto root = canonical_root(request.project_root);
    if (!root) return std::unexpected(root.error());
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto one = place(*root, clean_relative_path(paths[i]), staged_texts[i], fmt::format("écriture {} : ", paths[i]));
        if (!one) {
            undo_all(placed);
            return std::unexpected(one.error());
        }
        placed.push_back(std::move(*one));
    }
    auto gate = gate_placed(*root, request, placed, false);
    if (!gate) return std::unexpected(gate.error());
    for (auto& r : reports) {
        r.gate = *gate;
        r.promoted = gate->green;
        r.dry_run = false;
        r.gate_runs = saturating_add(r.gate_runs, std::uint32_t{1});
    }
    return reports;
}

Result<void> record_usage(const fs::path& workspace_root, const LocalConstructReport& report,
                          std::string_view project_id, std::uint64_t started_at, std::uint64_t finished_at) {
    usage_ledger::UsageObservationInput in;
    in.project_id = std::string(project_id);
    in.run_id = fmt::format("local-{}", finished_at);
    in.intent = "consult_then_build";
    in.task_class = "simple";
    in.agents = {"qwen"};
    in.started_at = started_at;
    in.finished_at = finished_at;
    in.measured_prompt_tokens = report.prompt_tokens;
    in.measured_generated_tokens = report.generated_tokens;
    in.token_kind = report.token_source;
    in.terminal_status = report.promoted || (report.dry_run && report.gate.green) ? "succeeded" : "failed";
    in.gate_success = report.gate.green;
    in.turns_total = report.turns;
    in.gate_runs = report.gate_runs;
    in.retries = report.turns == 0 ? 0 : report.turns - 1;
    in.failovers = 0;
    in.human_interventions = 1;
    in.quota_before = "unlimited";
    in.quota_after = "unlimited";
    in.monthly_cost_status = "not_applicable";
    in.surface = "local_construct";
    auto recorded = usage_ledger::record_with_retries(workspace_root, in);
    if (!recorded) return std::unexpected(recorded.error());
    return {};
}

}  // namespace vorlane::local_construct
