/*
 * Maps each contribution state to its fixed journal word.
 */
#include "missions/runner_event.hpp"

namespace vorlane::runner {

std::string_view to_string(ContributionState state) {
    switch (state) {
        case ContributionState::Queued: return "queued";
        case ContributionState::Injected: return "injected";
        case ContributionState::Settled: return "settled";
        case ContributionState::Timeout: return "timeout";
        case ContributionState::Cancelled: return "cancelled";
        case ContributionState::Failed: return "failed";
    }
    // Reached only by a value cast from outside the enumerators, which then reads as a failure.
    return "failed";
}

}  // namespace vorlane::runner
