#include "pilot/pane_client.hpp"

#include <map>
#include <mutex>

#include "pilot/tmux_pane.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {

namespace {

constexpr std::size_t PROC_STAT_LIMIT = 4096;
// How many parents are climbed from the foreground process towards the
// pinned client: a client's tool runs a few levels under it at most.
constexpr int MAX_CLIMB = 16;

constexpr std::string_view UNREADABLE = "le processus du panneau ";
constexpr std::string_view CHANGED_HEAD = "le client du panneau ";
constexpr std::string_view CHANGED_MIDDLE = " n'est plus celui que vorlane a vérifié avant d'y taper";

std::optional<process::ProcStat> stat_of(std::uint32_t pid, std::string& kept) {
    if (pid == 0) return std::nullopt;
    auto read = files::read_prefix("/proc/" + std::to_string(pid) + "/stat", PROC_STAT_LIMIT);
    if (!read) return std::nullopt;
    kept = std::move(*read);
    auto st = process::parse_proc_stat(kept);
    if (!st || st->ended() || !st->start_ticks) return std::nullopt;
    return st;
}

// The process `pid` as it runs now, when it does.
std::optional<PinnedProcess> running(std::uint32_t pid) {
    std::string kept;
    auto st = stat_of(pid, kept);
    if (!st) return std::nullopt;
    return PinnedProcess{pid, *st->start_ticks};
}

bool alive(const PinnedProcess& process) { return running(process.pid) == std::optional<PinnedProcess>(process); }

// Whether `process` is `ancestor` or was started by it, a few levels down.
bool under(std::uint32_t process, const PinnedProcess& ancestor) {
    std::uint32_t pid = process;
    for (int climb = 0; climb < MAX_CLIMB && pid > 1; ++climb) {
        std::string kept;
        auto st = stat_of(pid, kept);
        if (!st) return false;
        if (pid == ancestor.pid) return *st->start_ticks == ancestor.start;
        pid = st->ppid > 0 ? static_cast<std::uint32_t>(st->ppid) : 0;
    }
    return false;
}

struct Pinned {
    int depth = 0;
    PaneClient client;
};
std::mutex pins_lock;
std::map<std::string, Pinned> pins;

}  // namespace

Result<PaneClient> pane_client(std::string_view pane_id) {
    auto out = tmux_output({"display-message", "-p", "-t", std::string(pane_id), "#{pane_id}|#{pane_pid}|#{pane_dead}"},
                           "tmux indisponible");
    if (!out) return fail(out.error());
    if (!out->success()) return fail("cible tmux introuvable : " + tmux_error_text(*out, pane_id));
    const std::string printed = text::decode_lossy(out->out);
    const auto fields = text::split(text::trim(printed), "|");
    if (fields.size() != 3) return fail("tmux ne dit pas quel processus tourne dans le panneau " + std::string(pane_id));
    return pane_client_as_seen(fields[0], fields[1], fields[2] == "1");
}

Result<PaneClient> pane_client_as_seen(std::string_view pane_id, std::string_view pane_pid, bool dead) {
    if (dead) return fail("le panneau tmux cible est mort");
    const auto pid = text::parse_u32(pane_pid);
    std::string kept;
    auto st = pid ? stat_of(*pid, kept) : std::nullopt;
    if (!st) return fail(std::string(UNREADABLE) + std::string(pane_id) + " ne se laisse pas lire");
    PaneClient client;
    client.pane_id = std::string(pane_id);
    client.pane = {*pid, *st->start_ticks};
    client.client = client.pane;
    if (st->tpgid > 0)
        if (auto leader = running(static_cast<std::uint32_t>(st->tpgid))) client.client = *leader;
    return client;
}

bool same_client(const PaneClient& pinned, const PaneClient& now) {
    if (pinned.pane_id != now.pane_id || pinned.pane != now.pane) return false;
    if (now.client == pinned.client) return true;
    // The client runs a tool in the foreground: still the client's.
    return alive(pinned.client) && under(now.client.pid, pinned.client);
}

std::string client_changed_text(std::string_view pane) {
    return std::string(CHANGED_HEAD) + std::string(pane) + std::string(CHANGED_MIDDLE) +
           " (relancé, remplacé ou quitté) : rien de plus n'y a été tapé ; ce que le nouveau programme y fait "
           "n'est pas le travail du run — relance le run pour que vorlane vérifie le panneau de nouveau";
}

bool client_changed(std::string_view error) {
    return error.starts_with(CHANGED_HEAD) && error.find(CHANGED_MIDDLE) != std::string_view::npos;
}

Result<ClientPin> ClientPin::take(std::string_view pane_id) {
    auto now = pane_client(pane_id);
    if (!now) return fail(now.error());
    std::lock_guard guard(pins_lock);
    auto [it, fresh] = pins.try_emplace(now->pane_id, Pinned{0, *now});
    if (!fresh && !same_client(it->second.client, *now)) return fail(client_changed_text(pane_id));
    ++it->second.depth;
    return ClientPin(now->pane_id);
}

ClientPin::ClientPin(ClientPin&& other) noexcept : pane_id_(std::exchange(other.pane_id_, std::string())) {}

ClientPin& ClientPin::operator=(ClientPin&& other) noexcept {
    if (this != &other) {
        release();
        pane_id_ = std::exchange(other.pane_id_, std::string());
    }
    return *this;
}

ClientPin::~ClientPin() { release(); }

void ClientPin::release() {
    if (pane_id_.empty()) return;
    std::lock_guard guard(pins_lock);
    if (auto it = pins.find(pane_id_); it != pins.end() && --it->second.depth <= 0) pins.erase(it);
    pane_id_.clear();
}

std::optional<PaneClient> pinned_client(std::string_view pane_id) {
    std::lock_guard guard(pins_lock);
    if (auto it = pins.find(std::string(pane_id)); it != pins.end()) return it->second.client;
    return std::nullopt;
}

namespace {

// Whether `now` (or why it cannot be told) is the client `pinned`.
Result<void> still_pinned(std::string_view pane_id, const PaneClient& pinned, const Result<PaneClient>& now) {
    // A pane tmux no longer shows, or shows dead, is refused by tmux at the
    // key itself, in its own words.
    if (!now && !now.error().starts_with(UNREADABLE)) return fail(now.error());
    if (!now || !same_client(pinned, *now)) return fail(client_changed_text(pane_id));
    return {};
}

}  // namespace

Result<void> check_pinned_client(std::string_view pane_id) {
    auto pinned = pinned_client(pane_id);
    if (!pinned) return {};
    return still_pinned(pane_id, *pinned, pane_client(pane_id));
}

Result<std::optional<PaneClient>> check_pinned_client_as_seen(std::string_view pane_id, std::string_view pane_pid,
                                                              bool dead) {
    auto pinned = pinned_client(pane_id);
    if (!pinned) return std::nullopt;
    if (auto same = still_pinned(pane_id, *pinned, pane_client_as_seen(pane_id, pane_pid, dead)); !same)
        return fail(same.error());
    return pinned;
}

}  // namespace vorlane::pilot
