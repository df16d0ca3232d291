/*
 * Measures a program through two processes. measure() starts the bench's own executable again with
 * a flag and a pipe as its standard output; in that process measured_child_main() hands over to
 * run_child(), which forks the program, waits for it and prints one line of figures. measure()
 * reads that line back into a Measured. Any failure along the way exits the bench through
 * std::exit, so the folders given to remove_at_exit() are still removed.
 */
#include "measured_child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace vorlane::bench {

namespace {

constexpr const char* kChildFlag = "--enfant";

// The small process: runs argv with its output thrown away and prints
// "<seconds> <peak KiB> <cpu seconds>"; exits 1 when the program fails.
int run_child(char** argv) {
    // The clock starts before the fork, so the wall time includes starting the program as well as
    // running it.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    // When exec fails the child leaves with 127, which the parent below reports like any other
    // failing status.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where getrusage would mix in other children already
    // waited for.
    if (::wait4(pid, &status, 0, &usage) != pid) return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFEXITED(status))
            std::fprintf(stderr, "%s a échoué (statut de sortie %d)\n", argv[0], WEXITSTATUS(status));
        else
            std::fprintf(stderr, "%s a échoué (arrêté par le signal %d)\n", argv[0], WTERMSIG(status));
        return 1;
    }
    // User and system time added together: 0.9 s and 0.2 s give 1.1.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The order of the three figures must match the sscanf in measure().
    std::printf("%.9f %ld %.9f\n", seconds, usage.ru_maxrss, cpu);
    return 0;
}

}  // namespace

// The flag counts only with a program name after it, so argv + 2 is a null-terminated list ready
// for execvp. Callers must test *is_child, as 0 is also returned in the bench itself.
int measured_child_main(int argc, char** argv, bool* is_child) {
    *is_child = argc > 2 && std::strcmp(argv[1], kChildFlag) == 0;
    return *is_child ? run_child(argv + 2) : 0;
}

Measured measure(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    // The bench's own settings replace the caller's: a VORLANE_HOME set
    // where the bench was started must not send the program to another
    // workspace than the one the bench filled.
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // Compares whole names, up to the first '=': setting VORLANE_HOME drops the caller's
        // VORLANE_HOME but keeps a VORLANE_HOME_X.
        const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                          [&](const std::string& set) { return name_of(set) == name_of(entry); });
        if (!replaced) env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> helper_argv = {"/proc/self/exe", kChildFlag};
    helper_argv.insert(helper_argv.end(), argv.begin(), argv.end());
    // These arrays point into the strings of helper_argv and env_text, which must stay unchanged
    // until the spawn.
    std::vector<char*> args, env;
    for (const auto& a : helper_argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
        std::fprintf(stderr, "impossible de lancer %s\n", argv[0].c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string report;
    char buffer[256];
    // Ends at end of file, which needs this process's own write end closed first. Reading comes
    // before waitpid, so the child cannot block on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Measured m;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(report.c_str(), "%lf %ld %lf", &m.seconds, &m.max_rss_kib, &m.cpu_seconds) != 3) {
        std::fprintf(stderr, "%s a échoué\n", argv[0].c_str());
        std::exit(1);
    }
    return m;
}

void remove_at_exit(const std::string& folder) {
    static std::vector<std::string> folders;
    // The handler is registered once, with the first folder. The static vector is built before
    // that, so it is destroyed only after the handler has run.
    if (folders.empty())
        std::atexit([] {
            std::error_code ec;
            for (const std::string& f : folders) std::filesystem::remove_all(f, ec);
        });
    folders.push_back(folder);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // The upper middle for an even count: 1, 2, 3, 4 gives 3. The list must not be empty.
    return values[values.size() / 2];
}

}  // namespace vorlane::bench
