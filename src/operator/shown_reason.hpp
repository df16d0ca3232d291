#pragma once
// What the Operator's control views show of a recorded reason.

#include <optional>
#include <string>
#include <string_view>

namespace vorlane::operator_ {

// The reason as a control view may show it. The Operator's own fixed
// reasons are shown as they are. Any other reason came from below (an
// agent's error, a gate, the Git boundary, tmux, the system) and may carry a
// tmux target, a path, a prompt or a model's words: it is told by a French
// sentence of the record's status (and stage, when given) without them. The
// record keeps the whole reason, and so does the local diagnostic journal
// for every failure and pause it was told of.
std::optional<std::string> shown_reason(const std::optional<std::string>& reason, std::string_view status,
                                        std::string_view stage = {});

}  // namespace vorlane::operator_
