#pragma once
// Stand-ins for the agents' command-line clients on PATH: small scripts that
// print a fixed diagnostic answer, and a Codex whose interactive form is the
// stand-in agent client, so the subscription probes run real programs without
// touching the user's own clients.

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace vorlane::testing {

class ClientStubs {
public:
    // PATH becomes the stubs' folder, then /usr/bin and /bin only.
    ClientStubs();

    // `program …` prints `output` on standard output and exits with `status`.
    void json(const std::string& program, const std::string& output, int status = 0);
    // `codex doctor …` prints `doctor_output`; any other call runs the stand-in
    // client as codex, whose "/status" shows the account with `plan` (none
    // when empty) and which shows "model: loading" for `starting` seconds.
    void codex(const std::string& doctor_output, const std::string& plan, double starting = 0);
    // Removes a stub: the client is then missing.
    void remove(const std::string& program);

    // Every call of a stub so far, one line each: the program and its arguments.
    std::vector<std::string> calls() const;
    const fs::path& bin() const { return bin_; }

private:
    void script(const std::string& program, const std::string& body);
    TempDir dir_;
    fs::path bin_;
    ScopedEnv env_;
};

}  // namespace vorlane::testing
