// A usage ledger filled for the benches: sealed observations in the
// writer's own form, as recordings of several projects, agents and outcomes
// leave them.
#pragma once

#include <cstddef>
#include <filesystem>

namespace vorlane::bench {

// Writes a ledger of `count` observations under the workspace `root`, their
// recorded_at rising from a time in the past.
void fill_ledger(const std::filesystem::path& root, std::size_t count);

}  // namespace vorlane::bench
