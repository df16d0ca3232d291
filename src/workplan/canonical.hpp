#pragma once
// The two fingerprints of a Work Plan, both computed from the parsed plan and
// never from the file's bytes, so spacing, comments, quoting and key order
// never change them. The canonical form (and its SHA-256) leaves out every
// task's tmux target; the plan digest leaves out require_human_approval.

#include <string>
#include <vector>

#include "support/json_fwd.hpp"
#include "support/result.hpp"
#include "workplan/format.hpp"

namespace vorlane::workplan {

inline constexpr const char* kCanonicalSchema = "vorlane.workplan.canonical.v1";

// The canonical object: sorted keys, defaults filled in, unordered lists sorted.
json::Json canonical_value(const WorkPlan& plan);

// Sorted by byte order, each distinct text once.
std::vector<std::string> sorted_strings(const std::vector<std::string>& items);

// The canonical object as compact UTF-8 JSON.
Result<std::string> canonical_json(const WorkPlan& plan);

// 64 lower-case hexadecimal digits of the SHA-256 of the canonical text.
Result<std::string> content_sha256(const WorkPlan& plan);

}  // namespace vorlane::workplan

namespace vorlane::orchestrator {

// "fnv1a64:" and 16 hexadecimal digits over the plan's fields in a fixed
// order; a resumed run whose plan digest changed is refused.
std::string plan_digest(const workplan::WorkPlan& plan);

}  // namespace vorlane::orchestrator
