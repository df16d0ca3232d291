#pragma once
// Comparing two pictures of a project's Git folders: every difference is
// named, but for the short list of what Git itself writes for work that
// changes nothing the person sees (`Area`, `area_of`).

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/git_picture.hpp"
#include "pilot/git_runner.hpp"

namespace vorlane::pilot::boundary {

// What a folder of a Git folder is: a repository's own folder (the common
// folder, or a submodule's under modules/), or a linked work tree's record
// (under worktrees/).
enum class RootKind { Repository, WorkTreeRecord };

// Where a path of a Git folder stands. Every area but `Named` is on the
// allow list; `area_of` says why each is harmless.
enum class Area {
    Named,          // compared whole: kind, mode, link target and bytes
    Lock,           // "<name>.lock": named when left behind
    ObjectStore,    // objects and their folders
    Pack,           // objects/pack/pack-*.{pack,idx,rev,bitmap,mtimes}
    MultiPackIndex, // objects/pack/multi-pack-index
    CommitGraph,    // objects/info/commit-graph, objects/info/commit-graphs/
    Refs,           // refs/, packed-refs, reftable/
    Reflog,         // logs/
    Index,          // the project's index and its shared parts
    Head,           // the project's HEAD
    LastMessage,    // COMMIT_EDITMSG, ORIG_HEAD
    ServerInfo,     // info/refs, objects/info/packs
    GcAtWork,       // gc.pid
    OtherWorkTree,  // another work tree's HEAD, index and the like
};

// The area of `relative` (a path relative to its Git folder, "" for the
// folder itself), in a folder of `kind`; `own` when that folder is the
// project's own Git folder (where its HEAD and index live).
Area area_of(std::string_view relative, RootKind kind, bool own);

// Whether the bytes of a file in `area` are compared (the others are judged
// otherwise, or not at all).
bool content_compared(Area area);

// The Git folders among the paths of a picture: each root given, and each
// folder below holding a HEAD with objects or a "commondir" file.
std::map<std::string, RootKind> roots_of(const Picture& picture, const std::vector<std::filesystem::path>& roots);

// Where a pictured path stands: the deepest Git folder holding it, and the
// path relative to it.
struct Located {
    std::string root;
    RootKind kind = RootKind::Repository;
    std::string relative;
};
Located locate(const std::string& path, const std::map<std::string, RootKind>& roots);

// What comparing two pictures found.
struct FolderDifferences {
    std::vector<std::string> named;  // absolute paths
    // A pipe, a device or a socket newly there: Git, which could block on
    // it for ever, is not run again in this check.
    bool special = false;
    // The person's objects whose files changed or went: loose ones by id,
    // packs by their index file; commit-graph or multi-pack index files
    // changed (each must still be one Git can trust).
    std::vector<std::string> loose_changed;
    std::vector<std::string> packs_changed;
    std::vector<std::string> graphs;
    std::vector<std::string> multi_pack_indexes;
};

// `git_dir` is the project's own Git folder (the common one, or its linked
// work tree's record).
FolderDifferences compare_pictures(const Picture& then, const Picture& now, const std::vector<std::filesystem::path>& roots,
                                   const std::filesystem::path& git_dir);

// Whether every object of `ids` (hexadecimal) is still in the repository at
// `dir` with the content its id names, all read in one pass of Git over
// the object store.
Result<bool> objects_intact(const std::filesystem::path& dir, const std::set<std::string>& ids, ObjectFormat format,
                            const std::filesystem::path& scratch_file, const Pins* pins);

// Whether Git finds the commit-graph (or the multi-pack index, `graph`
// false) of the repository at `dir` sound.
Result<bool> verified(const std::filesystem::path& dir, bool graph, const Pins* pins);

}  // namespace vorlane::pilot::boundary
