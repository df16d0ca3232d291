// `vorlane usage show` on a ledger at its 5000-observation bound, against
// `wc -l` on the same file: each is run as a program, several times in turn,
// and the ratio of the median times is printed, with the command's peak
// memory on the full ledger and on a ledger of ten lines (it must stay flat).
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
    bench::fill_ledger(root, usage_ledger::kKeptObservations);
    bench::fill_ledger(small_root, 10);
    const std::string ledger = usage_ledger::ledger_file(root).string();
    const std::vector<std::string> wc = {"wc", "-l", ledger};
    const std::vector<std::string> show = {bin, "usage", "show"};

    std::vector<double> wc_times, show_times, wc_cpu, show_cpu;
    long rss_full = 0, rss_small = 0;
    // In turn, so that a busy moment of the machine weighs on both sides.
    for (int i = 0; i < rounds; ++i) {
        const bench::Measured counted = bench::measure(wc, {"VORLANE_HOME=" + root.string()});
        wc_times.push_back(counted.seconds);
        wc_cpu.push_back(counted.cpu_seconds);
        const bench::Measured full = bench::measure(show, {"VORLANE_HOME=" + root.string()});
        show_times.push_back(full.seconds);
        show_cpu.push_back(full.cpu_seconds);
        rss_full = std::max(rss_full, full.max_rss_kib);
        rss_small = std::max(rss_small, bench::measure(show, {"VORLANE_HOME=" + small_root.string()}).max_rss_kib);
    }
    const double wc_median = bench::median(wc_times);
    const double show_median = bench::median(show_times);
    std::printf("ledger : %zu observations, %llu octets, %d tours\n", usage_ledger::kKeptObservations,
                static_cast<unsigned long long>(fs::file_size(ledger)), rounds);
    std::printf("wc -l       : %7.2f ms\n", wc_median * 1000);
    std::printf("usage show  : %7.2f ms  ratio %.2f × wc -l (objectif ≤ 5)\n", show_median * 1000,
                show_median / wc_median);
    // The processor time of each program alone (10 ms ticks at worst): a
    // second view of the same ratio, less swayed by a busy machine.
    std::printf("temps processeur : wc -l %.2f ms · usage show %.2f ms\n", bench::median(wc_cpu) * 1000,
                bench::median(show_cpu) * 1000);
    std::printf("mémoire max de usage show : %ld Kio (ledger de 10 lignes : %ld Kio)\n", rss_full, rss_small);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(small_root, ec);
    return 0;
}
