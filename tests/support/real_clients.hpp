#pragma once
// Today's real agent clients (codex, claude, grok, pinned in
// tests/real-clients and installed by scripts/setup), each run in a pane of a
// private tmux server with a temporary HOME and git repository, against a
// loopback stand-in of its model service (fixtures/model_service_stub.py).

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/stand_in_server.hpp"

namespace vorlane::testing {

using namespace std::chrono_literals;

// The stand-in of the clients' model services.
class ModelService {
public:
    ModelService();
    int port() const { return server_.port(); }
    // The rules a model turn answers with, first match wins (see the script).
    void set_turns(const std::vector<nlohmann::json>& turns);
    // True once a request holding `text` was received; waits up to `limit`.
    bool wait_for_request_with(const std::string& text, std::chrono::milliseconds limit = kHangLimit) const;
    bool received(const std::string& text) const;
    // How many turns of a conversation a person's message holding `text`
    // opened: requests that offer the model tools and end with that
    // message (the requests that carry a tool's result end otherwise).
    std::size_t turns_opened_with(const std::string& text) const;
    // Every request received so far, one JSON line each.
    std::string record() const { return server_.record(); }

private:
    StandInServer server_;
};

class RealClients : public TempWorkspace {
protected:
    void SetUp() override;

    fs::path repo() const { return repo_.path(); }
    // Points codex at the stand-in (and, when `trusted`, trusts the repository,
    // or `folder` when given, the way its folder question would).
    void configure_codex(bool trusted, const fs::path& folder = {});
    // The claude client's first-run record: onboarding done, and when
    // `answered`, the folder trusted and the key from the environment accepted.
    void configure_claude(bool answered);
    // Starts the client (program "codex", "claude" or "grok") with its
    // arguments as the whole of a new 160×45 pane in the repository, with the
    // stand-in's address and keys in its environment.
    // In `folder` instead of the repository when it is given.
    void start(const std::string& session, const std::string& program, const std::vector<std::string>& args,
               bool with_keys = true, const fs::path& folder = {});
    // Captures the pane until it is classified `state` for `agent`; returns the screen.
    // The environment `start` gives a client: HOME, a temporary folder, the
    // clients on PATH, the stand-in's address and, with `with_keys`, keys.
    std::vector<std::string> client_environment(bool with_keys = true);
    // Makes that environment the test's own (the developer's settings of the
    // clients unset), before the private tmux server starts, so that a client
    // vorlane launches itself runs as `start` runs one.
    void export_client_environment(bool with_keys = true);
    // Processes of this test's HOME whose parent is the init process (left
    // behind by a session that ended), the test's tmux server aside: "pid
    // command line" each.
    std::vector<std::string> orphans() const;
    // Waits (up to `limit`, only to stop a hung test) until there are none;
    // returns those still there.
    std::vector<std::string> wait_for_no_orphans(std::chrono::milliseconds limit = 60s) const;
    // Until the client's screen is classified as `state` (the first time
    // after `start` or `started_grok`, its start-up drawing over too): the
    // screen it returns.
    std::string wait_for_state(const std::string& target, const std::string& agent, const std::string& state,
                               std::chrono::milliseconds limit = kHangLimit);
    // grok started in `target` by someone else than `start` (vorlane's launcher).
    void started_grok(const std::string& target) { starting_.insert(target); }
    std::string wait_for_text(const std::string& target, const std::string& needle,
                              std::chrono::milliseconds limit = kHangLimit);
    // What a person does at the keyboard: tmux key names, or literal text.
    void press(const std::string& target, const std::vector<std::string>& keys);
    void type(const std::string& target, const std::string& text);
    void mark_worker(const std::string& target, const std::string& agent);
    // codex trusted in the repository, started with the worker's arguments
    // in `session`, at its ready composer and sealed as a worker.
    void start_codex_worker(const std::string& session);
    void unmark_worker(const std::string& target);
    bool pane_alive(const std::string& target);

    // Tries every road by which vorlane types into a pane (the channel's
    // paste, the loop command), unmarked and marked as the agent's worker, and
    // checks that each is refused and that nothing reached the client: the
    // probe text is neither on screen nor sent to the model, and the screen
    // still shows the same state.
    void expect_nothing_typed(const std::string& target, const std::string& agent);
    // The arguments of `vorlane loop` driving `agent` in `target` towards the gate.
    std::vector<std::string> loop_args(const std::string& agent, const std::string& target, const std::string& gate,
                                       const std::string& objective, int max_turns = 1);

    ModelService model_;
    PrivateTmux tmux_;
    TempGitRepo repo_;

private:
    // Targets of grok started and not yet seen done drawing its start-up.
    std::set<std::string> starting_;
};

}  // namespace vorlane::testing
