#pragma once
// One diagnostic event of an Operator record: its id as run, its project,
// its expiry as deadline; task and agent stay absent. A journal failure is
// dropped: no outcome of the Operator ever depends on the journal. The paths
// that a boundary stop names in a message are left out of the journal.

#include <cstdint>
#include <string_view>

#include "workspace/config.hpp"

namespace vorlane::operator_ {

void journal_event(const config::Workspace& ws, std::string_view component, std::string_view run,
                   std::string_view project, std::uint64_t deadline, std::string_view level, std::string_view code,
                   std::string_view state, std::string_view message, bool terminal, bool retryable);

}  // namespace vorlane::operator_
