/*
 * Computes both Wilson bounds in double precision around one shared centre; without trials it
 * returns the default zeros before any division by n.
 */
#include "support/wilson.hpp"

#include <cmath>

namespace vorlane::stats {

WilsonBounds wilson_95(std::uint32_t successes, std::uint32_t trials) {
    if (trials == 0) return {};
    constexpr double z = 1.96;
    const double z2 = z * z;
    const double n = trials;
    const double p = successes / n;
    const double d = 1 + z2 / n;
    const double c = (p + z2 / (2 * n)) / d;
    const double m = z * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / d;
    return {c - m, c + m};
}

}  // namespace vorlane::stats
