#pragma once
// The file message bus: one Markdown file per message, direct messages in
// root/bus, broadcasts in root/bus/global. A message appears only through a
// rename, so a reader never lists a half-written one; it is read once a
// marker file "<message>.done" exists beside it. No server, index or lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workspace/config.hpp"
#include "workspace/message.hpp"

namespace vorlane::bus {

namespace fs = std::filesystem;

// How a waiting loop pauses between two looks; the real clock by default,
// a stand-in in tests.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds d);

struct Bus {
    fs::path root;

    // Ensures the workspace folders, then opens the bus over its root.
    static FileResult<Bus> make(const config::Workspace& ws);

    // A direct message into root/bus. A recipient that is not an agent name
    // (is_agent_name), or a header that message::check_header refuses (one
    // that no inbox would find, or that would reach it from nobody), is
    // refused with invalid_argument: what is sent is what `inbox` finds.
    FileResult<fs::path> send(std::string_view from, std::string_view to, std::string_view subject,
                              std::string_view body) const;
    // A message to everyone into root/bus/global.
    FileResult<fs::path> broadcast(std::string_view from, std::string_view subject, std::string_view body) const;

    // The unread direct messages of `name` (any mix of capitals), sorted by
    // path: regular files whose name has the inbox prefix and whose first
    // line names `name` as the recipient.
    FileResult<std::vector<fs::path>> inbox(std::string_view name) const;
    // The same for a reader that makes nothing: none while the bus folder
    // was never made (nothing was ever sent).
    FileResult<std::vector<fs::path>> inbox_if_made(std::string_view name) const;

    // The first message of `name` that was not in the inbox when the call
    // began; none once the pauses summed reach `limit` (the last look happens
    // when they equal it).
    FileResult<std::optional<fs::path>> watch(std::string_view name, std::chrono::milliseconds poll,
                                              std::chrono::milliseconds limit,
                                              const Sleeper& sleep = sleep_for) const;

    // Publishes the message in `dir` under its file name and returns the path.
    FileResult<fs::path> write_msg(const fs::path& dir, const message::Message& msg) const;
};

// True when `name` can name an agent on the bus: it becomes part of a
// message's file name, so it must not be empty, ".", "..", or hold a "/" or a
// control character (files::is_safe_name_part).
bool is_agent_name(std::string_view name);

// The refusal of a name that is not an agent name: "nom d'agent invalide : « {} »",
// the name's control characters escaped.
std::string invalid_agent_name(std::string_view name);

// Why a message could not be written, naming the folder it was written to
// (root/bus/global for a broadcast, root/bus otherwise): "écriture du message
// impossible ({kind}) : {cause} dans « {folder} »" (files::refusal_text).
std::string write_refusal(const Bus& bus, bool broadcast, const std::error_code& ec);

// The read marker of a message: its path followed by ".done".
fs::path done_marker(const fs::path& message_path);

}  // namespace vorlane::bus
