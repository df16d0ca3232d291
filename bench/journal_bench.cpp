// Reading and writing the growing records: the diagnostic journal at its
// rotation size and the usage ledger at its kept size. Run by hand:
//   build/bench/vorlane_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "diagnostics/journal.hpp"
#include "support/files.hpp"
#include "support/random.hpp"
#include "usage/ledger.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlane;

// Gives each call of a benchmark function a directory of its own with a random suffix. Google
// Benchmark may call the function several times while it settles the iteration count, so every
// call starts from an empty root and its destructor clears what was written.
struct Scratch {
    fs::path root = fs::temp_directory_path() / ("vorlane-bench-" + random::hex(6));
    Scratch() { fs::create_directories(root); }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Both journal files filled to the rotation size with ordinary events.
void fill_journal(const config::Workspace& ws) {
    fs::create_directories(diagnostics::journal_dir(ws));
    for (const fs::path& file : {diagnostics::rotated_log(ws), diagnostics::current_log(ws)}) {
        std::string text;
        // The count restarts for each file, so both hold the same run and task ids.
        std::uint64_t n = 0;
        // Stops within 4096 bytes of the rotation size, which leaves the file under it as long as
        // one event's line is shorter than that margin.
        while (text.size() < diagnostics::kRotateBytes - 4096) {
            // One event in seven is an error (n = 0, 7, 14), and forty in a row share a run: n =
            // 85 is an info event of plan-2, task t4.
            auto e = diagnostics::DiagnosticEvent::make("plan", n % 7 ? "info" : "error", "plan_task_started",
                                                        "tâche démarrée ; tentative 1 ; cible non journalisée")
                         .with_run("plan-" + std::to_string(n / 40))
                         .with_task("t" + std::to_string(n % 9));
            text += json::dump_compact(e.to_json()) + "\n";
            ++n;
        }
        (void)files::write_atomic(file, text, 0644);
    }
}

void BM_JournalRecentOverFullFiles(benchmark::State& state) {
    Scratch s;
    const config::Workspace ws{s.root};
    // Filled before the timed loop, so only the reads are measured.
    fill_journal(ws);
    for (auto _ : state) benchmark::DoNotOptimize(diagnostics::recent(ws, 200, {}));
}
BENCHMARK(BM_JournalRecentOverFullFiles)->Unit(benchmark::kMillisecond);

void BM_JournalRecord(benchmark::State& state) {
    Scratch s;
    const config::Workspace ws{s.root};
    // The workspace is shared by all iterations, so each recording meets the journal left by those
    // before it.
    for (auto _ : state) {
        auto r = diagnostics::record(ws, diagnostics::DiagnosticEvent::make("pilot", "info", "pilot_started",
                                                                             "boucle pilote démarrée"));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_JournalRecord)->Unit(benchmark::kMicrosecond);

void BM_UsageLedgerListAtKeptSize(benchmark::State& state) {
    Scratch s;
    usage_ledger::UsageObservationInput in;
    in.project_id = "demo";
    in.intent = "workplan";
    in.task_class = "hard";
    in.agents = {"codex"};
    in.terminal_status = "succeeded";
    in.monthly_cost_status = "unknown";
    in.gate_success = true;
    for (int i = 0; i < 500; ++i) {
        in.run_id = "run-" + std::to_string(i);
        // A refused recording ends the benchmark with its message, before anything is timed on a
        // shorter ledger.
        if (auto r = usage_ledger::record(s.root, in); !r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(usage_ledger::list(s.root, 200));
}
BENCHMARK(BM_UsageLedgerListAtKeptSize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
