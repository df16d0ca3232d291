#include "support/stand_in_clients.hpp"

#include <sys/stat.h>

#include "support/text.hpp"

namespace vorlane::testing {

namespace {

std::string stand_in_call(const std::string& client) {
    // The claude client drives the agent zudar.
    const std::string agent = client == "claude" ? " --agent zudar" : "";
    // The -a option of bash's exec sets the process name (argv[0]), hence the bash interpreter
    // line in the scripts.
    return "exec -a " + client + " " + shell_quote(python3_path()) + " " +
           shell_quote(fixture("agent_client.py").string()) + agent + " \"$@\"";
}

}  // namespace

StandInClients::StandInClients() {
    for (const std::string client : {"claude", "codex", "grok"}) {
        write_file(path(client), "#!/bin/bash\n" + stand_in_call(client) + "\n");
        ::chmod(path(client).c_str(), 0755);
    }
}

void StandInClients::script(const std::string& client, const std::string& body) {
    // The call ends in exec, so nothing in body after stand_in runs, and the function sees only
    // the arguments body passes to it.
    write_file(path(client), "#!/bin/bash\nstand_in() { " + stand_in_call(client) + "; }\n" + body + "\n");
    ::chmod(path(client).c_str(), 0755);
}

std::string StandInClients::command(const std::string& client, const std::vector<std::string>& args,
                                    const fs::path& cwd) const {
    // If cd fails, the client is not started.
    std::string command = "cd " + shell_quote(cwd.string()) + " && exec " + shell_quote(path(client).string());
    for (const auto& a : args) command += " " + shell_quote(a);
    return command;
}

std::string pane_id_of(PrivateTmux& tmux, const std::string& session) {
    return tmux.format(session, "#{pane_id}");
}

}  // namespace vorlane::testing
