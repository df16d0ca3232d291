// Engine slots: each caller's check order and texts, the broken mark, the
// release rule, the stop files, and the start lock under many threads.
#include "slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/fixtures.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;

// The order matters: the thread test uses these values as array indexes and takes 0 to 2 as the
// engines that exclude one another and 3 and 4 as the local runs. Start stands for the start lock,
// which holds no run, so it comes last.
enum class Engine { Pilot, Orch, Plan, Coop, Arena, Start };

// Occupies an engine's slot with a run, as a reservation would have.
void occupy(EngineSlots& s, Engine e, const std::string& run_id) {
    // Writes straight into the slot without the reservation checks, so a test can set up slots
    // that are busy together. What lock() returns is a temporary, given up at the end of each
    // statement, so the slot can be locked again afterwards.
    switch (e) {
        case Engine::Pilot: **s.pilot.lock() = ActivePilot{run_id, "/tmp/p.stop", "codex", 1}; break;
        case Engine::Orch: **s.orch.lock() = ActiveOrch{run_id, "/tmp/o.stop", 1, 2}; break;
        case Engine::Plan: **s.plan.lock() = ActivePlan{run_id, "/tmp/m.stop", 1}; break;
        case Engine::Coop: **s.coop.lock() = ActiveLocalRun{run_id, "/tmp/c.stop", 1, 2}; break;
        case Engine::Arena: **s.arena.lock() = ActiveLocalRun{run_id, "/tmp/a.stop", 1, 2}; break;
        case Engine::Start: break;
    }
}

// Breaks a slot the way the program does: its holder fails while holding it.
template <class T>
void fail_while_holding(BreakableMutex<T>& m) {
    try {
        // held is declared inside the try block so that the exception destroys it while unwinding.
        // Declared outside, it would outlive the catch and be let go normally, which is not a
        // failure while holding.
        auto held = m.lock();
        throw std::runtime_error("panne interne");
    } catch (const std::runtime_error&) {
    }
}

// Start breaks the lock that every reservation takes first; the other values break one engine's
// slot only.
void break_slot(EngineSlots& s, Engine e) {
    switch (e) {
        case Engine::Pilot: fail_while_holding(s.pilot); break;
        case Engine::Orch: fail_while_holding(s.orch); break;
        case Engine::Plan: fail_while_holding(s.plan); break;
        case Engine::Coop: fail_while_holding(s.coop); break;
        case Engine::Arena: fail_while_holding(s.arena); break;
        case Engine::Start: fail_while_holding(s.start_lock); break;
    }
}

// Calls the engine's own reservation function. The start time is passed as 0, since the
// reservation sets it, and the deadline is 9 where occupy uses 2.
Result<void> reserve(EngineSlots& s, Engine e, const std::string& run_id) {
    switch (e) {
        case Engine::Pilot: return reserve_pilot(s, ActivePilot{run_id, "/tmp/p.stop", "codex", 0});
        case Engine::Orch: return reserve_consultation(s, ActiveOrch{run_id, "/tmp/o.stop", 0, 9});
        case Engine::Plan: return reserve_plan_slot(s, ActivePlan{run_id, "/tmp/m.stop", 0});
        case Engine::Coop: return reserve_local_run(s, LocalSlot::Coop, ActiveLocalRun{run_id, "/tmp/c.stop", 0, 9});
        case Engine::Arena: return reserve_local_run(s, LocalSlot::Arena, ActiveLocalRun{run_id, "/tmp/a.stop", 0, 9});
        case Engine::Start: break;
    }
    // Reached only for Start, and it reads as success, so Start must not be used as the caller of
    // a reservation.
    return {};
}

// The run id goes along because a release frees the slot only for the run that holds it. Start has
// nothing to release.
void release(EngineSlots& s, Engine e, const std::string& run_id) {
    switch (e) {
        case Engine::Pilot: release_pilot(s, run_id); break;
        case Engine::Orch: release_consultation(s, run_id); break;
        case Engine::Plan: release_plan(s, run_id); break;
        case Engine::Coop: release_local_run(s, LocalSlot::Coop, run_id); break;
        case Engine::Arena: release_local_run(s, LocalSlot::Arena, run_id); break;
        case Engine::Start: break;
    }
}

// The run id held by an engine's slot, "" when empty.
std::string holder(EngineSlots& s, Engine e) {
    // The status is dereferenced without a check, so this must not be asked of a broken slot; the
    // tests look at the error of the status call itself there.
    switch (e) {
        case Engine::Pilot: return pilot_status(s)->run_id.value_or("");
        case Engine::Orch: return orch_status(s)->run_id.value_or("");
        case Engine::Plan: return orchestrator_status(s)->run_id.value_or("");
        case Engine::Coop: return local_run_status(s, LocalSlot::Coop)->run_id.value_or("");
        case Engine::Arena: return local_run_status(s, LocalSlot::Arena)->run_id.value_or("");
        case Engine::Start: break;
    }
    return "";
}

// Rows with two busy slots fix the order of the checks. With a plan and a consultation both
// active, a pilot loop is told about plan-1, so the plan slot is looked at before the
// consultation's. Rows with one busy or broken slot fix the text for that slot, and rows with a
// null error show which slots the caller ignores.
TEST(EngineSlots, EachCallerChecksItsOwnSlotsInItsOrder) {
    struct Case {
        Engine caller;
        std::vector<Engine> busy;
        std::vector<Engine> broken;
        const char* error;  // nullptr: the reservation succeeds
    } cases[] = {
        // Pilot loop: plan, Dozezariz, pilot.
        {Engine::Pilot, {}, {}, nullptr},
        {Engine::Pilot, {Engine::Plan, Engine::Orch}, {}, "un plan est déjà actif : plan-1"},
        {Engine::Pilot, {Engine::Orch}, {}, "une mission Dozezariz est déjà active : orch-1"},
        {Engine::Pilot, {Engine::Pilot}, {}, "une boucle est déjà active : pilot-1"},
        {Engine::Pilot, {Engine::Coop, Engine::Arena}, {}, nullptr},
        {Engine::Pilot, {}, {Engine::Plan}, "état orchestre indisponible"},
        {Engine::Pilot, {}, {Engine::Orch}, "état Dozezariz indisponible"},
        {Engine::Pilot, {}, {Engine::Pilot}, "état pilote indisponible"},
        {Engine::Pilot, {}, {Engine::Coop}, nullptr},
        // Consultation: pilot, plan, Dozezariz.
        {Engine::Orch, {Engine::Pilot, Engine::Plan}, {}, "une boucle Pilote est déjà active"},
        {Engine::Orch, {Engine::Plan}, {}, "un Work Plan est déjà actif"},
        {Engine::Orch, {Engine::Orch}, {}, "une mission Dozezariz est déjà active : orch-1"},
        {Engine::Orch, {Engine::Arena}, {}, nullptr},
        {Engine::Orch, {}, {Engine::Pilot}, "état pilote indisponible"},
        {Engine::Orch, {}, {Engine::Plan}, "état Plans indisponible"},
        {Engine::Orch, {}, {Engine::Orch}, "état Dozezariz indisponible"},
        // Work Plan run: pilot, Dozezariz, plan.
        {Engine::Plan, {Engine::Pilot, Engine::Orch}, {}, "une boucle est déjà active : pilot-1"},
        {Engine::Plan, {Engine::Orch, Engine::Plan}, {}, "une mission Dozezariz est déjà active : orch-1"},
        {Engine::Plan, {Engine::Plan}, {}, "un plan est déjà actif : plan-1"},
        {Engine::Plan, {Engine::Coop}, {}, nullptr},
        {Engine::Plan, {}, {Engine::Pilot}, "état pilote indisponible"},
        {Engine::Plan, {}, {Engine::Orch}, "état Dozezariz indisponible"},
        {Engine::Plan, {}, {Engine::Plan}, "état orchestre indisponible"},
        // Local runs: cooperation, arena, Dozezariz, pilot, plan.
        {Engine::Coop, {Engine::Arena, Engine::Pilot}, {}, "un travail local est déjà actif"},
        {Engine::Coop, {Engine::Coop}, {}, "un travail local est déjà actif"},
        {Engine::Arena, {Engine::Orch, Engine::Pilot}, {}, "une mission Dozezariz est déjà active"},
        {Engine::Arena, {Engine::Pilot}, {}, "un travail de modification est déjà actif"},
        {Engine::Coop, {Engine::Plan}, {}, "un travail de modification est déjà actif"},
        {Engine::Arena, {}, {Engine::Coop}, "état Atelier indisponible"},
        {Engine::Coop, {}, {Engine::Arena}, "état Arène indisponible"},
        {Engine::Coop, {}, {Engine::Orch}, "état Dozezariz indisponible"},
        {Engine::Coop, {}, {Engine::Pilot}, "état Pilote indisponible"},
        {Engine::Arena, {}, {Engine::Plan}, "état Plans indisponible"},
        // The start lock comes first for everyone.
        {Engine::Pilot, {Engine::Plan}, {Engine::Start}, "verrou de démarrage indisponible"},
        {Engine::Orch, {}, {Engine::Start}, "verrou de démarrage indisponible"},
        {Engine::Plan, {}, {Engine::Start}, "verrou de démarrage indisponible"},
        {Engine::Arena, {}, {Engine::Start}, "verrou de démarrage indisponible"},
    };
    // These ids appear in the expected texts, for example "un plan est déjà actif : plan-1", so
    // changing one means changing the table.
    const auto id_of = [](Engine e) {
        switch (e) {
            case Engine::Pilot: return std::string("pilot-1");
            case Engine::Orch: return std::string("orch-1");
            case Engine::Plan: return std::string("plan-1");
            case Engine::Coop: return std::string("coop-1");
            default: return std::string("arena-1");
        }
    };
    // Counted from 1 and put in each message, since the rows have no name.
    int row = 0;
    for (const auto& c : cases) {
        ++row;
        // New slots for every row, so that a busy or broken slot of one row cannot reach the next.
        EngineSlots s;
        for (Engine e : c.busy) occupy(s, e, id_of(e));
        for (Engine e : c.broken) break_slot(s, e);
        const bool own_broken = std::find(c.broken.begin(), c.broken.end(), c.caller) != c.broken.end();
        const bool own_busy = std::find(c.busy.begin(), c.busy.end(), c.caller) != c.busy.end();
        // "nouveau" differs from every id given by id_of, so the holder shows whether the new run
        // took the slot or the earlier one kept it.
        const auto r = reserve(s, c.caller, "nouveau");
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << "row " << row << ": " << (r ? "" : r.error());
            EXPECT_EQ(holder(s, c.caller), "nouveau") << "row " << row;
        } else {
            ASSERT_FALSE(r) << "row " << row;
            EXPECT_EQ(r.error(), c.error) << "row " << row;
            // Nothing changed: the caller's slot holds what it held before.
            if (!own_broken) {
                // A refused caller that was already active keeps its own run, for example pilot-1;
                // otherwise its slot is still empty. A broken slot is left out because holder
                // cannot read it.
                EXPECT_EQ(holder(s, c.caller), own_busy ? id_of(c.caller) : "") << "row " << row;
            }
        }
    }
}

TEST(EngineSlots, AReservationStampsItsStartTime) {
    EngineSlots s;
    // The start time is passed as 0 and has to come back as a current one, so the reservation
    // itself fills it in.
    ASSERT_TRUE(reserve_pilot(s, ActivePilot{"p1", "/tmp/p.stop", "codex", 0}));
    const auto status = pilot_status(s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->active);
    EXPECT_EQ(status->agent, "codex");
    EXPECT_GT(*status->started_at, 1'600'000'000u);
}

// The optional last argument is a step run as part of the reservation. If it fails, its own text
// becomes the answer and the slot ends up empty, so the same run can be reserved again right
// after.
TEST(EngineSlots, AConsultationStepRunsWhileItsSlotIsHeldAndMayRefuse) {
    EngineSlots s;
    const auto refused = reserve_consultation(s, ActiveOrch{"o1", "/tmp/o.stop", 0, 5},
                                              []() -> Result<void> { return fail("demande Operator expirée"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "demande Operator expirée");
    EXPECT_EQ(holder(s, Engine::Orch), "");
    ASSERT_TRUE(reserve_consultation(s, ActiveOrch{"o1", "/tmp/o.stop", 0, 5}, [] { return Result<void>{}; }));
    // Unlike the start time, the deadline is kept as the caller gave it.
    EXPECT_EQ(orch_status(s)->deadline_at, 5u);
}

TEST(EngineSlots, OnlyTheOwnerReleasesItsSlot) {
    EngineSlots s;
    // Each turn has to end with its slot empty: the first three engines exclude one another and
    // would also block the cooperation, so a slot left held would make the next reservation fail.
    // Arena is left out here and used for the broken case below.
    for (Engine e : {Engine::Pilot, Engine::Orch, Engine::Plan, Engine::Coop}) {
        ASSERT_TRUE(reserve(s, e, "a"));
        release(s, e, "b");  // another run's end leaves the record
        EXPECT_EQ(holder(s, e), "a");
        release(s, e, "a");
        EXPECT_EQ(holder(s, e), "");
    }
    // A broken slot refuses status and stop, and releases do nothing.
    break_slot(s, Engine::Arena);
    // Has no result to check; it only must not throw on a broken slot.
    release_local_run(s, LocalSlot::Arena, "a");
    EXPECT_EQ(local_run_status(s, LocalSlot::Arena).error(), "état local indisponible");
    EXPECT_EQ(request_local_stop(s, LocalSlot::Arena).error(), "état local indisponible");
}

// Status and stop share one text per slot, but it is not always the text a reservation gives for
// the same broken slot. A consultation says "état Plans indisponible" for the plan slot where its
// status says "état orchestre indisponible", and both local slots answer "état local indisponible"
// here.
TEST(EngineSlots, BrokenSlotsAnswerTheirUnavailableTexts) {
    EngineSlots s;
    for (Engine e : {Engine::Pilot, Engine::Orch, Engine::Plan, Engine::Coop}) break_slot(s, e);
    EXPECT_EQ(pilot_status(s).error(), "état pilote indisponible");
    EXPECT_EQ(pilot_stop(s).error(), "état pilote indisponible");
    EXPECT_EQ(orch_status(s).error(), "état Dozezariz indisponible");
    EXPECT_EQ(orch_stop(s).error(), "état Dozezariz indisponible");
    EXPECT_EQ(orchestrator_status(s).error(), "état orchestre indisponible");
    EXPECT_EQ(orchestrator_stop(s).error(), "état orchestre indisponible");
    EXPECT_EQ(local_run_status(s, LocalSlot::Coop).error(), "état local indisponible");
    EXPECT_EQ(request_local_stop(s, LocalSlot::Coop).error(), "état local indisponible");
}

TEST(EngineSlots, StopWritesTheStopFileAndLeavesTheSlot) {
    testing::TempDir dir;
    EngineSlots s;
    // The slots below take their files by position, cases[0] for the pilot up to cases[4] for the
    // arena, so the rows must keep this order. None of the folders under "ws" is created here: the
    // stop calls have to make them.
    struct Case {
        Engine engine;
        fs::path file;
    } cases[] = {
        {Engine::Pilot, dir / "ws" / "pilot" / "p1.stop"},
        {Engine::Orch, dir / "ws" / "orchestra" / "o1.stop"},
        {Engine::Plan, dir / "ws" / "pilot" / "plans" / "m1.stop"},
        {Engine::Coop, dir / "ws" / "cooperate" / "c1.stop"},
        {Engine::Arena, dir / "ws" / "arena" / "a1.stop"},
    };
    // Every slot held at once (no reservation would allow that) to stop each.
    **s.pilot.lock() = ActivePilot{"p1", cases[0].file, "codex", 1};
    **s.orch.lock() = ActiveOrch{"o1", cases[1].file, 1, 2};
    **s.plan.lock() = ActivePlan{"m1", cases[2].file, 1};
    **s.coop.lock() = ActiveLocalRun{"c1", cases[3].file, 1, 2};
    **s.arena.lock() = ActiveLocalRun{"a1", cases[4].file, 1, 2};
    // Puts the stop functions, two of which need a slot argument, behind one signature so that the
    // loop can call them alike.
    const std::map<Engine, std::function<Result<std::string>()>> stops = {
        {Engine::Pilot, [&] { return pilot_stop(s); }},
        {Engine::Orch, [&] { return orch_stop(s); }},
        {Engine::Plan, [&] { return orchestrator_stop(s); }},
        {Engine::Coop, [&] { return request_local_stop(s, LocalSlot::Coop); }},
        {Engine::Arena, [&] { return request_local_stop(s, LocalSlot::Arena); }},
    };
    for (const auto& c : cases) {
        const auto id = stops.at(c.engine)();
        ASSERT_TRUE(id) << c.file;
        // The file is named after its run, so p1.stop gives "p1", and the stop call has to answer
        // that same id.
        EXPECT_EQ(*id, c.file.stem().string());
        EXPECT_EQ(testing::read_file(c.file), "stop\n");
        EXPECT_EQ(holder(s, c.engine), *id);  // the engine empties its slot itself
    }
    // A stop file whose folder cannot be made answers the system's text.
    testing::write_file(dir / "fichier", "x");
    **s.pilot.lock() = ActivePilot{"p2", dir / "fichier" / "p2.stop", "codex", 1};
    // "fichier" is a regular file, so no folder can be made at that path and p2.stop cannot be
    // written. Only part of the text is compared, as the rest is not fixed by this test.
    const auto refused = pilot_stop(s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("n'est pas un dossier"), std::string::npos) << refused.error();
}

TEST(EngineSlots, TheStartLockKeepsExclusiveEnginesApartUnderManyThreads) {
    // Pilot loops, consultations and plan runs exclude one another; a local
    // cooperation and a local arena exclude each other. Each thread reserves
    // and releases over and over; while it holds a slot it counts itself in,
    // so a count above one is two exclusive engines running at once.
    EngineSlots s;
    // How many threads hold each engine right now, indexed by the value of Engine.
    std::array<std::atomic<int>, 5> running{};
    // Only ever goes up. It shows at the end that each engine really ran, without which zero
    // overlaps would prove nothing.
    std::array<std::atomic<int>, 5> started{};
    std::atomic<int> overlaps{0};
    const Engine engines[] = {Engine::Pilot, Engine::Orch, Engine::Plan, Engine::Coop, Engine::Arena};
    // Each thread goes on until it has run its engine 100 times (or, should
    // it be starved on a loaded machine, for ten seconds).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::thread> threads;
    // 15 threads over 5 engines give three threads per engine, so runs of the same engine compete
    // as well as runs of different ones.
    for (int t = 0; t < 15; ++t)
        threads.emplace_back([&, t] {
            const Engine e = engines[t % 5];
            const auto k = static_cast<std::size_t>(e);
            int runs = 0;
            // i counts attempts and runs counts successes, so refused attempts do not use up the
            // 100 runs; only the deadline ends a thread that keeps being refused.
            for (int i = 0; runs < 100 && std::chrono::steady_clock::now() < deadline; ++i) {
                // Unique for each thread and attempt, for example "7-3", so a release can only
                // match the run that this thread reserved.
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                // A refusal is expected here, as another engine holds the way; the thread gives up
                // its turn and tries again.
                if (!reserve(s, e, id)) {
                    std::this_thread::yield();
                    continue;
                }
                ++runs;
                // Counted in only after the reservation and counted out before the release.
                // Releasing first would let another thread in while this one was still counted,
                // and a correct run would show as an overlap.
                ++running[k];
                ++started[k];
                // The three counters are read one after another, yet the sum is reliable: while
                // this thread holds a slot of the group, nobody else in it may count in, so the
                // sum must be exactly 1. A pilot loop and a plan running together would give 2.
                const int changing = running[0] + running[1] + running[2];
                const int local = running[3] + running[4];
                // Each thread judges its own group only. The groups are not compared with each
                // other, because a pilot loop may start while a cooperation or an arena is
                // running.
                if ((k < 3 && changing != 1) || (k >= 3 && local != 1)) ++overlaps;
                // Lets other threads run while the slot is still held and counted, which gives a
                // wrong overlap more chance to show.
                std::this_thread::yield();
                --running[k];
                release(s, e, id);
            }
        });
    // The threads use the locals above by reference, so all must have ended before the counters
    // are read and the function returns.
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_GT(started[k].load(), 0) << k;
    // Every successful reservation was followed by its release, so no slot may still hold a run.
    for (Engine e : engines) EXPECT_EQ(holder(s, e), "");
}

}  // namespace
}  // namespace vorlane::desktop
