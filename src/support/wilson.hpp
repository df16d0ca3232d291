#pragma once
// The 95 % Wilson score interval of a success count: the one formula behind
// every success rate the system ranks or reports (arrangement scores, the
// arena's prediction, the usage ledger's agent recommendations).

#include <cstdint>

namespace vorlane::stats {

// Centre minus and plus margin, as fractions and not yet clamped (the lower
// bound can be a tiny negative value, the upper one a hair above 1); both 0
// when there is no trial.
struct WilsonBounds {
    double low = 0;
    double high = 0;
};

// z = 1.96: p = s/n, d = 1 + z²/n, c = (p + z²/2n) / d,
// m = z·√(p(1−p)/n + z²/4n²) / d.
WilsonBounds wilson_95(std::uint32_t successes, std::uint32_t trials);

}  // namespace vorlane::stats
