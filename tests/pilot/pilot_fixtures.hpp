/*
 * Builds a PilotConfig whose values agree with one another, so a test that changes one field sees
 * the effect of that change alone.
 */
#pragma once
// A valid pilot configuration for tests to start from and bend.

#include <chrono>
#include <filesystem>

#include "pilot/pilot_config.hpp"

namespace vorlane::pilot::testing {

inline PilotConfig valid_config(const std::filesystem::path& project_dir) {
    using namespace std::chrono_literals;
    PilotConfig c;
    c.run_id = "p42";
    c.project_dir = project_dir;
    c.contract = control::MissionContract{"Fais passer les tests", {"codex"}, {"src/"}, "./gate.sh", 0, 900};
    c.passport = control::Passport{"codex", "demo", "pilot", {"read", "write"}, "99999999999"};
    // Matches the 900 seconds of the contract above; raising it to 901 makes validation fail.
    c.total_timeout = 900s;
    c.turn_timeout = 240s;
    c.gate_timeout = 120s;
    c.settle_for = 8s;
    c.poll_interval = 2s;
    c.max_turns = 5;
    return c;
}

}  // namespace vorlane::pilot::testing
