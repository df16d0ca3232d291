#pragma once
// The system random source (getrandom(2)).

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlane::random {

// Fills `n` random bytes; retries on interruption, never falls back to a weak source.
std::string bytes(std::size_t n);
// 2*n lower-case hexadecimal characters from n random bytes.
std::string hex(std::size_t n);
std::uint64_t u64();

}  // namespace vorlane::random
