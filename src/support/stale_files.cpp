#include "support/stale_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vorlane::stale_files {

namespace fs = std::filesystem;

namespace {

// How long a process found dead waits for the keepers of its child groups
// to end them.
constexpr std::chrono::seconds kKeepersEndLimit{2};

// Whether a process has ended and when it started (clock ticks since boot).
struct ProcStat {
    bool ended = false;
    std::optional<std::uint64_t> start_ticks;
};

// None when there is no such process here; a process whose stat cannot be
// read or understood is taken as alive, with no start known.
std::optional<ProcStat> read_stat(const std::string& proc) {
    struct stat st{};
    if (::stat(proc.c_str(), &st) != 0) return std::nullopt;
    ProcStat out;
    auto stat = files::read_prefix(proc + "/stat", 4096);
    if (!stat) return out;  // it was there a moment ago
    if (const auto parsed = process::parse_proc_stat(*stat)) {
        out.ended = parsed->ended();
        out.start_ticks = parsed->start_ticks;
    }
    return out;
}

std::uint64_t namespace_of(const std::string& proc) {
    struct stat st{};
    if (::stat((proc + "/ns/pid").c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

// A temporary file name taken apart: the file it was written for and its writer.
struct TempName {
    std::string_view file;
    std::optional<ProcessMark> mark;       // this version's names
    std::optional<std::uint32_t> pid;      // an earlier version's names
};

std::optional<TempName> parse_temp(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_prefix(1);
    name.remove_suffix(4);
    const auto last = name.rfind('.');
    if (last == std::string_view::npos) return std::nullopt;
    if (!text::parse_u64(name.substr(last + 1))) return std::nullopt;
    name = name.substr(0, last);
    const auto before = name.rfind('.');
    if (before == std::string_view::npos || before == 0) return std::nullopt;
    const std::string_view writer = name.substr(before + 1);
    TempName out{name.substr(0, before), std::nullopt, std::nullopt};
    if ((out.mark = parse_mark(writer))) return out;
    out.pid = text::parse_u32(writer);
    if (!out.pid || *out.pid == 0) return std::nullopt;
    return out;
}

// Whether the /proc mounted here shows this process's own pid namespace
// (a process moved into a namespace of its own without mounting a /proc for
// it sees its parent's, where a pid names another process).
bool proc_shows_own_namespace() {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self", ec);
    return !ec && self.native() == std::to_string(::getpid());
}

}  // namespace

const ProcessMark& self_mark() {
    static std::mutex lock;
    static ProcessMark mark;
    std::lock_guard guard(lock);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    if (mark.pid != pid) {  // first call, or a forked child
        ProcessMark fresh;
        fresh.pid = pid;
        // /proc/self, not /proc/<pid>: the pid is this namespace's, and the
        // /proc mounted here may be another namespace's.
        if (auto st = read_stat("/proc/self"); st && st->start_ticks) fresh.start_ticks = *st->start_ticks;
        fresh.pid_namespace = namespace_of("/proc/self");
        mark = fresh;
    }
    return mark;
}

std::optional<ProcessMark> mark_of(std::uint32_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto st = read_stat(proc);
    if (!st || st->ended || !st->start_ticks || !proc_shows_own_namespace()) return std::nullopt;
    const std::uint64_t ns = namespace_of(proc);
    if (ns == 0) return std::nullopt;
    return ProcessMark{pid, *st->start_ticks, ns};
}

const std::string& boot_id() {
    static const std::string id = [] {
        auto text = files::read_prefix("/proc/sys/kernel/random/boot_id", 128);
        return text ? std::string(text::trim_ascii(*text)) : std::string();
    }();
    return id;
}

std::string mark_text(const ProcessMark& mark) {
    return std::to_string(mark.pid) + "-" + std::to_string(mark.start_ticks) + "-" +
           std::to_string(mark.pid_namespace);
}

std::optional<ProcessMark> parse_mark(std::string_view text) {
    const auto parts = text::split(text, "-");
    if (parts.size() != 3) return std::nullopt;
    const auto pid = text::parse_u32(parts[0]);
    const auto start = text::parse_u64(parts[1]);
    const auto ns = text::parse_u64(parts[2]);
    if (!pid || *pid == 0 || !start || !ns) return std::nullopt;
    return ProcessMark{*pid, *start, *ns};
}

bool in_other_namespace(const ProcessMark& mark) {
    const std::uint64_t here = self_mark().pid_namespace;
    return mark.pid_namespace != 0 && here != 0 && mark.pid_namespace != here;
}

bool mark_gone(const ProcessMark& mark) {
    if (in_other_namespace(mark) || !proc_shows_own_namespace()) return false;
    const auto st = read_stat("/proc/" + std::to_string(mark.pid));
    // Both starts are the kernel's own tick counts since boot: exact, and
    // moved by no wall-clock step.
    const bool ended = !st || st->ended || (mark.start_ticks != 0 && st->start_ticks && *st->start_ticks != mark.start_ticks);
    if (!ended || mark.start_ticks == 0) return ended;
    // A process killed while its children ran is gone once the keepers of
    // their groups have ended them: its death told them to, and they do so
    // at once. Asked right after the death (a resume of what it carried),
    // the answer waits for them, within a bound a keeper that was stopped
    // would reach.
    const auto until = std::chrono::steady_clock::now() + kKeepersEndLimit;
    while (process::keepers_alive(mark.pid, mark.start_ticks)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool process_gone(std::uint32_t pid, std::optional<std::uint64_t> since) {
    const auto st = read_stat("/proc/" + std::to_string(pid));
    if (!st) return true;
    if (st->ended) return true;
    if (!since || !st->start_ticks) return false;
    std::optional<unsigned long long> btime;
    if (auto sys = files::read_prefix("/proc/stat", 64 * 1024))
        for (auto line : text::lines(*sys))
            if (line.starts_with("btime ")) btime = text::parse_u64(text::trim_ascii(line.substr(6)));
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!btime || hz <= 0) return false;
    const std::uint64_t started = *btime + *st->start_ticks / static_cast<std::uint64_t>(hz);
    return started > *since + 1;
}

namespace {

std::string temp_name(std::string_view name, const ProcessMark& mark, std::uint64_t unique) {
    return "." + std::string(name) + "." + mark_text(mark) + "." + std::to_string(unique) + ".tmp";
}

}  // namespace

fs::path temp_name_for(const fs::path& target, std::uint64_t unique) {
    return target.parent_path() / temp_name(target.filename().string(), self_mark(), unique);
}

std::size_t longest_temp_name_bytes(std::string_view name) {
    constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    return temp_name(name, ProcessMark{u32, u64, u64}, u64).size();
}

bool sweep_due(const std::string& key) {
    constexpr auto kEvery = std::chrono::seconds(60);
    static std::mutex lock;
    static std::map<std::string, std::chrono::steady_clock::time_point> last;
    static pid_t owner = 0;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock);
    if (owner != ::getpid()) {  // a forked child sweeps for itself
        last.clear();
        owner = ::getpid();
    }
    auto [it, fresh] = last.try_emplace(key, now);
    if (!fresh && now - it->second < kEvery) return false;
    it->second = now;
    if (last.size() > 256) last.clear();
    return true;
}

void sweep_marked_folders(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> litter;
    (void)files::for_each_entry(dir, [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().native();
        if (!name.starts_with(prefix)) return;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) return;
        const auto mark = parse_mark(rest.substr(0, dot));
        if (mark && mark_gone(*mark)) litter.push_back(name);
    });
    if (litter.empty()) return;
    // Each folder is opened without following a link and judged by what the
    // descriptor holds; it is emptied through it, and its entry removed only
    // while it is still that folder: a link put in its place meanwhile, and
    // whatever that link names, stay. The folder swept is the one its caller
    // names, a link to it included (a $TMPDIR that is a link).
    const files::Fd held_parent{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (held_parent.fd < 0) return;
    for (const std::string& name : litter) {
        auto folder = files::open_folder_at(held_parent.fd, name);
        if (!folder) continue;
        const files::Fd held{*folder};
        struct stat st{};
        if (::fstat(held.fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            files::remove_held_folder(held.fd, held_parent.fd, name);
    }
}

void sweep_stale_temps(const fs::path& dir, std::string_view file, SweepScope scope) {
    const uid_t me = ::geteuid();
    const std::string bak = std::string(file) + ".bak";
    (void)files::for_each_entry(dir, [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().native();
        const auto temp = parse_temp(name);
        if (!temp) return;
        const bool this_file = temp->file == file || temp->file == bak;
        if (!this_file && scope == SweepScope::ThisFileOnly) return;
        // An unmarked name may be anyone's: only a record's own, where
        // vorlane alone writes.
        if (!temp->mark && !(this_file && scope == SweepScope::OwnTemps)) return;
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) return;
        bool gone = false;
        if (temp->mark) {
            gone = mark_gone(*temp->mark);
        } else {
            const auto since = st.st_mtim.tv_sec > 0 ? std::optional<std::uint64_t>(st.st_mtim.tv_sec) : std::nullopt;
            gone = process_gone(*temp->pid, since);
        }
        if (gone) ::unlink(entry.path().c_str());
    });
}

}  // namespace vorlane::stale_files
