#pragma once
// A loopback stand-in server of tests/fixtures (a python3 script) run as a
// child of the test: a free loopback port, replies read from a config file
// the test rewrites at will, and a record of what it received.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/background.hpp"
#include "support/fixtures.hpp"

namespace vorlane::testing {

class StandInServer {
public:
    // Starts `python3 fixtures/{script} --port-file … --record … --config …`
    // with `config` as its first configuration, and waits for its port.
    StandInServer(const std::string& script, const nlohmann::json& config);
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    int port() const { return port_; }
    // Replaces the configuration whole (by a rename); the next request reads it.
    void configure(const nlohmann::json& config);
    // Everything recorded so far.
    std::string record() const;

private:
    TempDir dir_;
    std::optional<BackgroundProcess> process_;
    int port_ = 0;
};

}  // namespace vorlane::testing
