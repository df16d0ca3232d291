#pragma once
// The commands over the message bus and the agent records: send, broadcast,
// inbox, watch, roster, role, sessions, join.

#include <chrono>
#include <cstdint>
#include <functional>

#include "cli/entry.hpp"
#include "workspace/bus.hpp"

namespace vorlane {

CmdResult cmd_send(const Args& args);
CmdResult cmd_broadcast(const Args& args);
CmdResult cmd_inbox(const Args& args);
CmdResult cmd_roster(const Args& args);
CmdResult cmd_role(const Args& args);
CmdResult cmd_sessions(const Args& args);

// How `watch` waits: every 20 s for at most 8 hours on the real clock.
struct WatchTiming {
    std::chrono::milliseconds poll{std::chrono::seconds(20)};
    std::chrono::milliseconds limit{std::chrono::seconds(28800)};
    bus::Sleeper sleep = bus::sleep_for;
};
CmdResult cmd_watch(const Args& args, const WatchTiming& timing = {});

// How `join` loops: a pass every 8 s without end for users; a test gives a
// stand-in sleep and a bound, and the command then returns once the bound says stop.
struct JoinLoop {
    std::chrono::milliseconds pause{std::chrono::seconds(8)};
    bus::Sleeper sleep = bus::sleep_for;
    std::function<bool()> keep_going = [] { return true; };
};
CmdResult cmd_join(const Args& args, const JoinLoop& loop = {});

}  // namespace vorlane
