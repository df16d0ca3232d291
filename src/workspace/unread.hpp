#pragma once
// The unread counts of several inboxes of the bus at once.

#include <cstddef>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "workspace/bus.hpp"

namespace vorlane::bus {

// The number of unread direct messages of each of `names`, counted as
// Bus::inbox counts them, from one listing of the folder: the read markers
// are found among the names listed, and only an unread message's first line
// is read. A missing folder counts nothing.
FileResult<std::vector<std::size_t>> unread_counts(const Bus& bus, const std::vector<std::string>& names);

}  // namespace vorlane::bus
