#pragma once
// Clocks and the process-wide unique id that records, file names and runs draw on.

#include <atomic>
#include <cstdint>

namespace vorlane::message {

// The last id handed out in this process (0 at start).
extern std::atomic<std::uint64_t> SEQ;

// Unix seconds; 0 when the clock is before the epoch.
std::uint64_t now_stamp();
// Unix nanoseconds; 0 when the clock is before the epoch.
std::uint64_t now_nanos();
// The larger of the current time in nanoseconds and the previous id plus one.
std::uint64_t unique_id();

}  // namespace vorlane::message
