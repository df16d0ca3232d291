#pragma once
// The stand-in local model server (tests/fixtures/ollama_stub.py) run as a
// child of the test: a free loopback port, replies chosen by the test, and the
// raw bytes of every request it received.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/stand_in_server.hpp"

namespace vorlane::testing {

// One reply rule written as JSON text, e.g. rule(R"({"silent":true})").
nlohmann::json rule(std::string_view json_text);

class OllamaStub {
public:
    // Starts the server; it answers plainly until set_replies says otherwise.
    OllamaStub();

    int port() const { return server_.port(); }
    // "127.0.0.1:{port}", the value for OLLAMA_HOST.
    std::string host() const;
    // Replaces the reply rules (see the script), tried in order; the next request reads them.
    void set_replies(const std::vector<nlohmann::json>& replies);
    // The next generation requests take these answers in order, before any
    // rule: a text is the response (with token counts), an object a reply
    // rule. Once they are used up the rules answer again. Replaces the
    // previous script, used or not.
    void script(const std::vector<nlohmann::json>& answers);
    // Every request received so far, each as its raw bytes, in arrival order.
    std::vector<std::string> requests() const;
    // Waits (up to `limit`) until at least `count` requests were received.
    std::vector<std::string> wait_for_requests(std::size_t count,
                                               std::chrono::milliseconds limit = kHangLimit) const;

    // What one POST /api/generate asked for.
    struct Generation {
        std::string model;
        std::string prompt;
        std::string system;
    };
    // Every generation request received so far, in arrival order.
    std::vector<Generation> generations() const;

private:
    void write_config();
    StandInServer server_;
    std::vector<nlohmann::json> replies_;
    std::vector<nlohmann::json> script_;
    int script_id_ = 0;
};

// While it lives, moves the held clock forward by `step` each time the stub
// receives one more request: each call to a server that never answers meets
// a clock that jumps to the call's deadline, without the test waiting for it.
class ClockStepPerRequest {
public:
    ClockStepPerRequest(const OllamaStub& stub, clock::Override& clock, std::chrono::nanoseconds step);
    ~ClockStepPerRequest();
    ClockStepPerRequest(const ClockStepPerRequest&) = delete;
    ClockStepPerRequest& operator=(const ClockStepPerRequest&) = delete;

private:
    std::jthread thread_;
};

// A loopback port where nothing listens (bound, never listening, so no other
// program can take it meanwhile): a connection to it is refused.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    // "127.0.0.1:{port}".
    std::string host() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace vorlane::testing
