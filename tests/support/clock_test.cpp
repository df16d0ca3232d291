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
    EXPECT_GE(message::now_stamp(), real_before);
}

TEST(ClockSeam, IdsStayUniqueAndRisingWhileTheClockStandsStill) {
    clock::Override at(1'000);
    const std::uint64_t a = message::unique_id();
    const std::uint64_t b = message::unique_id();
    EXPECT_GT(b, a);
    at.set_seconds(10);  // the clock going back never repeats an id
    EXPECT_GT(message::unique_id(), b);
}

}  // namespace
}  // namespace vorlane
