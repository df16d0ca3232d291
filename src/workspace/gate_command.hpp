#pragma once
// What a gate command may be. Project files, Work Plans and the pilot's gate
// all refuse the same commands, so the rule lives below all three.

#include <string_view>

#include "support/result.hpp"

namespace vorlane::pilot {

// One gate command: a single command line (no shell operator, no inline code)
// that the firewall accepts and that starts with an allowed tool.
Result<void> validate_gate_command(std::string_view command);

}  // namespace vorlane::pilot
