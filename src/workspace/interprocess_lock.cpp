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

// Leases are prepared whole and put aside in a private folder beside the
// lease: "take.<writer mark>.<unique id>" is a lease being prepared,
// "drop.<writer mark>.<unique id>" one being taken away. Each appears in
// place, or leaves it, by one rename, so no instant of either shows a lease
// without its owner.
fs::path staging_for(const fs::path& lease) {
    fs::path s = lease;
    s += ".d";
    return s;
}

fs::path private_name(const fs::path& staging, std::string_view kind) {
    return staging / (std::string(kind) + "." + stale_files::mark_text(stale_files::self_mark()) + "." +
                      std::to_string(message::unique_id()));
}

// 0 once the staging folder is there, else the error that kept it from being
// made (a folder this user may not write, a read-only file system).
int ensure_staging(const fs::path& staging) {
    return ::mkdir(staging.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

// The staging folder goes once empty, so that a store's folder holds nothing
// of the lease between two holders. A taker or releaser that finds it gone
// makes it again; one that loses that race retries.
void drop_staging_if_empty(const fs::path& staging) { ::rmdir(staging.c_str()); }

constexpr int kStagingTries = 8;

// Renames `from` into the staging folder as `to`, making the folder again
// when someone removed it (empty) in between.
int rename_into_staging(const fs::path& from, const fs::path& staging, const fs::path& to) {
    for (int i = 0; i < kStagingTries; ++i) {
        ensure_staging(staging);
        if (::rename(from.c_str(), to.c_str()) == 0) return 0;
        if (errno != ENOENT) return errno;
        struct stat st{};
        if (::lstat(from.c_str(), &st) != 0) return ENOENT;  // the source itself is gone
    }
    return ENOENT;
}

// Removes a private folder and the owner file in it; failures are ignored.
void discard(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder / "owner", ec);
    ::rmdir(folder.c_str());
}

// Sweeps what killed takers and releasers left in the staging folder: a
// folder whose process has ended. A live process's folder is never touched.
void sweep_staging(const fs::path& staging) {
    (void)files::for_each_entry(staging, [](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        const auto parts = text::split(name, ".");
        if (parts.size() != 3 || (parts[0] != "take" && parts[0] != "drop")) return;
        const auto mark = stale_files::parse_mark(parts[1]);
        const auto pid = mark ? std::optional<std::uint32_t>() : text::parse_u32(parts[1]);  // an earlier version's
        if (!mark && !pid) return;
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        const auto since = st.st_mtim.tv_sec > 0 ? std::optional<std::uint64_t>(st.st_mtim.tv_sec) : std::nullopt;
        if (mark ? stale_files::mark_gone(*mark) : stale_files::process_gone(*pid, since)) discard(entry.path());
    });
}

// The identity of one lease folder, so that a remover can tell that the
// lease it judged stale is still the one in place.
struct LeaseIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t ctime_ns = 0;
    std::optional<std::string> owner;
    bool operator==(const LeaseIdentity&) const = default;
};

std::optional<LeaseIdentity> identify(const fs::path& lease) {
    struct stat st{};
    if (::lstat(lease.c_str(), &st) != 0) return std::nullopt;
    LeaseIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    if (auto o = files::read(lease / "owner")) id.owner = *o;
    return id;
}

// The guard of a lease's removers, held: open, locked with flock (released
// by the kernel if its holder dies), and still the file at the guard's name.
// Its holder removes it before letting go, so that no guard outlives the
// clearing it served; a remover that locked a guard already removed (it
// opened it just before) finds another file at the name, or none, and
// starts again on the new one.
int hold_guard(const fs::path& guard) {
    while (true) {
        const int fd = ::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return -1;
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held{}, named{};
        if (::fstat(fd, &held) == 0 && ::lstat(guard.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
}

void release_guard(const fs::path& guard, int fd) {
    ::unlink(guard.c_str());
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// A guard its holder could not remove (it was killed while holding it, or
// an earlier version kept guards): the new holder of the lease removes it
// when no remover is using it.
void drop_idle_guard(const fs::path& guard) {
    const int fd = ::open(guard.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat held{}, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(guard.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode))
        ::unlink(guard.c_str());
    ::close(fd);
}

// Clears a stale lease. Removers queue on a guard file (see `hold_guard`)
// and re-check under it that the lease is still the very one judged stale,
// so two waiters can never both clear a lease and both end up holding a new
// one. The lease leaves its place by one rename, then its aside copy is
// removed.
bool clear_stale(const fs::path& dir, const fs::path& lease, const LeaseIdentity& judged) {
    const fs::path guard = dir / (lease.filename().string() + ".guard");
    const int fd = hold_guard(guard);
    if (fd < 0) return false;
    bool removed = false;
    const auto now = identify(lease);
    if (now && *now == judged && lease_is_stale(lease)) {
        const fs::path staging = staging_for(lease);
        const fs::path aside = private_name(staging, "drop");
        if (rename_into_staging(lease, staging, aside) == 0) {
            removed = true;
            discard(aside);
        } else {
            // No staging folder to be had: remove it in place, as an
            // earlier version did.
            std::error_code ec;
            fs::remove(lease / "owner", ec);
            removed = ::rmdir(lease.c_str()) == 0;
        }
    } else if (!now) {
        removed = true;  // someone else cleared it: try to take it at once
    }
    release_guard(guard, fd);
    return removed;
}

// The owner text, written whole. No fsync: a lease does not outlive a crash
// of the machine in any useful way, and the journal takes one per event.
FileResult<void> write_owner(const fs::path& path, const std::string& owner) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_code());
    const ssize_t n = ::write(fd, owner.data(), owner.size());
    const auto ec = errno_code();
    ::close(fd);
    if (n != static_cast<ssize_t>(owner.size()))
        return std::unexpected(n < 0 ? ec : std::make_error_code(std::errc::no_space_on_device));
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

// A lease prepared whole in the staging folder: the folder, its owner file
// holding `owner`, both with their final modes.
Result<fs::path> prepare(const fs::path& staging, const std::string& owner) {
    const fs::path take = private_name(staging, "take");
    int err = 0;
    for (int i = 0; i < kStagingTries; ++i) {
        // A staging folder that cannot be made is the cause to tell, not
        // the missing folder the lease would then be made in.
        if ((err = ensure_staging(staging)) != 0) break;
        if (::mkdir(take.c_str(), 0777) == 0) {
            err = 0;
            break;
        }
        err = errno;
        if (err != ENOENT) break;  // else the staging folder went in between: made again
    }
    if (err != 0) return fail(owner_unavailable({err, std::generic_category()}, staging.parent_path()));
    const fs::path owner_file = take / "owner";
    if (auto w = write_owner(owner_file, owner); !w) {
        discard(take);
        drop_staging_if_empty(staging);
        return fail(owner_unavailable(w.error(), staging.parent_path()));
    }
    if (::chmod(take.c_str(), 0700) != 0 || ::chmod(owner_file.c_str(), 0600) != 0) {
        const std::string kind = files::error_kind_name(errno_code());
        discard(take);
        drop_staging_if_empty(staging);
        return fail("permissions du verrou invalides (" + kind + ")");
    }
    return take;
}

// Puts the prepared folder in place unless a lease is already there.
int rename_into_place(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a plain rename never replaces a
    // folder that holds an owner file, only an empty one (a lease an earlier
    // version was taking), which is then left without its taker.
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    return errno == ENOTEMPTY ? EEXIST : errno;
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

std::optional<LeaseHolder> holder_of(const fs::path& lease_dir) {
    auto owner = files::read(lease_dir / "owner");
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
std::string busy_message_for(std::string_view name, const fs::path& lease) {
    std::string message = busy_message(name);
    const auto h = holder_of(lease);
    if (!h || !h->pid_namespace || !h->start_ticks) return message;
    if (!stale_files::in_other_namespace(stale_files::ProcessMark{*h->pid, *h->start_ticks, *h->pid_namespace}))
        return message;
    return message + " (tenu par le processus " + std::to_string(*h->pid) + " d'un autre espace de processus, " +
           "conteneur ou toolbox, invisible d'ici; s'il est arrete, supprime le dossier " +
           text::escape_controls(text::decode_lossy(lease.native())) + ")";
}

}  // namespace

bool lease_is_stale(const fs::path& lease_dir) {
    const std::uint64_t now = message::now_stamp();
    if (const auto h = holder_of(lease_dir)) {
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
    if (::stat(lease_dir.c_str(), &st) != 0) return false;
    const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    if (st.st_mtim.tv_sec < 0 || mtime > now) return false;
    return now - mtime > kOwnerlessGraceSeconds;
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
    const fs::path lease = dir / ("." + std::string(name) + ".lease");
    const fs::path staging = staging_for(lease);
    const std::string owner = owner_text_of_this_process(message::now_stamp(), message::unique_id());
    auto take = prepare(staging, owner);
    if (!take) return fail(take.error());
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const int err = rename_into_place(*take, lease);
        if (err == 0) break;
        if (err == ENOENT && !fs::exists(*take, ec)) {
            // The prepared folder went (its staging folder was removed from
            // under us): prepare it again.
            take = prepare(staging, owner);
            if (!take) return fail(take.error());
            continue;
        }
        if (err != EEXIST) {
            discard(*take);
            drop_staging_if_empty(staging);
            return fail("verrou inter-processus " + std::string(name) + " indisponible (" +
                        files::error_kind_name(std::error_code(err, std::generic_category())) + ")");
        }
        if (auto id = identify(lease); id && lease_is_stale(lease)) {
            if (clear_stale(dir, lease, *id)) continue;
        }
        if (std::chrono::steady_clock::now() - start >= patience) {
            discard(*take);
            drop_staging_if_empty(staging);
            return fail(busy_message_for(name, lease));
        }
        std::this_thread::sleep_for(kPoll);
    }
    sweep_staging(staging);
    drop_idle_guard(dir / (lease.filename().string() + ".guard"));
    return InterprocessLock(lease, lease / "owner", owner);
}

InterprocessLock::InterprocessLock(fs::path lease, fs::path owner_file, std::string owner)
    : lease_dir_(std::move(lease)), owner_file_(std::move(owner_file)), owner_(std::move(owner)) {}

InterprocessLock::InterprocessLock(InterprocessLock&& other) noexcept
    : lease_dir_(std::move(other.lease_dir_)),
      owner_file_(std::move(other.owner_file_)),
      owner_(std::move(other.owner_)) {
    other.owner_.clear();
}

InterprocessLock& InterprocessLock::operator=(InterprocessLock&& other) noexcept {
    if (this != &other) {
        release();
        lease_dir_ = std::move(other.lease_dir_);
        owner_file_ = std::move(other.owner_file_);
        owner_ = std::move(other.owner_);
        other.owner_.clear();
    }
    return *this;
}

InterprocessLock::~InterprocessLock() { release(); }

void InterprocessLock::release() {
    if (owner_.empty()) return;
    const std::string owner = std::move(owner_);
    owner_.clear();
    auto current = files::read(owner_file_);
    // A lease cleared as stale and taken by someone else is theirs now.
    if (!current || *current != owner) return;
    // The lease leaves its place whole, by one rename; only then is its
    // aside copy taken apart.
    const fs::path staging = staging_for(lease_dir_);
    const fs::path aside = private_name(staging, "drop");
    if (rename_into_staging(lease_dir_, staging, aside) != 0) {
        // No staging folder to be had: remove it in place.
        std::error_code ec;
        fs::remove(owner_file_, ec);
        ::rmdir(lease_dir_.c_str());
        return;
    }
    if (auto moved = files::read(aside / "owner"); moved && *moved != owner) {
        // Another holder's lease slipped in between the check and the
        // rename: put it back. Should that fail it stays aside, named after
        // this process, and is swept once its own holder has ended.
        (void)rename_into_place(aside, lease_dir_);
        return;
    }
    discard(aside);
    drop_staging_if_empty(staging);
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
