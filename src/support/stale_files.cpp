#include "support/stale_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "support/files.hpp"
#include "support/text.hpp"

namespace vorlane::stale_files {

namespace fs = std::filesystem;

namespace {

// The writer's process id of a temporary file name ".<name>.<pid>.<unique
// id>.tmp", when the name has that form.
std::optional<std::uint32_t> temp_writer(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    const auto last = name.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const std::string_view unique = name.substr(last + 1);
    name = name.substr(0, last);
    const auto before = name.rfind('.');
    if (before == std::string_view::npos || before == 0) return std::nullopt;
    const std::string_view pid = name.substr(before + 1);
    if (!text::parse_u64(unique)) return std::nullopt;
    auto p = text::parse_u32(pid);
    if (!p || *p == 0) return std::nullopt;
    return p;
}

}  // namespace

bool process_gone(std::uint32_t pid, std::optional<std::uint64_t> since) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st{};
    if (::stat(proc.c_str(), &st) != 0) return true;
    auto stat = files::read_prefix(proc + "/stat", 4096);
    if (!stat) return false;  // it was there a moment ago: taken as alive
    // The fields follow the command name, which is in parentheses and may
    // itself hold spaces: state is the first, starttime (clock ticks since
    // boot) the twentieth after it.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return false;
    const auto fields = text::split_whitespace(std::string_view(*stat).substr(close + 1));
    if (!fields.empty() && (fields[0] == "Z" || fields[0] == "X")) return true;
    if (!since || fields.size() < 20) return false;
    const auto ticks = text::parse_u64(fields[19]);
    std::optional<unsigned long long> btime;
    if (auto sys = files::read_prefix("/proc/stat", 64 * 1024))
        for (auto line : text::lines(*sys))
            if (line.starts_with("btime ")) btime = text::parse_u64(text::trim_ascii(line.substr(6)));
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !btime || hz <= 0) return false;
    const std::uint64_t started = *btime + *ticks / static_cast<std::uint64_t>(hz);
    return started > *since + 1;
}

void sweep_stale_temps(const fs::path& dir) {
    const uid_t me = ::geteuid();
    (void)files::for_each_entry(dir, [me](const fs::directory_entry& entry) {
        const auto pid = temp_writer(entry.path().filename().native());
        if (!pid) return;
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) return;
        const auto since = st.st_mtim.tv_sec > 0 ? std::optional<std::uint64_t>(st.st_mtim.tv_sec) : std::nullopt;
        if (process_gone(*pid, since)) ::unlink(entry.path().c_str());
    });
}

}  // namespace vorlane::stale_files
