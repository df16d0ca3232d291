/*
 * Checks that sums, products, narrowing casts and second counts stop at the largest value of their
 * type instead of wrapping, on both sides of each limit.
 */
#include "support/saturating.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace vorlane {
namespace {

TEST(Saturating, StopsAtTheLargestValue) {
    constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(saturating_add<std::uint32_t>(u32 - 1, 1), u32);
    EXPECT_EQ(saturating_add<std::uint32_t>(u32 - 1, 2), u32);
    EXPECT_EQ(saturating_add<std::uint64_t>(3, 4), 7u);
    // u64 / 60 leaves a remainder of 15, so one more sixty passes the maximum.
    EXPECT_EQ(saturating_mul<std::uint64_t>(u64 / 60 + 1, 60), u64);
    EXPECT_EQ(saturating_mul<std::uint64_t>(u64 / 60, 60), u64 / 60 * 60);
    EXPECT_EQ(saturating_mul<std::uint64_t>(0, u64), 0u);
    EXPECT_EQ(saturate_cast<std::uint32_t>(std::uint64_t{u32} + 1), u32);
    EXPECT_EQ(saturate_cast<std::uint32_t>(std::uint64_t{5}), 5u);
    EXPECT_EQ(saturating_seconds(900), std::chrono::seconds(900));
    // Signed 64-bit nanoseconds end at about 9223372036.85 seconds, so this is the last whole
    // second that fits.
    EXPECT_EQ(saturating_seconds(9'223'372'036), std::chrono::seconds(9'223'372'036));
    EXPECT_EQ(saturating_seconds(9'223'372'037), std::chrono::nanoseconds::max());
    EXPECT_EQ(saturating_seconds(u64), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace vorlane
