/*
 * Builds diagnostic events by chained setters, writes them out as a journal file and checks JSON
 * objects against a partial expectation. An Ev converts to the event type by itself, so a braced
 * list of chained Ev values can be passed straight to write_journal.
 */
#include "support/journal_fixture.hpp"

#include "support/fixtures.hpp"
#include "support/json.hpp"

namespace vorlane::testing {

Ev::Ev(std::string id, std::uint64_t timestamp, std::string code) {
    e_.schema = std::string(diagnostics::kEventSchema);
    e_.event_id = std::move(id);
    e_.timestamp = timestamp;
    e_.component = "test";
    e_.level = "info";
    e_.code = std::move(code);
}

// The comma operator assigns first and then yields *this, so the setters chain on the same object.
Ev& Ev::run(std::string v) { return e_.run_id = std::move(v), *this; }
Ev& Ev::project(std::string v) { return e_.project_id = std::move(v), *this; }
Ev& Ev::task(std::string v) { return e_.task_id = std::move(v), *this; }
Ev& Ev::agent(std::string v) { return e_.agent = std::move(v), *this; }
Ev& Ev::state(std::string v) { return e_.state = std::move(v), *this; }
Ev& Ev::component(std::string v) { return e_.component = std::move(v), *this; }
Ev& Ev::level(std::string v) { return e_.level = std::move(v), *this; }
Ev& Ev::message(std::string v) { return e_.message = std::move(v), *this; }
Ev& Ev::deadline(std::uint64_t v) { return e_.deadline_at = v, *this; }
Ev& Ev::terminal(bool v) { return e_.terminal = v, *this; }
Ev& Ev::retryable(bool v) { return e_.retryable = v, *this; }

void write_journal(const std::filesystem::path& root, const std::vector<diagnostics::DiagnosticEvent>& events,
                   const std::string& file) {
    std::string content;
    // Every line ends with a line feed, the last one too; no events give an empty file.
    for (const auto& e : events) content += json::dump_compact(e.to_json()) + "\n";
    std::filesystem::create_directories(root / "diagnostics");
    write_file(root / "diagnostics" / file, content);
}

::testing::AssertionResult json_has(const json::OrderedJson& actual, std::string_view expected) {
    // An expectation that does not parse fails the check instead of passing with nothing compared.
    const auto want = json::parse_strict_ordered(expected);
    if (!want) return ::testing::AssertionFailure() << "unreadable expectation: " << expected;
    // Only the expected keys are visited: {"a":1} accepts {"a":1,"b":2}. A nested value must be
    // equal as a whole.
    for (const auto& [key, value] : want->items()) {
        if (!actual.contains(key)) return ::testing::AssertionFailure() << "missing key " << key;
        if (actual.at(key) != value)
            return ::testing::AssertionFailure()
                   << key << " is " << actual.at(key).dump() << ", expected " << value.dump();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vorlane::testing
