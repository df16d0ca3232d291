#pragma once
// Which agents can be reached right now and where: the cloud agents through
// their clients in tmux panes (with the configured project each pane works
// in), the local model agents through the local model server. A snapshot
// changes nothing and is never stored.

#include <optional>
#include <string>
#include <vector>

#include "workspace/config.hpp"

namespace vorlane::operator_ {

struct OperatorAgentAvailability {
    std::string agent;
    // A pane: its client's state word, or "probe_failed". A local agent:
    // "ready" or "not_available".
    std::string state;
    std::optional<std::string> project_id;  // never for a local agent
    std::optional<std::string> target;      // session:window.pane; never for a local agent
    bool consultation_ready = false;
    bool build_ready = false;     // always false for a local agent
    bool managed_worker = false;  // always false for a local agent
    friend bool operator==(const OperatorAgentAvailability&, const OperatorAgentAvailability&) = default;
};

struct OperatorAvailabilitySnapshot {
    // Sorted by agent, then project (none first), then state.
    std::vector<OperatorAgentAvailability> agents;
    // False only when the pane listing itself failed; true with no server.
    bool tmux_listed = false;
};

// Lists the panes and inspects each agent client one after the other, and
// asks the local model server about every local model at the same time.
// Never fails: a problem is a state word, a missing row or `tmux_listed` false.
OperatorAvailabilitySnapshot observe_availability(const config::Workspace& ws);

}  // namespace vorlane::operator_
