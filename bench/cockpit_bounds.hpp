// What one request may cost the cockpit, and one call the desktop harness, on
// the worst inputs a user or a page can send; run after the state's ratios.
#pragma once

#include <filesystem>

namespace vorlane::bench {

// Prints each figure beside its bound; works in `base`.
void cockpit_bounds(const std::filesystem::path& base);

}  // namespace vorlane::bench
