#include "cli/worker_commands.hpp"

#include "support/files.hpp"
#include "workspace/agent.hpp"
#include "workspace/bus.hpp"

namespace vorlane {

CmdResult cmd_agent_run(const Args& args, const worker::Loop& loop) {
    const std::string id = args.empty() ? "qwen" : args[0];
    // A name no message can be addressed to would be watched for ever: it is
    // refused as `send` refuses it, before anything starts.
    if (!bus::is_agent_name(id)) return io_other(bus::invalid_agent_name(id));
    // The worker marks what it answers and writes its replies: a workspace it
    // cannot write is named before it goes online.
    if (auto ws = ensured_workspace(); !ws) return std::unexpected(ws.error());
    std::string model;
    if (args.size() > 1) {
        model = args[1];
    } else {
        const auto agent = agent::find(id);
        model = agent && agent->model ? *agent->model : "qwen2.5:latest";
    }
    if (auto ran = worker::run(id, model, loop); !ran) return io_other(files::error_text(ran.error()));
    return {};
}

}  // namespace vorlane
