#include "pilot/git_boundary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Git's standard output as raw bytes: paths are compared and opened exactly
// as Git names them, whatever their encoding.
Result<std::string> git_raw(const fs::path& dir, const std::vector<std::string>& args) {
    auto command = platform::git_command(dir);
    command.args = args;
    auto out = bounded_output(std::move(command), kGitSeconds, "git indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) return fail(std::string(text::trim(text::decode_lossy(out->err))));
    return std::move(out->out);
}

// NUL-separated entries, as Git writes them with -z.
std::vector<std::string> entries(std::string_view z) {
    std::vector<std::string> out;
    for (auto& e : text::split(z, std::string_view("\0", 1)))
        if (!e.empty()) out.push_back(std::move(e));
    return out;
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
    // -z keeps names unquoted and unescaped, and --no-renames lists both sides
    // of a rename: otherwise a file moved from outside the scope into it would
    // show only under its new, allowed name.
    auto changed = git_raw(project_dir, {"-c", "core.quotePath=false", "diff", "--relative", "--name-only",
                                         "--no-renames", "-z", "HEAD"});
    if (!changed) return std::unexpected(changed.error());
    auto untracked =
        git_raw(project_dir, {"-c", "core.quotePath=false", "ls-files", "--others", "--exclude-standard", "-z"});
    if (!untracked) return std::unexpected(untracked.error());
    std::vector<std::string> paths = entries(*changed);
    for (auto& p : entries(*untracked)) paths.push_back(std::move(p));
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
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
    if (text::trim(*inside) != "true") return fail("le projet n'est pas un worktree Git");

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

    auto changes = worktree_changes(project_dir);
    if (!changes) return std::unexpected(changes.error());
    GitBoundary boundary{project_dir, allowed_paths, {}};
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
    auto changes = worktree_changes(project_dir);
    if (!changes) return std::unexpected(changes.error());
    // A path changed before the run and restored since is looked at too.
    std::set<std::string> candidates(changes->begin(), changes->end());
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
