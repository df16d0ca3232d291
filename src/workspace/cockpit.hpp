#pragma once
// The data of the cockpit, a view over the bus files: the state JSON that the
// page shows (written by hand, its keys in a fixed order) and the posting of
// a form to the bus.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"

namespace vorlane::server {

namespace fs = std::filesystem;

// One message as the cockpit shows it.
struct Msg {
    std::string from;
    std::string channel;  // "GLOBAL", or the lower-cased recipient of a direct message
    std::string subject;
    std::string body;
    std::string date;  // the part of the file name after its last "-": the message id
};

// The most read of one message file; a longer file is shown cut.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// Appends one Msg per message file of `dir`: "GLOBAL-…md" files when
// `global`, "TO-…md" files otherwise, read or unread. A missing folder adds
// nothing; only regular files count, and one that cannot be read has empty text.
FileResult<void> collect(const fs::path& dir, std::vector<Msg>& out, bool global);

// {"from":…,"subject":…,"body":…,"date":…} (the channel is not shown).
std::string msg_json(const Msg& msg);

// {"agents":[…],"global":[…],"direct":{…}}: every roster agent with its unread
// count, the global chat, and each agent's direct messages, oldest first.
// Fails with the file-system error's text.
Result<std::string> state_json(const config::Workspace& ws);

// Why a form was not posted.
struct PostError {
    bool refused = false;  // the form itself is wrong (not a failure of the bus)
    std::string message;
};

// Posts a form-encoded body (fields from, to, subject, body) to the bus: to the
// global chat when "to" is empty, missing or "GLOBAL", else to that agent; an
// empty or missing sender is "zudar", subject "message". A recipient that is
// not an agent name is refused. Returns the written file.
std::expected<fs::path, PostError> post_form(const bus::Bus& bus, std::string_view form);

}  // namespace vorlane::server
