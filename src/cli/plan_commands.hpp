#pragma once
// `vorlane plan`: read-only inspection of a Work Plan file.

#include <string>

#include "cli/entry.hpp"
#include "support/result.hpp"
#include "workplan/format.hpp"

namespace vorlane {

// Reads and parses a Work Plan file; an unreadable or non-UTF-8 file is refused.
Result<workplan::WorkPlan> read_plan(const std::string& path);

// plan <validate|digest|export-canonical|canonical> <file>
CmdResult cmd_plan(const Args& args);

}  // namespace vorlane
