// The consultation's reservation in this process: a start never erases the
// stop mark of the live run that holds its id, a leftover mark of an ended
// run is cleared once the slot is held, and every refusal leaves the slots
// as they were.
#include <gtest/gtest.h>

#include "consultation.hpp"
#include "diagnostics/journal.hpp"
#include "slots.hpp"
#include "support/fixtures.hpp"
#include "workshop_fixture.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;

// Keeps event names and drops their payloads, which is enough to show whether a refused start told
// the page anything.
class NullSink final : public EventSink {
public:
    void emit(std::string_view event, const json::OrderedJson&) noexcept override {
        // The override is noexcept, so an allocation failure escaping from emplace_back would end
        // the whole test process; the event is dropped instead.
        try {
            events.emplace_back(event);
        } catch (...) {
        }
    }
    std::vector<std::string> events;
};
// Answers no to every question at once, so a start under test can't wait on a dialog or go ahead
// by consent.
class NoConsent final : public ConsentDialog {
public:
    bool ask(const ConsentQuestion&) override { return false; }
};

class ConsultationReservation : public Workshop {
protected:
    // The slots are reached through a free function and are not members of the fixture, so an
    // occupant planted by one test would still be there for the next one.
    void TearDown() override {
        auto slot = engine_slots().orch.lock();
        if (slot) (*slot)->reset();
    }
    // Asks for a consultation by the single agent phi with no target. The given id travels as the
    // trace id, and it is under this id that the slot, the stop file and the journal are checked.
    Result<OrchConsultationReceipt> consult(const std::string& run_id) {
        RunOrchRequest r;
        r.task = "Une page statique suffit-elle ?";
        r.project_id = "atelier-vorlane";
        r.agents = {"phi"};
        r.trace_id = run_id;
        return run_orch(app_, r);
    }
    // Keeps the order in which the journal is visited, so back() is the last event visited for
    // that run.
    std::vector<diagnostics::DiagnosticEvent> events_of(const std::string& run) const {
        std::vector<diagnostics::DiagnosticEvent> out;
        diagnostics::for_each_event(ws_, [&](diagnostics::DiagnosticEvent&& e) {
            if (e.run_id == run) out.push_back(std::move(e));
        });
        return out;
    }

    NullSink sink_;
    NoConsent consent_;
    AppHandle app_{sink_, consent_};
};

TEST_F(ConsultationReservation, AStartWithTheIdOfTheLiveRunLeavesItsStopMark) {
    const fs::path stop = consultation_stop_file(root(), "o-same");
    // Both contents of the mark are tried, since a start must leave either one alone.
    for (const std::string mark : {"stop\n", "expired\n"}) {
        testing::write_file(stop, mark);
        **engine_slots().orch.lock() = ActiveOrch{"o-same", stop, 1, 2};
        auto refused = consult("o-same");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "une mission Dozezariz est déjà active : o-same");
        // Comparing the text, not just the file's presence, also catches a mark that was erased
        // and written again with other content.
        EXPECT_EQ(testing::read_file(stop), mark);
        EXPECT_EQ((**engine_slots().orch.lock())->run_id, "o-same");
        const auto events = events_of("o-same");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().code, "orch_reservation_conflict");
        EXPECT_EQ(events.back().message, "Une autre mission Dozezariz occupe déjà le moteur");
        EXPECT_TRUE(sink_.events.empty());
    }
}

TEST_F(ConsultationReservation, ALeftoverMarkOfAnEndedRunIsClearedOnceTheSlotIsHeld) {
    const fs::path stop = consultation_stop_file(root(), "o-again");
    testing::write_file(stop, "stop\n");
    auto sealed = consult("o-again");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_FALSE(fs::exists(stop));
    // The slot is free again once the call returns, while the consultation register below still
    // holds the sealed result.
    EXPECT_FALSE(engine_slots().orch.lock().value()->has_value());
    auto register_ = engine_slots().consultation.lock();
    ASSERT_TRUE(register_ && **register_);
    EXPECT_EQ((**register_)->consultation_id, sealed->consultation_id);
}

TEST_F(ConsultationReservation, OtherEnginesRefuseItWithTheirTexts) {
    struct Case {
        std::string name;
        std::function<void()> occupy;
        std::string error, message;
    } cases[] = {
        {"pilot", [] { **engine_slots().pilot.lock() = ActivePilot{"p1", "/tmp/p.stop", "codex", 1}; },
         "une boucle Pilote est déjà active", "Une boucle Pilote occupe déjà le moteur"},
        {"plan", [] { **engine_slots().plan.lock() = ActivePlan{"m1", "/tmp/m.stop", 1}; }, "un Work Plan est déjà actif",
         "Un Work Plan occupe déjà le moteur"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.occupy();
        // The outcome is kept and both slots are emptied before the first assertion: ASSERT_FALSE
        // leaves the test on failure, and TearDown resets the orch slot alone.
        auto refused = consult("o-" + c.name);
        (*engine_slots().pilot.lock())->reset();
        (*engine_slots().plan.lock())->reset();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        // Each case has its own run id, such as o-pilot, so the last event found can't come from
        // the other case.
        EXPECT_EQ(events_of("o-" + c.name).back().message, c.message);
        EXPECT_FALSE(engine_slots().orch.lock().value()->has_value());
    }
}

}  // namespace
}  // namespace vorlane::desktop
