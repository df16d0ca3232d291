#pragma once
// Executables named after the official agent clients ("claude", "codex",
// "grok") at absolute paths of a temporary folder, each running the stand-in
// agent client (tests/fixtures/agent_client.py) under its own name, so that
// tmux names the pane after the client and a launcher can start it by path.

#include <filesystem>
#include <string>

#include "support/fixtures.hpp"

namespace vorlane::testing {

class StandInClients {
public:
    StandInClients();
    // The absolute path of the executable of `client` ("claude", "codex" or "grok").
    fs::path path(const std::string& client) const { return dir_.path() / client; }
    // Replaces the client's executable by a bash script: `body` runs with the
    // client's arguments and may end with `stand_in "$@"` to run the stand-in
    // client (so a test can shape what its help lists or make it exit first).
    void script(const std::string& client, const std::string& body);
    // A shell command that runs the client in `cwd` with extra arguments.
    std::string command(const std::string& client, const std::vector<std::string>& args, const fs::path& cwd) const;

private:
    TempDir dir_;
};

// The pane id ("%N") of the first pane of a tmux session.
std::string pane_id_of(PrivateTmux& tmux, const std::string& session);

}  // namespace vorlane::testing
