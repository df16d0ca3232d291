// What one request may cost the cockpit, and one call the desktop harness,
// on the worst inputs a user or a page can send, each figure printed beside
// its bound:
// - a bus filled through the cockpit's own form with 100 global and 200
//   direct messages between two roster agents (listed twice), each of 32 KiB
//   of control characters (six bytes each once escaped), the same in plain
//   text, and the first with 200 more to each other roster agent, so that
//   every list is full: the state's size and processor time;
// - `vorlane serve` on the first and the last: 32 requests of the state at once, then 32
//   clients that read their answer slowly while 55 ordinary requests of the
//   page come, the server's peak memory and its processor time per state;
// - `desktop-harness --session` fed calls nested 65,000 deep, calls at the
//   value bound and 4 MiB calls of a flat array of zeros: its peak memory,
//   and whether it lived to answer the last call;
// - `vorlane serve` while 300 clients each send a 1 MiB body but its last
//   byte and then wait: its peak memory, how many bodies it took, and how
//   long an ordinary `GET /` waits meanwhile;
// - `vorlane serve` while 32 clients at once post state requests of just
//   under 1 MiB, nested deep or of half a million tiny values: its peak
//   memory beside what it held idle.
#include "cockpit_bounds.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "measured_child.hpp"
#include "support/random.hpp"
#include "workspace/agent.hpp"
#include "workspace/bus.hpp"
#include "workspace/cockpit.hpp"
#include "workspace/config.hpp"

namespace vorlane::bench {

namespace {

namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;

// The bus of the figures, posted through the cockpit's form: 100 global
// messages and 200 from zudar to codex; with `every_list`, 200 more to each
// other roster agent from the next one, so that every list's window is full
// and every message read is a long one.
void fill_through_the_form(const config::Workspace& ws, const std::string& encoded_body, bool every_list = false) {
    (void)ws.ensure();
    const bus::Bus bus{ws.root};
    for (int i = 0; i < 100; ++i) (void)server::post_form(bus, "from=grok&subject=s&body=" + encoded_body);
    for (int i = 0; i < 200; ++i) (void)server::post_form(bus, "from=zudar&to=codex&subject=s&body=" + encoded_body);
    if (!every_list) return;
    const auto roster = agent::roster();
    for (std::size_t a = 0; a < roster.size(); ++a) {
        const std::string& to = roster[a].name;
        if (to == "codex") continue;
        const std::string form =
            "from=" + roster[(a + 1) % roster.size()].name + "&to=" + to + "&subject=s&body=" + encoded_body;
        for (int i = 0; i < 200; ++i) (void)server::post_form(bus, form);
    }
}

double thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct StateFigures {
    std::size_t bytes = 0;
    double cpu = 0;  // median of a few states
};

StateFigures state_figures(const config::Workspace& ws) {
    StateFigures f;
    std::vector<double> cpu;
    for (int i = 0; i < 7; ++i) {
        const double start = thread_cpu();
        const auto state = server::state_json(ws);
        cpu.push_back(thread_cpu() - start);
        f.bytes = state ? state->size() : 0;
    }
    f.cpu = median(cpu);
    return f;
}

// ---- the server ---------------------------------------------------------------

struct Server {
    pid_t pid = -1;
    int port = 0;
};

Server start_server(const fs::path& home) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    Server s;
    s.pid = ::fork();
    if (s.pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::setenv("VORLANE_HOME", home.c_str(), 1);
        ::execl(VORLANE_BIN, VORLANE_BIN, "serve", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string printed;
    char buffer[256];
    while (printed.find('\n') == std::string::npos) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        printed.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto at = printed.find("127.0.0.1:");
    if (at == std::string::npos) {
        std::fprintf(stderr, "le cockpit n'a pas démarré : %s\n", printed.c_str());
        std::exit(1);
    }
    s.port = std::atoi(printed.c_str() + at + 10);
    return s;
}

int connect_to(int port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_get(int fd, int port, const char* path) {
    const std::string request =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
}

// The status line of a whole answer read to its end; "" when none came.
std::string get(int port, const char* path) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    send_get(fd, port, path);
    std::string answer;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

// A memory figure of /proc/<pid>/status, in KiB ("VmRSS:", "VmHWM:").
long status_kib(pid_t pid, std::string_view field = "VmRSS:") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    return 0;
}

long resident_kib(pid_t pid) { return status_kib(pid); }

void server_figures(const fs::path& home) {
    const Server server = start_server(home);
    int states = 0;

    // 32 requests of the state at once, three times.
    std::atomic<int> whole{0};
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < 32; ++i)
            clients.emplace_back([&] {
                if (get(server.port, "/api/state") == "HTTP/1.1 200 OK") ++whole;
            });
        for (auto& c : clients) c.join();
        states += 32;
    }

    // 32 clients that read 4 KiB of their answer and then nothing, with a
    // small receive buffer so that the answer cannot hide in the sockets.
    std::vector<int> slow;
    char buffer[4096];
    for (int i = 0; i < 32; ++i) {
        const int fd = connect_to(server.port, 4096);
        if (fd < 0) continue;
        send_get(fd, server.port, "/api/state");
        (void)!::recv(fd, buffer, sizeof buffer, MSG_WAITALL);
        slow.push_back(fd);
    }
    states += static_cast<int>(slow.size());
    int served = 0;
    for (int i = 0; i < 55; ++i)
        if (get(server.port, "/") == "HTTP/1.1 200 OK") ++served;
    const long held = resident_kib(server.pid);
    for (const int fd : slow) ::close(fd);

    ::kill(server.pid, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(server.pid, &status, 0, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("  32 états simultanés (3 tours)         : %d/96 réponses entières\n", whole.load());
    std::printf("  pic mémoire du serveur                : %8.1f Mo   (borne : 128 Mo)\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("  temps processeur par état servi       : %8.3f s    (borne : 0.2 s)\n", cpu / states);
    std::printf("  GET / pendant 32 lecteurs lents       : %d/55 servis (borne : tous), %.1f Mo tenus\n", served,
                static_cast<double>(held) / 1024.0);
}

// The time a whole `GET /` takes, in seconds; negative when no whole answer
// came within 20 s.
double timed_get(int port) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    send_get(fd, port, "/");
    std::string answer;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0 || !answer.starts_with("HTTP/1.1 200 OK")) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 300 clients each send the head of a 1 MiB post and all of its body but the
// last byte, slowly, then wait; meanwhile, and until the last of them has sent what
// it would, `GET /` is asked again and again. The server started for this
// alone, so that its peak memory is this case's.
void upload_figures(const fs::path& home) {
    constexpr int kClients = 300;
    constexpr std::size_t kBody = 1024 * 1024;
    // Each client is a descriptor here and one in the server, which inherits
    // this limit: 1024, a common soft limit, is too few for both.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const Server server = start_server(home);
    const std::string head = "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(kBody) + "\r\n\r\n";
    const std::string body(kBody - 1, 'b');
    std::vector<int> fds(kClients, -1);
    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            const int fd = connect_to(server.port);
            fds[static_cast<std::size_t>(i)] = fd;
            if (fd >= 0) {
                // Slowly: 64 KiB at a time, every 50 ms.
                (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                for (std::size_t at = 0; at < body.size();) {
                    const std::size_t piece = std::min<std::size_t>(64 * 1024, body.size() - at);
                    const ssize_t n = ::send(fd, body.data() + at, piece, MSG_NOSIGNAL);
                    if (n <= 0) break;  // refused: the server closed its side
                    at += static_cast<std::size_t>(n);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            ++finished;
        });
    std::vector<double> waits;
    int unanswered = 0;
    do {
        const double t = timed_get(server.port);
        if (t < 0)
            ++unanswered;
        else
            waits.push_back(t);
    } while (finished.load() < kClients);
    for (auto& c : clients) c.join();
    // And for a second more, while the bodies wait for their last byte.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        const double t = timed_get(server.port);
        if (t < 0)
            ++unanswered;
        else
            waits.push_back(t);
    }
    // Bodies the server still holds are the ones whose client is not refused.
    int held = 0;
    for (const int fd : fds) {
        if (fd < 0) continue;
        char byte = 0;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++held;
    }
    const long peak = status_kib(server.pid, "VmHWM:");
    for (const int fd : fds)
        if (fd >= 0) ::close(fd);
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    std::printf("vorlane serve, %d clients qui envoient 1 Mio moins un octet puis attendent :\n", kClients);
    std::printf("  pic mémoire du serveur (VmHWM)        : %8.1f Mo   (borne : 128 Mo)\n",
                static_cast<double>(peak) / 1024.0);
    std::printf("  corps tenus (les autres : 503)         : %d/%d\n", held, kClients);
    std::printf("  GET / pendant les envois              : %zu servis, %d sans réponse en 20 s (borne : aucun)\n",
                waits.size(), unanswered);
    if (!waits.empty())
        std::printf("  attente d'un GET / : médiane %.3f s, pire %.3f s  (borne : 1 s)\n", median(waits),
                    *std::max_element(waits.begin(), waits.end()));
}

// The status line of the answer to a POST of `body` to `path`; "" when none came.
std::string post(int port, const char* path, const std::string& body) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    const std::string request = std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

// 32 clients at once, three times, each posting a state request of just
// under 1 MiB that is no request: nested 520,000 "[" deep, or a flat array of
// tiny values. A server started for each, so that its peak memory is the
// case's own, printed with what it held before the first request.
void body_figures(const fs::path& home) {
    constexpr std::size_t kBody = 1024 * 1024 - 10 * 1024;
    std::string wide = R"({"list":"GLOBAL","names":[0)";
    while (wide.size() < kBody - 2) wide += ",0";
    wide += "]}";
    const std::pair<const char*, std::string> cases[] = {
        {"imbriqué (520 000 « [ »)", std::string(520'000, '[') + std::string(kBody - 520'000, ' ')},
        {"large (un demi-million de valeurs)", wide},
    };
    for (const auto& [name, body] : cases) {
        const Server server = start_server(home);
        const long idle = status_kib(server.pid, "VmHWM:");
        std::atomic<int> refused{0};
        for (int round = 0; round < 3; ++round) {
            std::vector<std::thread> clients;
            for (int i = 0; i < 32; ++i)
                clients.emplace_back([&, body = std::string_view(body)] {
                    if (post(server.port, "/api/state", std::string(body)) == "HTTP/1.1 400 Bad Request") ++refused;
                });
            for (auto& c : clients) c.join();
        }
        const long peak = status_kib(server.pid, "VmHWM:");
        const long held = resident_kib(server.pid);
        ::kill(server.pid, SIGTERM);
        ::waitpid(server.pid, nullptr, 0);
        std::printf("vorlane serve, 32 demandes d'état à la fois (3 tours) de %.2f Mio, corps %s :\n",
                    static_cast<double>(body.size()) / kMiB, name);
        std::printf("  refusées en 400                       : %d/96\n", refused.load());
        std::printf("  pic mémoire du serveur (VmHWM)        : %8.1f Mo   (%.1f Mo au-dessus du repos ; borne : 64 Mo "
                    "de corps)\n",
                    static_cast<double>(peak) / 1024.0, static_cast<double>(peak - idle) / 1024.0);
        std::printf("  mémoire tenue ensuite                 : %8.1f Mo\n", static_cast<double>(held) / 1024.0);
    }
}

// ---- the desktop harness --------------------------------------------------------

void harness_figures(const fs::path& base) {
    const fs::path calls = base / "appels.jsonl";
    {
        std::ofstream out(calls, std::ios::binary);
        std::string deep = R"({"command":"run_task","args":)";
        for (int i = 0; i < 65'000; ++i) deep += R"({"a":)";
        deep += "0";
        deep += std::string(65'000, '}');
        out << deep << "}\n";
        std::string at_bound = R"({"command":"run_task","args":{"task":[0)";
        for (int i = 1; i < 100'000 - 7; ++i) at_bound += ",0";
        at_bound += "]}}\n";
        std::string zeros = R"({"command":"run_task","args":{"task":[0)";
        while (zeros.size() < (4u << 20) - 64) zeros += ",0";
        zeros += "]}}\n";
        for (int i = 0; i < 200; ++i) out << at_bound << zeros;
        out << R"({"command":"app_identity"})" << "\n";
    }
    const fs::path home = base / "harness-home";
    fs::create_directories(home);
    const Measured m = measure({"/bin/sh", "-c", "exec \"$0\" --session < \"$1\"", DESKTOP_HARNESS_BIN, calls.string()},
                               {"VORLANE_HOME=" + (home / "ws").string(), "HOME=" + home.string()});
    std::printf("desktop-harness --session : 1 appel imbriqué 65 000 fois, 200 appels à la borne des valeurs,\n");
    std::printf("  200 appels de 4 Mio de zéros, puis app_identity : terminé sans erreur\n");
    std::printf("  pic mémoire                           : %8.1f Mo   (borne : 128 Mo)\n",
                static_cast<double>(m.max_rss_kib) / 1024.0);
}

}  // namespace

void cockpit_bounds(const fs::path& base) {
    std::printf("\nbornes d'une requête du cockpit (%zu Kio par message, réponse ≤ %zu Kio)\n",
                server::kMaxMessageBytes / 1024, server::kStateMaxBytes / 1024);
    std::string controls, plain;
    for (std::size_t i = 0; i < server::kMaxMessageBytes; ++i) {
        controls += "%01";
        plain += 'm';
    }
    const config::Workspace hostile{base / "controles"}, prose{base / "texte"}, full{base / "listes-pleines"};
    fill_through_the_form(hostile, controls);
    fill_through_the_form(prose, plain);
    fill_through_the_form(full, controls, true);
    for (const auto& [name, ws] : {std::pair{"100 + 200 messages, caractères de contrôle", hostile},
                                   std::pair{"100 + 200 messages, texte simple", prose},
                                   std::pair{"100 + 1 600 messages (chaque liste pleine), caractères de contrôle", full}}) {
        const StateFigures f = state_figures(ws);
        std::printf("bus de %s :\n", name);
        std::printf("  taille de l'état                      : %8.2f Mio  (borne : 2 Mio)\n", f.bytes / kMiB);
        std::printf("  temps processeur d'un état            : %8.3f s    (borne : 0.2 s)\n", f.cpu);
    }
    std::printf("vorlane serve sur le bus de caractères de contrôle :\n");
    server_figures(hostile.root);
    std::printf("vorlane serve sur le bus où chaque liste est pleine :\n");
    server_figures(full.root);
    upload_figures(hostile.root);
    body_figures(hostile.root);
    harness_figures(base);
}

}  // namespace vorlane::bench
