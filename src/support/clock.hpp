#pragma once
// The wall clock and the process-wide unique id that records, file names,
// leases and runs draw on. Every wall-clock reading of the core goes through
// here, so a test can hold the time still or move it across a boundary
// (90 s, 300 s, 900 s …) without sleeping or pre-dating files.

#include <atomic>
#include <chrono>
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

namespace vorlane::clock {

// The monotonic instant on which the age of something held in memory (a
// cache's copy) is measured: the steady clock, or, while an Override lives, an
// instant that stands still and moves forward only as the override moves.
std::chrono::steady_clock::time_point steady_now();

// The instant on the steady seam by which something must be over. A wait
// carries one deadline through all its steps (connecting, writing, each
// read, a retry), so that together they never outlast what was promised.
using Deadline = std::chrono::steady_clock::time_point;

// `limit` after now on the steady seam; the farthest instant when that does
// not fit.
Deadline deadline_after(std::chrono::nanoseconds limit);
// The instant on the steady seam at which the wall clock will read
// `unix_seconds` (now when that time has already come): the deadline a
// person was shown as a time of day.
Deadline deadline_at_stamp(std::uint64_t unix_seconds);
// What is left before `deadline` on the steady seam; zero once it has come.
std::chrono::nanoseconds time_left(Deadline deadline);

// While an Override lives, `now_stamp` and `now_nanos` read its time instead
// of the system clock, in every thread, and `steady_now` moves with it (never
// backwards). Overrides do not nest: the last one destroyed puts the system
// clock back. Only tests create them.
class Override {
public:
    explicit Override(std::uint64_t unix_seconds);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

    void set_seconds(std::uint64_t unix_seconds);
    void advance(std::chrono::nanoseconds by);
};

}  // namespace vorlane::clock
