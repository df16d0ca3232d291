#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics/journal.hpp"
#include "support/files.hpp"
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
// appended at once and no acknowledged event is missing. Many rounds rotate
// the journal more than once, so every older generation is kept aside by a
// hard link (a round writes far less than a file), and an event aged out of
// the journal is still found there.
TEST_F(JournalKills, AKilledWriterNeverBlocksTheNextOrLosesAnAcknowledgedEvent) {
    testing::KillProbe probe;
    probe.rounds = testing::kill_rounds(40);
    probe.write = [this](std::uint64_t n) {
        auto r = record(ws(), DiagnosticEvent::make("plan", "info", "kill_probe", "sonde")
                                  .with_run("k" + std::to_string(n)));
        return r ? std::string() : r.error();
    };
    const std::filesystem::path kept = root() / "generations";
    std::filesystem::create_directories(kept);
    probe.read_back = [this, &kept] {
        struct stat st{};
        if (::stat(rotated_log(ws()).c_str(), &st) == 0)
            (void)::link(rotated_log(ws()).c_str(), (kept / std::to_string(st.st_ino)).c_str());
        std::set<std::uint64_t> held;
        auto hold = [&held](const DiagnosticEvent& e) {
            if (e.run_id)
                if (auto n = text::parse_u64(std::string_view(*e.run_id).substr(1))) held.insert(*n);
        };
        for_each_event(ws(), hold);
        for (const auto& generation : std::filesystem::directory_iterator(kept))
            (void)files::for_each_line(generation.path(), files::kMaxLineBytes, [&](std::string_view line) {
                if (auto e = DiagnosticEvent::from_line(line)) hold(*e);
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
