#include "missions/local_construct.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/redaction.hpp"
#include "local/ollama.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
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
    // Whether vorlane's file came to the target, and what it holds. A
    // rollback takes away only a file holding exactly that: whatever else
    // is there was written by someone since, and removing a file that holds
    // vorlane's bytes loses nothing of anyone's, whoever wrote them.
    bool arrived = false;
    std::string content;
};

// Whether `at` is a file holding exactly what vorlane placed.
bool holds_placed(const fs::path& at, const Placed& placed) {
    if (!placed.arrived) return false;
    files::Fd fd{::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st{};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != placed.content.size())
        return false;
    auto bytes = files::read_prefix(fd.fd, placed.content.size() + 1);
    return bytes && *bytes == placed.content;
}

// Whether the target is still the person's own file, never replaced.
bool original_in_place(const Placed& placed) {
    struct stat there{};
    return placed.original && ::lstat(placed.target.c_str(), &there) == 0 &&
           std::pair{there.st_dev, there.st_ino} == *placed.original;
}

// A file system that does not know the flag asked of renameat2.
bool flag_unknown(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

std::string errno_text(int e) { return sys({e, std::generic_category()}); }

// How the person finds a file next to the target: its path as they named
// the target, with the file's own name.
std::string shown_beside(const Placed& placed, const fs::path& file) {
    return text::escape_controls(
        text::decode_lossy((fs::path(placed.relative).parent_path() / file.filename()).native()));
}

// What a rollback could not put back, and where the person's text is.
std::string kept_note(const Placed& placed, std::string_view why) {
    std::string note = text::escape_controls(placed.relative) + " " + std::string(why);
    if (placed.backup) note += ", l'original reste dans " + shown_beside(placed, *placed.backup);
    return note;
}
constexpr std::string_view kWrittenSince =
    "a été modifié depuis que vorlane y a placé son fichier : ce texte est gardé tel quel";

// Removes vorlane's new file from a target that had none. It is first taken
// aside in one step, then looked at again: a save that came in between is
// put back, never removed. Without a place aside, it is removed where it is.
std::optional<std::string> remove_placed(const Placed& placed) {
    struct stat st{};
    if (::lstat(placed.target.c_str(), &st) != 0) return std::nullopt;  // already gone: nothing of anyone's
    if (!holds_placed(placed.target, placed)) return kept_note(placed, kWrittenSince);
    const fs::path aside = placed.target.parent_path() / (placed.target.filename().native() + ".vorlane-retrait");
    if (files::rename_flagged(placed.target, aside, RENAME_NOREPLACE) != 0) {
        if (::unlink(placed.target.c_str()) != 0 && errno != ENOENT)
            return kept_note(placed, "n'a pas pu être retiré (" + errno_text(errno) + ")");
        return std::nullopt;
    }
    if (holds_placed(aside, placed)) {
        ::unlink(aside.c_str());
        return std::nullopt;
    }
    if (files::rename_flagged(aside, placed.target, RENAME_NOREPLACE) == 0) return kept_note(placed, kWrittenSince);
    return kept_note(placed, "a été modifié depuis que vorlane y a placé son fichier ; ce texte est gardé dans " +
                                 shown_beside(placed, aside));
}

// Puts the backup back at the target in place of vorlane's file. The two
// are swapped in one step and what came out is looked at again: a save that
// came in between goes back to the target, and the backup stays.
std::optional<std::string> restore_backup(const Placed& placed) {
    const fs::path& backup = *placed.backup;
    struct stat st{};
    if (::lstat(backup.c_str(), &st) != 0)
        return text::escape_controls(placed.relative) + " n'est pas remis : sa sauvegarde " +
               shown_beside(placed, backup) + " a disparu";
    if (::lstat(placed.target.c_str(), &st) != 0) {
        // The target is gone: the original goes back, unless a file came
        // there meanwhile.
        int e = files::rename_flagged(backup, placed.target, RENAME_NOREPLACE);
        if (flag_unknown(e)) e = ::rename(backup.c_str(), placed.target.c_str()) == 0 ? 0 : errno;
        if (e == 0) return std::nullopt;
        if (e == EEXIST) return kept_note(placed, kWrittenSince);
        return kept_note(placed, "n'a pas pu être remis (" + errno_text(e) + ")");
    }
    if (!holds_placed(placed.target, placed)) return kept_note(placed, kWrittenSince);
    int e = files::rename_flagged(backup, placed.target, RENAME_EXCHANGE);
    if (e == 0) {
        if (holds_placed(backup, placed)) {
            ::unlink(backup.c_str());
            return std::nullopt;
        }
        (void)files::rename_flagged(backup, placed.target, RENAME_EXCHANGE);
        return kept_note(placed, kWrittenSince);
    }
    // The backup is the previous file itself, or its copy: renamed back, it
    // is the very entry the project had, its links and mode included.
    if (flag_unknown(e)) e = ::rename(backup.c_str(), placed.target.c_str()) == 0 ? 0 : errno;
    if (e == 0) return std::nullopt;
    return kept_note(placed, "n'a pas pu être remis (" + errno_text(e) + ")");
}

// Keeps the new file: the backup is no longer needed.
void keep(const Placed& placed) {
    std::error_code ignored;
    if (placed.backup) fs::remove(*placed.backup, ignored);
}

// Puts the previous content back, or removes a file that did not exist
// before, unless someone wrote to the target since vorlane placed its file:
// their text stays, the backup with it, and the note returned says so. A
// backup is deleted only once it is back in place, so a failed restore
// still leaves the original beside the target.
std::optional<std::string> undo(const Placed& placed) {
    // The gate ran in between: a path that no longer leads where the file
    // was placed is left alone, the original still in its backup.
    if (auto again = inside_project(placed.root, placed.relative); !again || *again != placed.target)
        return kept_note(placed, "ne mène plus au fichier placé : rien n'y est remis");
    if (!placed.backup) {
        if (!placed.arrived) return std::nullopt;  // nothing of vorlane's ever came there
        return remove_placed(placed);
    }
    // The person's file still at the target (the new file never came, as
    // when the file system refused to replace it): the backup, a second
    // name or a copy of it, only goes.
    if (original_in_place(placed) || same_entry(*placed.backup, placed.target)) {
        std::error_code ignored;
        fs::remove(*placed.backup, ignored);
        return std::nullopt;
    }
    return restore_backup(placed);
}

// ---- Placements not settled yet ------------------------------------------------

// Every placement not yet kept or undone, process-wide, in the order made.
// A stop signal or a closed window ends the program through
// `process::end_all_children`, which then undoes them all (`undo_at_end`):
// the person's files are as they were, the backups gone, whatever step the
// construction was at. Placing and settling hold the lock throughout, so
// the end finds each placement either not begun or whole.
struct Unsettled {
    std::mutex mutex;
    std::map<std::uint64_t, Placed> placed;
    std::uint64_t next = 0;
    bool ending = false;
};

// Never destroyed: the thread that ends the program may run after `main`.
Unsettled& unsettled() {
    static Unsettled* u = new Unsettled;
    return *u;
}

void undo_at_end() {
    Unsettled& u = unsettled();
    std::lock_guard lock(u.mutex);
    u.ending = true;
    // The program ends right after: no caller is left to tell what was put
    // back, so it is said here.
    std::string told;
    for (auto it = u.placed.rbegin(); it != u.placed.rend(); ++it) {
        const auto note = undo(it->second);
        told += "construction locale interrompue : " +
                (note ? *note : text::escape_controls(it->second.relative) + " remis comme avant") + "\n";
    }
    u.placed.clear();
    for (std::string_view rest = told; !rest.empty();) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The lock over the placements. Once the program is ending they are the
// end's: the caller waits there for the program to end, changing nothing.
std::unique_lock<std::mutex> hold_placements() {
    static const bool hooked = [] {
        process::at_children_ended(undo_at_end);
        return true;
    }();
    (void)hooked;
    std::unique_lock lock(unsettled().mutex);
    if (unsettled().ending) {
        lock.unlock();
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return lock;
}

using Held = std::unique_lock<std::mutex>;
using Ticket = std::uint64_t;

// Creates the target's folders, keeps what is there as its backup, then
// puts the new content there as a new file. When that fails the target is
// undone at once: an error never leaves a half-placed file behind. A path
// leading out of the project, or to a folder, a pipe or a device, is refused
// before anything. Called with the placements held (`hold_placements`).
Result<Ticket> place(const Held&, const fs::path& root, const std::string& relative, std::string_view content,
                     std::string_view put_error) {
    auto resolved = file_place(root, relative, false);
    if (!resolved) return std::unexpected(resolved.error());
    const fs::path& target = *resolved;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("cible : " + sys(ec));
    Placed placed{target, std::nullopt, root, relative, std::nullopt, false, std::string(content)};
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
        (void)undo(placed);
        return fail(std::string(put_error) + sys(put_ec));
    }
    placed.arrived = true;
    Unsettled& u = unsettled();
    const Ticket ticket = u.next++;
    u.placed.emplace(ticket, std::move(placed));
    return ticket;
}

// Whether the placed file is still where the gate found it: the path leads
// to the same place, and the file there holds exactly vorlane's text.
bool still_placed(const Placed& placed) {
    const auto again = inside_project(placed.root, placed.relative);
    return again && *again == placed.target && holds_placed(placed.target, placed);
}

using Notes = std::vector<std::optional<std::string>>;

struct Settled {
    // For each ticket, in the order given: what its rollback left in place.
    Notes notes;
    // Whether the files stay in the project (promoted).
    bool kept = false;
};

// Keeps the placed files, or undoes them in the reverse order of their
// placing, so a target that is itself another target's backup gets its
// content back before it is used. Files are kept only when every one of
// them still holds what vorlane placed: a save that came meanwhile means
// the gate judged someone else's text, so the whole lot is undone as after
// a red gate, and that save stays, its original in the backup beside it.
Settled settle(const std::vector<Ticket>& tickets, bool keep_them) {
    const Held held = hold_placements();
    Unsettled& u = unsettled();
    // The files the gate did not judge as vorlane placed them.
    std::vector<bool> changed(tickets.size(), false);
    for (std::size_t i = 0; i < tickets.size(); ++i)
        if (const auto found = u.placed.find(tickets[i]); keep_them && found != u.placed.end())
            changed[i] = !still_placed(found->second);
    if (std::find(changed.begin(), changed.end(), true) != changed.end()) keep_them = false;
    Settled settled{Notes(tickets.size()), keep_them};
    for (std::size_t i = tickets.size(); i-- > 0;) {
        const auto found = u.placed.find(tickets[i]);
        if (found == u.placed.end()) continue;
        if (keep_them) {
            keep(found->second);
        } else {
            settled.notes[i] = undo(found->second);
            // A green gate that promotes nothing always says why.
            if (changed[i] && !settled.notes[i])
                settled.notes[i] = text::escape_controls(found->second.relative) +
                                   " a disparu depuis que vorlane y a placé son fichier : rien n'est promu";
        }
        u.placed.erase(found);
    }
    return settled;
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

// An error, followed by what the rollback that came with it left in place.
std::string with_notes(std::string error, const Notes& notes) {
    for (const auto& note : notes)
        if (note) error += " ; " + *note;
    return error;
}

// Builds and runs the project's gate over the placed files, then keeps them
// when it is green (and this is not a dry run) and they are still as
// placed, and undoes them otherwise, also when the gate cannot be built or
// run. The placements are not held meanwhile: a stop during the gate finds
// them and puts them back. `settled` receives whether they were kept and,
// for each placed file, what its rollback left in place.
Result<pilot::GateReport> gate_placed(const fs::path& root, const LocalConstructRequest& request,
                                      const std::vector<Ticket>& placed, bool dry_run, Settled& settled) {
    auto gate = pilot::CommandGate::make(root, request.gate_commands);
    Result<pilot::GateReport> report =
        gate ? gate->evaluate(request.gate_timeout, std::nullopt) : std::unexpected(gate.error());
    settled = settle(placed, report && report->green && !dry_run);
    if (!report) return fail(with_notes(std::move(report.error()), settled.notes));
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
    const fs::path staged = *root / staged_relative;
    const fs::path target = *root / relative;
    Ticket placed = 0;
    {
        // Staged and placed whole before a stop can end the program.
        const Held held = hold_placements();
        auto staged_at = file_place(*root, staged_relative, true);
        if (!staged_at) return std::unexpected(staged_at.error());
        std::error_code ec;
        fs::create_directories(staged_at->parent_path(), ec);
        if (ec) return fail("staging : " + sys(ec));
        if (auto wrote = write_new(*staged_at, fence->code)) return fail("écriture staging : " + sys(wrote));
        auto one = place(held, *root, relative, fence->code, "copie gate : ");
        if (!one) return std::unexpected(one.error());
        placed = *one;
    }
    Settled settled;
    auto gate = gate_placed(*root, request, {placed}, request.dry_run, settled);
    if (!gate) return std::unexpected(gate.error());

    LocalConstructReport report;
    report.relative_path = request.relative_path;
    report.staging_path = staged;
    report.target_path = target;
    report.promoted = settled.kept;
    report.gate = std::move(*gate);
    report.language = fence->info;
    report.model = request.model;
    report.bytes = fence->code.size();
    report.turns = 1;
    report.gate_runs = 1;
    report.dry_run = request.dry_run;
    report.rollback_note = settled.notes.front();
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
        // Someone writes to this file now: no further turn goes over them.
        if (report->gate.green || report->rollback_note) return report;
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
        // Someone writes to this file now: the batch is not placed over them.
        if (report->rollback_note) return fail(*report->rollback_note);
        auto staged = files::read(report->staging_path);
        if (!staged) return fail(fmt::format("lecture staging {} : {}", p, sys(staged.error())));
        reports.push_back(std::move(*report));
        staged_texts.push_back(std::move(*staged));
    }
    if (request.dry_run) return reports;

    auto root = canonical_root(request.project_root);
    if (!root) return std::unexpected(root.error());
    std::vector<Ticket> placed;
    {
        Held held = hold_placements();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto one =
                place(held, *root, clean_relative_path(paths[i]), staged_texts[i], fmt::format("écriture {} : ", paths[i]));
            if (!one) {
                held.unlock();
                return fail(with_notes(std::move(one.error()), settle(placed, false).notes));
            }
            placed.push_back(*one);
        }
    }
    Settled settled;
    auto gate = gate_placed(*root, request, placed, false, settled);
    if (!gate) return std::unexpected(gate.error());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        LocalConstructReport& r = reports[i];
        r.gate = *gate;
        r.promoted = settled.kept;
        r.dry_run = false;
        r.gate_runs = saturating_add(r.gate_runs, std::uint32_t{1});
        r.rollback_note = settled.notes[i];
    }
    return reports;
}

std::optional<std::string> rollback_notes(const std::vector<LocalConstructReport>& reports) {
    std::vector<std::string> notes;
    for (const auto& r : reports)
        if (r.rollback_note) notes.push_back(*r.rollback_note);
    if (notes.empty()) return std::nullopt;
    return text::join(notes, " ; ");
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
    // A green gate is the model's success only when it judged the model's
    // text: kept (promoted), or in a dry run with nothing written over it
    // since. A gate that ran over someone else's save judged their text.
    const bool succeeded = report.promoted || (report.dry_run && report.gate.green && !report.rollback_note);
    in.terminal_status = succeeded ? "succeeded" : "failed";
    in.gate_success = succeeded;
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
