/*
 * Delegates the timed run to the platform layer and rewords its errors under the caller's label.
 */
#include "pilot/bounded.hpp"

namespace vorlane::pilot {

Result<platform::Output> bounded_output(platform::Command command, std::uint64_t limit_seconds,
                                        std::string_view label, std::string_view timed_out) {
    auto out = platform::output_with_timeout(std::move(command), std::chrono::seconds(limit_seconds));
    // Must come before the general case, which also matches a timeout; an empty `timed_out` falls
    // through to it.
    if (!out && out.error().kind == process::Error::Kind::TimedOut && !timed_out.empty())
        return fail(std::string(label) + " : " + std::string(timed_out));
    if (!out) return fail(std::string(label) + " : " + out.error().message);
    return std::move(*out);
}

}  // namespace vorlane::pilot
