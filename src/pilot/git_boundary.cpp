#include "pilot/git_boundary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "pilot/bounded.hpp"
#include "pilot/gate.hpp"
#include "support/digest.hpp"
#include "support/text.hpp"
#include "workspace/platform.hpp"

namespace vorlane::pilot {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGitSeconds = 20;
constexpr std::size_t kBlock = 16 * 1024;
constexpr std::string_view kNotAWorkTree = "le projet n'est pas un worktree Git";

std::string git_error(const platform::Output& out) { return std::string(text::trim(text::decode_lossy(out.err))); }

// Git run on the project alone, whatever the person's set-up: no variable of
// their shell points it elsewhere (git_command), no optional lock is taken,
// no fsmonitor hook is asked which files changed (it could say none), and no
// machine-wide ignore file hides a write (the project's own ignore files
// still count). Any exit status comes back to the caller.
Result<platform::Output> git_run(const fs::path& dir, const std::vector<std::string>& args) {
    auto command = platform::git_command(dir);
    command.env_set["GIT_OPTIONAL_LOCKS"] = "0";
    command.args = {"-c", "core.fsmonitor=false", "-c", "core.excludesFile=/dev/null", "-c", "core.quotePath=false"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    return bounded_output(std::move(command), kGitSeconds, "git indisponible");
}

// Git's standard output as raw bytes: paths are compared and opened exactly
// as Git names them, whatever their encoding.
Result<std::string> git_raw(const fs::path& dir, const std::vector<std::string>& args) {
    auto out = git_run(dir, args);
    if (!out) return fail(out.error());
    if (!out->success()) return fail(git_error(*out));
    return std::move(out->out);
}

// NUL-separated entries, as Git writes them with -z.
std::vector<std::string> entries(std::string_view z) {
    std::vector<std::string> out;
    for (auto& e : text::split(z, std::string_view("\0", 1)))
        if (!e.empty()) out.push_back(std::move(e));
    return out;
}

// Adds NUL-separated entries to a list.
void add_entries(std::vector<std::string>& paths, std::string_view z) {
    for (auto& e : entries(z)) paths.push_back(std::move(e));
}

// The paths, relative to the project folder, whose work tree file or whose
// index entry differs from the commit `base` (a staged change that the work
// tree no longer shows is still bound for the next commit), and the untracked
// ones; sorted, without duplicates. -z keeps names unquoted and unescaped,
// and --no-renames lists both sides of a rename: otherwise a file moved from
// outside the scope into it would show only under its new, allowed name.
Result<std::vector<std::string>> changes_since(const fs::path& project_dir, const std::string& base) {
    std::vector<std::string> paths;
    for (const bool staged : {false, true}) {
        std::vector<std::string> args = {"diff", "--no-ext-diff", "--relative", "--name-only", "--no-renames", "-z"};
        if (staged) args.emplace_back("--cached");
        args.insert(args.end(), {base, "--"});
        auto changed = git_raw(project_dir, args);
        if (!changed) return std::unexpected(changed.error());
        add_entries(paths, *changed);
    }
    auto untracked = git_raw(project_dir, {"ls-files", "--others", "--exclude-standard", "-z"});
    if (!untracked) return std::unexpected(untracked.error());
    add_entries(paths, *untracked);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// The commit HEAD names, or nothing when HEAD has no commit yet.
Result<std::optional<std::string>> head_commit(const fs::path& project_dir) {
    auto out = git_run(project_dir, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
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
Result<std::optional<std::string>> top_of_work_tree(const fs::path& project_dir) {
    auto out = git_run(project_dir, {"rev-parse", "--show-toplevel"});
    if (!out) return std::unexpected(out.error());
    if (!out->success()) return std::optional<std::string>();
    std::string top = std::move(out->out);
    if (top.ends_with('\n')) top.pop_back();
    return std::optional<std::string>(std::move(top));
}

// Git's short name of a commit, or its first characters when Git cannot say.
std::string short_id(const fs::path& project_dir, const std::string& id) {
    auto out = git_raw(project_dir, {"rev-parse", "--short", id});
    if (out && !text::trim(*out).empty()) return std::string(text::trim(*out));
    return id.substr(0, 7);
}

std::string link_message(std::string_view path) {
    return "lien symbolique interdit dans le périmètre d'écriture : " + text::decode_lossy(path);
}

}  // namespace

Result<std::string> git_output(const fs::path& dir, const std::vector<std::string>& args) {
    auto raw = git_raw(dir, args);
    if (!raw) return raw;
    return text::decode_lossy(*raw);
}

Result<std::vector<std::string>> worktree_changes(const fs::path& project_dir) {
    return changes_since(project_dir, "HEAD");
}

PathFingerprint fingerprint(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return PathFingerprint::missing();
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        return PathFingerprint::link(ec ? std::string() : text::decode_lossy(target.native()));
    }
    // Only regular files are read: a folder, a pipe or a device has no content to compare.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return PathFingerprint::missing();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return PathFingerprint::missing();
    std::uint64_t hash = digest::kFnv1a64Offset;
    std::uint64_t size = 0;
    char block[kBlock];
    while (true) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            return PathFingerprint::missing();
        }
        if (n == 0) break;
        hash = digest::fnv1a64_update(hash, std::string_view(block, static_cast<std::size_t>(n)));
        size += static_cast<std::uint64_t>(n);
    }
    return PathFingerprint::file(size, hash);
}

bool path_allowed(std::string_view path, const std::vector<std::string>& allowed_paths) {
    for (std::string_view allowed : allowed_paths) {
        while (allowed.ends_with('/')) allowed.remove_suffix(1);
        if (path == allowed) return true;
        if (path.size() > allowed.size() && path.starts_with(allowed) && path[allowed.size()] == '/') return true;
    }
    return false;
}

Result<GitBoundary> GitBoundary::capture(const fs::path& project_dir, const std::vector<std::string>& allowed_paths) {
    auto inside = git_output(project_dir, {"rev-parse", "--is-inside-work-tree"});
    if (!inside) return std::unexpected(inside.error());
    if (text::trim(*inside) != "true") return fail(std::string(kNotAWorkTree));

    for (const auto& allowed : allowed_paths) {
        if (auto ok = validate_relative_path(allowed); !ok) return std::unexpected(ok.error());
        auto index = git_raw(project_dir, {"ls-files", "-s", "-z", "--", allowed});
        if (!index) return std::unexpected(index.error());
        // Each entry reads "<mode> <object> <stage>\t<path>"; 120000 is a symbolic link.
        for (const auto& entry : entries(*index)) {
            const auto space = entry.find(' ');
            const auto tab = entry.find('\t');
            if (space == std::string::npos || tab == std::string::npos) continue;
            if (std::string_view(entry).substr(0, space) == "120000") return fail(link_message(entry.substr(tab + 1)));
        }
    }

    // Every later check compares with this commit: a commit made during the
    // run hides nothing from it. A work tree without any commit has nothing
    // to compare with, and is refused as it always was.
    auto head = head_commit(project_dir);
    if (!head) return std::unexpected(head.error());
    if (!*head) return fail("le projet n'a encore aucun commit : la frontière Git part du commit courant");
    auto top = top_of_work_tree(project_dir);
    if (!top) return std::unexpected(top.error());
    if (!*top) return fail(std::string(kNotAWorkTree));

    auto changes = changes_since(project_dir, **head);
    if (!changes) return std::unexpected(changes.error());
    GitBoundary boundary{project_dir, allowed_paths, {}, std::move(**head), std::move(**top)};
    for (const auto& path : *changes) {
        PathFingerprint print = fingerprint(project_dir / path);
        if (path_allowed(path, allowed_paths)) {
            if (print.kind == PathFingerprint::Kind::Link) return fail(link_message(path));
            continue;
        }
        boundary.snapshot.emplace(path, std::move(print));
    }
    return boundary;
}

Result<GitBoundary> GitBoundary::read_only(const std::filesystem::path& project_dir) { return capture(project_dir, {}); }

Result<std::vector<std::string>> GitBoundary::violations() const {
    // The project must still be the work tree captured: with its .git gone,
    // Git would answer for whatever repository holds the folder, if any.
    auto top = top_of_work_tree(project_dir);
    if (!top) return std::unexpected(top.error());
    if (*top != work_tree_top) return fail(std::string(kNotAWorkTree));

    // History rewritten under the run (a checkout of another branch, an
    // amended or rebased captured commit) leaves nothing to compare with.
    auto head = head_commit(project_dir);
    if (!head) return std::unexpected(head.error());
    std::set<std::string> candidates;
    if (*head != base_commit) {
        bool descends = false;
        if (*head) {
            auto ancestry = git_run(project_dir, {"merge-base", "--is-ancestor", base_commit, **head});
            if (!ancestry) return std::unexpected(ancestry.error());
            if (ancestry->exit_code != 0 && ancestry->exit_code != 1) return fail(git_error(*ancestry));
            descends = ancestry->exit_code == 0;
        }
        if (!descends)
            return fail("le HEAD du projet (" + (*head ? short_id(project_dir, **head) : "aucun commit") +
                        ") ne descend plus du commit " + short_id(project_dir, base_commit) + " capturé au départ");
        // Every path a commit since the capture touched, even one that a
        // later commit put back as it was: the history still holds it.
        auto logged = git_raw(project_dir, {"log", "--no-show-signature", "--no-ext-diff", "--format=", "--name-only",
                                            "--relative", "--no-renames", "-z", base_commit + ".." + **head, "--"});
        if (!logged) return std::unexpected(logged.error());
        for (auto& path : entries(*logged)) candidates.insert(std::move(path));
    }
    auto changes = changes_since(project_dir, base_commit);
    if (!changes) return std::unexpected(changes.error());
    candidates.insert(changes->begin(), changes->end());
    // A path changed before the run and restored since is looked at too.
    for (const auto& [path, print] : snapshot) candidates.insert(path);

    std::vector<std::string> offending;
    for (const auto& path : candidates) {
        const PathFingerprint print = fingerprint(project_dir / path);
        bool offence = false;
        if (path_allowed(path, allowed_paths)) {
            offence = print.kind == PathFingerprint::Kind::Link;
        } else {
            const auto before = snapshot.find(path);
            offence = before == snapshot.end() || !(before->second == print);
        }
        if (offence) offending.push_back(text::decode_lossy(path));
    }
    std::sort(offending.begin(), offending.end());
    return offending;
}

}  // namespace vorlane::pilot
