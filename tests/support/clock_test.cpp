/*
 * Checks that clock::Override freezes both the wall clock and the steady clock, moves them on
 * request and gives the real ones back when its scope ends. The two differ when time goes
 * backwards: the wall clock follows, down to zero, while the steady one stays put.
 */
#include <gtest/gtest.h>

#include "support/clock.hpp"

namespace vorlane {
namespace {

using namespace std::chrono_literals;

TEST(ClockSeam, OverrideHoldsMovesAndReleasesTheWallClock) {
    const std::uint64_t real_before = message::now_stamp();
    {
        clock::Override at(1'700'000'000);
        EXPECT_EQ(message::now_stamp(), 1'700'000'000u);
        EXPECT_EQ(message::now_nanos(), 1'700'000'000'000'000'000u);
        at.advance(299s);
        EXPECT_EQ(message::now_stamp(), 1'700'000'299u);
        at.advance(999ms);
        EXPECT_EQ(message::now_stamp(), 1'700'000'299u);  // whole seconds only
        at.advance(1ms);
        EXPECT_EQ(message::now_stamp(), 1'700'000'300u);
        at.set_seconds(0);
        EXPECT_EQ(message::now_stamp(), 0u);
        at.advance(-5s);  // never before the epoch
        EXPECT_EQ(message::now_nanos(), 0u);
    }
    // The override ended at 0, so this would fail if it still held.
    EXPECT_GE(message::now_stamp(), real_before);
}

TEST(ClockSeam, TheSteadyInstantStandsStillAndOnlyMovesForwardWithTheOverride) {
    const auto real_before = clock::steady_now();
    {
        clock::Override at(1'000);
        const auto held = clock::steady_now();
        EXPECT_GE(held, real_before);
        EXPECT_EQ(clock::steady_now(), held);
        at.advance(1999ms);
        EXPECT_EQ(clock::steady_now() - held, 1999ms);
        at.set_seconds(1'010);  // from 1 001.999 s: 8.001 s further
        // 1.999 s from the advance and 8.001 s from the new wall time make 10 s.
        EXPECT_EQ(clock::steady_now() - held, 10s);
        at.set_seconds(5);  // the wall clock going back leaves it in place
        at.advance(-3s);
        EXPECT_EQ(clock::steady_now() - held, 10s);
    }
    EXPECT_GE(clock::steady_now(), real_before);
}

TEST(ClockSeam, IdsStayUniqueAndRisingWhileTheClockStandsStill) {
    clock::Override at(1'000);
    // Both ids are drawn at the same frozen instant, so time alone could not tell them apart.
    const std::uint64_t a = message::unique_id();
    const std::uint64_t b = message::unique_id();
    EXPECT_GT(b, a);
    at.set_seconds(10);  // the clock going back never repeats an id
    EXPECT_GT(message::unique_id(), b);
}

}  // namespace
}  // namespace vorlane
