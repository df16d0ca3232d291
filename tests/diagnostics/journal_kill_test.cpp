#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "support/fixtures.hpp"
#include "support/kill_at_random.hpp"
#include "support/text.hpp"

namespace vorlane::diagnostics {
namespace {

class JournalKills : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
};

// Writers of the journal killed at random instants: the next event is
// appended at once and no acknowledged event is missing.
TEST_F(JournalKills, AKilledWriterNeverBlocksTheNextOrLosesAnAcknowledgedEvent) {
    testing::KillProbe probe;
    probe.rounds = testing::kill_rounds(40);
    probe.write = [this](std::uint64_t n) {
        auto r = record(ws(), DiagnosticEvent::make("plan", "info", "kill_probe", "sonde")
                                  .with_run("k" + std::to_string(n)));
        return r ? std::string() : r.error();
    };
    probe.read_back = [this] {
        std::set<std::uint64_t> held;
        for_each_event(ws(), [&](DiagnosticEvent&& e) {
            if (e.run_id)
                if (auto n = text::parse_u64(std::string_view(*e.run_id).substr(1))) held.insert(*n);
        });
        return held;
    };
    EXPECT_EQ(testing::kill_writers_at_random(probe), "");
}

// Callers go on without the journal, so an event it could not take is said
// on the error output rather than dropped in silence.
TEST_F(JournalKills, AnEventThatCannotBeWrittenIsSaid) {
    std::filesystem::create_directories(current_log(ws()));  // a folder where the journal goes
    ::testing::internal::CaptureStderr();
    auto r = record(ws(), DiagnosticEvent::make("plan", "info", "plan_started", "plan démarré"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(said, "journal diagnostic : événement plan_started perdu (" + r.error() + ")\n");
}

}  // namespace
}  // namespace vorlane::diagnostics
