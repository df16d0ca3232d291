#include "pilot/git_boundary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>

#include "pilot/gate.hpp"
#include "pilot/git_compare.hpp"
#include "pilot/git_picture.hpp"
#include "pilot/git_runner.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"
#include "workspace/config.hpp"
#include "workspace/platform.hpp"

namespace vorlane::pilot {

namespace fs = std::filesystem;

namespace {

using boundary::ObjectFormat;
using boundary::Observation;
using boundary::Pins;
using boundary::observe;
using boundary::entries;
using boundary::git_error;
using boundary::git_line;
using boundary::git_raw;
using boundary::git_run;
using boundary::kGitSeconds;

constexpr std::string_view kNotAWorkTree = "le projet n'est pas un worktree Git";
constexpr std::string_view kScratchPrefix = "vorlane-frontiere-";
// Repositories inside repositories inside the project, and so on: past this
// depth the capture refuses rather than leave a folder unwatched.
constexpr int kMaxNesting = 8;
constexpr std::size_t kMaxIndexBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxRulesBytes = std::size_t{8} << 20;
// Bytes of paths handed to one git command line.
constexpr std::size_t kMaxArgumentBytes = 64 * 1024;

// One change as Git's --raw -z output gives it: ":<mode before> <mode
// after> <object before> <object after> <status>", then its path.
struct RawChange {
    std::string mode_before, mode_after, id_before, id_after, status, path;
};

std::vector<RawChange> raw_changes(std::string_view z) {
    std::vector<RawChange> out;
    const auto parts = entries(z);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string_view head = parts[i];
        // `log` puts a line end between its commits.
        while (head.starts_with('\n')) head.remove_prefix(1);
        if (!head.starts_with(':')) continue;
        const auto fields = text::split(head.substr(1), " ");
        const std::string& path = parts[++i];
        if (fields.size() < 5) continue;
        out.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], path});
    }
    return out;
}

// The filter drivers the configuration of the repository at `dir` names
// (any scope, includes followed), by their names.
Result<std::vector<std::string>> configured_filters(const fs::path& dir, const Pins* pins) {
    auto out = git_run(dir, {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}, pins);
    if (!out) return std::unexpected(out.error());
    std::set<std::string> names;
    if (!out->success()) {
        // Nothing found is status 1 with nothing said.
        if (out->exit_code == 1 && text::trim(out->err).empty()) return std::vector<std::string>();
        return fail(git_error(*out));
    }
    // Each key reads "filter.<name>.<setting>"; the name may hold dots.
    for (const auto& key : entries(out->out)) {
        const auto last = key.rfind('.');
        if (key.starts_with("filter.") && last != std::string::npos && last > 7) names.insert(key.substr(7, last - 7));
    }
    return std::vector<std::string>(names.begin(), names.end());
}

// The commit HEAD names, or nothing when HEAD has no commit yet.
Result<std::optional<std::string>> head_commit(const fs::path& project_dir, const Pins* pins) {
    auto out = git_run(project_dir, {"rev-parse", "-q", "--verify", "HEAD^{commit}"}, pins);
    if (!out) return std::unexpected(out.error());
    if (!out->success()) {
        if (out->exit_code == 1 && text::trim(out->err).empty()) return std::optional<std::string>();
        return fail(git_error(*out));
    }
    const std::string id(text::trim(out->out));
    if (id.empty()) return std::optional<std::string>();
    return std::optional<std::string>(id);
}

// The top of the work tree holding the project folder, as Git prints it;
// nothing when Git finds no work tree there.
Result<std::optional<std::string>> top_of_work_tree(const fs::path& project_dir, const Pins* pins) {
    auto out = git_run(project_dir, {"rev-parse", "--show-toplevel"}, pins);
    if (!out) return std::unexpected(out.error());
    if (!out->success()) return std::optional<std::string>();
    std::string top = std::move(out->out);
    if (top.ends_with('\n')) top.pop_back();
    return std::optional<std::string>(std::move(top));
}

// Git's short name of a commit, or its first characters when Git cannot say.
std::string short_id(const fs::path& project_dir, const std::string& id, const Pins* pins) {
    auto out = git_raw(project_dir, {"rev-parse", "--short", id}, pins);
    if (out && !text::trim(*out).empty()) return std::string(text::trim(*out));
    return id.substr(0, 7);
}

std::string link_message(std::string_view path) {
    return "lien symbolique interdit dans le périmètre d'écriture : " + text::decode_lossy(path);
}

bool is_folder(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool present(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether the file system holding the work tree whose top is `top` takes
// names differing by case alone for one name: ".GIT" there is then the very
// ".git" Git found. It only reads; without a ".git" at the top to ask,
// names are taken as distinct.
bool fold_case_here(const fs::path& top) {
    struct stat git{}, upper{};
    return ::lstat((top / ".git").c_str(), &git) == 0 && ::lstat((top / ".GIT").c_str(), &upper) == 0 &&
           git.st_dev == upper.st_dev && git.st_ino == upper.st_ino;
}

// --- What a path holds -------------------------------------------------------

// How a commit or an index entry names what it stores at a path: the kind
// by its mode ("-" for nothing), then the object id.
std::string stored_content(std::string_view mode, std::string_view id) {
    if (mode == "000000") return "-";
    if (mode == "120000") return "l:" + std::string(id);
    if (mode == "160000") return "g:" + std::string(id);
    return "f:" + std::string(id);
}

// --- The ignore rules at capture ---------------------------------------------

// Git's rule: trailing spaces go, unless the last of them is escaped.
void trim_trailing_spaces(std::string& line) {
    std::optional<std::size_t> last_space;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (!last_space) last_space = i;
        } else if (line[i] == '\\') {
            if (++i >= line.size()) return;
            last_space.reset();
        } else {
            last_space.reset();
        }
    }
    if (last_space) line.resize(*last_space);
}

// A folder's name as the literal start of a pattern.
std::string glob_literal(std::string_view folder) {
    std::string out;
    for (const char c : folder) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    // A pattern starting with these would read as a comment or a negation.
    if (out.starts_with('#') || out.starts_with('!')) out.insert(0, 1, '\\');
    return out;
}

// Appends the rules of an ignore file read in `folder` (relative to the top
// of the work tree; empty for the top's own .gitignore and for the
// repository's exclude file) to `out`, written as rules of one exclude file
// rooted at the top: a rule without a slash matches a name anywhere below its
// folder, one with a slash is anchored to its folder. Written after the rules
// of the folders above it, a deeper file's rule wins as it does in Git.
void add_rules(std::string& out, std::string_view folder, std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    const std::string prefix = folder.empty() ? std::string() : glob_literal(folder);
    for (std::string_view raw : text::split(content, "\n")) {
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        if (raw.empty() || raw.starts_with('#')) continue;
        std::string rule(raw);
        trim_trailing_spaces(rule);
        if (rule.empty()) continue;
        if (folder.empty()) {
            out += rule;
            out += '\n';
            continue;
        }
        std::string_view body = rule;
        const bool negated = body.starts_with('!');
        if (negated) body.remove_prefix(1);
        std::string_view stem = body;
        if (stem.ends_with('/')) stem.remove_suffix(1);
        if (stem.empty()) continue;
        if (negated) out += '!';
        out += prefix;
        if (stem.find('/') == std::string_view::npos) {
            out += "/**/";
        } else {
            out += '/';
            if (body.starts_with('/')) body.remove_prefix(1);
        }
        out += body;
        out += '\n';
    }
}

// --- A private place for Git's files -----------------------------------------

// The parts of a Git common folder that the private one the boundary hands
// Git links to, present or not yet: everything shared but the
// configuration it holds itself, and the hooks, which it leaves out.
constexpr std::array kSharedParts = {"objects", "refs", "packed-refs", "logs", "info", "shallow",
                                     "worktrees", "reftable", "modules", "remotes", "branches"};

// Writes `data` into a new file `name` of the folder `dir_fd`, 0600, with the
// given modification time; `what` names the copy in an error.
Result<void> put_at(int dir_fd, const char* name, std::string_view data, std::string_view what,
                    const std::optional<timespec>& time = {}) {
    const auto error = [what](int e) {
        return fail(std::string(what) + " : " + files::error_text({e, std::generic_category()}));
    };
    files::Fd fd{::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd.fd < 0) return error(errno);
    while (!data.empty()) {
        const ssize_t n = ::write(fd.fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return error(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (time) {
        const timespec times[2] = {*time, *time};
        if (::futimens(fd.fd, times) != 0) return error(errno);
    }
    return {};
}

// A private folder (0700, in the shared temporary folder) holding the copy of
// the index, the rules and the configuration Git is handed for one capture or
// check, removed with them at every end.
class Workbench {
public:
    static Result<Workbench> open() {
        if (stale_files::sweep_due((scratch::temporary_folder() / kScratchPrefix).native()))
            scratch::sweep(kScratchPrefix);
        auto folder = scratch::Folder::make(kScratchPrefix);
        if (!folder) return fail("copie privée de l'index Git : " + folder.error());
        return Workbench(std::move(*folder));
    }

    // Git's pins for this capture or check on the bench's index: the
    // configuration held, the case folding of the work tree's file system
    // (see fold_case_here) and the filters held.
    const Pins* pins() const { return &pins_; }
    // The same configuration for a call on the repository's own index.
    const Pins* repository() const { return &repository_; }
    // What the person's next commit takes is read from the repository's own
    // index, or, once Git can no longer read that one (named as a write of
    // its own), from the captured copy: nothing else is then taken as staged.
    const Pins* staged() const { return person_index_ ? &repository_ : &pins_; }
    void set_aside_person_index() { person_index_ = false; }
    void hold_case_folding(bool fold) { pins_.fold_case = fold; }
    // Leaves every filter driver the repository at `dir` configures now
    // without a command, for this capture or check.
    Result<void> hold_filters(const fs::path& dir) {
        auto filters = configured_filters(dir, repository());
        if (!filters) return std::unexpected(filters.error());
        pins_.filters = std::move(*filters);
        return {};
    }
    // From now on Git reads the repository whose common folder is
    // `common_dir` through `configuration` (a configuration file's text)
    // instead of the files there: a private common folder holds it, and
    // links to the rest of the repository's shared parts.
    Result<void> hold_configuration(const fs::path& common_dir, std::string_view configuration) {
        constexpr std::string_view kWhat = "copie privée de la configuration Git";
        const auto error = [&](int e) {
            return fail(std::string(kWhat) + " : " + files::error_text({e, std::generic_category()}));
        };
        if (::mkdirat(folder_.fd(), "commun", 0700) != 0) return error(errno);
        auto opened = files::open_folder_at(folder_.fd(), "commun");
        if (!opened) return error(opened.error().value());
        files::Fd common{*opened};
        for (const char* part : kSharedParts)
            if (::symlinkat((common_dir / part).c_str(), common.fd, part) != 0) return error(errno);
        if (auto ok = put_at(common.fd, "config", configuration, kWhat); !ok) return ok;
        pins_.common_dir = repository_.common_dir = folder_.path() / "commun";
        return {};
    }
    fs::path rules() const { return folder_.path() / "exclusions"; }
    // A file of the bench's own, for Git's output too long to hold.
    fs::path file(const char* name) const { return folder_.path() / name; }

    // Writes a file of the folder, 0600, with the given modification time.
    Result<void> put(const char* name, std::string_view data, const std::optional<timespec>& time = {}) const {
        return put_at(folder_.fd(), name, data, "copie privée de l'index Git", time);
    }

    // The index file as Git left it, and its modification time.
    Result<std::pair<std::string, timespec>> take_index() const {
        struct stat st{};
        if (::fstatat(folder_.fd(), "index", &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail("copie privée de l'index Git : " + files::error_text({errno, std::generic_category()}));
        auto bytes = files::read_at(folder_.fd(), "index", kMaxIndexBytes);
        if (!bytes) return fail("copie privée de l'index Git : " + files::error_text(bytes.error()));
        return std::pair{std::move(*bytes), st.st_mtim};
    }

private:
    explicit Workbench(scratch::Folder folder) : folder_(std::move(folder)) { pins_.index = folder_.path() / "index"; }
    scratch::Folder folder_;
    Pins pins_;
    Pins repository_;
    bool person_index_ = true;
};

// A bench on which Git reads the boundary's repository through the
// configuration captured.
Result<Workbench> bench_for(const GitBoundary& b) {
    auto bench = Workbench::open();
    if (!bench) return bench;
    if (auto ok = bench->hold_configuration(b.common_dir, b.configuration); !ok) return std::unexpected(ok.error());
    return bench;
}

// Puts on the bench the boundary's captured index and rules, and holds the
// filters and case folding of the check.
Result<void> hold_captured_state(Workbench& bench, const GitBoundary& b) {
    bench.hold_case_folding(fold_case_here(b.work_tree_top));
    if (auto ok = bench.hold_filters(b.project_dir); !ok) return ok;
    if (b.has_index) {
        const timespec time{static_cast<time_t>(b.index_seconds), static_cast<long>(b.index_nanoseconds)};
        if (auto ok = bench.put("index", b.index, time); !ok) return ok;
    }
    return bench.put("exclusions", b.exclusions);
}

// --- The index as Git recorded it ------------------------------------------

// What a boundary compares the work tree through: the bytes of the index
// captured, the project folder relative to the top of the work tree (empty,
// or ending with "/") and the object format.
struct RecordedIndex {
    std::string_view bytes;
    std::string_view prefix;
    ObjectFormat format = ObjectFormat::Sha1;
};

// A regular file's entry in an index file: the status Git recorded for it
// (each field cut to 32 bits, as Git stores it) and the content it names.
struct RecordedFile {
    std::uint32_t ctime_s = 0, ctime_ns = 0, mtime_s = 0, mtime_ns = 0, ino = 0, size = 0;
    std::string content;  // "f:" and the object id
    std::string path;     // relative to the top of the work tree
};

std::uint32_t big_endian_32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// The regular files of stage 0 an index file of version 2, 3 or 4 records
// (version 4 writes each path as what it keeps of the previous one and a new
// end). Anything else Git would not have written is refused.
Result<std::vector<RecordedFile>> recorded_files(std::string_view b, ObjectFormat format) {
    const auto unreadable = [] { return fail("index Git illisible : format non reconnu"); };
    if (b.size() < 12 || !b.starts_with("DIRC")) return unreadable();
    const std::uint32_t version = big_endian_32(b, 4);
    if (version < 2 || version > 4) return unreadable();
    const std::uint32_t count = big_endian_32(b, 8);
    const std::size_t id_size = format == ObjectFormat::Sha256 ? 32 : 20;
    constexpr std::size_t kHex = 16;
    std::vector<RecordedFile> out;
    std::string previous;
    std::size_t at = 12;
    for (std::uint32_t n = 0; n < count; ++n) {
        const std::size_t start = at;
        if (b.size() - at < 40 + id_size + 2) return unreadable();
        RecordedFile f;
        f.ctime_s = big_endian_32(b, at);
        f.ctime_ns = big_endian_32(b, at + 4);
        f.mtime_s = big_endian_32(b, at + 8);
        f.mtime_ns = big_endian_32(b, at + 12);
        f.ino = big_endian_32(b, at + 20);
        const std::uint32_t mode = big_endian_32(b, at + 24);
        f.size = big_endian_32(b, at + 36);
        std::string id;
        for (std::size_t i = 0; i < id_size; ++i) {
            const auto byte = static_cast<unsigned char>(b[at + 40 + i]);
            id += "0123456789abcdef"[byte / kHex];
            id += "0123456789abcdef"[byte % kHex];
        }
        at += 40 + id_size;
        const std::uint32_t flags = (std::uint32_t{static_cast<unsigned char>(b[at])} << 8) |
                                    static_cast<unsigned char>(b[at + 1]);
        at += 2;
        if (version >= 3 && (flags & 0x4000) != 0) {
            if (b.size() - at < 2) return unreadable();
            at += 2;
        }
        std::string path;
        if (version == 4) {
            // How many bytes of the previous path to drop, as Git's varint.
            std::uint64_t drop = 0;
            for (bool first = true;; first = false) {
                if (at >= b.size() || drop > (std::uint64_t{1} << 56)) return unreadable();
                const auto c = static_cast<unsigned char>(b[at++]);
                drop = first ? (c & 127u) : ((drop + 1) << 7) | (c & 127u);
                if ((c & 128u) == 0) break;
            }
            const auto end = b.find('\0', at);
            if (drop > previous.size() || end == std::string_view::npos) return unreadable();
            path = previous.substr(0, previous.size() - drop);
            path.append(b.substr(at, end - at));
            at = end + 1;
        } else {
            const auto end = b.find('\0', at);
            if (end == std::string_view::npos) return unreadable();
            path.assign(b.substr(at, end - at));
            // The entry is padded with NULs to a multiple of eight bytes.
            at = start + ((end - start + 8) & ~std::size_t{7});
            if (at > b.size()) return unreadable();
        }
        previous = path;
        if ((mode & 0170000u) == 0100000u && ((flags >> 12) & 3u) == 0) {
            f.content = "f:" + id;
            f.path = std::move(path);
            out.push_back(std::move(f));
        }
    }
    return out;
}

// Whether the file's status on disk is still the one its entry records:
// times (nanoseconds only where Git recorded them), inode and size. The
// device is left out, as Git leaves it out: a remount would otherwise make
// every file one to read again.
bool same_status(const RecordedFile& f, const struct stat& st) {
    const auto cut = [](auto v) { return static_cast<std::uint32_t>(v); };
    return f.mtime_s == cut(st.st_mtim.tv_sec) && f.ctime_s == cut(st.st_ctim.tv_sec) &&
           (f.mtime_ns == 0 || f.mtime_ns == cut(st.st_mtim.tv_nsec)) &&
           (f.ctime_ns == 0 || f.ctime_ns == cut(st.st_ctim.tv_nsec)) && f.ino == cut(st.st_ino) &&
           f.size == cut(st.st_size) && S_ISREG(st.st_mode);
}

// --- Listing changes ---------------------------------------------------------

// What `listed_changes` found.
struct Listing {
    std::vector<std::string> paths;
    // For each listed path whose entry in the repository's index differs
    // from the base, what the index records there, which the next commit
    // takes: "<mode> <object>" ("000000" and zeros for no entry), or for a
    // path left unmerged "<mode> <object> <stage>;" of each of its stages.
    // A path absent here is recorded as the base stores it.
    std::map<std::string, std::string> staged;
};

// What the index records at the paths of `unmerged` (relative to `dir`),
// each stage as "<mode> <object> <stage>;", into `staged`.
Result<void> unmerged_entries(const fs::path& dir, const std::vector<std::string>& unmerged,
                              std::map<std::string, std::string>& staged, const Pins* pins) {
    for (std::size_t i = 0; i < unmerged.size();) {
        std::vector<std::string> call = {"ls-files", "-s", "-z", "--"};
        std::size_t bytes = 0;
        while (i < unmerged.size() && (bytes == 0 || bytes + unmerged[i].size() < kMaxArgumentBytes)) {
            bytes += unmerged[i].size() + 1;
            call.push_back(":(literal)" + unmerged[i++]);
        }
        auto listed = git_raw(dir, call, pins);
        if (!listed) return std::unexpected(listed.error());
        // Each entry reads "<mode> <object> <stage>\t<path>".
        for (const auto& e : entries(*listed)) {
            const auto tab = e.find('\t');
            if (tab != std::string::npos) staged[e.substr(tab + 1)] += e.substr(0, tab) + ";";
        }
    }
    return {};
}

// The paths, relative to the project folder, whose work tree content or
// whose entry in the repository's index differs from `base` (a staged change
// that the work tree no longer shows is still bound for the next commit),
// and the untracked ones; sorted, without duplicates, a folder holding a
// repository of its own named without its final "/".
//
// The work tree is compared through the bench's index, never the
// repository's: Git refreshes the index it compares with, and would
// otherwise rewrite the person's. Submodules are listed when their
// checked-out commit differs, whatever setting says to ignore them; what
// changed inside them is for their own boundary. Untracked paths are judged
// by the bench's rules alone. -z keeps names unquoted and unescaped, and
// --no-renames lists both sides of a rename: otherwise a file moved from
// outside the scope into it would show only under its new, allowed name.
//
// Git compares a file whose status changed through the conversions its
// attributes name (keywords, line ends, an encoding; no filter runs, the
// bench leaves every driver without a command), and a turn may name one
// that hides a change or makes one up. So every file whose status is no
// longer the one `recorded` holds for it, and that Git does not list, is
// compared again: its bytes as they lie on disk against the content its
// entry names; and a file Git lists whose bytes are what the base stores is
// not listed.
Result<Listing> listed_changes(const fs::path& dir, const std::string& base, const Workbench& bench,
                               const RecordedIndex& recorded, const std::vector<std::string>& set_aside = {}) {
    std::vector<RecordedFile> restated;
    if (!recorded.bytes.empty()) {
        auto files = recorded_files(recorded.bytes, recorded.format);
        if (!files) return std::unexpected(files.error());
        for (auto& f : *files) {
            if (!f.path.starts_with(recorded.prefix)) continue;
            f.path.erase(0, recorded.prefix.size());
            struct stat st{};
            if (::lstat((dir / f.path).c_str(), &st) != 0 || !same_status(f, st)) restated.push_back(std::move(f));
        }
    }
    Listing out;
    std::vector<std::string>& paths = out.paths;
    const auto add = [&](Result<std::string> listed) -> Result<void> {
        if (!listed) return std::unexpected(listed.error());
        for (auto& e : entries(*listed)) {
            if (e.ends_with('/')) e.pop_back();
            if (!e.empty()) paths.push_back(std::move(e));
        }
        return {};
    };
    // The index against the base, with what it records: each change reads
    // ":<base mode> <index mode> <base object> <index object> <status>",
    // then its path; an unmerged path ("U") is asked for stage by stage.
    auto staged = git_raw(dir, {"diff-index", "--cached", "--no-color", "--raw", "--no-abbrev", "-z", "--no-renames",
                                "--relative", "--ignore-submodules=dirty", base, "--"},
                          bench.staged());
    if (!staged) return std::unexpected(staged.error());
    std::vector<std::string> unmerged;
    for (const auto& change : raw_changes(*staged)) {
        paths.push_back(change.path);
        if (change.status == "U") unmerged.push_back(change.path);
        else out.staged[change.path] = change.mode_after + " " + change.id_after;
    }
    if (auto ok = unmerged_entries(dir, unmerged, out.staged, bench.staged()); !ok) return std::unexpected(ok.error());
    // The work tree against the base, with what the base stores at each
    // path. Git compares a file through the conversions its attributes name
    // (line ends, keywords, an encoding): a file whose bytes on disk are
    // what the base stores, under the same mode, is unchanged whatever such
    // a conversion makes of it, and is not listed.
    std::vector<std::string> diff = {"diff", "--no-ext-diff", "--no-color", "--raw",  "--no-abbrev", "-z",
                                     "--no-renames", "--relative", "--ignore-submodules=dirty", base, "--"};
    for (const auto& path : set_aside) diff.push_back(":(exclude,literal)" + path);
    auto worked = git_raw(dir, diff, bench.pins());
    if (!worked) return std::unexpected(worked.error());
    for (auto& change : raw_changes(*worked)) {
        if (change.mode_after == change.mode_before && change.mode_before != "160000" &&
            observe(dir / change.path, recorded.format).content == stored_content(change.mode_before, change.id_before))
            continue;
        paths.push_back(std::move(change.path));
    }
    if (auto ok = add(git_raw(dir, {"ls-files", "--others", "-z", "--exclude-from=" + bench.rules().string()},
                              bench.pins()));
        !ok)
        return std::unexpected(ok.error());
    std::sort(paths.begin(), paths.end());
    const std::set<std::string> listed(paths.begin(), paths.end());
    for (auto& f : restated)
        if (!listed.contains(f.path) && observe(dir / f.path, recorded.format).content != f.content)
            paths.push_back(std::move(f.path));
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return out;
}

// --- The person's refs ------------------------------------------------------

// The refs the boundary keeps for the person: every ref of every namespace
// by the object it names, every entry of the stash (a stash entry lives in
// the reflog of refs/stash alone: dropping one leaves the ref as it was), and
// the branch HEAD stands on.
struct Refs {
    std::map<std::string, std::string> named;  // "refs/…" but refs/stash -> object id
    std::multiset<std::string> stash;          // the commit of each stash entry
    std::string head_branch;                   // empty when HEAD is detached
};

Result<Refs> read_refs(const fs::path& dir, const Pins* pins) {
    Refs refs;
    auto listed = git_raw(dir, {"for-each-ref", "--format=%(objectname) %(refname)"}, pins);
    if (!listed) return std::unexpected(listed.error());
    bool stash = false;
    // A ref's name holds no space nor line end.
    for (const auto& line : text::split(*listed, "\n")) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string name = line.substr(space + 1);
        if (name == "refs/stash") {
            stash = true;
            refs.stash.insert(line.substr(0, space));
        } else {
            refs.named.emplace(std::move(name), line.substr(0, space));
        }
    }
    if (stash) {
        auto entries_listed = git_raw(dir, {"log", "--walk-reflogs", "--no-show-signature", "--no-color",
                                            "--format=%H", "refs/stash", "--"},
                                     pins);
        if (!entries_listed) return std::unexpected(entries_listed.error());
        std::multiset<std::string> logged;
        for (const auto& line : text::split(*entries_listed, "\n"))
            if (!line.empty()) logged.insert(line);
        // Without a reflog, the ref itself is the one entry.
        if (!logged.empty()) refs.stash = std::move(logged);
    }
    auto head = git_run(dir, {"symbolic-ref", "-q", "HEAD"}, pins);
    if (!head) return std::unexpected(head.error());
    if (head->success()) refs.head_branch = std::string(text::trim(head->out));
    return refs;
}

// Whether a ref made during the run is only the agent's own work: a branch
// or a tag, which Git shows the person as such and which changes nothing
// else. A replacement changes the objects Git shows, a note the log, a
// remote's branch what the person's branches are compared with.
bool own_work(std::string_view name) { return name.starts_with("refs/heads/") || name.starts_with("refs/tags/"); }

// The person's refs the agent deleted, moved or rewritten since `then`, by
// name; "refs/stash" once when any stash entry of theirs is gone. The branch
// HEAD stood on and still stands on moves with the agent's commits: what
// those hold is judged with HEAD. Refs made since are named unless they are
// the agent's own work (see own_work).
std::vector<std::string> refs_changed(const Refs& then, const Refs& now) {
    std::vector<std::string> out;
    for (const auto& [name, id] : then.named) {
        if (name == then.head_branch && name == now.head_branch) continue;
        const auto found = now.named.find(name);
        if (found == now.named.end() || found->second != id) out.push_back(name);
    }
    for (const auto& entry : now.named)
        if (!then.named.contains(entry.first) && !own_work(entry.first)) out.push_back(entry.first);
    for (const auto& id : then.stash)
        if (then.stash.count(id) > now.stash.count(id)) {
            out.emplace_back("refs/stash");
            break;
        }
    return out;
}

// What a commit since the capture stored at a path.
struct Committed {
    std::string path;
    std::string content;
};

// Every path each commit in `base..head` changed, merges included (against
// their first parent, which is what a merge brings), with what it stored
// there: even a change that a later commit put back stays in the history.
Result<std::vector<Committed>> committed_since(const fs::path& dir, const std::string& base, const std::string& head,
                                               const Pins* pins) {
    auto raw = git_raw(dir, {"log", "--no-show-signature", "--no-color", "--no-ext-diff", "--no-textconv", "--format=",
                             "--raw", "--no-abbrev", "-z", "--diff-merges=first-parent", "--no-renames", "--relative",
                             "--ignore-submodules=dirty", base + ".." + head, "--"},
                       pins);
    if (!raw) return std::unexpected(raw.error());
    std::vector<Committed> out;
    for (auto& change : raw_changes(*raw))
        out.push_back({std::move(change.path), stored_content(change.mode_after, change.id_after)});
    return out;
}

// --- The repository's configuration at capture -----------------------------

// Text in double quotes as a configuration file reads it back: a value, or
// the name of a subsection, which holds no line end.
std::string config_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// The repository's own configuration as Git reads it in `dir` now (its file,
// the work tree's own file when the repository keeps one, and every file
// they include, conditions weighed now), flattened into the text of one
// configuration file that includes nothing and needs no other. The user's
// and the machine's settings are not the repository's, and stay where they
// are.
Result<std::string> repository_configuration(const fs::path& dir) {
    auto listed = git_raw(dir, {"config", "--list", "-z", "--show-scope", "--includes"});
    if (!listed) return listed;
    // Each setting comes as its scope, then "<key>\n<value>", or the key
    // alone for a name without a value (true); each ended by a NUL.
    const auto parts = text::split(*listed, std::string_view("\0", 1));
    std::string out;
    std::string header;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i] != "local" && parts[i] != "worktree") continue;
        const std::string_view entry = parts[i + 1];
        const auto end = entry.find('\n');
        const std::string_view key = entry.substr(0, end);
        const auto first = key.find('.');
        const auto last = key.rfind('.');
        if (first == std::string_view::npos) continue;
        const std::string_view section = key.substr(0, first);
        // What the includes held is listed in their place; the work tree's
        // own file is merged in here.
        if (section == "include" || section == "includeif" || key == "extensions.worktreeconfig") continue;
        std::string wanted = "[" + std::string(section);
        if (last > first) wanted += " " + config_quoted(key.substr(first + 1, last - first - 1));
        wanted += "]\n";
        if (wanted != header) out += header = std::move(wanted);
        out += '\t';
        out += key.substr(last + 1);
        if (end != std::string_view::npos) out += " = " + config_quoted(entry.substr(end + 1));
        out += '\n';
    }
    return out;
}

// The settings of the repository's own scopes Git lists in `dir` through
// `git config --list` and `args` (its includes, or one file), each as
// "<key>\n<value>" by the file it came from; the include settings
// themselves are left out, as the flattened configuration leaves them.
Result<std::vector<std::pair<std::string, std::string>>> configuration_settings(
    const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> call = {"config", "--list", "-z", "--show-origin", "--show-scope"};
    call.insert(call.end(), args.begin(), args.end());
    auto listed = git_raw(dir, call);
    if (!listed) return std::unexpected(listed.error());
    // Each setting comes as its scope, its origin, then "<key>\n<value>".
    const auto parts = text::split(*listed, std::string_view("\0", 1));
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i + 2 < parts.size(); i += 3) {
        // A file named on the command line (the captured copy) comes as
        // "command", as the settings every call pins do, from no file.
        const bool named_file = parts[i] == "command" && parts[i + 1].starts_with("file:");
        if (parts[i] != "local" && parts[i] != "worktree" && !named_file) continue;
        const std::string& entry = parts[i + 2];
        const std::string key = entry.substr(0, entry.find('\n'));
        if (key.starts_with("include.") || key.starts_with("includeif.") || key == "extensions.worktreeconfig")
            continue;
        std::string origin = parts[i + 1];
        if (origin.starts_with("file:")) origin.erase(0, 5);
        out.emplace_back(std::move(origin), entry);
    }
    return out;
}

// The files through which the repository's configuration, as Git reads it
// now (includes followed, their conditions weighed now), differs from the
// one captured: the file each new or changed setting comes from, or the
// repository's own file when settings only went. Absolute.
Result<std::vector<fs::path>> configuration_written(const GitBoundary& b, const Workbench& bench) {
    auto now = repository_configuration(b.project_dir);
    // A file Git can no longer read is in Git's folder, named there, or
    // one it includes, which Git names in its error.
    if (!now) return std::vector<fs::path>();
    if (*now == b.configuration) return std::vector<fs::path>();
    auto then = configuration_settings(b.project_dir, {"--file", (bench.repository()->common_dir / "config").string()});
    if (!then) return std::unexpected(then.error());
    auto current = configuration_settings(b.project_dir, {"--includes"});
    if (!current) return std::unexpected(current.error());
    std::multiset<std::string> kept;
    for (auto& [origin, entry] : *then) kept.insert(std::move(entry));
    std::set<fs::path> out;
    for (const auto& [origin, entry] : *current) {
        if (const auto found = kept.find(entry); found != kept.end()) {
            kept.erase(found);
            continue;
        }
        const fs::path file(origin);
        out.insert(file.is_absolute() ? file.lexically_normal() : (b.project_dir / file).lexically_normal());
    }
    if (out.empty()) out.insert(fs::path(b.common_dir) / "config");
    return std::vector<fs::path>(out.begin(), out.end());
}

// --- The state a boundary starts from ----------------------------------------

// An entry of the index: "<tag> <mode> <id> <stage>\t<path>" as `ls-files -s -v` prints it.
struct IndexEntry {
    char tag = 'H';
    std::string mode;
    std::string id;
    std::string stage;
    std::string path;  // relative to the top of the work tree
};

std::vector<IndexEntry> parse_index_listing(std::string_view z) {
    std::vector<IndexEntry> out;
    for (const auto& e : entries(z)) {
        const auto tab = e.find('\t');
        if (tab == std::string::npos || e.size() < 2) continue;
        const auto fields = text::split(std::string_view(e).substr(2, tab - 2), " ");
        if (fields.size() != 3) continue;
        out.push_back({e[0], fields[0], fields[1], fields[2], e.substr(tab + 1)});
    }
    return out;
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Runs `git ARGS -- PATHS` in `dir` on the bench's index, in as many calls as
// the paths need to keep each command line short.
Result<void> git_on_paths(const fs::path& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& paths, const Workbench& bench) {
    for (std::size_t i = 0; i < paths.size();) {
        std::vector<std::string> call = args;
        call.emplace_back("--");
        std::size_t bytes = 0;
        while (i < paths.size() && (bytes == 0 || bytes + paths[i].size() < kMaxArgumentBytes)) {
            bytes += paths[i].size() + 1;
            call.push_back(paths[i++]);
        }
        if (auto ok = git_raw(dir, call, bench.pins()); !ok) return std::unexpected(ok.error());
    }
    return {};
}

// A file Git names by a path relative to `dir`, or absolute.
fs::path git_path(const fs::path& dir, const std::string& printed) {
    const fs::path p(printed);
    return p.is_absolute() ? p : dir / p;
}

// The rules Git judged untracked paths by at capture: the repository's
// exclude file, then every .gitignore Git read (tracked, untracked, and
// ignored ones in folders it walks), the folders above before those below.
Result<std::string> captured_rules(const fs::path& top, const fs::path& exclude_file,
                                   const std::vector<IndexEntry>& index, const Workbench& bench) {
    std::string rules;
    std::size_t budget = kMaxRulesBytes;
    const auto read_rules = [&](const fs::path& file, bool follow) -> Result<std::optional<std::string>> {
        struct stat st{};
        const int found = follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st);
        // Git reads no .gitignore through a link, and no folder.
        if (found != 0 || !S_ISREG(st.st_mode)) return std::optional<std::string>();
        auto content = files::read(file, budget);
        if (!content) {
            if (content.error() == std::errc::file_too_large)
                return fail("règles d'exclusion Git trop volumineuses : " + text::decode_lossy(file.native()));
            return std::optional<std::string>();
        }
        budget -= content->size();
        return std::optional<std::string>(std::move(*content));
    };
    auto own = read_rules(exclude_file, true);
    if (!own) return std::unexpected(own.error());
    if (*own) add_rules(rules, "", **own);

    std::set<std::string> ignore_files;
    for (const auto& e : index)
        if (base_name(e.path) == ".gitignore") ignore_files.insert(e.path);
    for (const bool ignored : {false, true}) {
        std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "-z"};
        // Ignored ones only where Git walks: an ignored folder comes whole, unopened.
        if (ignored) args.insert(args.end(), {"--ignored", "--directory"});
        args.insert(args.end(), {"--", ":(glob)**/.gitignore"});
        auto listed = git_raw(top, args, bench.pins());
        if (!listed) return std::unexpected(listed.error());
        for (auto& e : entries(*listed))
            if (base_name(e) == ".gitignore") ignore_files.insert(std::move(e));
    }
    std::map<std::string, std::string> by_folder;
    for (const auto& file : ignore_files) {
        const std::string folder = file == ".gitignore" ? std::string() : file.substr(0, file.size() - 11);
        // A rule cannot name a folder whose name holds a line end; Git's own
        // reading of that folder's rules goes unreproduced.
        if (folder.find_first_of("\r\n") == std::string::npos) by_folder.emplace(folder, file);
    }
    for (const auto& [folder, file] : by_folder) {
        auto content = read_rules(top / file, false);
        if (!content) return std::unexpected(content.error());
        if (*content) add_rules(rules, folder, **content);
    }
    return rules;
}

// The work tree as a boundary captures it: where its top is, the index with
// its flags cleared (held on the bench) and the ignore rules.
struct CapturedTree {
    std::string top;
    std::string prefix;  // the project folder relative to the top, with a final "/"
    ObjectFormat format = ObjectFormat::Sha1;
    std::string index;
    bool has_index = false;
    timespec index_time{};
    std::vector<IndexEntry> entries;
    std::string rules;
};

Result<CapturedTree> capture_tree(const fs::path& project_dir, Workbench& bench) {
    CapturedTree t;
    auto top = top_of_work_tree(project_dir, bench.repository());
    if (!top) return std::unexpected(top.error());
    if (!*top) return fail(std::string(kNotAWorkTree));
    t.top = std::move(**top);
    bench.hold_case_folding(fold_case_here(t.top));
    if (auto ok = bench.hold_filters(project_dir); !ok) return std::unexpected(ok.error());
    auto prefix = git_line(project_dir, {"rev-parse", "--show-prefix"}, bench.repository());
    if (!prefix) return std::unexpected(prefix.error());
    t.prefix = std::move(*prefix);
    auto format = git_line(project_dir, {"rev-parse", "--show-object-format"}, bench.repository());
    if (!format) return std::unexpected(format.error());
    t.format = *format == "sha256" ? ObjectFormat::Sha256 : ObjectFormat::Sha1;
    auto index_path = git_line(project_dir, {"rev-parse", "--git-path", "index"}, bench.repository());
    if (!index_path) return std::unexpected(index_path.error());
    auto exclude_path = git_line(project_dir, {"rev-parse", "--git-path", "info/exclude"}, bench.repository());
    if (!exclude_path) return std::unexpected(exclude_path.error());

    // The repository's index, read once from one descriptor, with the time
    // of that very file.
    auto fd = files::open_regular(git_path(project_dir, *index_path));
    if (fd) {
        files::Fd held{*fd};
        struct stat st{};
        if (::fstat(held.fd, &st) != 0)
            return fail("index Git illisible : " + files::error_text({errno, std::generic_category()}));
        if (static_cast<std::uint64_t>(st.st_size) > kMaxIndexBytes)
            return fail("index Git trop volumineux pour la frontière Git");
        // Git replaces its index by renaming a new file over it: the file
        // held keeps its size while read.
        auto bytes = files::read_prefix(held.fd, static_cast<std::size_t>(st.st_size));
        if (!bytes) return fail("index Git illisible : " + files::error_text(bytes.error()));
        t.index = std::move(*bytes);
        t.has_index = true;
        t.index_time = st.st_mtim;
        if (auto ok = bench.put("index", t.index, t.index_time); !ok) return std::unexpected(ok.error());
    } else if (fd.error() != std::errc::no_such_file_or_directory) {
        return fail("index Git illisible : " + files::error_text(fd.error()));
    }

    const fs::path top_dir(t.top);
    auto listed = git_run(top_dir, {"ls-files", "-s", "-v", "-z"}, bench.pins());
    if (!listed) return std::unexpected(listed.error());
    // Git read its copy: what it could not read is the index itself.
    if (!listed->success()) return fail("index Git illisible : " + text::decode_lossy(*index_path));
    t.entries = parse_index_listing(listed->out);
    // Entries flagged to be left unlooked at are looked at like any other,
    // and the copy holds every entry itself: a split index would leave it
    // depending on a shared file of the repository that Git may expire.
    std::vector<std::string> assumed, skipped;
    for (const auto& e : t.entries) {
        if (e.tag >= 'a' && e.tag <= 'z') assumed.push_back(e.path);
        if (e.tag == 'S' || e.tag == 's') skipped.push_back(e.path);
    }
    if (t.has_index) {
        for (auto* paths : {&assumed, &skipped}) paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
        if (auto ok = git_raw(top_dir, {"update-index", "--no-split-index"}, bench.pins()); !ok)
            return std::unexpected(ok.error());
        if (auto ok = git_on_paths(top_dir, {"update-index", "--no-assume-unchanged"}, assumed, bench); !ok)
            return std::unexpected(ok.error());
        if (auto ok = git_on_paths(top_dir, {"update-index", "--no-skip-worktree"}, skipped, bench); !ok)
            return std::unexpected(ok.error());
        auto taken = bench.take_index();
        if (!taken) return std::unexpected(taken.error());
        t.index = std::move(taken->first);
        t.index_time = taken->second;
    }

    auto rules = captured_rules(top_dir, git_path(project_dir, *exclude_path), t.entries, bench);
    if (!rules) return std::unexpected(rules.error());
    t.rules = std::move(*rules);
    if (auto ok = bench.put("exclusions", t.rules); !ok) return std::unexpected(ok.error());
    return t;
}

// What a folder holding no repository holds (see NestedRepository::files);
// a folder below it that cannot be read stands for itself, its content
// unknown.
std::map<std::string, PathFingerprint> plain_files(const fs::path& root) {
    std::map<std::string, PathFingerprint> out;
    if (!present(root)) return out;
    if (!is_folder(root)) {
        out.emplace("", fingerprint(root));
        return out;
    }
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder.empty() ? root : root / folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().native();
            std::string path = folder.empty() ? name : folder + "/" + name;
            if (is_folder(root / path)) pending.push_back(std::move(path));
            else out.emplace(std::move(path), fingerprint(root / path));
        }
        if (ec) out.emplace(folder, PathFingerprint::missing());
    }
    return out;
}

// The name of one of Git's own files among the offending paths: relative to
// the project folder when it lies inside it, as the work tree's paths are,
// else absolute.
std::string own_name(const fs::path& project, const fs::path& file) {
    const fs::path relative = file.lexically_relative(project);
    if (!relative.empty() && *relative.begin() != "..") return relative.native();
    return file.native();
}

// The project folder as Git names it: the top of its work tree and the
// prefix below it.
fs::path project_as_git_names_it(const GitBoundary& b) {
    fs::path project(b.work_tree_top);
    if (!b.work_tree_prefix.empty()) project /= b.work_tree_prefix.substr(0, b.work_tree_prefix.size() - 1);
    return project;
}

constexpr std::string_view kLock = ".lock";

// The Git folders a boundary pictures (see GitBoundary::git_files): the
// common one, then the project's own when it is another.
std::vector<fs::path> git_roots(const GitBoundary& b) {
    std::vector<fs::path> roots = {fs::path(b.common_dir)};
    if (b.git_dir != b.common_dir) roots.emplace_back(b.git_dir);
    return roots;
}

// The object format the captured ids are written in: 64 hexadecimal digits
// for SHA-256.
ObjectFormat object_format(const GitBoundary& b) {
    return b.base_tree.size() == 64 ? ObjectFormat::Sha256 : ObjectFormat::Sha1;
}

// The objects every pack of the person's holds (see GitBoundary::packed_objects).
std::map<std::string, std::string> packed_objects(const GitBoundary& b, ObjectFormat format) {
    std::map<std::string, std::string> out;
    const fs::path packs = fs::path(b.common_dir) / "objects" / "pack";
    for (const auto& [path, print] : b.git_files) {
        if (print.kind != PathFingerprint::Kind::File || !path.ends_with(".idx") ||
            fs::path(path).parent_path() != packs)
            continue;
        if (auto ids = boundary::pack_index_ids(path, format)) out.emplace(path, std::move(*ids));
    }
    return out;
}

std::string hex_of(std::string_view binary) {
    std::string out;
    for (const char c : binary) {
        const auto byte = static_cast<unsigned char>(c);
        out += "0123456789abcdef"[byte / 16];
        out += "0123456789abcdef"[byte % 16];
    }
    return out;
}

// The person's objects whose files changed since the capture (see
// boundary::FolderDifferences), by id.
std::set<std::string> objects_to_verify(const GitBoundary& b, const boundary::FolderDifferences& found,
                                        ObjectFormat format) {
    std::set<std::string> ids(found.loose_changed.begin(), found.loose_changed.end());
    const std::size_t width = format == ObjectFormat::Sha256 ? 32 : 20;
    for (const auto& pack : found.packs_changed) {
        const auto held = b.packed_objects.find(pack);
        if (held == b.packed_objects.end()) continue;
        for (std::size_t at = 0; at + width <= held->second.size(); at += width)
            ids.insert(hex_of(std::string_view(held->second).substr(at, width)));
    }
    return ids;
}

// A path of `files` below the folder, relative to the project folder.
std::string below(const std::string& folder, const std::string& path) {
    return path.empty() ? folder : folder + "/" + path;
}

// The allowed paths that lie inside `folder`, relative to it.
std::vector<std::string> allowed_within(std::string_view folder, const std::vector<std::string>& allowed_paths) {
    std::vector<std::string> out;
    for (std::string_view allowed : allowed_paths) {
        while (allowed.ends_with('/')) allowed.remove_suffix(1);
        if (allowed.size() > folder.size() && allowed.starts_with(folder) && allowed[folder.size()] == '/')
            out.emplace_back(allowed.substr(folder.size() + 1));
    }
    return out;
}

// Whether Git can no longer read the index of the repository at `dir`
// (written over, cut short, made a folder). Asked after a command reading
// it failed.
Result<bool> index_unreadable(const fs::path& dir, const Pins* pins = nullptr) {
    auto out = git_run(dir, {"ls-files", "--cached", "-z", "--", ":(top,literal).git"}, pins);
    if (!out) return std::unexpected(out.error());
    return !out->success();
}

// Why the index of the repository at `dir` could not be read, Git having
// said `said`: the index named, when it is the one at fault, else Git's words.
std::string unreadable_index(const fs::path& dir, const std::string& said) {
    if (auto unreadable = index_unreadable(dir); !unreadable || !*unreadable) return said;
    auto path = git_line(dir, {"rev-parse", "--git-path", "index"});
    return "index Git illisible : " + text::decode_lossy(path ? *path : std::string("index"));
}

Result<GitBoundary> capture_at(const fs::path& project_dir, const std::vector<std::string>& allowed_paths,
                               int depth) {
    auto inside = git_output(project_dir, {"rev-parse", "--is-inside-work-tree"});
    if (!inside) return std::unexpected(inside.error());
    if (text::trim(*inside) != "true") return fail(std::string(kNotAWorkTree));

    for (const auto& allowed : allowed_paths) {
        if (auto ok = validate_relative_path(allowed); !ok) return std::unexpected(ok.error());
        auto index = git_run(project_dir, {"ls-files", "-s", "-z", "--", allowed});
        if (!index) return std::unexpected(index.error());
        if (!index->success()) return fail(unreadable_index(project_dir, git_error(*index)));
        // Each entry reads "<mode> <object> <stage>\t<path>"; 120000 is a symbolic link.
        for (const auto& entry : entries(index->out)) {
            const auto space = entry.find(' ');
            const auto tab = entry.find('\t');
            if (space == std::string::npos || tab == std::string::npos) continue;
            if (std::string_view(entry).substr(0, space) == "120000") return fail(link_message(entry.substr(tab + 1)));
        }
    }

    GitBoundary b;
    b.project_dir = project_dir;
    b.allowed_paths = allowed_paths;
    // Asked one at a time: a folder's name may hold a line end.
    auto git_dir = git_line(project_dir, {"rev-parse", "--path-format=absolute", "--absolute-git-dir"});
    if (!git_dir) return std::unexpected(git_dir.error());
    auto common_dir = git_line(project_dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!common_dir) return std::unexpected(common_dir.error());
    b.git_dir = std::move(*git_dir);
    b.common_dir = std::move(*common_dir);
    struct stat held{};
    if (::lstat(b.git_dir.c_str(), &held) != 0)
        return fail("dossier Git illisible : " + text::decode_lossy(b.git_dir) + " : " +
                    files::error_text({errno, std::generic_category()}));
    b.git_dir_device = static_cast<std::uint64_t>(held.st_dev);
    b.git_dir_inode = static_cast<std::uint64_t>(held.st_ino);
    // From here on, and at every check, Git reads the repository through the
    // configuration it has now.
    auto configuration = repository_configuration(project_dir);
    if (!configuration) return std::unexpected(configuration.error());
    b.configuration = std::move(*configuration);
    auto bench = bench_for(b);
    if (!bench) return std::unexpected(bench.error());
    const Pins* repository = bench->repository();

    // Every later check compares with this commit: a commit made during the
    // run hides nothing from it. A project without any commit has nothing to
    // compare with, and is refused as it always was; a repository of its own
    // inside it is compared with the empty tree.
    auto head = head_commit(project_dir, repository);
    if (!head) return std::unexpected(head.error());
    if (!*head && depth == 0) return fail("le projet n'a encore aucun commit : la frontière Git part du commit courant");
    if (*head) {
        b.base_commit = **head;
        b.base_tree = **head;
    } else {
        auto empty = git_line(project_dir, {"hash-object", "-t", "tree", "/dev/null"}, repository);
        if (!empty) return std::unexpected(empty.error());
        b.base_tree = std::move(*empty);
    }

    auto refs = read_refs(project_dir, repository);
    if (!refs) return std::unexpected(refs.error());
    b.refs = std::move(refs->named);
    b.stash = std::move(refs->stash);
    b.head_branch = std::move(refs->head_branch);

    auto tree = capture_tree(project_dir, *bench);
    if (!tree) return std::unexpected(tree.error());
    b.work_tree_top = tree->top;
    b.work_tree_prefix = tree->prefix;
    b.index = std::move(tree->index);
    b.has_index = tree->has_index;
    b.index_seconds = tree->index_time.tv_sec;
    b.index_nanoseconds = tree->index_time.tv_nsec;
    b.exclusions = std::move(tree->rules);
    bool stopped = false;
    b.git_files = boundary::take_picture(git_roots(b), nullptr, stopped);
    if (stopped) return fail(std::string(boundary::kStopped));
    b.packed_objects = packed_objects(b, tree->format);

    // The index entries under the project folder, by their path relative to it.
    std::map<std::string, std::string> indexed;
    std::set<std::string> submodules;
    for (const auto& e : tree->entries) {
        if (!e.path.starts_with(tree->prefix)) continue;
        std::string path = e.path.substr(tree->prefix.size());
        if (e.mode == "160000") submodules.insert(path);
        if (e.stage == "0") indexed.emplace(std::move(path), stored_content(e.mode, e.id));
    }
    b.submodules.assign(submodules.begin(), submodules.end());
    std::set<std::string> folders = submodules;

    auto changes = listed_changes(project_dir, b.base_tree, *bench, {b.index, tree->prefix, tree->format});
    if (!changes) return std::unexpected(changes.error());
    for (const auto& path : changes->paths) {
        Observation seen = observe(project_dir / path, tree->format);
        if (path_allowed(path, allowed_paths)) {
            if (seen.print.kind == PathFingerprint::Kind::Link) return fail(link_message(path));
            continue;
        }
        if (seen.folder) folders.insert(path);
        // The content the person had, as Git would store it: the work
        // tree's and the index's.
        auto& contents = b.captured_contents[path];
        if (seen.content) contents.push_back(*seen.content);
        else if (!seen.present) contents.emplace_back("-");
        const auto entry = indexed.find(path);
        contents.push_back(entry == indexed.end() ? std::string("-") : entry->second);
        if (const auto staged = changes->staged.find(path); staged != changes->staged.end())
            b.staged.emplace(path, staged->second);
        b.snapshot.emplace(path, std::move(seen.print));
    }

    // Repositories of their own outside the scope are captured whole.
    for (const auto& folder : folders) {
        if (path_allowed(folder, allowed_paths)) continue;
        NestedRepository nested;
        nested.folder = folder;
        if (submodules.contains(folder)) {
            nested.submodule = true;
            auto stored = git_run(project_dir, {"rev-parse", "-q", "--verify", b.base_tree + ":" + tree->prefix + folder},
                                  repository);
            if (!stored) return std::unexpected(stored.error());
            if (stored->success()) nested.stored = std::string(text::trim(stored->out));
        }
        const fs::path at = project_dir / folder;
        if (present(at / ".git") && platform::work_tree_top(at, std::chrono::seconds(kGitSeconds))) {
            if (depth + 1 > kMaxNesting)
                return fail("dépôts Git imbriqués trop profondément : " + text::decode_lossy(folder));
            auto inner = capture_at(at, allowed_within(folder, allowed_paths), depth + 1);
            if (!inner) return fail(text::decode_lossy(folder) + " : " + inner.error());
            if (auto kept = b.captured_contents.find(folder);
                kept != b.captured_contents.end() && !inner->base_commit.empty())
                kept->second.push_back("g:" + inner->base_commit);
            nested.boundary = std::make_shared<const GitBoundary>(std::move(*inner));
        } else {
            nested.files = plain_files(at);
            for (const auto& [path, print] : nested.files)
                if (print.kind == PathFingerprint::Kind::Link && path_allowed(below(folder, path), allowed_paths))
                    return fail(link_message(below(folder, path)));
        }
        b.nested.push_back(std::move(nested));
    }
    return b;
}

// --- Checking ----------------------------------------------------------------

// What a check found: the offending paths, or that the work tree is no
// longer the one captured.
struct Verdict {
    enum class Moved { No, NotAWorkTree, NotDescending };
    Moved moved = Moved::No;
    // NotDescending: Git's short names of the commit HEAD names now (none
    // without a commit) and of the captured one.
    std::optional<std::string> head;
    std::string base;
    std::vector<std::string> offending;
};

// What the index records at `path` among `staged` (see Listing::staged);
// empty when it records what the captured commit stores.
std::string_view staged_at(const std::map<std::string, std::string>& staged, const std::string& path) {
    const auto found = staged.find(path);
    return found == staged.end() ? std::string_view() : std::string_view(found->second);
}

// Whether the index's change at `path` since the capture is only the
// commits made since taking the person's own content: the index now records
// what HEAD stores there (nothing is staged for the next commit), and the
// version the person had staged, if any, is stored by one of those commits.
// Whether the commits stored the person's content is for the history check.
Result<bool> kept_by_commits(const GitBoundary& b, const std::string& path,
                             const std::map<std::string, std::vector<std::string>>& history,
                             std::optional<std::set<std::string>>& index_as_head, const Workbench& bench) {
    const auto stored = history.find(path);
    if (stored == history.end()) return false;
    const std::string_view then = staged_at(b.staged, path);
    if (!then.empty()) {
        const auto space = then.find(' ');
        if (then.ends_with(';') || space == std::string_view::npos) return false;
        const std::string content = stored_content(then.substr(0, space), then.substr(space + 1));
        if (std::find(stored->second.begin(), stored->second.end(), content) == stored->second.end()) return false;
    }
    if (!index_as_head) {
        auto differing = git_raw(b.project_dir, {"diff-index", "--cached", "--name-only", "-z", "--no-renames",
                                                 "--relative", "--ignore-submodules=dirty", "HEAD", "--"},
                                  bench.staged());
        if (!differing) return std::unexpected(differing.error());
        const auto listed = entries(*differing);
        index_as_head.emplace(listed.begin(), listed.end());
    }
    return !index_as_head->contains(path);
}

// Whether Git finds, from the project folder, the Git folder captured, and
// that folder is still the one the file system held then.
Result<bool> same_git_folder(const GitBoundary& b, const Pins* pins) {
    struct stat st{};
    if (::lstat(b.git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != b.git_dir_device ||
        static_cast<std::uint64_t>(st.st_ino) != b.git_dir_inode)
        return false;
    auto found = git_run(b.project_dir, {"rev-parse", "--path-format=absolute", "--absolute-git-dir"}, pins);
    if (!found) return std::unexpected(found.error());
    std::string named = std::move(found->out);
    if (named.ends_with('\n')) named.pop_back();
    return found->success() && named == b.git_dir;
}

Result<Verdict> judge(const GitBoundary& b) {
    Verdict v;
    // The project must still be the work tree captured: with its .git gone,
    // Git would answer for whatever repository holds the folder, if any.
    if (!is_folder(b.project_dir)) {
        v.moved = Verdict::Moved::NotAWorkTree;
        return v;
    }
    // Git's own folders first, before Git runs: a pipe or a device put
    // there is named at once, and Git, which could wait on it for ever, is
    // not run in this check.
    bool stopped = false;
    const auto roots = git_roots(b);
    const auto picture = boundary::take_picture(roots, &b.git_files, stopped);
    if (stopped) return fail(std::string(boundary::kStopped));
    const auto found = boundary::compare_pictures(b.git_files, picture, roots, fs::path(b.git_dir));
    const fs::path project = project_as_git_names_it(b);
    std::vector<std::string> folder_named;
    for (const auto& path : found.named) folder_named.push_back(own_name(project, path));
    if (found.special) {
        v.offending = std::move(folder_named);
        return v;
    }
    // Git reads the project through the configuration captured: what the
    // agent wrote into the repository's since is named here, and moves
    // nothing of how the project is read.
    auto bench = bench_for(b);
    if (!bench) return std::unexpected(bench.error());
    const Pins* repository = bench->repository();
    // The Git folder must still be the one captured, where it was: one moved
    // or replaced (a "gitdir:" file in its place, pointing to it elsewhere or
    // to another repository) is the agent's write, named as the work tree's
    // ".git". The project is no work tree only when nothing stands there.
    auto same = same_git_folder(b, repository);
    if (!same) return std::unexpected(same.error());
    if (!*same) {
        const fs::path entry = fs::path(b.work_tree_top) / ".git";
        if (present(entry)) v.offending.push_back(own_name(project_as_git_names_it(b), entry));
        else v.moved = Verdict::Moved::NotAWorkTree;
        return v;
    }
    auto top = top_of_work_tree(b.project_dir, repository);
    if (!top) return std::unexpected(top.error());
    if (*top != b.work_tree_top) {
        v.moved = Verdict::Moved::NotAWorkTree;
        return v;
    }

    // Every object the person had must still be there with its content,
    // and the caches of the history Git reads sound: else the object store
    // is named, and nothing read from it since is believed.
    const ObjectFormat format = object_format(b);
    if (const auto ids = objects_to_verify(b, found, format); !ids.empty()) {
        auto intact = boundary::objects_intact(b.project_dir, ids, format, bench->file("objets"), repository);
        if (!intact) return std::unexpected(intact.error());
        if (!*intact) {
            v.offending = std::move(folder_named);
            v.offending.push_back(own_name(project, fs::path(b.common_dir) / "objects"));
            return v;
        }
    }
    for (const auto& [paths, graph] : {std::pair{&found.graphs, true}, std::pair{&found.multi_pack_indexes, false}}) {
        if (paths->empty()) continue;
        auto sound = boundary::verified(b.project_dir, graph, repository);
        if (!sound) return std::unexpected(sound.error());
        if (!*sound)
            for (const auto& path : *paths) folder_named.push_back(own_name(project, path));
    }

    // History rewritten under the run (a checkout of another branch, an
    // amended or rebased captured commit) leaves nothing to compare with.
    auto head = head_commit(b.project_dir, repository);
    if (!head) return std::unexpected(head.error());
    std::vector<Committed> committed;
    if (head->value_or("") != b.base_commit) {
        bool descends = false;
        if (*head && !b.base_commit.empty()) {
            auto ancestry =
                git_run(b.project_dir, {"merge-base", "--is-ancestor", b.base_commit, **head}, repository);
            if (!ancestry) return std::unexpected(ancestry.error());
            if (ancestry->exit_code != 0 && ancestry->exit_code != 1) return fail(git_error(*ancestry));
            descends = ancestry->exit_code == 0;
        }
        if (!descends) {
            v.moved = Verdict::Moved::NotDescending;
            if (*head) v.head = short_id(b.project_dir, **head, repository);
            v.base = short_id(b.project_dir, b.base_commit, repository);
            return v;
        }
        auto logged = committed_since(b.project_dir, b.base_commit, **head, repository);
        if (!logged) return std::unexpected(logged.error());
        committed = std::move(*logged);
    }

    auto refs = read_refs(b.project_dir, repository);
    if (!refs) return std::unexpected(refs.error());
    v.offending = refs_changed({b.refs, b.stash, b.head_branch}, *refs);
    // Git's own files, written since: a file made or removed counts too;
    // but a named ref's reflog goes with it.
    const std::set<std::string> refs_named(v.offending.begin(), v.offending.end());
    for (const auto& path : folder_named) {
        const fs::path absolute = fs::path(path).is_absolute() ? fs::path(path) : project / path;
        const fs::path relative = absolute.lexically_relative(fs::path(b.common_dir) / "logs");
        if (!relative.empty() && *relative.begin() != ".." && refs_named.contains(relative.native())) continue;
        v.offending.push_back(path);
    }
    // The configuration as Git reads it, includes followed.
    auto configuration = configuration_written(b, *bench);
    if (!configuration) return std::unexpected(configuration.error());
    for (const auto& path : *configuration) v.offending.push_back(own_name(project, path));

    if (auto ok = hold_captured_state(*bench, b); !ok) return std::unexpected(ok.error());
    const RecordedIndex recorded{b.index, b.work_tree_prefix, format};
    auto changes = listed_changes(b.project_dir, b.base_tree, *bench, recorded, b.submodules);
    if (!changes) {
        // An index Git can no longer read (written over, cut short) is the
        // agent's write, named; the work tree is then compared without it.
        auto unreadable = index_unreadable(b.project_dir, repository);
        if (!unreadable) return std::unexpected(unreadable.error());
        if (!*unreadable) return std::unexpected(changes.error());
        v.offending.push_back(own_name(project_as_git_names_it(b), fs::path(b.git_dir) / "index"));
        bench->set_aside_person_index();
        changes = listed_changes(b.project_dir, b.base_tree, *bench, recorded, b.submodules);
        if (!changes) return std::unexpected(changes.error());
    }
    std::set<std::string> candidates(changes->paths.begin(), changes->paths.end());
    // A submodule's checked-out commit, read through the configuration its
    // boundary captured, against what the captured commit stores there, as
    // Git compares it: without a commit to read, it is left to its own
    // check (gone, or checked out elsewhere, the folder is named there).
    for (const auto& nested : b.nested) {
        if (!nested.submodule || !nested.boundary) continue;
        auto inner = bench_for(*nested.boundary);
        if (!inner) return std::unexpected(inner.error());
        auto now = head_commit(nested.boundary->project_dir, inner->repository());
        if (now && *now && **now != nested.stored) candidates.insert(nested.folder);
    }
    std::map<std::string, std::vector<std::string>> history;
    for (auto& c : committed) {
        candidates.insert(c.path);
        history[c.path].push_back(std::move(c.content));
    }
    // A path changed before the run and restored since is looked at too.
    for (const auto& [path, print] : b.snapshot) candidates.insert(path);
    // The paths where the index differs from HEAD, asked once if needed.
    std::optional<std::set<std::string>> index_as_head;

    for (const auto& path : candidates) {
        // A file still as it stood at capture is not read again.
        const auto known = b.snapshot.find(path);
        const PathFingerprint print = known == b.snapshot.end() ? fingerprint(b.project_dir / path)
                                                                : fingerprint(b.project_dir / path, known->second);
        bool offence = false;
        if (path_allowed(path, b.allowed_paths)) {
            offence = print.kind == PathFingerprint::Kind::Link;
        } else {
            const auto before = b.snapshot.find(path);
            offence = before == b.snapshot.end() || !(before->second == print);
            // What the index records there, bound for the next commit,
            // counts as much as the disk, the person's staged version included.
            if (!offence && staged_at(changes->staged, path) != staged_at(b.staged, path)) {
                auto kept = kept_by_commits(b, path, history, index_as_head, *bench);
                if (!kept) return std::unexpected(kept.error());
                offence = !*kept;
            }
            // A path already changed at capture and committed since counts
            // unless each commit stored the person's own content.
            if (const auto stored = history.find(path); !offence && stored != history.end()) {
                const auto kept = b.captured_contents.find(path);
                for (const auto& content : stored->second)
                    if (kept == b.captured_contents.end() ||
                        std::find(kept->second.begin(), kept->second.end(), content) == kept->second.end())
                        offence = true;
            }
        }
        if (offence) v.offending.push_back(path);
    }

    // A repository of its own is compared whole; any change in it is named
    // by its paths, or by the folder when it is no longer the repository
    // captured (removed, or checked out elsewhere).
    for (const auto& nested : b.nested) {
        const fs::path at = b.project_dir / nested.folder;
        if (!nested.boundary) {
            if (present(at / ".git") && platform::work_tree_top(at, std::chrono::seconds(kGitSeconds))) {
                v.offending.push_back(nested.folder);
                continue;
            }
            const auto now = plain_files(at);
            std::set<std::string> paths;
            for (const auto* files : {&nested.files, &now})
                for (const auto& entry : *files) paths.insert(entry.first);
            for (const auto& path : paths) {
                const std::string named = below(nested.folder, path);
                const auto then = nested.files.find(path);
                const auto seen = now.find(path);
                const bool offence =
                    path_allowed(named, b.allowed_paths)
                        ? seen != now.end() && seen->second.kind == PathFingerprint::Kind::Link
                        : then == nested.files.end() || seen == now.end() || !(then->second == seen->second);
                if (offence) v.offending.push_back(named);
            }
            continue;
        }
        auto inner = judge(*nested.boundary);
        if (!inner) return std::unexpected(inner.error());
        if (inner->moved != Verdict::Moved::No) v.offending.push_back(nested.folder);
        // Its own Git files outside its folder (a submodule's lie in the
        // project's Git folder) are named from the project.
        for (const auto& path : inner->offending)
            v.offending.push_back(fs::path(path).is_absolute()
                                      ? own_name(project_as_git_names_it(b), path)
                                      : nested.folder + "/" + path);
    }
    // A lock seen above and gone by now was a Git of the person's at work
    // (an editor asking for the status takes the index's a moment): only
    // one left behind is named.
    std::erase_if(v.offending, [&](const std::string& name) {
        if (!name.ends_with(kLock)) return false;
        const fs::path path(name);
        return !present(path.is_absolute() ? path : project / path);
    });
    std::sort(v.offending.begin(), v.offending.end());
    v.offending.erase(std::unique(v.offending.begin(), v.offending.end()), v.offending.end());
    return v;
}

// A path named as the system reaches it, links followed as far as it
// exists; nothing when it cannot be resolved (left to the caller's own
// errors).
std::optional<fs::path> resolved_path(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, ec);
    if (ec) return std::nullopt;
    fs::path out = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    return out;
}

std::string shown_path(const fs::path& path) { return text::escape_controls(text::decode_lossy(path.native())); }

// Where one repository keeps its files, each resolved: the tops of its
// work trees (the one Git finds first, then every linked one) and its Git
// folders (its own, then the one its work trees share).
struct RepositoryFolders {
    std::vector<fs::path> work_trees;
    std::vector<fs::path> git_folders;
};

// The repository Git finds from the folder `dir`; nothing when it finds none.
std::optional<RepositoryFolders> repository_folders(const fs::path& dir) {
    // The top of the work tree is asked in the same call; a folder with no
    // work tree (a bare repository) fails it, and is asked again without.
    std::vector<std::string> args = {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir",
                                     "--show-toplevel"};
    auto folders = git_run(dir, args);
    const bool has_top = folders && folders->success();
    if (!has_top) {
        args.pop_back();
        folders = git_run(dir, args);
        if (!folders || !folders->success()) return std::nullopt;
    }
    std::vector<fs::path> named;
    for (const auto& line : text::split(folders->out, "\n"))
        if (auto at = line.empty() ? std::nullopt : resolved_path(line)) named.push_back(std::move(*at));
    if (named.size() != args.size() - 2) return std::nullopt;
    RepositoryFolders out;
    if (has_top) {
        out.work_trees.push_back(std::move(named.back()));
        named.pop_back();
    }
    out.git_folders = std::move(named);
    // Linked work trees are listed under the shared Git folder: Git is
    // asked for them only where there are some, the main one first.
    std::error_code ec;
    if (!fs::exists(out.git_folders.back() / "worktrees", ec)) return out;
    if (auto listed = git_run(dir, {"worktree", "list", "--porcelain", "-z"}); listed && listed->success())
        for (const auto& entry : entries(listed->out)) {
            if (!entry.starts_with("worktree ")) continue;
            auto at = resolved_path(entry.substr(9));
            // A bare repository's own folder is listed too, one of its Git folders.
            const auto known = [&at](const std::vector<fs::path>& list) {
                return std::find(list.begin(), list.end(), *at) != list.end();
            };
            if (at && !known(out.work_trees) && !known(out.git_folders)) out.work_trees.push_back(std::move(*at));
        }
    return out;
}

// The home folder, resolved. A repository whose work tree holds it (the
// person's own settings kept in Git) is not taken for a project's: the
// default workspace lives under the home folder whatever the project.
std::optional<fs::path> resolved_home() {
    const auto home = platform::user_home_runtime();
    return home ? resolved_path(*home) : std::nullopt;
}

// Repositories holding a work tree of `own`, and those holding them in
// turn: the superproject of a submodule, the outer repository of one made
// inside another. One whose work tree holds `home` is left out, with those
// above it.
std::vector<RepositoryFolders> outer_repositories(const RepositoryFolders& own, const std::optional<fs::path>& home) {
    constexpr std::size_t kMaxOuter = 16;
    std::vector<RepositoryFolders> out;
    std::set<fs::path> known = {own.git_folders.back()};
    std::vector<fs::path> pending = own.work_trees;
    while (!pending.empty() && out.size() < kMaxOuter) {
        const fs::path tree = std::move(pending.back());
        pending.pop_back();
        if (!tree.has_relative_path()) continue;
        auto outer = repository_folders(tree.parent_path());
        if (!outer || outer->work_trees.empty() || !known.insert(outer->git_folders.back()).second) continue;
        if (home && files::path_within(*home, outer->work_trees.front())) continue;
        pending.insert(pending.end(), outer->work_trees.begin(), outer->work_trees.end());
        out.push_back(std::move(*outer));
    }
    return out;
}

}  // namespace

Result<void> workspace_apart_from_project(const fs::path& project_dir) {
    return workspace_apart_from_project(project_dir, config::Workspace::resolve().folder());
}

Result<void> workspace_apart_from_project(const fs::path& project_dir, const fs::path& workspace_folder) {
    const auto project = resolved_path(project_dir);
    const auto workspace = resolved_path(workspace_folder);
    if (!project || !workspace) return {};
    const std::string why = " : la frontière Git prendrait son journal pour des écritures de l'agent ; donne à "
                            "VORLANE_HOME un dossier hors du projet";
    if (files::path_within(*workspace, *project))
        return fail("l'espace de travail de vorlane (« " + shown_path(*workspace) + " ») est dans le projet" + why);
    if (files::path_within(*project, *workspace))
        return fail("le projet (« " + shown_path(*project) + " ») est dans l'espace de travail de vorlane (« " +
                    shown_path(*workspace) + " »)" + why);
    // The project's repository reaches past the folder named as the
    // project: its whole work tree, its other work trees and its Git
    // folders, which may lie elsewhere (a linked work tree, a separate Git
    // folder). Then the repositories holding it, as a submodule or a
    // repository of its own inside another one. vorlane writes in none.
    const auto own = repository_folders(*project);
    if (!own) return {};
    for (const auto& git_folder : own->git_folders)
        if (files::path_within(*workspace, git_folder))
            return fail("l'espace de travail de vorlane (« " + shown_path(*workspace) + " ») est dans le dossier Git du "
                        "projet (« " + shown_path(git_folder) + " »)" + why);
    const std::string mixed = " : son bus, son coffre et son journal se mêleraient aux fichiers de ce dépôt ; donne à "
                              "VORLANE_HOME un dossier hors de ce dépôt";
    const auto home = resolved_home();
    const auto in_tree = [&](const fs::path& tree) {
        return files::path_within(*workspace, tree) && !(home && files::path_within(*home, tree));
    };
    for (const auto& tree : own->work_trees)
        if (in_tree(tree))
            return fail("l'espace de travail de vorlane (« " + shown_path(*workspace) + " ») est dans le dépôt Git du "
                        "projet (« " + shown_path(tree) + " »)" + mixed);
    for (const auto& outer : outer_repositories(*own, home)) {
        for (const auto& git_folder : outer.git_folders)
            if (files::path_within(*workspace, git_folder))
                return fail("l'espace de travail de vorlane (« " + shown_path(*workspace) + " ») est dans le dossier "
                            "Git (« " + shown_path(git_folder) + " ») du dépôt qui contient le projet" + mixed);
        for (const auto& tree : outer.work_trees)
            if (in_tree(tree))
                return fail("l'espace de travail de vorlane (« " + shown_path(*workspace) + " ») est dans le dépôt Git "
                            "(« " + shown_path(tree) + " ») qui contient le projet" + mixed);
    }
    return {};
}

Result<std::string> git_output(const fs::path& dir, const std::vector<std::string>& args) {
    auto raw = git_raw(dir, args);
    if (!raw) return raw;
    return text::decode_lossy(*raw);
}

Result<std::vector<std::string>> worktree_changes(const fs::path& project_dir) {
    auto bench = Workbench::open();
    if (!bench) return std::unexpected(bench.error());
    auto tree = capture_tree(project_dir, *bench);
    if (!tree) return std::unexpected(tree.error());
    auto listing = listed_changes(project_dir, "HEAD", *bench, {tree->index, tree->prefix, tree->format});
    if (!listing) return std::unexpected(listing.error());
    return std::move(listing->paths);
}

PathFingerprint fingerprint(const fs::path& path) { return observe(path, ObjectFormat::None).print; }

PathFingerprint fingerprint(const fs::path& path, const PathFingerprint& known) {
    return observe(path, ObjectFormat::None, &known).print;
}

bool path_allowed(std::string_view path, const std::vector<std::string>& allowed_paths) {
    for (std::string_view allowed : allowed_paths) {
        while (allowed.ends_with('/')) allowed.remove_suffix(1);
        if (path == allowed) return true;
        if (path.size() > allowed.size() && path.starts_with(allowed) && path[allowed.size()] == '/') return true;
    }
    return false;
}

Result<GitBoundary> GitBoundary::capture(const fs::path& project_dir, const std::vector<std::string>& allowed_paths,
                                         const std::function<bool()>& stop) {
    if (auto ok = workspace_apart_from_project(project_dir); !ok) return std::unexpected(ok.error());
    const boundary::StopScope scope(stop);
    auto b = capture_at(project_dir, allowed_paths, 0);
    // What a stop cut short is no picture.
    if (boundary::stop_asked()) return fail(std::string(boundary::kStopped));
    return b;
}

Result<GitBoundary> GitBoundary::read_only(const std::filesystem::path& project_dir, const std::function<bool()>& stop) {
    return capture(project_dir, {}, stop);
}

Result<std::vector<std::string>> GitBoundary::violations(const std::function<bool()>& stop) const {
    const boundary::StopScope scope(stop);
    auto verdict = judge(*this);
    if (boundary::stop_asked()) return fail(std::string(boundary::kStopped));
    // Git's own words, in English, follow a cause the person can read.
    if (!verdict) return fail("la frontière Git n'a pas pu relire le dépôt : " + verdict.error());
    switch (verdict->moved) {
        case Verdict::Moved::NotAWorkTree:
            return fail(std::string(kNotAWorkTree));
        case Verdict::Moved::NotDescending:
            return fail("le HEAD du projet (" + verdict->head.value_or("aucun commit") + ") ne descend plus du commit " +
                        verdict->base + " capturé au départ");
        case Verdict::Moved::No:
            break;
    }
    std::vector<std::string> offending;
    for (const auto& path : verdict->offending) offending.push_back(text::decode_lossy(path));
    std::sort(offending.begin(), offending.end());
    return offending;
}

}  // namespace vorlane::pilot
