#pragma once
// One tmux or git command under a limit, with a labelled French error.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "workspace/platform.hpp"

namespace vorlane::pilot {

// Runs the command for at most `limit_seconds`; any exit status is a success
// (callers inspect it). A failure to start, a read error or the limit give
// "{label} : {message}"; at the limit, the message is `timed_out` when one is
// given (what the limit means for that command).
Result<platform::Output> bounded_output(platform::Command command, std::uint64_t limit_seconds,
                                        std::string_view label, std::string_view timed_out = {});

}  // namespace vorlane::pilot
