// `vorlane usage show` on a ledger at its 5000-observation bound, against
// `wc -l` on the same file: each is run as a program, several times in turn,
// and the ratio of the median times is printed, with the command's peak
// memory on the full ledger and on a ledger of ten lines (it must stay flat).
// Run by hand:
//   build/bench/vorlane_usage_bench [rounds] [vorlane binary]
//
// Each program is started by this bench run again as a small process
// ("--child"): it forks, execs the program, and reports the program's own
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

#include "support/files.hpp"
#include "support/random.hpp"
#include "usage/ledger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlane;

struct Run {
    double seconds = 0;
    long max_rss_kib = 0;
    double cpu_seconds = 0;  // user and system time of the program alone
};

// The small process: runs argv with its output thrown away and prints
// "<seconds> <peak KiB>" on its standard output.
int child_main(char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return 2;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%.9f %ld %.9f\n", seconds, usage.ru_maxrss, cpu);
    return 0;
}

std::string self_path;

Run run(const std::vector<std::string>& argv, const std::string& home) {
    // Through the small process, with the workspace given in its environment.
    std::vector<std::string> args = {self_path, "--child"};
    args.insert(args.end(), argv.begin(), argv.end());
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::setenv("VORLANE_HOME", home.c_str(), 1);
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    char buf[128] = {};
    std::size_t got = 0;
    while (got + 1 < sizeof buf) {
        const ssize_t n = ::read(pipe_fds[0], buf + got, sizeof buf - 1 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Run r;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(buf, "%lf %ld %lf", &r.seconds, &r.max_rss_kib, &r.cpu_seconds) != 3) {
        std::fprintf(stderr, "%s a échoué\n", argv[0].c_str());
        std::exit(1);
    }
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `count` sealed observations in the writer's own form, as recordings of
// several projects, agents and outcomes leave them.
void fill_ledger(const fs::path& root, std::size_t count) {
    const char* agents[][2] = {{"codex", "zudar"}, {"grok", "qwen"}, {"codex", "qwen"}, {"zudar", "kimi"}};
    const char* statuses[] = {"succeeded", "failed", "succeeded", "cancelled", "succeeded"};
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        usage_ledger::UsageObservation o;
        o.schema = std::string(usage_ledger::kObservationSchema);
        o.observation_id = "uo" + std::to_string(1'700'000'000'000'000ull + i * 7919);
        o.recorded_at = 1'760'000'000 + i * 13;
        o.project_id = "projet-" + std::to_string(i % 7);
        o.run_id = "plan-" + std::to_string(i);
        if (i % 3 == 0) o.execution_id = "opx-" + std::to_string(i);
        o.intent = i % 3 == 0 ? "consult_then_build" : "workplan";
        o.task_class = i % 2 ? "hard" : "simple";
        o.agents = {agents[i % 4][0], agents[i % 4][1]};
        std::sort(o.agents.begin(), o.agents.end());
        o.elapsed_secs = 30 + i % 900;
        o.turns_total = static_cast<std::uint32_t>(i % 11);
        o.gate_runs = static_cast<std::uint32_t>(i % 4);
        o.retries = static_cast<std::uint32_t>(i % 2);
        o.terminal_status = statuses[i % 5];
        o.gate_success = o.terminal_status == "succeeded";
        if (i % 4 == 0) o.quota_before = "healthy";
        o.monthly_cost_status = "unknown";
        o.token_kind = i % 5 == 0 ? "measured" : "unknown";
        if (i % 5 == 0) {
            o.measured_prompt_tokens = 1200 + i;
            o.measured_generated_tokens = 300 + i;
        }
        o.surface = i % 3 == 0 ? "operator" : "workplan";
        o.arrangement = o.agents[0] + "+" + o.agents[1];
        o.observation_sha256 = *o.compute_sha256();
        text += *o.to_line() + "\n";
    }
    fs::create_directories(usage_ledger::ledger_dir(root));
    (void)files::write_atomic(usage_ledger::ledger_file(root), text, 0600);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0) return child_main(argv + 2);
    self_path = fs::canonical("/proc/self/exe").string();
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    const std::string bin = argc > 2 ? argv[2] : VORLANE_BIN;
    const fs::path root = fs::temp_directory_path() / ("vorlane-usage-bench-" + random::hex(6));
    const fs::path small_root = root.string() + "-petit";
    fill_ledger(root, usage_ledger::kKeptObservations);
    fill_ledger(small_root, 10);
    const std::string ledger = usage_ledger::ledger_file(root).string();
    const std::vector<std::string> wc = {"wc", "-l", ledger};
    const std::vector<std::string> show = {bin, "usage", "show"};

    std::vector<double> wc_times, show_times, wc_cpu, show_cpu;
    long rss_full = 0, rss_small = 0;
    // In turn, so that a busy moment of the machine weighs on both sides.
    for (int i = 0; i < rounds; ++i) {
        const Run counted = run(wc, root.string());
        wc_times.push_back(counted.seconds);
        wc_cpu.push_back(counted.cpu_seconds);
        const Run full = run(show, root.string());
        show_times.push_back(full.seconds);
        show_cpu.push_back(full.cpu_seconds);
        rss_full = std::max(rss_full, full.max_rss_kib);
        rss_small = std::max(rss_small, run(show, small_root.string()).max_rss_kib);
    }
    const double wc_median = median(wc_times);
    const double show_median = median(show_times);
    std::printf("ledger : %zu observations, %llu octets, %d tours\n", usage_ledger::kKeptObservations,
                static_cast<unsigned long long>(fs::file_size(ledger)), rounds);
    std::printf("wc -l       : %7.2f ms\n", wc_median * 1000);
    std::printf("usage show  : %7.2f ms  ratio %.2f × wc -l (objectif ≤ 5)\n", show_median * 1000,
                show_median / wc_median);
    // The processor time of each program alone (10 ms ticks at worst): a
    // second view of the same ratio, less swayed by a busy machine.
    std::printf("temps processeur : wc -l %.2f ms · usage show %.2f ms\n", median(wc_cpu) * 1000,
                median(show_cpu) * 1000);
    std::printf("mémoire max de usage show : %ld Kio (ledger de 10 lignes : %ld Kio)\n", rss_full, rss_small);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(small_root, ec);
    return 0;
}
