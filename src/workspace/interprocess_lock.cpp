#include "workspace/interprocess_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "support/files.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"

namespace vorlane::interprocess_lock {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kStaleSeconds = 300;
// A lease folder without its owner is one an earlier version was taking (it
// made the folder, then wrote the owner: microseconds) or one a crash left
// half-taken or half-released. Past this many seconds it is cleared, so
// such a leftover never holds a store for long.
constexpr std::uint64_t kOwnerlessGraceSeconds = 3;
constexpr auto kPoll = std::chrono::milliseconds(25);

std::error_code errno_code() { return {errno, std::generic_category()}; }

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    for (char c : name)
        if (!text::is_id_char(c)) return false;
    return true;
}

// One lease's entries in its lock folder, always reached relative to the
// folder's descriptor and never through a link: the lease ".<name>.lease",
// its staging folder ".<name>.lease.d" and the guard ".<name>.lease.guard".
//
// Leases are prepared whole and put aside in the staging folder:
// "take.<writer mark>.<unique id>" is a lease being prepared,
// "drop.<writer mark>.<unique id>" one being taken away. Each appears in
// place, or leaves it, by one rename, so no instant of either shows a lease
// without its owner.
struct Place {
    int dir = -1;        // the lock folder, held open
    fs::path folder;     // its path, for messages
    std::string name;    // the lock name
    std::string lease;   // the entries' names in the lock folder
    std::string staging;
    std::string guard;

    Place(int dir_fd, fs::path folder_path, std::string_view lock_name)
        : Place(dir_fd, std::move(folder_path), lock_name, "." + std::string(lock_name) + ".lease") {}
    Place(int dir_fd, fs::path folder_path, std::string_view lock_name, std::string lease_name)
        : dir(dir_fd),
          folder(std::move(folder_path)),
          name(lock_name),
          lease(std::move(lease_name)),
          staging(lease + ".d"),
          guard(lease + ".guard") {}
    // An entry's path, as messages name it.
    fs::path path(std::string_view entry) const { return folder / entry; }
};

// The place of the lease folder `lease_dir` ("<folder>/.<name>.lease").
Place place_of_lease(int dir_fd, const fs::path& lease_dir) {
    const std::string leaf = lease_dir.filename().native();
    std::string_view name = leaf;
    if (name.starts_with('.') && name.ends_with(".lease")) name = name.substr(1, name.size() - 7);
    return Place(dir_fd, lease_dir.parent_path(), name, leaf);
}

// A link where the lease keeps one of its own entries: refused, the link and
// whatever it names left as they are.
std::string link_refusal(std::string_view name, const fs::path& at) {
    return "verrou inter-processus " + std::string(name) + " indisponible : un lien symbolique occupe « " +
           text::escape_controls(text::decode_lossy(at.native())) + " » ; vorlane ne le suit pas";
}

bool is_link_at(int dir, const std::string& name) {
    struct stat st{};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string private_name(std::string_view kind) {
    return std::string(kind) + "." + stale_files::mark_text(stale_files::self_mark()) + "." +
           std::to_string(message::unique_id());
}

constexpr int kStagingTries = 8;

// Opens the staging folder, making it when it is not there: 0 and the
// folder held in `out`, ELOOP for a link at its name, else the error that
// kept it from being made or opened (a folder this user may not write, a
// read-only file system).
int open_staging(const Place& p, files::Fd& out) {
    for (int i = 0; i < kStagingTries; ++i) {
        if (::mkdirat(p.dir, p.staging.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        out = files::Fd{::openat(p.dir, p.staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (out.fd >= 0) return 0;
        const int err = errno;
        if (err != ENOENT) return is_link_at(p.dir, p.staging) ? ELOOP : err;
        // Removed (empty) by another holder in between: made again.
    }
    return ENOENT;
}

// The staging folder goes once empty, so that a store's folder holds nothing
// of the lease between two holders. A taker or releaser that finds it gone
// makes it again; one that loses that race retries. A link is no folder: it
// stays.
void drop_staging_if_empty(const Place& p) { ::unlinkat(p.dir, p.staging.c_str(), AT_REMOVEDIR); }

// The identity of a folder entry, to tell that the folder at a name is still
// the one judged, taken or held.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> folder_identity_at(int dir, const std::string& name) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

std::optional<Identity> identity_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// Renames the entry `from` of the lock folder into the staging folder as
// `to`, opening (and making) the staging folder again when someone removed
// it (empty) in between. ELOOP for a link at the staging folder's name.
int rename_into_staging(const Place& p, const std::string& from, files::Fd& staging, const std::string& to) {
    for (int i = 0; i < kStagingTries; ++i) {
        if (staging.fd < 0)
            if (const int err = open_staging(p, staging); err != 0) return err;
        if (::renameat(p.dir, from.c_str(), staging.fd, to.c_str()) == 0) return 0;
        if (errno != ENOENT) return errno;
        struct stat st{};
        if (::fstatat(p.dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ENOENT;  // the source is gone
        staging = files::Fd{};
    }
    return ENOENT;
}

// Puts a folder of the staging folder in place unless a lease is already
// there (a link there included: a rename never follows one).
int rename_into_place(int staging, const std::string& from, const Place& p) {
    if (::syscall(SYS_renameat2, staging, from.c_str(), p.dir, p.lease.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a plain rename never replaces a
    // folder that holds an owner file, nor a link, only an empty folder (a
    // lease an earlier version was taking), which is then left without its
    // taker.
    if (is_link_at(p.dir, p.lease)) return EEXIST;
    if (::renameat(staging, from.c_str(), p.dir, p.lease.c_str()) == 0) return 0;
    return errno == ENOTEMPTY ? EEXIST : errno;
}

// Removes a private folder of the folder open at `parent` and the owner file
// in it; failures are ignored. Only a folder goes, and in it only a regular
// owner file: a link at either name stays.
void discard(int parent, const std::string& name) {
    if (auto folder = files::open_folder_at(parent, name)) {
        const files::Fd held{*folder};
        struct stat st{};
        if (::fstatat(held.fd, "owner", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(held.fd, "owner", 0);
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Sweeps what killed takers and releasers left in the staging folder: a
// folder whose process has ended. A live process's folder, and anything that
// is no folder, is never touched.
void sweep_staging(int staging) {
    const auto names = files::entry_names_at(staging);
    if (!names) return;
    for (const std::string& name : *names) {
        const auto parts = text::split(name, ".");
        if (parts.size() != 3 || (parts[0] != "take" && parts[0] != "drop")) continue;
        const auto mark = stale_files::parse_mark(parts[1]);
        const auto pid = mark ? std::optional<std::uint32_t>() : text::parse_u32(parts[1]);  // an earlier version's
        if (!mark && !pid) continue;
        struct stat st{};
        if (::fstatat(staging, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        const auto since = st.st_mtim.tv_sec > 0 ? std::optional<std::uint64_t>(st.st_mtim.tv_sec) : std::nullopt;
        if (mark ? stale_files::mark_gone(*mark) : stale_files::process_gone(*pid, since)) discard(staging, name);
    }
}

// What the owner file of the lease folder held at `lease` says: its text,
// none when it cannot be read (absent, being written, no regular file).
std::optional<std::string> owner_in(int lease) {
    auto owner = files::read_at(lease, "owner");
    if (!owner) return std::nullopt;
    return *owner;
}

// The lease folder at its name, opened without following a link.
files::Fd open_lease(const Place& p) {
    auto fd = files::open_folder_at(p.dir, p.lease);
    return files::Fd{fd ? *fd : -1};
}

// What a file that is no folder is called in a refusal.
std::string_view kind_of_file(mode_t mode) {
    if (S_ISFIFO(mode)) return "un tube nommé (FIFO)";
    if (S_ISSOCK(mode)) return "une socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "un périphérique";
    return "un fichier";
}

// Something that is no lease where the lease belongs: a lease is always a
// folder, so a file, a FIFO or a socket there is none of vorlane's. It never
// goes away by itself, so it is refused at once rather than waited for; it is
// neither opened nor removed.
std::string foreign_refusal(std::string_view name, std::string_view kind, const fs::path& at) {
    return "verrou inter-processus " + std::string(name) + " indisponible : " + std::string(kind) +
           " qui n'est pas un verrou de vorlane occupe « " + text::escape_controls(text::decode_lossy(at.native())) +
           " » ; vorlane n'y touche pas";
}

// The refusal, if any, of what occupies the lease's place: a link at the
// lease's own name or at its owner file's in a lease folder, or anything but
// a folder at the lease's name.
std::optional<std::string> obstacle_in_lease(const Place& p) {
    struct stat st{};
    if (::fstatat(p.dir, p.lease.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return link_refusal(p.name, p.path(p.lease));
    if (!S_ISDIR(st.st_mode)) return foreign_refusal(p.name, kind_of_file(st.st_mode), p.path(p.lease));
    const files::Fd lease = open_lease(p);
    if (lease.fd < 0) return is_link_at(p.dir, p.lease) ? std::optional(link_refusal(p.name, p.path(p.lease))) : std::nullopt;
    if (is_link_at(lease.fd, "owner")) return link_refusal(p.name, p.path(p.lease) / "owner");
    return std::nullopt;
}

// The identity of one lease folder, so that a remover can tell that the
// lease it judged stale is still the one in place.
struct LeaseIdentity {
    Identity folder;
    std::int64_t ctime_ns = 0;
    std::optional<std::string> owner;
    bool operator==(const LeaseIdentity&) const = default;
};

std::optional<LeaseIdentity> identify(const Place& p) {
    const files::Fd lease = open_lease(p);
    struct stat st{};
    if (lease.fd < 0 || ::fstat(lease.fd, &st) != 0) return std::nullopt;
    LeaseIdentity id;
    id.folder = Identity{st.st_dev, st.st_ino};
    id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    id.owner = owner_in(lease.fd);
    return id;
}

bool stale_at(const Place& p);

// The guard of a lease's removers, held: open, locked with flock (released
// by the kernel if its holder dies), and still the file at the guard's name.
// Its holder removes it before letting go, so that no guard outlives the
// clearing it served; a remover that locked a guard already removed (it
// opened it just before) finds another file at the name, or none, and
// starts again on the new one. -1 with errno (ELOOP for a link at the
// guard's name) when it cannot be had.
int hold_guard(const Place& p) {
    while (true) {
        const int fd = ::openat(p.dir, p.guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return -1;
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held{}, named{};
        if (::fstat(fd, &held) == 0 && ::fstatat(p.dir, p.guard.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
}

// Removes the guard's name while it is still the guard held, then lets go.
void release_guard(const Place& p, int fd) {
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::fstatat(p.dir, p.guard.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        ::unlinkat(p.dir, p.guard.c_str(), 0);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// A guard its holder could not remove (it was killed while holding it, or
// an earlier version kept guards): the new holder of the lease removes it
// when no remover is using it. A link at its name stays.
void drop_idle_guard(const Place& p) {
    const files::Fd fd{::openat(p.dir, p.guard.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
    if (fd.fd < 0) return;
    struct stat held{}, named{};
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.fd, &held) == 0 &&
        ::fstatat(p.dir, p.guard.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino && S_ISREG(held.st_mode))
        ::unlinkat(p.dir, p.guard.c_str(), 0);
}

// Clears a stale lease. Removers queue on a guard file (see `hold_guard`)
// and re-check under it that the lease is still the very one judged stale,
// so two waiters can never both clear a lease and both end up holding a new
// one. The lease leaves its place by one rename, then its aside copy is
// removed. True when the lease is gone from its place; the link refusal
// when a link stands where the guard or the staging folder belongs.
Result<bool> clear_stale(const Place& p, const LeaseIdentity& judged) {
    const int fd = hold_guard(p);
    if (fd < 0) {
        if (errno == ELOOP || is_link_at(p.dir, p.guard)) return fail(link_refusal(p.name, p.path(p.guard)));
        return false;
    }
    bool removed = false;
    bool staging_link = false;
    const auto now = identify(p);
    if (now && *now == judged && stale_at(p)) {
        files::Fd staging;
        const std::string aside = private_name("drop");
        const int err = rename_into_staging(p, p.lease, staging, aside);
        if (err == 0) {
            // Only the folder judged is taken apart: anything else that took
            // its place in between goes back.
            if (folder_identity_at(staging.fd, aside) == judged.folder) {
                removed = true;
                discard(staging.fd, aside);
            } else {
                (void)rename_into_place(staging.fd, aside, p);
            }
        } else if (err == ELOOP) {
            staging_link = true;
        } else {
            // No staging folder to be had: remove it in place, as an
            // earlier version did, through the folder judged.
            const files::Fd lease = open_lease(p);
            if (lease.fd >= 0 && identity_of(lease.fd) == judged.folder) {
                struct stat st{};
                if (::fstatat(lease.fd, "owner", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                    ::unlinkat(lease.fd, "owner", 0);
                removed = folder_identity_at(p.dir, p.lease) == judged.folder &&
                          ::unlinkat(p.dir, p.lease.c_str(), AT_REMOVEDIR) == 0;
            }
        }
    } else if (!now && !is_link_at(p.dir, p.lease)) {
        removed = true;  // someone else cleared it: try to take it at once
    }
    release_guard(p, fd);
    if (staging_link) return fail(link_refusal(p.name, p.path(p.staging)));
    return removed;
}

// The owner text, written whole in the folder held at `take`. No fsync: a
// lease does not outlive a crash of the machine in any useful way, and the
// journal takes one per event. The file is left open in `out` for its mode.
FileResult<void> write_owner(int take, const std::string& owner, files::Fd& out) {
    out = files::Fd{::openat(take, "owner", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return std::unexpected(errno_code());
    // A short write has a cause of its own (a file-size limit, a full disk):
    // the rest is written on, so that the write that cannot go on tells it.
    std::size_t done = 0;
    while (done < owner.size()) {
        const ssize_t n = ::write(out.fd, owner.data() + done, owner.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_code());
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// A lock that cannot be made: the error's kind, as the lock's messages name
// it, then the cause a person can act on (a permission refused, a read-only
// file system) and the folder it concerns.
// The lease cannot be prepared in the lock folder `dir`.
std::string owner_unavailable(const std::error_code& ec, const fs::path& dir) {
    return files::refusal_text("proprietaire du verrou indisponible", ec, "dans", dir);
}

// The lock folder `dir` cannot be made.
std::string folder_unavailable(const std::error_code& ec, const fs::path& dir) {
    return files::refusal_text("repertoire de verrou indisponible", ec, "pour", dir);
}

// A lease prepared whole in the staging folder, held open: its folder's name
// there.
struct Prepared {
    files::Fd staging;
    std::string take;
};

// Prepares the lease: its folder and its owner file holding `owner`, both
// with their final modes, set through their descriptors.
Result<Prepared> prepare(const Place& p, const std::string& owner) {
    Prepared out;
    out.take = private_name("take");
    int err = 0;
    for (int i = 0; i < kStagingTries; ++i) {
        // A staging folder that cannot be made is the cause to tell, not
        // the missing folder the lease would then be made in.
        if ((err = open_staging(p, out.staging)) != 0) break;
        if (::mkdirat(out.staging.fd, out.take.c_str(), 0777) == 0) {
            err = 0;
            break;
        }
        err = errno;
        if (err != ENOENT) break;  // else the staging folder went in between: made again
    }
    if (err == ELOOP) return fail(link_refusal(p.name, p.path(p.staging)));
    if (err != 0) return fail(owner_unavailable({err, std::generic_category()}, p.folder));
    auto undo = [&] {
        discard(out.staging.fd, out.take);
        drop_staging_if_empty(p);
    };
    auto take = files::open_folder_at(out.staging.fd, out.take);
    if (!take) {
        undo();
        return fail(owner_unavailable(take.error(), p.folder));
    }
    const files::Fd held{*take};
    files::Fd owner_file;
    if (auto w = write_owner(held.fd, owner, owner_file); !w) {
        owner_file = files::Fd{};
        undo();
        return fail(owner_unavailable(w.error(), p.folder));
    }
    if (::fchmod(held.fd, 0700) != 0 || ::fchmod(owner_file.fd, 0600) != 0) {
        const std::string kind = files::error_kind_name(errno_code());
        undo();
        return fail("permissions du verrou invalides (" + kind + ")");
    }
    return out;
}

}  // namespace

std::string busy_message(std::string_view name) {
    return "verrou inter-processus " + std::string(name) + " occupe; reessaie dans quelques secondes";
}

std::string owner_text_of(const stale_files::ProcessMark& mark, std::uint64_t taken, std::uint64_t unique) {
    return std::to_string(taken) + ":" + std::to_string(mark.pid) + ":" + std::to_string(unique) + ":" +
           std::to_string(mark.start_ticks) + ":" + stale_files::boot_id() + ":" + std::to_string(mark.pid_namespace);
}

std::string owner_text_of_this_process(std::uint64_t taken, std::uint64_t unique) {
    return owner_text_of(stale_files::self_mark(), taken, unique);
}

LeaseHolder parse_owner(std::string_view text) {
    const auto parts = text::split(text, ":");
    LeaseHolder h;
    h.taken = text::parse_u64(parts[0], true);
    if (parts.size() >= 2) h.pid = text::parse_u32(parts[1], true);
    if (parts.size() >= 6) {
        const auto start = text::parse_u64(parts[3]);
        const auto ns = text::parse_u64(parts[5]);
        if (h.pid && start && ns) {
            h.start_ticks = *start;
            h.boot_id = parts[4];
            h.pid_namespace = *ns;
        }
    }
    return h;
}

namespace {

std::optional<LeaseHolder> holder_of(int lease) {
    auto owner = owner_in(lease);
    if (!owner) return std::nullopt;
    return parse_owner(*owner);
}

}  // namespace

// The holder as this version names it: exactly, whatever the clocks do.
bool exact_holder_gone(const LeaseHolder& h) {
    if (!h.pid || !h.start_ticks || !h.pid_namespace) return false;
    // A holder of an earlier boot ended with it, whatever its pid names now.
    if (!h.boot_id.empty() && !stale_files::boot_id().empty() && h.boot_id != stale_files::boot_id()) return true;
    // A holder in another pid namespace (a container, a toolbox sharing the
    // workspace) cannot be looked at from here: it is taken as alive.
    return stale_files::mark_gone(stale_files::ProcessMark{*h.pid, *h.start_ticks, *h.pid_namespace});
}

namespace {

// The wait's message: a holder that cannot be seen from here is named, with
// the way to clear its lease should it be gone.
std::string busy_message_for(const Place& p) {
    std::string message = busy_message(p.name);
    const files::Fd lease = open_lease(p);
    const auto h = lease.fd < 0 ? std::nullopt : holder_of(lease.fd);
    if (!h || !h->pid_namespace || !h->start_ticks) return message;
    if (!stale_files::in_other_namespace(stale_files::ProcessMark{*h->pid, *h->start_ticks, *h->pid_namespace}))
        return message;
    return message + " (tenu par le processus " + std::to_string(*h->pid) + " d'un autre espace de processus, " +
           "conteneur ou toolbox, invisible d'ici; s'il est arrete, supprime le dossier " +
           text::escape_controls(text::decode_lossy(p.path(p.lease).native())) + ")";
}

// Whether the lease folder at its place may be cleared: only a folder, never
// a link, judged by what the folder held open says.
bool stale_at(const Place& p) {
    const files::Fd lease = open_lease(p);
    if (lease.fd < 0) return false;
    const std::uint64_t now = message::now_stamp();
    if (const auto h = holder_of(lease.fd)) {
        if (h->start_ticks) return exact_holder_gone(*h);
        if (h->pid) {
            // An earlier version's owner names only the pid and the second
            // of the taking. A live holder keeps its lease however long it
            // runs (an Operator execution may hold one for an hour). A
            // process that started after the lease was taken cannot be its
            // holder: the pid was reused after the holder died.
            return stale_files::process_gone(*h->pid, h->taken);
        }
        if (h->taken) {
            if (now == 0) return false;
            const std::uint64_t age = now > *h->taken ? now - *h->taken : 0;
            return age > kStaleSeconds;
        }
    }
    struct stat st{};
    if (::fstat(lease.fd, &st) != 0) return false;
    const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    if (st.st_mtim.tv_sec < 0 || mtime > now) return false;
    return now - mtime > kOwnerlessGraceSeconds;
}

// The folder `dir` held open: the lock folder its caller names (a link to
// it included, as for any folder a person chooses); what is in it is never
// reached through a link.
files::Fd open_lock_folder(const fs::path& dir) {
    return files::Fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
}

}  // namespace

bool lease_is_stale(const fs::path& lease_dir) {
    const fs::path parent = lease_dir.parent_path().empty() ? fs::path(".") : lease_dir.parent_path();
    const files::Fd dir = open_lock_folder(parent);
    if (dir.fd < 0) return false;
    return stale_at(place_of_lease(dir.fd, lease_dir));
}

Result<InterprocessLock> InterprocessLock::acquire(const fs::path& dir, std::string_view name) {
    return acquire_within(dir, name, std::chrono::seconds(5));
}

Result<InterprocessLock> InterprocessLock::try_acquire(const fs::path& dir, std::string_view name) {
    return acquire_within(dir, name, std::chrono::milliseconds(0));
}

Result<InterprocessLock> InterprocessLock::acquire_within(const fs::path& folder, std::string_view name,
                                                          std::chrono::milliseconds patience) {
    if (!valid_name(name)) return fail("nom de verrou inter-processus invalide");
    // An empty folder is the current one (an empty VORLANE_HOME).
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(folder_unavailable(ec, dir));
    files::Fd held = open_lock_folder(dir);
    if (held.fd < 0) return fail(folder_unavailable(errno_code(), dir));
    const Place p(held.fd, dir, name);
    const std::string owner = owner_text_of_this_process(message::now_stamp(), message::unique_id());
    auto take = prepare(p, owner);
    if (!take) return fail(take.error());
    auto give_up = [&](std::string message) -> Result<InterprocessLock> {
        discard(take->staging.fd, take->take);
        drop_staging_if_empty(p);
        return fail(std::move(message));
    };
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const int err = rename_into_place(take->staging.fd, take->take, p);
        if (err == 0) break;
        struct stat st{};
        if (err == ENOENT && ::fstatat(take->staging.fd, take->take.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The prepared folder went (its staging folder was removed from
            // under us): prepare it again.
            take = prepare(p, owner);
            if (!take) return fail(take.error());
            continue;
        }
        // A link where the lease or its owner file belongs, or a file where
        // its folder belongs, is no lease to wait for or to clear.
        if (auto obstacle = obstacle_in_lease(p)) return give_up(std::move(*obstacle));
        if (err != EEXIST)
            return give_up("verrou inter-processus " + std::string(name) + " indisponible (" +
                           files::error_kind_name(std::error_code(err, std::generic_category())) + ")");
        if (auto id = identify(p); id && stale_at(p)) {
            auto cleared = clear_stale(p, *id);
            if (!cleared) return give_up(cleared.error());
            if (*cleared) continue;
        }
        if (std::chrono::steady_clock::now() - start >= patience) return give_up(busy_message_for(p));
        std::this_thread::sleep_for(kPoll);
    }
    sweep_staging(take->staging.fd);
    drop_idle_guard(p);
    const fs::path lease = p.path(p.lease);
    return InterprocessLock(lease, lease / "owner", owner, held.release());
}

InterprocessLock::InterprocessLock(fs::path lease, fs::path owner_file, std::string owner, int folder)
    : lease_dir_(std::move(lease)), owner_file_(std::move(owner_file)), owner_(std::move(owner)), folder_(folder) {}

InterprocessLock::InterprocessLock(InterprocessLock&& other) noexcept
    : lease_dir_(std::move(other.lease_dir_)),
      owner_file_(std::move(other.owner_file_)),
      owner_(std::move(other.owner_)),
      folder_(std::exchange(other.folder_, -1)) {
    other.owner_.clear();
}

InterprocessLock& InterprocessLock::operator=(InterprocessLock&& other) noexcept {
    if (this != &other) {
        release();
        lease_dir_ = std::move(other.lease_dir_);
        owner_file_ = std::move(other.owner_file_);
        owner_ = std::move(other.owner_);
        folder_ = std::exchange(other.folder_, -1);
        other.owner_.clear();
    }
    return *this;
}

InterprocessLock::~InterprocessLock() { release(); }

void InterprocessLock::release() {
    const files::Fd dir{std::exchange(folder_, -1)};
    if (owner_.empty() || dir.fd < 0) return;
    const std::string owner = std::move(owner_);
    owner_.clear();
    const Place p = place_of_lease(dir.fd, lease_dir_);
    // The lease folder is looked at, and taken away, through the folder held
    // open: a link at its name is no lease of ours.
    const files::Fd lease = open_lease(p);
    if (lease.fd < 0) return;
    const auto current = owner_in(lease.fd);
    // A lease cleared as stale and taken by someone else is theirs now.
    if (!current || *current != owner) return;
    const auto mine = identity_of(lease.fd);
    // The lease leaves its place whole, by one rename; only then is its
    // aside copy taken apart.
    files::Fd staging;
    const std::string aside = private_name("drop");
    if (rename_into_staging(p, p.lease, staging, aside) != 0) {
        // No staging folder to be had: remove it in place, through the
        // folder held, and its entry only while it is still that folder.
        ::unlinkat(lease.fd, "owner", 0);
        if (mine && folder_identity_at(p.dir, p.lease) == mine) ::unlinkat(p.dir, p.lease.c_str(), AT_REMOVEDIR);
        return;
    }
    if (!mine || folder_identity_at(staging.fd, aside) != mine) {
        // Another holder's lease slipped in between the check and the
        // rename: put it back. Should that fail it stays aside, named after
        // this process, and is swept once its own holder has ended.
        (void)rename_into_place(staging.fd, aside, p);
        return;
    }
    discard(staging.fd, aside);
    drop_staging_if_empty(p);
}

Result<WriterLocks> lock_writer(std::mutex& mutex, const fs::path& folder, std::string_view name) {
    // A std::mutex cannot be left unusable by a holder that failed, so the
    // writers' "lock unavailable" messages for a poisoned mutex never arise.
    std::unique_lock guard(mutex);
    // An empty folder is the current one (an empty VORLANE_HOME).
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(folder_unavailable(ec, dir));
    auto lease = InterprocessLock::acquire(dir, name);
    if (!lease) return fail(lease.error());
    return WriterLocks{std::move(guard), std::move(*lease)};
}

}  // namespace vorlane::interprocess_lock
