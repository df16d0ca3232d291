#pragma once
// Whether this machine can run agents at all: the user's home, the workspace,
// git, tmux with its sessions and a usable execution policy, with one French
// note naming the first thing missing. Every probe failure is a fact of the
// report, never an error.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "workspace/config.hpp"

namespace vorlane::runtime {

struct Readiness {
    std::string host;       // always "Linux natif"
    std::string transport;  // platform::transport_label()
    bool home_ready = false;
    bool workspace_ready = false;
    bool git_ready = false;
    bool tmux_installed = false;
    std::uint32_t tmux_sessions = 0;
    bool policy_ready = false;
    std::string policy_digest;  // empty when the policy is not ready
    std::string policy_mode;    // "invalid" when the policy is not ready
    std::uint64_t policy_profiles = 0;
    bool healthy = false;
    std::string note;
};

// Probes the host in a fixed order (home, workspace — whose folders it
// creates —, git, tmux and its sessions, policy) without stopping early. At
// most three child processes run, one after the other: `which git`, `which
// tmux` (8 s each) and `tmux list-sessions` (3 s).
Readiness check_readiness();
// The same, with the workspace's folders made by `make_workspace`, which
// says whether it made them: a caller that refuses some workspaces makes
// none of those, and reports the workspace as not ready.
Readiness check_readiness(const std::function<bool(const config::Workspace&)>& make_workspace);

// The number of lines of `tmux list-sessions` output that are not blank once
// trimmed (invalid UTF-8 replaced, "\r\n" ends a line like "\n").
std::uint32_t count_listed_sessions(std::string_view output);

}  // namespace vorlane::runtime
