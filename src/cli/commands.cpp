// The dispatch table of `vorlane`: one line per built command word.
#include "cli/entry.hpp"

namespace vorlane {

const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = {
    };
    return table;
}

}  // namespace vorlane
