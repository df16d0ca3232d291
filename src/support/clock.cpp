/*
 * Supplies wall time, unique ids and steady deadlines, all read through two process-wide atomics
 * that can hold time still. While an Override lives, both atomics carry non-negative nanoseconds
 * and the readers return those instead of the system clocks; its destructor puts both back to -1.
 * Wall time may be moved backwards, but the held steady instant only goes forward, so deadlines
 * keep the monotonic behaviour callers expect of a steady clock. Additions that could overflow
 * saturate at the largest value.
 */
#include "support/clock.hpp"

#include <limits>

namespace vorlane {
namespace {

// Nanoseconds since the epoch of a test's fixed time; negative when the
// system clock is read.
std::atomic<std::int64_t> fixed_nanos{-1};
// The steady clock's reading, in nanoseconds, while a test holds the time;
// negative when the steady clock is read.
std::atomic<std::int64_t> fixed_steady{-1};

// Moves the held steady instant forward by `by` (nothing when `by` is not positive).
void steady_forward(std::int64_t by) {
    if (by <= 0) return;
    std::int64_t cur = fixed_steady.load();
    std::int64_t next;
    do {
        // Tested on each pass because a failed exchange reloads cur, and the hold may have been
        // released in between; adding to -1 would look like a held time.
        if (cur < 0) return;
        next = cur > std::numeric_limits<std::int64_t>::max() - by ? std::numeric_limits<std::int64_t>::max() : cur + by;
    } while (!fixed_steady.compare_exchange_weak(cur, next));
}

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

std::int64_t seconds_to_nanos(std::uint64_t seconds) {
    // Caps the input at 9,223,372,036 seconds, the most whole seconds whose nanoseconds fit in a
    // signed 64-bit integer.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / NANOS_PER_SECOND);
    return static_cast<std::int64_t>(seconds > most ? most : seconds) * NANOS_PER_SECOND;
}

std::int64_t wall_nanos() {
    const std::int64_t fixed = fixed_nanos.load();
    if (fixed >= 0) return fixed;
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

namespace message {

std::atomic<std::uint64_t> SEQ{0};

std::uint64_t now_nanos() {
    const std::int64_t n = wall_nanos();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

std::uint64_t now_stamp() { return now_nanos() / NANOS_PER_SECOND; }

std::uint64_t unique_id() {
    const std::uint64_t now = now_nanos();
    std::uint64_t prev = SEQ.load();
    while (true) {
        // Ids strictly increase even when the clock stalls or steps back: with SEQ at 100, a clock
        // reading of 90 gives 101, while 250 gives 250. A lost exchange reloads prev and
        // recomputes, so two threads cannot get the same id.
        const std::uint64_t candidate = now > prev ? now : prev + 1;
        if (SEQ.compare_exchange_weak(prev, candidate)) return candidate;
    }
}

}  // namespace message

namespace clock {

std::chrono::steady_clock::time_point steady_now() {
    const std::int64_t fixed = fixed_steady.load();
    if (fixed < 0) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(fixed)));
}

Deadline deadline_after(std::chrono::nanoseconds limit) {
    const Deadline now = steady_now();
    if (limit <= std::chrono::nanoseconds::zero()) return now;
    const auto room = Deadline::max() - now;
    // Compared with the remaining room before adding, so a huge limit becomes the maximum deadline
    // instead of wrapping into the past.
    if (limit >= room) return Deadline::max();
    return now + std::chrono::duration_cast<Deadline::duration>(limit);
}

Deadline deadline_at_stamp(std::uint64_t unix_seconds) {
    const std::int64_t now = wall_nanos();
    const std::int64_t due = seconds_to_nanos(unix_seconds);
    // Carries the wall-clock distance over to the steady clock: a stamp of 100 s read at 97 s is
    // due in 3 s, and a past stamp is due at once. Later wall-clock changes do not move the
    // deadline.
    return deadline_after(std::chrono::nanoseconds(due > now ? due - now : 0));
}

std::chrono::nanoseconds time_left(Deadline deadline) {
    const Deadline now = steady_now();
    if (deadline <= now) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

Override::Override(std::uint64_t unix_seconds) {
    const auto steady = std::chrono::steady_clock::now().time_since_epoch();
    fixed_steady.store(std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count());
    fixed_nanos.store(seconds_to_nanos(unix_seconds));
}

Override::~Override() {
    fixed_nanos.store(-1);
    fixed_steady.store(-1);
}

void Override::set_seconds(std::uint64_t unix_seconds) {
    const std::int64_t next = seconds_to_nanos(unix_seconds);
    const std::int64_t before = fixed_nanos.exchange(next);
    // Going from 100 s to 130 s moves the steady instant by 30 s; going back leaves it alone.
    if (before >= 0) steady_forward(next - before);
}

void Override::advance(std::chrono::nanoseconds by) {
    std::int64_t cur = fixed_nanos.load();
    std::int64_t next;
    do {
        const std::int64_t step = by.count();
        // Wall time stays within zero and the maximum, since a negative value would mean no hold:
        // stepping back 5 s from 3 s gives 0.
        if (step > 0 && cur > std::numeric_limits<std::int64_t>::max() - step) next = std::numeric_limits<std::int64_t>::max();
        else next = cur + step < 0 ? 0 : cur + step;
    } while (!fixed_nanos.compare_exchange_weak(cur, next));
    steady_forward(by.count());
}

}  // namespace clock
}  // namespace vorlane
