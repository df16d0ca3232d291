#pragma once
// Writers killed with SIGKILL at random instants, for the stores that must
// never stay blocked by a kill and never lose a record they acknowledged.
//
// Each round forks one writer that writes records numbered from a fresh base
// upward and acknowledges each on a pipe as soon as its write returned. Once
// it has acknowledged its first record, it is killed after a random delay of
// up to `spread` (so the kill falls anywhere in a later write: taking the
// lease, writing, releasing). The writer of the next round is the next writer
// after that kill: its first write must succeed, and the store bounds its own
// lease wait, so a lease the kill left blocking fails the round. After each
// kill the store is read back and must hold every acknowledged record.
//
// The number of kills is small by default (CI); VORLANE_KILL_ROUNDS raises it
// for a manual run (hundreds).

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace vorlane::testing {

inline int kill_rounds(int ci) {
    if (const char* v = std::getenv("VORLANE_KILL_ROUNDS"); v && std::atoi(v) > 0) return std::atoi(v);
    return ci;
}

struct KillProbe {
    int rounds = 40;
    std::chrono::microseconds spread{3000};
    // Writes record `n`; the empty text on success, else the store's message.
    std::function<std::string(std::uint64_t n)> write;
    // Reads the store back: the numbers of the records it holds.
    std::function<std::set<std::uint64_t>()> read_back;
};

namespace kill_detail {

// One message on the pipe: 'A' and a record number, or 'F' and a text.
inline void send(int fd, char tag, const void* data, std::uint32_t size) {
    std::string frame(1, tag);
    frame.append(reinterpret_cast<const char*>(&size), sizeof size);
    frame.append(static_cast<const char*>(data), size);
    (void)!::write(fd, frame.data(), frame.size());  // one write: atomic under PIPE_BUF
}

// Reads exactly `size` bytes; false at the end of the pipe or when nothing
// comes for 60 s (only there to stop a hung test).
inline bool read_exact(int fd, void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 60'000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct Message {
    char tag = 0;
    std::uint64_t number = 0;
    std::string text;
};

inline std::optional<Message> receive(int fd) {
    Message m;
    std::uint32_t size = 0;
    if (!read_exact(fd, &m.tag, 1) || !read_exact(fd, &size, sizeof size) || size > 4096) return std::nullopt;
    std::string body(size, '\0');
    if (!read_exact(fd, body.data(), size)) return std::nullopt;
    if (m.tag == 'A' && size == sizeof m.number) std::memcpy(&m.number, body.data(), size);
    else m.text = std::move(body);
    return m;
}

}  // namespace kill_detail

// Runs the probe; the empty text when every round held, else what failed.
inline std::string kill_writers_at_random(const KillProbe& probe) {
    using namespace kill_detail;
    std::mt19937_64 random(std::random_device{}());
    std::set<std::uint64_t> acked;
    for (int round = 0; round < probe.rounds; ++round) {
        const std::string where = "manche " + std::to_string(round) + " : ";
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return where + "pipe";
        const std::uint64_t base = static_cast<std::uint64_t>(round + 1) * 1'000'000;
        const pid_t writer = ::fork();
        if (writer < 0) return where + "fork";
        if (writer == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(pipe_fds[0]);
            for (std::uint64_t n = base;; ++n) {
                const std::string error = probe.write(n);
                if (!error.empty()) {
                    send(pipe_fds[1], 'F', error.data(), static_cast<std::uint32_t>(error.size()));
                    ::_exit(1);
                }
                send(pipe_fds[1], 'A', &n, sizeof n);
            }
        }
        ::close(pipe_fds[1]);
        std::string failure;
        // The next writer after the previous kill: its first write succeeds.
        auto first = receive(pipe_fds[0]);
        if (!first) failure = where + "le premier écrivain ne répond pas";
        else if (first->tag != 'A') failure = where + "premier écrit refusé : " + first->text;
        else acked.insert(first->number);
        if (failure.empty()) {
            std::uniform_int_distribution<long> delay(0, probe.spread.count());
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        }
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        // What it acknowledged before it died, up to the end of the pipe.
        while (failure.empty()) {
            auto m = receive(pipe_fds[0]);
            if (!m) break;
            if (m->tag != 'A') failure = where + "écrit refusé : " + m->text;
            else acked.insert(m->number);
        }
        ::close(pipe_fds[0]);
        if (!failure.empty()) return failure;
        const std::set<std::uint64_t> stored = probe.read_back();
        for (std::uint64_t n : acked)
            if (!stored.contains(n)) return where + "enregistrement acquitté perdu : " + std::to_string(n);
    }
    return {};
}

}  // namespace vorlane::testing
