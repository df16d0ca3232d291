#pragma once
// `vorlane operator-execute <execution-id>`: the headless Operator executor,
// which the Operator layer starts as a detached child of the program.

#include "cli/entry.hpp"

namespace vorlane {

// Runs the execution to its end; prints nothing. Whatever state the
// execution reached, success; an error of the executor is the error exit.
CmdResult cmd_operator_execute(const Args& args);

}  // namespace vorlane
