#include "pilot/git_compare.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "support/digest.hpp"
#include "support/files.hpp"

namespace vorlane::pilot::boundary {

namespace fs = std::filesystem;

namespace {

bool hex_name(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool under(std::string_view path, std::string_view folder) {
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A reflog Git starts for a ref the agent may move: HEAD, its branches,
// its tags and the stash.
bool reflog_the_agent_may_start(std::string_view relative) {
    return relative == "logs" || relative == "logs/HEAD" || relative == "logs/refs" || relative == "logs/refs/stash" ||
           under(relative, "logs/refs/heads") || under(relative, "logs/refs/tags");
}

// Same kind, mode and content.
bool same(const PathFingerprint& a, const PathFingerprint& b) { return a == b && a.mode == b.mode; }

// The per-work-tree files Git keeps for the work done in a work tree.
bool work_tree_state(std::string_view relative) {
    return relative == "HEAD" || relative == "index" || relative == "ORIG_HEAD" || relative == "COMMIT_EDITMSG" ||
           relative.starts_with("sharedindex.") || under(relative, "logs");
}

}  // namespace

// The allow list. Anything not named here is compared whole, and named when
// it differs.
Area area_of(std::string_view r, RootKind kind, bool own) {
    // A lock is Git at work: named only when one is left behind, which
    // makes every later write of the person's Git to the file it guards fail.
    if (file_name(r).ends_with(".lock")) return Area::Lock;
    // The state of a work tree that is not the project's (the main one, a
    // linked one, a submodule's checkout) moves with the work done there,
    // by the person meanwhile; the project's own is judged below.
    if (!own && work_tree_state(r)) return Area::OtherWorkTree;
    if (kind == RootKind::WorkTreeRecord) {
        if (r == "HEAD") return Area::Head;
        if (r == "index" || r.starts_with("sharedindex.")) return Area::Index;
        if (under(r, "logs")) return Area::Reflog;
        if (under(r, "refs")) return Area::Refs;
        if (r == "COMMIT_EDITMSG") return Area::LastMessage;
    // The tip HEAD stood on before the agent's last reset, merge or stash:
    // HEAD itself is judged by the history.
    if (r == "ORIG_HEAD") return Area::LastMessage;
    // Lists of the packs and refs for fetches over plain HTTP, which gc
    // rebuilds from the packs and refs themselves.
    if (r == "info/refs") return Area::ServerInfo;
        return Area::Named;
    }
    if (r == "objects/info/packs") return Area::ServerInfo;
    if (under(r, "objects")) {
        // Git names an object by its content: one added changes nothing the
        // person had, and each of theirs is checked to be still there with
        // its content (objects_intact). Alternates point Git at another
        // store: compared whole.
        if (r == "objects/info/alternates" || r == "objects/info/http-alternates") return Area::Named;
        if (r == "objects" || r == "objects/info" || r == "objects/pack") return Area::ObjectStore;
        // A cache of the history Git rebuilds from the objects: harmless
        // while Git finds it sound (verified).
        if (under(r, "objects/info/commit-graph") || under(r, "objects/info/commit-graphs")) return Area::CommitGraph;
        if (under(r, "objects/pack")) {
            const std::string_view name = file_name(r);
            if (name.starts_with("multi-pack-index")) return Area::MultiPackIndex;
            // Packs rewritten (gc, repack): harmless while they hold every
            // object the person had, which objects_intact checks.
            for (const std::string_view end : {".pack", ".idx", ".rev", ".bitmap", ".mtimes"})
                if (name.starts_with("pack-") && name.ends_with(end) &&
                    hex_name(name.substr(5, name.size() - 5 - end.size()), 40, 64))
                    return Area::Pack;
            return Area::Named;
        }
        const std::string_view rest = r.substr(8);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos ? hex_name(rest, 2, 2)
                                            : hex_name(rest.substr(0, slash), 2, 2) &&
                                                  hex_name(rest.substr(slash + 1), 38, 62))
            return Area::ObjectStore;
        return Area::Named;
    }
    // Refs are judged by what they name, whatever file holds them (loose,
    // packed by pack-refs, or a reftable).
    if (under(r, "refs") || r == "packed-refs" || under(r, "reftable")) return Area::Refs;
    // Reflogs: entries appended for the refs the agent may move; one cut,
    // rewritten or removed is the person's way back lost.
    if (under(r, "logs")) return Area::Reflog;
    if (r == "HEAD") return Area::Head;
    // The index's stat data moves with every refresh; what it records is
    // judged path by path with the work tree.
    if (r == "index" || r.starts_with("sharedindex.")) return Area::Index;
    // The message of the agent's last commit: Git never reads it back for
    // the person's work.
    if (r == "COMMIT_EDITMSG") return Area::LastMessage;
    // The tip HEAD stood on before the agent's last reset, merge or stash:
    // HEAD itself is judged by the history.
    if (r == "ORIG_HEAD") return Area::LastMessage;
    // Lists of the packs and refs for fetches over plain HTTP, which gc
    // rebuilds from the packs and refs themselves.
    if (r == "info/refs") return Area::ServerInfo;
    // A gc at work says so there; Git disregards it once that gc is over.
    if (r == "gc.pid") return Area::GcAtWork;
    // The folder of linked work trees holds their records, each compared.
    if (r == "worktrees" || r == "modules") return Area::ObjectStore;
    return Area::Named;
}

bool content_compared(Area area) { return area == Area::Named || area == Area::Lock || area == Area::Reflog; }

std::map<std::string, RootKind> roots_of(const Picture& picture, const std::vector<fs::path>& roots) {
    std::map<std::string, RootKind> out;
    if (!roots.empty()) out.emplace(roots.front().native(), RootKind::Repository);
    for (const auto& [path, print] : picture) {
        if (!path.ends_with("/HEAD")) continue;
        const std::string folder = path.substr(0, path.size() - 5);
        if (out.contains(folder)) continue;
        const auto objects = picture.find(folder + "/objects");
        const auto common = picture.find(folder + "/commondir");
        if (objects != picture.end() && objects->second.kind == PathFingerprint::Kind::Folder)
            out.emplace(folder, RootKind::Repository);
        else if (common != picture.end() && common->second.kind == PathFingerprint::Kind::File)
            out.emplace(folder, RootKind::WorkTreeRecord);
    }
    for (const auto& root : roots) out.emplace(root.native(), RootKind::WorkTreeRecord);
    return out;
}

Located locate(const std::string& path, const std::map<std::string, RootKind>& roots) {
    Located best;
    bool found = false;
    for (const auto& [root, kind] : roots)
        if (under(path, root) && (!found || root.size() > best.root.size())) {
            best = {root, kind, path.size() == root.size() ? std::string() : path.substr(root.size() + 1)};
            found = true;
        }
    return best;
}

namespace {

// Whether the reflog `now` keeps the bytes `then` held, entries appended
// after them only.
bool appended(const std::string& path, const PathFingerprint& then, const PathFingerprint& now) {
    if (now.kind != PathFingerprint::Kind::File || now.size < then.size) return false;
    if (now.size == then.size) return now.hash == then.hash;
    auto fd = files::open_regular(path);
    if (!fd) return false;
    files::Fd held{*fd};
    auto bytes = files::read_prefix(held.fd, static_cast<std::size_t>(then.size));
    return bytes && bytes->size() == then.size && digest::fnv1a64(*bytes) == then.hash;
}

std::string_view object_id_of(std::string_view relative) {
    // "objects/xx/yyyy…"
    if (relative.size() < 12 || relative[10] != '/') return {};
    return relative.substr(8);
}

}  // namespace

FolderDifferences compare_pictures(const Picture& then, const Picture& now, const std::vector<fs::path>& roots,
                                   const fs::path& git_dir) {
    FolderDifferences out;
    auto all_roots = roots_of(then, roots);
    for (auto& entry : roots_of(now, roots)) all_roots.insert(entry);
    const std::string common = roots.empty() ? std::string() : roots.front().native();
    std::set<std::string> paths;
    for (const auto* picture : {&then, &now})
        for (const auto& entry : *picture) paths.insert(entry.first);
    const PathFingerprint missing;
    using Kind = PathFingerprint::Kind;
    for (const auto& path : paths) {
        const auto t = then.find(path);
        const auto n = now.find(path);
        const PathFingerprint& before = t == then.end() ? missing : t->second;
        const PathFingerprint& after = n == now.end() ? missing : n->second;
        const Located at = locate(path, all_roots);
        const Area area = area_of(at.relative, at.kind, at.root == git_dir.native());
        if (after.kind == Kind::Special && !same(before, after)) {
            out.special = true;
            out.named.push_back(path);
            continue;
        }
        bool named = false;
        if (area == Area::Named) {
            named = !same(before, after);
        } else if (area == Area::Lock) {
            named = after.kind != Kind::Missing && !same(before, after);
        } else if (after.kind == Kind::Link || before.kind == Kind::Link) {
            // On the list, a file stays a file and a folder a folder; no
            // link takes their place.
            named = !same(before, after);
        } else if (before.kind != after.kind && before.kind != Kind::Missing && after.kind != Kind::Missing) {
            named = true;
        } else if (area == Area::Reflog) {
            if (before.kind == Kind::File) named = !appended(path, before, after);
            else if (before.kind == Kind::Missing)
                named = after.kind == Kind::File && !reflog_the_agent_may_start(at.relative);
        } else {
            const bool changed = after.kind == Kind::Missing || before.kind == Kind::Missing ||
                                 after.inode != before.inode || after.mtime_ns != before.mtime_ns ||
                                 after.ctime_ns != before.ctime_ns || after.size != before.size || before.inode == 0;
            const bool files = after.kind == Kind::File || before.kind == Kind::File;
            const bool persons = at.root == common && before.kind == Kind::File;
            if (changed && files) {
                if (area == Area::CommitGraph && after.kind == Kind::File) out.graphs.push_back(path);
                if (area == Area::MultiPackIndex && after.kind == Kind::File) out.multi_pack_indexes.push_back(path);
                if (persons && area == Area::ObjectStore)
                    if (const auto id = object_id_of(at.relative); !id.empty())
                        out.loose_changed.emplace_back(std::string(id.substr(0, 2)) + std::string(id.substr(3)));
                if (persons && area == Area::Pack && (path.ends_with(".pack") || path.ends_with(".idx")))
                    out.packs_changed.push_back(path.ends_with(".pack") ? path.substr(0, path.size() - 5) + ".idx"
                                                                        : path);
            }
        }
        if (!named) continue;
        // A linked work tree's record is named as one by where it points,
        // the repository it belongs to and its lock.
        if (at.kind == RootKind::WorkTreeRecord && at.root != git_dir.native() &&
            (at.relative == "gitdir" || at.relative == "commondir" || at.relative == "locked"))
            out.named.push_back(at.root);
        else
            out.named.push_back(path);
    }
    // A folder made or removed is named alone, not with everything in it.
    std::sort(out.named.begin(), out.named.end());
    out.named.erase(std::unique(out.named.begin(), out.named.end()), out.named.end());
    std::vector<std::string> whole;
    for (const auto& path : out.named) {
        const auto t = then.find(path);
        const auto n = now.find(path);
        const bool appeared_or_went = (t == then.end()) != (n == now.end());
        const bool folder = (t != then.end() && t->second.kind == Kind::Folder) ||
                            (n != now.end() && n->second.kind == Kind::Folder);
        if (appeared_or_went && folder) whole.push_back(path);
    }
    std::erase_if(out.named, [&](const std::string& path) {
        return std::any_of(whole.begin(), whole.end(),
                           [&](const std::string& folder) { return path != folder && under(path, folder); });
    });
    std::sort(out.packs_changed.begin(), out.packs_changed.end());
    out.packs_changed.erase(std::unique(out.packs_changed.begin(), out.packs_changed.end()), out.packs_changed.end());
    return out;
}

Result<bool> verified(const fs::path& dir, bool graph, const Pins* pins) {
    auto out = git_run(dir, graph ? std::vector<std::string>{"commit-graph", "verify", "--no-progress"}
                                  : std::vector<std::string>{"multi-pack-index", "verify", "--no-progress"},
                       pins);
    if (!out) return std::unexpected(out.error());
    return out->success();
}

Result<bool> objects_intact(const fs::path& dir, const std::set<std::string>& ids, ObjectFormat format,
                            const fs::path& scratch_file, const Pins* pins) {
    if (ids.empty()) return true;
    auto out = git_run(dir, {"cat-file", "--batch-all-objects", "--batch", "--unordered"}, pins, scratch_file);
    if (!out) return std::unexpected(out.error());
    if (!out->success()) return false;
    auto fd = files::open_regular(scratch_file);
    if (!fd) return fail("copie privée des objets Git : " + files::error_text(fd.error()));
    files::Fd held{*fd};
    std::set<std::string> seen;
    // Each object comes as "<id> <type> <size>\n", its bytes, then "\n".
    std::string buffer;
    char block[64 * 1024];
    bool ended = false;
    std::size_t at = 0;
    const auto fill = [&]() -> bool {
        if (ended) return false;
        if (at > 0) {
            buffer.erase(0, at);
            at = 0;
        }
        const ssize_t n = ::read(held.fd, block, sizeof block);
        if (n <= 0) {
            ended = true;
            return false;
        }
        buffer.append(block, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t count = 0;
    while (true) {
        std::size_t end;
        while ((end = buffer.find('\n', at)) == std::string::npos)
            if (!fill()) break;
        if (end == std::string::npos) break;
        const std::string header = buffer.substr(at, end - at);
        at = end + 1;
        const auto first = header.find(' ');
        const auto second = header.find(' ', first == std::string::npos ? 0 : first + 1);
        if (first == std::string::npos || second == std::string::npos) return false;
        const std::string id = header.substr(0, first);
        const std::string type = header.substr(first + 1, second - first - 1);
        std::uint64_t size = 0;
        for (const char c : header.substr(second + 1)) {
            if (c < '0' || c > '9') return false;
            size = size * 10 + static_cast<std::uint64_t>(c - '0');
        }
        const bool wanted = ids.contains(id);
        std::unique_ptr<digest::StreamedDigest> d;
        if (wanted) {
            if (format == ObjectFormat::Sha256) d = std::make_unique<digest::Sha256>();
            else d = std::make_unique<digest::Sha1>();
            d->update(type + " " + std::to_string(size) + std::string(1, '\0'));
        }
        std::uint64_t left = size + 1;  // its bytes and the line end
        while (left > 0) {
            if (at == buffer.size() && !fill()) return false;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size() - at));
            const std::uint64_t content_left = left - 1;
            if (d) d->update(std::string_view(buffer).substr(at, static_cast<std::size_t>(std::min<std::uint64_t>(take, content_left))));
            at += take;
            left -= take;
        }
        if (d && d->hex() == id) seen.insert(id);
        if (++count % 4096 == 0 && stop_asked()) return fail(std::string(kStopped));
    }
    return seen.size() == ids.size();
}

}  // namespace vorlane::pilot::boundary
