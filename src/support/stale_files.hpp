#pragma once
// What a killed writer leaves behind, told from what a live one is using.
// Leases and temporary files carry their writer's process id in their name
// or content; once that process has ended they are litter and may go.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorlane::stale_files {

// Whether the process `pid`, known to be alive at the Unix second `since`,
// has ended since: no such process, a zombie (ended, not yet reaped), or a
// process that started more than a second after `since` (the pid was reused
// after the one we knew died). Without `since`, only the first two count.
bool process_gone(std::uint32_t pid, std::optional<std::uint64_t> since = std::nullopt);

// Removes the temporary files of the atomic writers (".<name>.<pid>.<unique
// id>.tmp") in `dir` that a killed writer left: regular files of this user
// whose writer process has ended (or whose pid now names a process started
// after the file was written). A live writer's file is never touched. The
// atomic writers call it for their folder at a process's first write there
// (and again after a minute), so a store is swept on its next write;
// failures are ignored.
void sweep_stale_temps(const std::filesystem::path& dir);

}  // namespace vorlane::stale_files
