/*
 * Runs the one execution named by the sole argument in the ensured workspace, passing the
 * executor's error on as the command's.
 */
#include "cli/executor_command.hpp"

#include "operator/executor.hpp"

namespace vorlane {

CmdResult cmd_operator_execute(const Args& args) {
    if (args.size() != 1) return io_other("usage interne : vorlane operator-execute <execution-id>");
    auto ws = ensured_workspace();
    if (!ws) return std::unexpected(ws.error());
    if (auto done = operator_execution::execute(*ws, args[0]); !done) return io_other(done.error());
    return {};
}

}  // namespace vorlane
