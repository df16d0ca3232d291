// The Git boundary's cost beside `git status` on the same repository: a
// capture and a check on a small project, then with a 1 GB untracked file
// outside the scope (read once by the capture, never again while its
// identity holds), and how long a stop asked during a capture or a check
// takes to be acted on. Prints the check's time over git status's, measured
// in the same run.
// Run by hand:
//   build/bench/vorlane_boundary_bench [size in MiB, default 1024] [rounds, default 5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pilot/git_boundary.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vorlane;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool git(const fs::path& dir, const std::vector<std::string>& args) {
    process::Command c;
    c.program = "git";
    c.args = {"-C", dir.string(), "-c", "user.name=Banc", "-c", "user.email=banc@vorlane.invalid"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    auto out = process::run(c, std::chrono::seconds(120));
    return out && out->success();
}

void write_bytes(const fs::path& path, std::size_t mib) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t i = 0; i < mib; ++i)
        if (::write(fd, block.data(), block.size()) < 0) break;
    ::close(fd);
}

// Capture and one check, in ms each.
std::pair<double, double> pass(const fs::path& project) {
    auto start = Clock::now();
    auto b = pilot::GitBoundary::capture(project, {"src/"});
    const double captured = ms_since(start);
    if (!b) {
        std::fprintf(stderr, "capture : %s\n", b.error().c_str());
        std::exit(1);
    }
    start = Clock::now();
    auto v = b->violations();
    const double checked = ms_since(start);
    if (!v) {
        std::fprintf(stderr, "contrôle : %s\n", v.error().c_str());
        std::exit(1);
    }
    return {captured, checked};
}

double git_status(const fs::path& project) {
    const auto start = Clock::now();
    git(project, {"status", "--porcelain", "-uall"});
    return ms_since(start);
}

// How long after the stop is asked (at `after`) the operation returns.
template <class Operation>
double stop_delay(std::chrono::milliseconds after, Operation operation) {
    std::atomic<bool> asked = false;
    Clock::time_point asked_at;
    std::thread stopper([&] {
        std::this_thread::sleep_for(after);
        asked_at = Clock::now();
        asked = true;
    });
    operation([&] { return asked.load(); });
    const auto returned = Clock::now();
    stopper.join();
    return std::chrono::duration<double, std::milli>(returned - asked_at).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const fs::path top = fs::temp_directory_path() / ("vorlane-banc-frontiere-" + std::to_string(::getpid()));
    const fs::path project = top / "projet";
    fs::create_directories(project / "src");
    fs::create_directories(top / "espace");
    ::setenv("VORLANE_HOME", (top / "espace").c_str(), 1);
    git(project, {"init", "-q", "-b", "main"});
    for (int i = 0; i < 200; ++i) {
        std::FILE* f = std::fopen((project / ("f" + std::to_string(i) + ".txt")).c_str(), "w");
        std::fprintf(f, "fichier %d\n", i);
        std::fclose(f);
    }
    git(project, {"add", "-A"});
    git(project, {"commit", "-qm", "base"});

    std::vector<double> small_capture, small_check, big_capture, big_check, small_status, big_status;
    for (int r = 0; r < rounds; ++r) {
        const auto [c, v] = pass(project);
        small_capture.push_back(c);
        small_check.push_back(v);
        small_status.push_back(git_status(project));
    }
    write_bytes(project / "donnees.bin", mib);
    // Its times settle before the capture reads it, as a data file's do.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int r = 0; r < rounds; ++r) {
        const auto [c, v] = pass(project);
        big_capture.push_back(c);
        big_check.push_back(v);
        big_status.push_back(git_status(project));
    }
    std::printf("fichier non suivi hors périmètre : %zu Mio\n", mib);
    std::printf("sans lui  : capture %.1f ms, contrôle %.1f ms, git status %.1f ms\n", median(small_capture),
                median(small_check), median(small_status));
    std::printf("avec lui  : capture %.1f ms, contrôle %.1f ms, git status %.1f ms\n", median(big_capture),
                median(big_check), median(big_status));
    std::printf("contrôle / git status, avec lui : %.2f\n", median(big_check) / median(big_status));
    std::printf("contrôle avec / sans lui : %.2f\n", median(big_check) / median(small_check));

    const double capture_stop = stop_delay(std::chrono::milliseconds(150), [&](const std::function<bool()>& stop) {
        (void)pilot::GitBoundary::capture(project, {"src/"}, stop);
    });
    auto b = pilot::GitBoundary::capture(project, {"src/"});
    if (!b) return 1;
    // Rewritten with the same bytes: its identity changed, the check reads it again.
    write_bytes(project / "donnees.bin", mib);
    const double check_stop = stop_delay(std::chrono::milliseconds(150),
                                         [&](const std::function<bool()>& stop) { (void)b->violations(stop); });
    std::printf("arrêt pendant la capture : rendu en %.1f ms\n", capture_stop);
    std::printf("arrêt pendant le contrôle : rendu en %.1f ms\n", check_stop);
    fs::remove_all(top);
    return 0;
}
