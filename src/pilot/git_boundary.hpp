#pragma once
// The Git write boundary of a pilot run: the commit the work tree stood on, a
// snapshot of its changes, its index and its ignore rules, taken before the
// run, against which every later change outside the allowed paths (committed
// since, merges included, staged, unstaged or untracked, inside a submodule or
// a repository of its own), and every symbolic link inside them, is reported.
// What counts as a change is decided by that captured state alone, Git's
// configuration included: no setting, index flag or ignore rule set since
// hides one, moves the work tree or makes it no work tree, nor a case
// folding the file system does not make, nor an attribute's filter or
// conversion (a file whose status changed is compared as its bytes lie on
// disk). A submodule's folder without a repository is compared file by
// file. It writes nothing in the repository: Git works on a private copy of
// the index and of the configuration.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vorlane::pilot {

// The state of one path.
struct PathFingerprint {
    // Folder and Special (a pipe, a device, a socket: never opened) are
    // taken in Git's own folders only.
    enum class Kind { Missing, File, Link, Folder, Special };
    Kind kind = Kind::Missing;
    std::uint64_t size = 0;    // File: byte count
    std::uint64_t hash = 0;    // File: FNV-1a-64 of the bytes
    std::string target;        // Link: its target, invalid UTF-8 replaced
    std::uint32_t mode = 0;    // the permission bits (executable ones included)
    // The file's identity when its bytes were read: inode and the change and
    // modification times in nanoseconds. A file whose identity is still this
    // one holds the bytes read then, as Git trusts it; zero when the file was
    // written too close to the reading for its times to tell a later write.
    std::uint64_t inode = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t ctime_ns = 0;

    static PathFingerprint missing() { return {}; }
    static PathFingerprint file(std::uint64_t size, std::uint64_t hash) { return {Kind::File, size, hash, {}}; }
    static PathFingerprint link(std::string target) { return {Kind::Link, 0, 0, std::move(target)}; }
    // Equal content; the mode is compared apart where it counts, and the
    // identity only says when the bytes need not be read again.
    bool operator==(const PathFingerprint& o) const {
        return kind == o.kind && size == o.size && hash == o.hash && target == o.target;
    }
};

// The standard output of `git ARGS` run in `dir` (20 s limit), invalid UTF-8
// replaced; Git's trimmed standard error when it fails. Git sees only the
// folder it is given (no GIT_DIR or the like from the caller's shell), takes
// no optional lock, runs no fsmonitor hook and reads no machine-wide ignore
// file: what it answers depends on the project alone.
Result<std::string> git_output(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Changed (against HEAD, staged or not, whatever the index's flags say or
// the attributes convert) and untracked paths relative to the project
// folder, sorted and without
// duplicates. A rename counts as both of its paths, a folder holding a
// repository of its own comes as the folder, and names are taken as Git
// stores them, never quoted. Writes nothing in the repository.
Result<std::vector<std::string>> worktree_changes(const std::filesystem::path& project_dir);

// Reads the path itself (a link is not followed); a file is streamed.
PathFingerprint fingerprint(const std::filesystem::path& path);
// The same, taking `known`'s bytes without reading them again when the file
// still has the identity `known` recorded.
PathFingerprint fingerprint(const std::filesystem::path& path, const PathFingerprint& known);

// True when the relative path is one of the allowed paths (trailing "/"
// ignored) or lies below one.
bool path_allowed(std::string_view path, const std::vector<std::string>& allowed_paths);

struct GitBoundary;

// Refused, with a French sentence naming both, when vorlane's own workspace
// (VORLANE_HOME; empty, the current folder) and the project overlap: the
// workspace inside the project or its Git folder, or the project inside the
// workspace. vorlane's journal, receipts and bus would land among the
// person's files and pass for the agent's writing. Refused too when the
// workspace lies elsewhere in the project's repository (a work tree of it)
// or in a repository holding it (a submodule's, a nested repository's
// outer one), unless that repository's work tree holds the home folder.
// It only reads, so that every road that writes in the workspace asks it
// first.
Result<void> workspace_apart_from_project(const std::filesystem::path& project_dir);
// The same for the workspace folder a caller was given.
Result<void> workspace_apart_from_project(const std::filesystem::path& project_dir,
                                          const std::filesystem::path& workspace_folder);

// A repository of its own inside the project and outside the scope (a
// submodule, or a folder with its own .git, tracked or not): compared whole,
// whatever ignore setting it has, by a boundary of its own.
struct NestedRepository {
    std::string folder;  // relative to the project folder, as Git names it
    // None when the folder held no repository at capture (a submodule not
    // checked out): one appearing there is a change.
    std::shared_ptr<const GitBoundary> boundary;
    // Without a repository, the folder is compared as an ordinary one, which
    // Git never looks into: every file below it at capture (links not
    // followed), by its path relative to the folder; "" stands for the
    // folder itself when it is no folder or cannot be read.
    std::map<std::string, PathFingerprint> files;
    // A submodule (a commit recorded in the captured index): the commit the
    // captured commit stores at the folder, empty when none. Its checked-out
    // commit, read through its own boundary, is compared with it.
    bool submodule = false;
    std::string stored;
};

struct GitBoundary {
    std::filesystem::path project_dir;
    std::vector<std::string> allowed_paths;
    // Paths outside the scope that were already changed or untracked at capture.
    std::map<std::string, PathFingerprint> snapshot;
    // The commit the work tree stood on at capture (empty for a nested
    // repository without any commit), and the top of that work tree, as Git
    // named them.
    std::string base_commit;
    std::string work_tree_top;
    // The project folder relative to that top: empty, or ending with "/".
    std::string work_tree_prefix;
    // What the work tree and the index are compared with: the captured
    // commit, or the empty tree.
    std::string base_tree;
    // The index as it stood at capture, its skip-worktree and assume-unchanged
    // flags cleared, with the time of its file (Git's rule for entries written
    // in the same instant depends on it). Each check hands Git a private copy.
    std::string index;
    bool has_index = false;
    std::int64_t index_seconds = 0;
    std::int64_t index_nanoseconds = 0;
    // The ignore rules in force at capture (the repository's exclude file
    // and every .gitignore Git read then), as one exclude file rooted at the
    // top of the work tree: untracked paths are judged by these alone.
    std::string exclusions;
    // For each snapshot path, what Git would store for the content the
    // person had at capture (in the work tree, and in the index): "f:", "l:"
    // or "g:" and the object id for a file, a link or a commit, "-" for none.
    // A commit since the capture that stores anything else there counts.
    std::map<std::string, std::vector<std::string>> captured_contents;
    // For each snapshot path whose entry in the index differed from the
    // captured commit's, what the index recorded: "<mode> <object>", or for
    // an unmerged path "<mode> <object> <stage>;" of each stage. What the
    // index records outside the scope is compared with this at every check,
    // as the disk is with the snapshot: the person's next commit takes it.
    std::map<std::string, std::string> staged;
    std::vector<NestedRepository> nested;
    // The submodules the captured index records under the project folder,
    // inside the scope or not. Git would read each one's configuration as
    // it is to compare its checked-out commit: the check leaves them to
    // their own boundaries instead.
    std::vector<std::string> submodules;
    // The person's refs at capture, of every namespace: each by its full
    // name and the object it named, the commit of each stash entry, and the
    // branch HEAD stood on (empty when detached). Deleting, moving or
    // rewriting any of them, or dropping a stash entry, is named like a path:
    // the full name, or "refs/stash". The branch HEAD stands on moves with
    // the agent's commits, which are judged with HEAD; branches, tags and
    // stash entries made since are the agent's own, while a ref made since
    // in any other namespace (a replacement, a note, a remote's branch)
    // changes what Git shows the person, and is named.
    std::map<std::string, std::string> refs;
    std::multiset<std::string> stash;
    std::string head_branch;
    // The Git folders named at capture (absolute): the project's own and
    // the common one. Everything in them is compared with its picture at
    // capture (`git_files`), and every difference is named like a path:
    // relative to the project folder when it lies inside it (".git/config"),
    // else absolute; but for the short list of what Git writes for work that
    // changes nothing the person sees (boundary::area_of): objects added,
    // packs rewritten holding the same objects, the index's stat data (what
    // it records is judged path by path; one Git can no longer read is named
    // as the Git folder's path of "index"), reflog entries appended for the
    // refs the agent may move, a commit-graph Git finds sound, the refs'
    // files (the refs are judged above) and a lock let go.
    std::string git_dir;
    std::string common_dir;
    // The Git folder itself, as the file system knows it at capture: one
    // moved, or replaced (by a "gitdir:" file pointing elsewhere, or another
    // repository's), is named as the work tree's ".git".
    std::uint64_t git_dir_device = 0;
    std::uint64_t git_dir_inode = 0;
    // Every path under the Git folders, by its absolute path.
    std::map<std::string, PathFingerprint> git_files;
    // The objects each of the person's packs held at capture, by the pack's
    // index file: their ids one after the other, in binary. With the loose
    // objects pictured above, these must stay readable with their content.
    std::map<std::string, std::string> packed_objects;
    // The repository's own configuration at capture (its file, the work
    // tree's own and what they include, as one file's text): every later
    // check reads the repository through it, so that no setting the agent
    // writes since (`core.worktree`, `core.bare`, a file Git cannot read)
    // changes how the project is read; such a write is named above.
    std::string configuration;

    // Refused as `workspace_apart_from_project` refuses. `stop`, when
    // given, is asked all along: once it answers true the capture gives up
    // within moments, failing with "frontière Git interrompue : arrêt demandé".
    static Result<GitBoundary> capture(const std::filesystem::path& project_dir,
                                       const std::vector<std::string>& allowed_paths,
                                       const std::function<bool()>& stop = {});
    // A boundary with no allowed path: any later change of the work tree is
    // a violation (a read-only consultation).
    static Result<GitBoundary> read_only(const std::filesystem::path& project_dir,
                                         const std::function<bool()>& stop = {});

    // The paths changed outside the scope since the capture, the symbolic
    // links inside it, the person's refs changed (see `refs`) and Git's own
    // files written (see `git_files`), sorted by bytes; empty when the run
    // kept to its scope.
    // A change counts whether it was committed since the captured commit (on
    // whatever branch the work tree now stands), staged, unstaged or
    // untracked. A work tree that is gone, or whose HEAD no longer descends
    // from the captured commit, is an error that says so; so is a repository
    // Git can no longer read, in French, Git's own words following.
    // `stop` as for `capture`.
    Result<std::vector<std::string>> violations(const std::function<bool()>& stop = {}) const;
};

}  // namespace vorlane::pilot
