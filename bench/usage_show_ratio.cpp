// `vorlane usage show` and `vorlane usage recommend` on a ledger at its
// 5000-observation bound, against `wc -l` on the same file: each is run as a
// program, several times in turn, and the ratio of the median times is
// printed, with each command's peak memory on the full ledger and on a ledger
// of ten lines (it must stay flat).
// Run by hand:
//   build/bench/vorlane_usage_bench [rounds] [vorlane binary]
//
// Each program is started by this bench run again as a small process
// ("--enfant"): it forks, execs the program, and reports the program's own
// wall time and peak memory from wait4. A fork of the bench itself would
// report the bench's memory as the child's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ledger_fill.hpp"
#include "measured_child.hpp"
#include "support/files.hpp"
#include "support/random.hpp"
#include "usage/ledger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlane;

}  // namespace

int main(int argc, char** argv) {
    bool is_child = false;
    if (const int status = bench::measured_child_main(argc, argv, &is_child); is_child) return status;
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    const std::string bin = argc > 2 ? argv[2] : VORLANE_BIN;
    const fs::path root = fs::temp_directory_path() / ("vorlane-usage-bench-" + random::hex(6));
    const fs::path small_root = root.string() + "-petit";
    bench::remove_at_exit(root.string());
    bench::remove_at_exit(small_root.string());
    bench::fill_ledger(root, usage_ledger::kKeptObservations);
    bench::fill_ledger(small_root, 10);
    const std::string ledger = usage_ledger::ledger_file(root).string();
    const std::vector<std::string> wc = {"wc", "-l", ledger};
    // Every program runs in the workspace filled here, whatever the caller's
    // environment holds (measure sets VORLANE_HOME over it).
    const std::vector<std::string> full_env = {"VORLANE_HOME=" + root.string()};
    const std::vector<std::string> small_env = {"VORLANE_HOME=" + small_root.string()};
    struct Command {
        const char* name;
        std::vector<std::string> args;
        std::vector<double> times, cpu;
        long rss_full = 0, rss_small = 0;
    };
    std::vector<Command> commands = {
        {"usage show", {bin, "usage", "show"}, {}, {}},
        {"usage recommend", {bin, "usage", "recommend"}, {}, {}},
    };

    std::vector<double> wc_times, wc_cpu;
    // In turn, so that a busy moment of the machine weighs on both sides.
    for (int i = 0; i < rounds; ++i) {
        const bench::Measured counted = bench::measure(wc, full_env);
        wc_times.push_back(counted.seconds);
        wc_cpu.push_back(counted.cpu_seconds);
        for (Command& c : commands) {
            const bench::Measured full = bench::measure(c.args, full_env);
            c.times.push_back(full.seconds);
            c.cpu.push_back(full.cpu_seconds);
            c.rss_full = std::max(c.rss_full, full.max_rss_kib);
            c.rss_small = std::max(c.rss_small, bench::measure(c.args, small_env).max_rss_kib);
        }
    }
    const double wc_median = bench::median(wc_times);
    std::printf("ledger : %zu observations, %llu octets, %d tours\n", usage_ledger::kKeptObservations,
                static_cast<unsigned long long>(fs::file_size(ledger)), rounds);
    std::printf("wc -l            : %7.2f ms\n", wc_median * 1000);
    for (const Command& c : commands) {
        const double median = bench::median(c.times);
        std::printf("%-16s : %7.2f ms  ratio %.2f × wc -l (objectif ≤ 5)\n", c.name, median * 1000,
                    median / wc_median);
    }
    // The processor time of each program alone (10 ms ticks at worst): a
    // second view of the same ratio, less swayed by a busy machine.
    std::printf("temps processeur : wc -l %.2f ms", bench::median(wc_cpu) * 1000);
    for (const Command& c : commands) std::printf(" · %s %.2f ms", c.name, bench::median(c.cpu) * 1000);
    std::printf("\n");
    for (const Command& c : commands)
        std::printf("mémoire max de %s : %ld Kio (ledger de 10 lignes : %ld Kio)\n", c.name, c.rss_full,
                    c.rss_small);
    return 0;
}
