#pragma once
// The checks a Work Plan passes before it is run, shown as valid or handed to
// an agent, and the order in which its tasks are carried out.

#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workplan/format.hpp"

namespace vorlane::workplan {

// Every problem of the plan as a French sentence, in the order the checks
// run; empty means valid. Nothing stops at the first problem.
// A task's tmux target and its gate commands go through the pilot's own
// checks, whose refusal texts are embedded unchanged. The plan-wide
// `allowed_paths` and `gate` are checked once, at the first task that uses
// them, their problems told as the plan's ("plan : …"). A task id must also
// name its own records: no longer than the run's state keeps, and not the
// same as another task's once made a file name ("a.b" and "a_b").
std::vector<std::string> validate(const WorkPlan& plan);

// The task ids in execution order (Kahn's method, first in first out: tasks
// ready from the start run in file order), or the one reason no order exists.
Result<std::vector<std::string>> topo_order(const WorkPlan& plan);

// A non-empty text of ASCII letters, digits, "-", "_" and ".".
bool is_portable_name(std::string_view s);
// A relative path without backslash, ":" or ".." component.
bool is_portable_path(std::string_view s);

}  // namespace vorlane::workplan
