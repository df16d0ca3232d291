#pragma once
// Unsigned arithmetic that stops at the type's largest value instead of
// wrapping: counters, sums of turns and time stamps plus durations.

#include <concepts>
#include <limits>

namespace vorlane {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
    return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
    return a != 0 && b > std::numeric_limits<T>::max() / a ? std::numeric_limits<T>::max() : static_cast<T>(a * b);
}

// The value, or T's largest when it does not fit in T.
template <std::unsigned_integral T, std::unsigned_integral U>
constexpr T saturate_cast(U value) {
    return value > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(value);
}

}  // namespace vorlane
