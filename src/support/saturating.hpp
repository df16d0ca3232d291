#pragma once
// Unsigned arithmetic that stops at the type's largest value instead of
// wrapping: counters, sums of turns and time stamps plus durations.

#include <chrono>
#include <concepts>
#include <cstdint>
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

// Whole seconds as nanoseconds, or the longest duration (about 292 years)
// when they do not fit: a huge time limit means "no practical limit", never a
// wrapped, negative or shortened one.
constexpr std::chrono::nanoseconds saturating_seconds(std::uint64_t s) {
    constexpr auto most = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
    return s > most ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(std::chrono::seconds(s));
}

}  // namespace vorlane
