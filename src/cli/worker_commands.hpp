#pragma once
// `agent-run`: a local model answering an agent's inbox.

#include "cli/entry.hpp"
#include "local/worker.hpp"

namespace vorlane {

// `agent-run [id] [model]`: the agent "qwen" by default, on the model given,
// else the roster's model of that agent, else "qwen2.5:latest". Runs until
// the process is interrupted (or, in tests, until the loop's bound says stop).
CmdResult cmd_agent_run(const Args& args, const worker::Loop& loop = {});

}  // namespace vorlane
