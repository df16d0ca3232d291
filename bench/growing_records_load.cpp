// The growing records written by many processes at once beside a loaded
// processor (stress-ng on every core, when it is installed), in one run:
// - the diagnostic journal: 50 processes appending 20 events each across a
//   rotation, round after round, while this process reads the journal as the
//   views do; every event must be found afterwards (events refused and lost,
//   bound 0) and no read may leave out a file (bound 0);
// - the usage ledger at its bound of 5000 observations against one of 1000:
//   the time of a recording one after the other, then 30 processes recording
//   13 observations each (recordings refused after their tries, bound 0, and
//   the median time of a recording).
// Run by hand:
//   build/bench/vorlane_growth_bench [journal rounds]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/journal.hpp"
#include "ledger_fill.hpp"
#include "measured_child.hpp"
#include "support/files.hpp"
#include "support/random.hpp"
#include "usage/ledger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlane;
using Clock = std::chrono::steady_clock;

// stress-ng on every core for as long as the bench runs, in a process group
// of its own; none when it is not installed.
struct Load {
    pid_t pid = -1;
    Load() {
        const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("stress-ng", "stress-ng", "--cpu", cores.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        // Give it its time to start, and tell a missing one.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::printf("charge : stress-ng absent, mesures sur une machine au repos\n");
            pid = -1;
        } else {
            std::printf("charge : stress-ng --cpu %s\n", cores.c_str());
        }
    }
    ~Load() {
        if (pid <= 0) return;
        ::kill(-pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// Runs `work(k)` in `count` forked processes at once, their error output
// thrown away; `work` returns a byte of its own (its count of failures) and
// may write lines of text to the descriptor it is given. Gives the sum of
// the bytes returned and every line written.
int run_processes(int count, const std::function<int(int k, int out)>& work, std::vector<std::string>& lines) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) std::exit(1);
    std::vector<pid_t> kids;
    for (int k = 0; k < count; ++k) {
        const pid_t pid = ::fork();
        if (pid < 0) std::exit(1);
        if (pid == 0) {
            ::close(pipefd[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::_exit(std::min(work(k, pipefd[1]), 255));
        }
        kids.push_back(pid);
    }
    ::close(pipefd[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) != 0;)
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int failures = 0;
    for (pid_t kid : kids) {
        int status = 0;
        ::waitpid(kid, &status, 0);
        failures += WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return failures;
}

void journal_under_load(const fs::path& base, int rounds) {
    constexpr int kWriters = 50, kEvents = 20;
    long written = 0, refused = 0, lost = 0, doubled = 0, rotations = 0, reads = 0, holes = 0;
    std::vector<double> round_seconds;
    for (int round = 0; round < rounds; ++round) {
        const config::Workspace ws{base / ("journal-" + std::to_string(round))};
        fs::create_directories(diagnostics::journal_dir(ws));
        // Full but for about a third of the round's events: the rotation
        // falls in the middle of the writers' work.
        const std::string filler = std::string(1023, 'x') + "\n";
        std::string planted;
        while (planted.size() + filler.size() <= diagnostics::kRotateBytes - 120 * 1024) planted += filler;
        (void)files::write_atomic(diagnostics::current_log(ws), planted, 0644);
        // Meanwhile this process reads the journal over and over, as the
        // views do: nothing ages out within a round, so a read that finds
        // fewer events than the one before it left out a file.
        std::atomic<bool> done{false};
        std::thread reader([&] {
            long last = 0;
            while (!done) {
                long count = 0;
                diagnostics::for_each_event(ws, [&](diagnostics::DiagnosticEvent&&) { ++count; });
                ++reads;
                if (count < last) ++holes;
                last = std::max(last, count);
            }
        });
        const auto start = Clock::now();
        std::vector<std::string> ignored;
        refused += run_processes(kWriters, [&](int k, int) {
            int failed = 0;
            for (int i = 0; i < kEvents; ++i) {
                auto e = diagnostics::DiagnosticEvent::make("mission", "info", "agent_injected",
                                                            "consigne injectée ; tentative 1 ; cible non journalisée")
                             .with_run("w" + std::to_string(k) + "-" + std::to_string(i))
                             .with_agent(k % 2 ? "codex" : "zudar");
                if (!diagnostics::record(ws, std::move(e))) ++failed;
            }
            return failed;
        }, ignored);
        round_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        done = true;
        reader.join();
        written += kWriters * kEvents;
        std::map<std::string, int> held;
        diagnostics::for_each_event(ws, [&](diagnostics::DiagnosticEvent&& e) { ++held[e.run_id.value_or("")]; });
        long found = 0;
        for (const auto& [run, n] : held) {
            ++found;
            doubled += n - 1;
        }
        lost += kWriters * kEvents - found;
        std::error_code ec;
        if (fs::file_size(diagnostics::rotated_log(ws), ec) >= diagnostics::kRotateBytes) ++rotations;
    }
    lost -= refused;  // a refused event is counted once, as refused
    std::printf("journal : %d tours de %d processus × %d événements, %ld rotations, tour médian %.2f s\n", rounds,
                kWriters, kEvents, rotations, bench::median(round_seconds));
    std::printf("journal : %ld événements écrits, %ld refusés, %ld perdus, %ld doublons (objectif : 0, 0, 0)\n",
                written, refused, lost, doubled);
    std::printf("journal : %ld lectures pendant l'écriture, %ld à qui manquait un fichier (objectif : 0)\n", reads,
                holes);
}

usage_ledger::UsageObservationInput observation(const std::string& run) {
    usage_ledger::UsageObservationInput in;
    in.project_id = "banc";
    in.run_id = run;
    in.intent = "workplan";
    in.task_class = "hard";
    in.agents = {"codex", "zudar"};
    in.terminal_status = "succeeded";
    in.monthly_cost_status = "unknown";
    in.gate_success = true;
    return in;
}

double seconds_of(const std::function<void()>& call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void ledger_under_load(const fs::path& base) {
    constexpr int kSequential = 200, kRecorders = 30, kEach = 13;
    struct Side {
        const char* name;
        std::size_t planted;
        fs::path root;
        std::vector<double> alone;
        std::vector<double> together;
        int refused = 0;
    };
    Side sides[] = {{"au plafond (5000)", usage_ledger::kKeptObservations, base / "ledger-plafond", {}, {}, 0},
                    {"sous le plafond (1000)", 1000, base / "ledger-petit", {}, {}, 0}};
    for (Side& s : sides) bench::fill_ledger(s.root, s.planted);
    // One after the other, in turn, so that a busy moment weighs on both.
    for (int i = 0; i < kSequential; ++i)
        for (Side& s : sides)
            s.alone.push_back(seconds_of([&] { (void)usage_ledger::record(s.root, observation("s" + std::to_string(i))); }));
    // Many processes at once, each from a ledger filled afresh.
    for (Side& s : sides) {
        bench::fill_ledger(s.root, s.planted);
        std::vector<std::string> lines;
        s.refused = run_processes(kRecorders, [&](int k, int out) {
            int failed = 0;
            std::string times;
            for (int i = 0; i < kEach; ++i) {
                bool ok = false;
                times += std::to_string(seconds_of([&] {
                    ok = usage_ledger::record_with_retries(s.root, observation("p" + std::to_string(k) + "-" +
                                                                                std::to_string(i)))
                             .has_value();
                })) + "\n";
                if (!ok) ++failed;
            }
            (void)!::write(out, times.data(), times.size());
            return failed;
        }, lines);
        for (const auto& l : lines) s.together.push_back(std::atof(l.c_str()));
    }
    auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); };
    for (const Side& s : sides)
        std::printf("ledger %-22s : seul médiane %6.2f ms moyenne %6.2f ms max %7.2f ms · %d processus × %d : "
                    "médiane %7.2f ms, %d refusés\n",
                    s.name, bench::median(s.alone) * 1000, mean(s.alone) * 1000,
                    *std::max_element(s.alone.begin(), s.alone.end()) * 1000, kRecorders, kEach,
                    bench::median(s.together) * 1000, s.refused);
    std::printf("ledger : au plafond / sous le plafond, médiane seul %.2f, moyenne seul %.2f, médiane à %d %.2f "
                "(objectif : proche de 1, 0 refusé)\n",
                bench::median(sides[0].alone) / bench::median(sides[1].alone), mean(sides[0].alone) / mean(sides[1].alone),
                kRecorders, bench::median(sides[0].together) / bench::median(sides[1].together));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 14;
    const fs::path base = fs::temp_directory_path() / ("vorlane-growth-bench-" + random::hex(6));
    {
        Load load;
        journal_under_load(base, rounds);
        ledger_under_load(base);
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
