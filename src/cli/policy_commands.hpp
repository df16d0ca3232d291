#pragma once
// The workspace's governing records from the terminal: the continuation
// policy, autonomy grants, the prompt firewall and the workspace summary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/entry.hpp"
#include "workspace/autonomy.hpp"
#include "workspace/continuation_policy.hpp"

namespace vorlane {

CmdResult cmd_policy(const Args& args);
CmdResult cmd_autonomy(const Args& args);
CmdResult cmd_firewall(const Args& args);
CmdResult cmd_status(const Args& args);

// An optional argument: trimmed, empty or "-" is absent, else ASCII lower-cased.
std::optional<std::string> policy_optional(std::string_view value);
// "1", "on", "yes", "oui", "true" / "0", "no", "off", "non", "false" (trimmed,
// any ASCII case); anything else is "booléen attendu : true ou false".
Result<bool> parse_policy_bool(std::string_view value);

// The printed forms of a policy and of a grant.
Result<std::string> policy_text(const execution_profile::ContinuationPolicy& policy);
std::string autonomy_grant_text(const autonomy::AutonomyGrant& grant, std::string_view seal, std::uint64_t now);

}  // namespace vorlane
