#pragma once
// The Pilote view's engine: one agent client in one tmux pane driven through
// the bounded pilot loop until the project's gate is green or a limit is
// reached, its progress sent to the page as "pilot:event", and the receipts
// of past runs.

#include <cstdint>
#include <string>
#include <vector>

#include "app.hpp"
#include "pilot/loop.hpp"
#include "records.hpp"
#include "requests.hpp"
#include "slots.hpp"
#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::desktop {

// Checks the request, the pane and the settings, holds the pilot slot while
// the loop runs and answers its outcome; a loop that ends without green is a
// result, not an error.
Result<PilotRunDto> pilot_start(AppHandle& app, EngineSlots& slots, const PilotStartRequest& request);

// The French line of a stop reason as the page shows it.
std::string pilot_reason_message(const pilot::StopReason& reason);

// Journals each loop event and sends it to the page as "pilot:event"; the
// gate counter belongs to one run.
class PilotObserver {
public:
    PilotObserver(config::Workspace ws, std::string run_id, std::string project, std::string agent, EventSink& sink)
        : ws_(std::move(ws)), run_id_(std::move(run_id)), project_(std::move(project)), agent_(std::move(agent)),
          sink_(sink) {}
    void operator()(const pilot::Event& event);

private:
    config::Workspace ws_;
    std::string run_id_;
    std::string project_;
    std::string agent_;
    EventSink& sink_;
    std::uint32_t gate_runs_ = 0;
};

// The 12 receipts that finished last, newest first.
std::vector<PilotReceiptDto> pilot_history();

}  // namespace vorlane::desktop
