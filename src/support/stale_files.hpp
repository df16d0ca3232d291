#pragma once
// What a killed writer leaves behind, told from what a live one is using.
// Leases and temporary files carry their writer's mark in their name or
// content; once that process has ended they are litter and may go.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::stale_files {

// A process named exactly: its id, the instant it started (clock ticks since
// boot, as the kernel gives it in /proc/<pid>/stat: a pid reused after its
// process died names a process with another start) and its pid namespace
// (the inode of /proc/<pid>/ns/pid: a pid means something only in its own
// namespace). 0 stands for a value that could not be read.
struct ProcessMark {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t pid_namespace = 0;
    bool operator==(const ProcessMark&) const = default;
};

// This process's mark (read again after a fork).
const ProcessMark& self_mark();

// The mark of the process `pid` of this namespace (a child this process
// started, say); none when no such process runs or its start cannot be read.
std::optional<ProcessMark> mark_of(std::uint32_t pid);

// The kernel's id of the current boot (/proc/sys/kernel/random/boot_id);
// empty when it cannot be read.
const std::string& boot_id();

// "<pid>-<start ticks>-<pid namespace>", and back (none for any other text).
std::string mark_text(const ProcessMark& mark);
std::optional<ProcessMark> parse_mark(std::string_view text);

// Whether the marked process is known to have ended: no such process, a
// zombie, or a process of that pid with another start (the pid was reused),
// and no keeper of a child group it started is left (see process.hpp): one
// still ending its group is waited for, two seconds at most.
// A process of another pid namespace cannot be looked at from here and is
// never judged gone; nor is one whose start cannot be read.
bool mark_gone(const ProcessMark& mark);

// Whether the marked process lives in another pid namespace than this one
// (both namespaces known and different).
bool in_other_namespace(const ProcessMark& mark);

// For names written by earlier versions, which carry only a process id:
// whether the process `pid`, known to be alive at the Unix second `since`,
// has ended since: no such process, a zombie (ended, not yet reaped), or a
// process that started more than a second after `since` (the pid was reused
// after the one we knew died). Without `since`, only the first two count.
bool process_gone(std::uint32_t pid, std::optional<std::uint64_t> since = std::nullopt);

// The temporary name of an atomic write of `target`:
// ".<name>.<mark of this process>.<unique id>.tmp".
std::filesystem::path temp_name_for(const std::filesystem::path& target, std::uint64_t unique);
// The length in bytes of the longest temporary name any writer of a file
// named `name` may use: a name that must fit in a folder must fit with it.
std::size_t longest_temp_name_bytes(std::string_view name);

// Which temporary files of a folder a sweep may remove.
enum class SweepScope {
    // A folder of vorlane's records: the temporary files vorlane itself
    // wrote there (they carry a writer's mark), whatever their file.
    OwnTemps,
    // A person's folder (a project, a workshop): only those of the one file
    // being written.
    ThisFileOnly,
};

// Removes from `dir` the temporary files of atomic writes that a killed
// writer left: regular files of this user whose writer has ended. Only
// temporary names of files vorlane writes are considered: those carrying a
// writer's mark (within `scope`), and in a folder of records, for `file`,
// the record being written, also the name an earlier version gave them
// (".<name>.<pid>.<unique id>.tmp"). Anything else, however alike its name,
// is left alone, and so is a live writer's file. The atomic writers call it
// at a process's first write in a folder (and again after a minute), so
// litter goes at the next write there; failures are ignored.
void sweep_stale_temps(const std::filesystem::path& dir, std::string_view file, SweepScope scope);

// Whether this process should sweep for `key` now: the first time it asks,
// then at most once a minute (a forked child asks for itself). One listing
// of a folder now and then, not one per use.
bool sweep_due(const std::string& key);

// Removes from `dir` the folders named "<prefix><writer's mark>.<anything>"
// that this user's processes made and left behind on their end: real
// folders (not links) of this user whose writer is known to have ended.
void sweep_marked_folders(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace vorlane::stale_files
