#pragma once
// `cooperate` and `local-construct`: the local models at work without any
// cloud agent, a workshop on one task and one to three files built behind a gate.

#include "cli/entry.hpp"

namespace vorlane {

// `cooperate <tâche…>`: every local model proposes, comments, one synthesises.
CmdResult cmd_cooperate(const Args& args);

// `local-construct --path|--paths … [options] <objectif…>`.
CmdResult cmd_local_construct(const Args& args);

}  // namespace vorlane
