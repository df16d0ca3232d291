// The cockpit's state (what its page fetches every 3 s) on a bus with a long
// history against the same state on a bus with just enough messages to fill
// what the page shows, and against a bare listing of the long history's
// folders (the names alone, which a bus of one file per message without an
// index cannot spare any reader): each is run in turn, many times, and the
// ratios of the median times are printed with the size of each answer. What
// the state reads and returns must not follow the history; only the listing
// of names does. Then the bounds of one request on the worst inputs
// (cockpit_bounds.hpp). Run by hand:
//   build/bench/vorlane_cockpit_bench [rounds] [history]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cockpit_bounds.hpp"
#include "measured_child.hpp"
#include "support/dir_names.hpp"
#include "support/random.hpp"
#include "workspace/agent.hpp"
#include "workspace/cockpit.hpp"
#include "workspace/config.hpp"
#include "workspace/message.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlane;

void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// `global` broadcasts and `direct` direct messages among the roster's
// agents, of a few hundred bytes each; all direct messages but the newest
// twenty of each agent are marked read, as a bus in use keeps them.
void fill_bus(const config::Workspace& ws, std::size_t global, std::size_t direct) {
    fs::create_directories(ws.global_dir());
    const auto roster = agent::roster();
    const std::string body(300, 'm');
    for (std::size_t i = 0; i < global; ++i) {
        const auto m = message::Message::make(roster[i % roster.size()].name, std::nullopt, "annonce " + std::to_string(i),
                                              body);
        write(ws.global_dir() / m.filename(), m.render());
    }
    for (std::size_t i = 0; i < direct; ++i) {
        const auto& from = roster[i % roster.size()].name;
        const auto& to = roster[(i + 1) % roster.size()].name;
        const auto m = message::Message::make(from, to, "rapport " + std::to_string(i), body);
        const fs::path path = ws.bus_dir() / m.filename();
        write(path, m.render());
        if (i + 20 * roster.size() < direct) write(path.string() + ".done", "");
    }
}

struct Side {
    config::Workspace ws;
    std::vector<double> times;
    std::size_t bytes = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A page left open on a bus whose direct messages stay unread: the state as
// the cockpit serves it, what it learned of the files kept from one request
// to the next, with 4,000 unread messages against 400 (beside the same read
// history). A warm request reads only what changed, so its cost must not
// follow the unread messages.
void unread_figures(const fs::path& base, int rounds) {
    struct Unread {
        std::size_t count;
        config::Workspace ws;
        server::StateCache cache;
        std::vector<double> times;
        double cold = 0;
        std::size_t opened_cold = 0, opened_warm = 0;
    };
    Unread sides[] = {{400, config::Workspace{base / "non-lus-400"}, server::StateCache(true), {}, 0, 0, 0},
                      {4000, config::Workspace{base / "non-lus-4000"}, server::StateCache(true), {}, 0, 0, 0}};
    const std::string body(300, 'm');
    for (Unread& side : sides) {
        fill_bus(side.ws, 200, 2000);
        for (std::size_t i = 0; i < side.count; ++i) {
            const auto m = message::Message::make("grok", "codex", "question " + std::to_string(i), body);
            write(side.ws.bus_dir() / m.filename(), m.render());
        }
        const auto start = std::chrono::steady_clock::now();
        if (!server::state_json(side.ws, side.cache)) std::exit(1);
        side.cold = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        side.opened_cold = side.cache.take_opened().size();
    }
    for (int i = 0; i < rounds; ++i)
        for (Unread& side : sides) {
            const auto start = std::chrono::steady_clock::now();
            const auto state = server::state_json(side.ws, side.cache);
            side.times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (!state) {
                std::fprintf(stderr, "état impossible : %s\n", state.error().c_str());
                std::exit(1);
            }
            side.opened_warm = side.cache.take_opened().size();
        }
    std::printf("\nétat servi par le cockpit, messages directs non lus (2 200 lus à côté), %d tours\n", rounds);
    for (const Unread& side : sides)
        std::printf("%5zu non lus : première requête %8.2f ms (%zu ouvertures), suivantes %8.2f ms (%zu ouvertures)\n",
                    side.count, side.cold * 1000, side.opened_cold, median(side.times) * 1000, side.opened_warm);
    std::printf("ratio 4 000 / 400 non lus, requêtes suivantes : %.2f (objectif ≤ 3)\n",
                median(sides[1].times) / median(sides[0].times));
}

}  // namespace

int main(int argc, char** argv) {
    bool is_child = false;
    const int child_status = vorlane::bench::measured_child_main(argc, argv, &is_child);
    if (is_child) return child_status;
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
    const std::size_t history = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 20'000;
    const fs::path base = fs::temp_directory_path() / ("vorlane-cockpit-bench-" + random::hex(6));
    // The reference fills every list's bound once over (each agent's window
    // of messages addressed to it); the long history is `history` of each kind.
    Side reference{config::Workspace{base / "reference"}, {}, 0};
    Side full{config::Workspace{base / "history"}, {}, 0};
    const std::size_t reference_direct = 2 * server::kStateDirectMessages * agent::roster().size();
    fill_bus(reference.ws, 2 * server::kStateGlobalMessages, reference_direct);
    fill_bus(full.ws, history, history);

    // In turn, so that a busy moment of the machine weighs on every side.
    std::vector<double> listing_times;
    std::size_t listed = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        listed = 0;
        for (const fs::path& dir : {full.ws.global_dir(), full.ws.bus_dir()})
            (void)files::for_each_name(dir, [&](std::string_view, bool) { ++listed; });
        listing_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (Side* side : {&reference, &full}) {
            const auto start = std::chrono::steady_clock::now();
            const auto state = server::state_json(side->ws);
            side->times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (!state) {
                std::fprintf(stderr, "état impossible : %s\n", state.error().c_str());
                return 1;
            }
            side->bytes = state->size();
        }
    }
    const double ref = median(reference.times), big = median(full.times), names = median(listing_times);
    std::printf("état du cockpit, %d tours\n", rounds);
    std::printf("bus de référence (%zu + %zu messages) : %8.2f ms, %zu octets\n", 2 * server::kStateGlobalMessages,
                reference_direct, ref * 1000, reference.bytes);
    std::printf("bus de %zu + %zu messages          : %8.2f ms, %zu octets\n", history, history, big * 1000,
                full.bytes);
    std::printf("liste seule des noms (%zu entrées)   : %8.2f ms\n", listed, names * 1000);
    std::printf("ratio historique / référence : %.2f (la taille de la réponse ne change pas)\n", big / ref);
    std::printf("ratio historique / (référence + liste des noms) : %.2f (objectif ≤ 1.5)\n", big / (ref + names));
    unread_figures(base, rounds);
    vorlane::bench::cockpit_bounds(base);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
