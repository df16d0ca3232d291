// The journal views against `wc -l` on the same full journal (both files at
// the rotation size): each is run as a program, several times in turn, and
// the ratio of the median times is printed, with the views' peak memory on
// the full journal and on a nearly empty one (it must stay flat), each
// program's own peak, measured apart from the bench's. Run by hand:
//   build/bench/vorlane_views_bench [rounds]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/journal.hpp"
#include "measured_child.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlane;

// Both journal files filled to the rotation size with ordinary events of
// runs that start, inject, fail now and then and end.
void fill_journal(const config::Workspace& ws, std::size_t bytes_per_file) {
    fs::create_directories(diagnostics::journal_dir(ws));
    const char* codes[] = {"plan_task_started", "agent_injected", "gate_red", "plan_task_failed", "plan_completed"};
    std::uint64_t n = 0;
    for (const fs::path& file : {diagnostics::rotated_log(ws), diagnostics::current_log(ws)}) {
        std::string text;
        while (text.size() + 600 < bytes_per_file) {
            const char* code = codes[n % 5];
            auto e = diagnostics::DiagnosticEvent::make("plan", n % 5 == 3 ? "error" : "info", code,
                                                        "tâche démarrée ; tentative 2 ; cible non journalisée, gate rouge")
                         .with_run("plan-" + std::to_string(n / 40))
                         .with_task("t" + std::to_string(n % 9))
                         .with_agent(n % 2 ? "codex" : "zudar")
                         .with_state(n % 5 == 4 ? "green" : "running");
            // A journal spans hours: a few events a second, not all in one.
            e.timestamp = e.timestamp - 40'000 + n / 3;
            e.deadline_at = e.timestamp + 900;
            e.terminal = n % 5 == 4;
            text += json::dump_compact(e.to_json()) + "\n";
            ++n;
        }
        (void)files::write_atomic(file, text, 0644);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool is_child = false;
    if (const int status = bench::measured_child_main(argc, argv, &is_child); is_child) return status;
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    const fs::path root = fs::temp_directory_path() / ("vorlane-views-bench-" + random::hex(6));
    const fs::path small_root = root.string() + "-petit";
    bench::remove_at_exit(root.string());
    bench::remove_at_exit(small_root.string());
    fill_journal(config::Workspace{root}, diagnostics::kRotateBytes);
    fill_journal(config::Workspace{small_root}, 2048);
    const std::vector<std::string> env = {"VORLANE_HOME=" + root.string()};
    const std::vector<std::string> small_env = {"VORLANE_HOME=" + small_root.string()};
    const std::string bin = VORLANE_BIN;
    const std::vector<std::string> wc = {"wc", "-l", diagnostics::rotated_log(config::Workspace{root}).string(),
                                         diagnostics::current_log(config::Workspace{root}).string()};
    struct View {
        const char* name;
        std::vector<std::string> args;
        std::vector<double> times;
        long max_rss_full = 0;
        long max_rss_small = 0;
    };
    std::vector<View> views = {
        {"diagnostics --health", {bin, "diagnostics", "--health"}, {}},
        {"diagnostics --limit 200", {bin, "diagnostics", "--limit", "200"}, {}},
        {"diagnostics --incidents", {bin, "diagnostics", "--incidents"}, {}},
    };
    std::vector<double> wc_times;
    long wc_rss = 0;
    // In turn, so that a busy moment of the machine weighs on both sides.
    for (int i = 0; i < rounds; ++i) {
        const bench::Measured w = bench::measure(wc);
        wc_times.push_back(w.seconds);
        wc_rss = std::max(wc_rss, w.max_rss_kib);
        for (auto& v : views) {
            const bench::Measured r = bench::measure(v.args, env);
            v.times.push_back(r.seconds);
            v.max_rss_full = std::max(v.max_rss_full, r.max_rss_kib);
            v.max_rss_small = std::max(v.max_rss_small, bench::measure(v.args, small_env).max_rss_kib);
        }
    }
    const double wc_median = bench::median(wc_times);
    std::printf("journal : 2 fichiers de %llu octets, %d tours\n",
                static_cast<unsigned long long>(diagnostics::kRotateBytes), rounds);
    std::printf("wc -l                        : %7.2f ms  mémoire max %ld Kio\n", wc_median * 1000, wc_rss);
    double worst = 0;
    for (const auto& v : views) {
        const double m = bench::median(v.times);
        worst = std::max(worst, m / wc_median);
        std::printf("%-28s : %7.2f ms  ratio %.2f × wc -l  mémoire max %ld Kio (journal presque vide : %ld Kio)\n",
                    v.name, m * 1000, m / wc_median, v.max_rss_full, v.max_rss_small);
    }
    std::printf("ratio le plus haut : %.2f (objectif ≤ 4)\n", worst);
    return 0;
}
