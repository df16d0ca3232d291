#pragma once
// Crafted diagnostic journals: events with chosen ids, seconds and fields,
// written the way the journal writes its lines.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/journal.hpp"
#include "support/json.hpp"

namespace vorlane::testing {

// One journal event: its id, second and code, component "test", level
// "info", nothing else until set.
class Ev {
public:
    Ev(std::string id, std::uint64_t timestamp, std::string code);
    Ev& run(std::string v);
    Ev& project(std::string v);
    Ev& task(std::string v);
    Ev& agent(std::string v);
    Ev& state(std::string v);
    Ev& component(std::string v);
    Ev& level(std::string v);
    Ev& message(std::string v);
    Ev& deadline(std::uint64_t v);
    Ev& terminal(bool v = true);
    Ev& retryable(bool v = true);
    operator diagnostics::DiagnosticEvent() const { return e_; }

private:
    diagnostics::DiagnosticEvent e_;
};

// Writes the events, one compact line each, as the whole content of
// "diagnostics/<file>" under the workspace root.
void write_journal(const std::filesystem::path& root, const std::vector<diagnostics::DiagnosticEvent>& events,
                   const std::string& file = "events.jsonl");

// Success when every key of the JSON object `expected` has the same value in `actual`.
::testing::AssertionResult json_has(const json::OrderedJson& actual, std::string_view expected);

}  // namespace vorlane::testing
