#include "workspace/interprocess_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/files.hpp"
#include "support/text.hpp"
#include "support/clock.hpp"

namespace vorlane::interprocess_lock {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kStaleSeconds = 300;
constexpr auto kPoll = std::chrono::milliseconds(25);

std::error_code errno_code() { return {errno, std::generic_category()}; }

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    for (char c : name)
        if (!text::is_id_char(c)) return false;
    return true;
}

struct ProcessInfo {
    bool ended = false;  // a zombie has ended; only its parent has not reaped it yet
    std::optional<std::uint64_t> start_second;
};

// What /proc tells of a live pid: whether it already ended, and the second
// since the epoch at which it started.
ProcessInfo process_info(std::uint32_t pid) {
    ProcessInfo info;
    auto stat = files::read(fs::path("/proc") / std::to_string(pid) / "stat");
    auto sys = files::read("/proc/stat");
    if (!stat) return info;
    // The fields follow the command name, which is in parentheses and may
    // itself hold spaces: state is the first, starttime (clock ticks since
    // boot) the twentieth after it.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return info;
    const auto fields = text::split_whitespace(std::string_view(*stat).substr(close + 1));
    if (!fields.empty()) info.ended = fields[0] == "Z" || fields[0] == "X";
    if (fields.size() < 20 || !sys) return info;
    const auto ticks = text::parse_u64(fields[19]);
    std::optional<unsigned long long> btime;
    for (auto line : text::lines(*sys))
        if (line.starts_with("btime ")) btime = text::parse_u64(text::trim_ascii(line.substr(6)));
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (ticks && btime && hz > 0) info.start_second = *btime + *ticks / static_cast<std::uint64_t>(hz);
    return info;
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

// Clears a stale lease. Removers queue on a guard file under flock (released
// by the kernel if a remover dies) and re-check under it that the lease is
// still the very one judged stale, so two waiters can never both clear a
// lease and both end up holding a new one.
bool clear_stale(const fs::path& dir, const fs::path& lease, const LeaseIdentity& judged) {
    const fs::path guard = dir / (lease.filename().string() + ".guard");
    const int fd = ::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool removed = false;
    const auto now = identify(lease);
    if (now && *now == judged && lease_is_stale(lease)) {
        std::error_code ec;
        fs::remove(lease / "owner", ec);
        removed = ::rmdir(lease.c_str()) == 0;
    } else if (!now) {
        removed = true;  // someone else cleared it: try to take it at once
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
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

}  // namespace

std::string busy_message(std::string_view name) {
    return "verrou inter-processus " + std::string(name) + " occupe; reessaie dans quelques secondes";
}

bool lease_is_stale(const fs::path& lease_dir) {
    const std::uint64_t now = message::now_stamp();
    if (auto owner = files::read(lease_dir / "owner")) {
        const auto parts = text::split(*owner, ":");
        std::optional<std::uint64_t> taken;
        std::optional<std::uint32_t> pid;
        if (parts.size() >= 1) taken = text::parse_u64(parts[0], true);
        if (parts.size() >= 2) pid = text::parse_u32(parts[1], true);
        if (pid) {
            std::error_code ec;
            const bool alive = fs::exists(fs::path("/proc") / std::to_string(*pid), ec) && !ec;
            if (!alive) return true;
            const ProcessInfo info = process_info(*pid);
            if (info.ended) return true;
            // A live holder keeps its lease however long it runs (an
            // Operator execution may hold one for an hour). A process that
            // started after the lease was taken cannot be its holder: the
            // pid was reused after the holder died.
            if (taken && info.start_second && *info.start_second > *taken + 1) return true;
            return false;
        }
        if (taken) {
            if (now == 0) return false;
            const std::uint64_t age = now > *taken ? now - *taken : 0;
            return age > kStaleSeconds;
        }
    }
    struct stat st{};
    if (::stat(lease_dir.c_str(), &st) != 0) return false;
    const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    if (st.st_mtim.tv_sec < 0 || mtime > now) return false;
    return now - mtime > kStaleSeconds;
}

Result<InterprocessLock> InterprocessLock::acquire(const fs::path& dir, std::string_view name) {
    if (!valid_name(name)) return fail("nom de verrou inter-processus invalide");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("repertoire de verrou indisponible (" + files::error_kind_name(ec) + ")");
    const fs::path lease = dir / ("." + std::string(name) + ".lease");
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (::mkdir(lease.c_str(), 0777) == 0) break;
        if (errno != EEXIST)
            return fail("verrou inter-processus " + std::string(name) + " indisponible (" +
                        files::error_kind_name(errno_code()) + ")");
        if (auto id = identify(lease); id && lease_is_stale(lease)) {
            if (clear_stale(dir, lease, *id)) continue;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 4)
            return fail(busy_message(name));
        std::this_thread::sleep_for(kPoll);
    }
    const std::string owner = std::to_string(message::now_stamp()) + ":" + std::to_string(::getpid()) + ":" +
                              std::to_string(message::unique_id());
    const fs::path owner_file = lease / "owner";
    if (auto w = write_owner(owner_file, owner); !w) {
        fs::remove(owner_file, ec);
        ::rmdir(lease.c_str());
        return fail("proprietaire du verrou indisponible (" + files::error_kind_name(w.error()) + ")");
    }
    // A lease left behind here would be held by this live process: every
    // later acquire would wait its 5 s and fail. It goes before the error.
    if (::chmod(lease.c_str(), 0700) != 0 || ::chmod(owner_file.c_str(), 0600) != 0) {
        const std::string kind = files::error_kind_name(errno_code());
        fs::remove(owner_file, ec);
        ::rmdir(lease.c_str());
        return fail("permissions du verrou invalides (" + kind + ")");
    }
    return InterprocessLock(lease, owner_file, owner);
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
    auto current = files::read(owner_file_);
    // A lease cleared as stale and taken by someone else is theirs now.
    if (current && *current == owner_) {
        std::error_code ec;
        fs::remove(owner_file_, ec);
        ::rmdir(lease_dir_.c_str());
    }
    owner_.clear();
}

Result<WriterLocks> lock_writer(std::mutex& mutex, const fs::path& dir, std::string_view name) {
    // A std::mutex cannot be left unusable by a holder that failed, so the
    // writers' "lock unavailable" messages for a poisoned mutex never arise.
    std::unique_lock guard(mutex);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(files::error_text(ec));
    auto lease = InterprocessLock::acquire(dir, name);
    if (!lease) return fail(lease.error());
    return WriterLocks{std::move(guard), std::move(*lease)};
}

}  // namespace vorlane::interprocess_lock
