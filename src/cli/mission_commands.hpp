#pragma once
// Team mission commands: `dispatch` hands a task to three agents over the bus,
// `collect` gathers the replies to "chef", `conduct` does both and has a local
// model assemble them, `run` runs a mission file through the team runner and
// judges its synthesis.

#include <chrono>

#include "cli/entry.hpp"
#include "workspace/bus.hpp"

namespace vorlane {

// How `collect` and `conduct` pause between two looks at the inbox (the real
// clock by default; a stand-in in tests).
struct InboxPolling {
    bus::Sleeper sleep = bus::sleep_for;
};

CmdResult cmd_dispatch(const Args& args);
CmdResult cmd_collect(const Args& args, const InboxPolling& polling = {});
CmdResult cmd_conduct(const Args& args, const InboxPolling& polling = {});
CmdResult cmd_run(const Args& args);

}  // namespace vorlane
