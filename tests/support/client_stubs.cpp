/*
 * Writes shell scripts into a temporary folder that leads PATH, so that programs started by name
 * run them instead. Each script first appends its name and arguments to calls.log, which calls()
 * reads back, and then runs its own body. A second stub for the same program replaces the first.
 */
#include "support/client_stubs.hpp"

#include <sys/stat.h>

#include "support/text.hpp"

namespace vorlane::testing {

ClientStubs::ClientStubs() : bin_(dir_.path() / "bin") {
    fs::create_directories(bin_);
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
}

void ClientStubs::script(const std::string& program, const std::string& body) {
    const fs::path path = bin_ / program;
    write_file(path,
               "#!/bin/sh\n"
               "echo \"" + program + " $*\" >> " + shell_quote((dir_.path() / "calls.log").string()) + "\n" + body);
    ::chmod(path.c_str(), 0755);
}

void ClientStubs::json(const std::string& program, const std::string& output, int status) {
    const fs::path data = dir_.path() / (program + ".out");
    // The answer goes through a file and cat, so its quotes or dollar signs need no escaping in
    // the script.
    write_file(data, output);
    script(program, "cat " + shell_quote(data.string()) + "\nexit " + std::to_string(status) + "\n");
}

void ClientStubs::codex(const std::string& doctor_output, const std::string& plan, double starting) {
    const fs::path data = dir_.path() / "codex-doctor.out";
    write_file(data, doctor_output);
    // This text is quoted again for bash -c, where the word codex after it becomes $0 and the
    // caller's arguments become "$@". Each exec replaces the shell, so the client keeps the pid
    // that the caller started.
    std::string run = "exec -a codex " + shell_quote(python3_path()) + " " +
                      shell_quote(fixture("agent_client.py").string()) +
                      " --agent codex --work-seconds 0 --starting " + std::to_string(starting);
    if (!plan.empty()) run += " --status-plan " + shell_quote(plan);
    // `exec -a` is a bash word: the interactive form runs under bash.
    script("codex", "if [ \"$1\" = doctor ]; then cat " + shell_quote(data.string()) + "; exit 0; fi\n" +
                        "exec /bin/bash -c " + shell_quote(run + " \"$@\"") + " codex \"$@\"\n");
}

void ClientStubs::remove(const std::string& program) { fs::remove(bin_ / program); }

std::vector<std::string> ClientStubs::calls() const {
    std::vector<std::string> out;
    const std::string log = read_file(dir_.path() / "calls.log");
    for (auto line : text::lines(log)) out.emplace_back(line);
    return out;
}

}  // namespace vorlane::testing
