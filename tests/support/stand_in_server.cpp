/*
 * Starts the python server as a child process and polls the port file until it holds a number. The
 * port, the record and the configuration all pass through files in dir_.
 */
#include "support/stand_in_server.hpp"

#include <chrono>
#include <thread>

#include "support/text.hpp"

namespace vorlane::testing {

StandInServer::StandInServer(const std::string& script, const nlohmann::json& config) {
    // Written before the start, so that the server finds its configuration at once.
    configure(config);
    const std::string port_file = (dir_ / "port").string();
    process_.emplace(BackgroundOptions{.argv = {python3_path(), fixture(script).string(), "--port-file", port_file,
                                                "--record", (dir_ / "record").string(), "--config",
                                                (dir_ / "config.json").string()},
                                       .capture_out = false});
    if (!process_->started()) return;
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string port = read_file(port_file);
        if (auto p = text::parse_u32(text::trim_ascii(port))) {
            port_ = static_cast<int>(*p);
            return;
        }
        // A zero wait only asks whether the child has ended, which saves waiting for the whole
        // limit.
        if (process_->wait(std::chrono::milliseconds(0))) break;  // it ended without a port
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the stand-in server did not report its port: " << process_->err();
}

// Members are destroyed in reverse order, so process_ goes before the folder its files are in.
StandInServer::~StandInServer() = default;

void StandInServer::configure(const nlohmann::json& config) {
    // The rename stays within one folder, so a reader sees the old or the new configuration whole.
    const fs::path tmp = dir_ / "config.json.tmp";
    write_file(tmp, config.dump());
    fs::rename(tmp, dir_ / "config.json");
}

std::string StandInServer::record() const { return read_file(dir_ / "record"); }

}  // namespace vorlane::testing
