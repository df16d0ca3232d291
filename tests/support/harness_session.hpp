#pragma once
// The desktop test harness in session mode (`desktop-harness --session`),
// kept running beside a test like the page beside the program: the test sends
// calls on its standard input while earlier ones still run, and waits on the
// events and answers it prints.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/background.hpp"

namespace vorlane::testing {

// Runs one command through the harness and returns its answer line,
// {"result":…} or {"error":…} (null when the harness printed none).
nlohmann::ordered_json harness_answer(const std::string& command,
                                      const nlohmann::json& args = nlohmann::json::object());

class HarnessSession {
public:
    // Starts the harness; `consent` answers its dialogs in order ("accept,decline").
    explicit HarnessSession(const std::string& consent = "");
    ~HarnessSession();
    HarnessSession(const HarnessSession&) = delete;
    HarnessSession& operator=(const HarnessSession&) = delete;

    // Sends one call and returns its number (from 1).
    int call(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
    // Sends one line as it is (its line feed added): a call the test writes by hand.
    int call_line(const std::string& line);
    // Waits until the output holds `needle` (compact JSON text); false when it never does.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = kHangLimit);
    // Waits for the answer of call `n`: its line {"call":n,"result"|"error":…} (null when none came).
    nlohmann::ordered_json answer(int n, std::chrono::milliseconds limit = kHangLimit);
    // Every line printed so far, parsed.
    std::vector<nlohmann::ordered_json> lines() const;
    // The payloads of the events named `name`, in order.
    std::vector<nlohmann::ordered_json> events(const std::string& name) const;
    // What the harness wrote on standard error so far (its start-up's lines).
    std::string err() const;
    // Closes standard input and waits for the harness to end; its status.
    int finish(std::chrono::milliseconds limit = kHangLimit);
    // Kills the harness with SIGKILL, as a crash of the program would.
    void kill();
    // The harness's pid (another program may kill it at a moment of its own).
    pid_t pid() const { return process_->pid(); }

private:
    int input_ = -1;
    int calls_ = 0;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace vorlane::testing
