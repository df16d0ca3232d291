#pragma once
// Whether the chosen workshop could take a full Operator mission now, or at
// least a consultation-only pass, with the agents that would serve each
// path, the first blockers and a one-line hint. Reads only.

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace vorlane::desktop {

// "vorlane.desktop.operator-readiness.v1", its keys in byte order. A blank
// or absent project id takes the first configured project.
Result<json::Json> operator_project_readiness(const std::optional<std::string>& project_id,
                                              const std::optional<std::vector<std::string>>& agents);

}  // namespace vorlane::desktop
