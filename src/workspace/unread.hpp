#pragma once
// The unread counts of several inboxes of the bus at once.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/result.hpp"
#include "workspace/bus.hpp"

namespace vorlane::bus {

// Counts unread direct messages as the bus folder's names are offered to it
// one by one (files::for_each_name), so that a reader listing the folder for
// its own ends counts them on the way.
class UnreadCounter {
public:
    UnreadCounter(Bus bus, std::vector<std::string> names);
    void offer(std::string_view name, bool regular);
    // For each name, its messages offered without a read marker offered
    // beside them, whose first line names it; reads those first lines.
    std::vector<std::size_t> counts() const;
    // The same, asking `addressed_to(file, name)` whether the message file
    // `file` of the bus folder names `name` as its recipient in its first
    // line (message::addressed_to of its first message::kFirstLineBytes): for a
    // reader that keeps what it learned of each file.
    using AddressedTo = std::function<bool(const fs::path& file, std::string_view name)>;
    std::vector<std::size_t> counts(const AddressedTo& addressed_to) const;

private:
    Bus bus_;
    std::vector<std::string> names_, prefixes_;
    std::vector<std::vector<std::string>> candidates_;  // file names, by name
    std::unordered_set<std::string> markers_;           // file names of the read messages
};

// The number of unread direct messages of each of `names`, counted as
// Bus::inbox counts them, from one listing of the folder: the read markers
// are found among the names listed, and only an unread message's first line
// is read. A missing folder counts nothing.
FileResult<std::vector<std::size_t>> unread_counts(const Bus& bus, const std::vector<std::string>& names);

}  // namespace vorlane::bus
