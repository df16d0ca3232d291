#pragma once
// Agent sessions: one file root/agents/{name}.session per agent that joined
// the workspace, with its model, project, working folder and when it was last seen.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "workspace/config.hpp"

namespace vorlane::session {

struct Session {
    std::string name;  // from the file name
    std::string model;
    std::string project;
    std::string cwd;
    std::uint64_t last_seen = 0;  // Unix seconds
};

// root / "agents" / "{name}.session"
std::filesystem::path path(const std::filesystem::path& root, std::string_view name);

// Never fails: fields not given stay empty, an unreadable last_seen is 0.
Session parse(std::string_view name, std::string_view text);

// Writes "model=…\nproject=…\ncwd=…\nlast_seen=<now>\n" as the session file,
// creating the folder "agents". A name that could not stand in a file name
// (see files::is_safe_name_part) is refused with invalid_argument, so no
// session file is ever written outside that folder.
FileResult<void> register_session(const config::Workspace& ws, std::string_view name, std::string_view model,
                                  std::string_view project, std::string_view cwd);

// Registers the session again with its stored fields, so only last_seen
// changes (a missing file gives empty fields).
FileResult<void> heartbeat(const config::Workspace& ws, std::string_view name);

// A session is live while it was seen less than 31 seconds before `now`
// (a last_seen in the future counts as just seen).
bool is_live(const Session& session, std::uint64_t now);

// Every session of root/agents, sorted by name; an unreadable folder gives none.
std::vector<Session> list(const config::Workspace& ws);

}  // namespace vorlane::session
