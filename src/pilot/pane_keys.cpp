#include "pilot/pane_keys.hpp"

#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "pilot/channel.hpp"
#include "pilot/pane_client.hpp"
#include "pilot/pilot_config.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {

namespace {

using Clock = std::chrono::steady_clock;

// Printed by the tmux command that types, to tell whether it did.
constexpr std::string_view TYPED = "vorlane-typed";
constexpr std::string_view HELD = "vorlane-held";

// How often a pane is looked at again while a key waits.
constexpr std::chrono::milliseconds KEY_POLL{50};
constexpr std::chrono::milliseconds MODE_POLL{150};

// A person's key pressed this many seconds ago or less (tmux tells whole
// seconds) may not be drawn yet: vorlane's keys wait for it. Past it, any
// key pressed after a look changes what tmux tells, and holds the next key
// back.
constexpr long long PERSON_QUIET_SECONDS = 2;

// The lines of a look's output that tell its clients.
constexpr std::string_view CLIENT_PREFIX = "vorlane-client";

std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text)
        if (text::is_ascii_digit(c)) out += c;
    return out;
}

// What the last look at a pane saw of one client, and which of its keys
// counted for the pane.
struct ClientSeen {
    std::optional<long long> key_second;
    bool at_pane = false;
    std::optional<long long> counted;
    bool unsure = false;
    Clock::time_point seen;
};

// By pane and client. A long-lived process (the desktop) sees clients come
// and go: entries not seen for long are dropped once there are many.
std::mutex seen_lock;
std::map<std::string, ClientSeen> seen_clients;
constexpr std::size_t SEEN_KEPT = 256;
constexpr std::chrono::minutes SEEN_DROPPED{10};

}  // namespace

TmuxCommand clients_command(std::string_view prefix) {
    return {"list-clients", "-F",
            std::string(prefix) + "|#{client_created}|#{client_activity}|#{pane_id}|#{socket_path}|#{client_name}"};
}

std::optional<ClientKeys> client_line(std::string_view line, std::string_view prefix, std::string_view pane_id) {
    if (!line.starts_with(prefix) || line.substr(prefix.size(), 1) != "|") return std::nullopt;
    const std::string_view rest = line.substr(prefix.size() + 1);
    const auto fields = text::split(rest, "|");
    if (fields.size() < 5) return std::nullopt;
    ClientKeys client;
    // The client's terminal comes last: whatever it holds, it is part of who.
    client.who = std::string(rest.substr(fields[0].size() + fields[1].size() + fields[2].size() + 3)) + "|" + fields[0];
    // A client's activity starts at its attaching, and a person may type
    // in that very second: it counts as a key. One tmux did not tell is
    // taken as a key now.
    const auto activity = text::parse_u64(fields[1]);
    client.key_second = activity ? static_cast<long long>(*activity) : static_cast<long long>(std::time(nullptr));
    client.at_pane = !pane_id.empty() && fields[2] == pane_id;
    return client;
}

PersonKeys person_keys_into(std::string_view pane_id, const std::vector<ClientKeys>& clients,
                            std::chrono::steady_clock::time_point now) {
    PersonKeys keys;
    std::lock_guard guard(seen_lock);
    if (seen_clients.size() > SEEN_KEPT)
        std::erase_if(seen_clients, [&](const auto& entry) { return now - entry.second.seen > SEEN_DROPPED; });
    for (const ClientKeys& client : clients) {
        const std::string id = std::string(pane_id) + "|" + client.who;
        const auto before = seen_clients.find(id);
        ClientSeen next{client.key_second, client.at_pane, std::nullopt, false, now};
        bool fresh = false, moved = true;
        if (before != seen_clients.end()) {
            next.counted = before->second.counted;
            next.unsure = before->second.unsure;
            fresh = now - before->second.seen <= CLIENT_SEEN_FRESH;
            moved = before->second.key_second != client.key_second;
        }
        if (client.key_second && moved) {
            // At the pane now, or at the last look just before: its keys
            // may have gone there. Unseen at the pane for too long to tell:
            // they may have too, and that is all vorlane knows.
            if (client.at_pane || (fresh && before->second.at_pane)) {
                next.counted = client.key_second;
                next.unsure = false;
            } else if (!fresh) {
                next.counted = client.key_second;
                next.unsure = true;
            }
        }
        seen_clients[id] = next;
        if (!next.counted) continue;
        if (!keys.second || *next.counted > *keys.second) {
            keys.second = next.counted;
            keys.unsure = next.unsure;
        } else if (*next.counted == *keys.second) {
            keys.unsure = keys.unsure && next.unsure;
        }
    }
    return keys;
}

bool person_key_since(const PersonKeys& keys, std::string_view own_key_at) {
    const auto own = text::parse_u64(text::trim(own_key_at));
    if (!own) return true;
    return person_key_since(keys, static_cast<long long>(*own));
}

bool person_key_since(const PersonKeys& keys, std::optional<long long> own_second) {
    if (!own_second) return true;
    return keys.second && *keys.second >= *own_second;
}

std::string person_typing_text(std::string_view target, bool unsure) {
    if (unsure)
        return "une personne tape dans une session qui montre le panneau " + std::string(target) +
               " (tmux a vu ses touches, sans dire si elles y sont allées) : rien n'y a été tapé par vorlane ; "
               "relance une fois le panneau libre";
    return "une personne tape dans le panneau " + std::string(target) +
           " (tmux a vu ses touches) : rien n'y a été tapé par vorlane ; relance une fois le panneau libre";
}

namespace {

std::string pane_changed_text(std::string_view target, std::string_view what) {
    return "le panneau " + std::string(target) + " a changé entre chaque regard de vorlane et sa touche (" +
           std::string(what) + ") : rien n'y a été tapé ; relance";
}

constexpr std::string_view STALE_LOOKS = "les regards de vorlane sur le panneau ";

std::string stale_looks_text(std::string_view target) {
    return std::string(STALE_LOOKS) + std::string(target) + " sont venus trop longtemps avant sa touche pour s'y fier "
           "(plus de " + std::to_string(LOOK_FRESH.count()) + " s : la machine est trop chargée) : rien n'y a été "
           "tapé ; relance";
}

}  // namespace

bool key_given_up(std::string_view error) {
    return error.starts_with("une personne tape dans le panneau ") ||
           error.starts_with("une personne tape dans une session qui montre le panneau ") ||
           error.starts_with(STALE_LOOKS) ||
           (error.starts_with("le panneau ") &&
            error.find(" a changé entre chaque regard de vorlane et sa touche") != std::string_view::npos);
}

Result<KeyLook> look_before_key(std::string_view target) {
    // What the key's condition compares is read first: whatever changes
    // after it, before the screen is captured, holds the key back. Every
    // session's clients count there: a key through any of them may have
    // reached the pane.
    TmuxCommand command{"display-message", "-p", "-t", std::string(target),
                        "#{pane_in_mode}|#{pane_mode}|#{cursor_x}|#{cursor_y}|#{S:#{session_activity}-}|#{pane_id}|#{" +
                            std::string(OWN_KEY_OPTION) + "}|#{window_activity}|#{pane_pid}|#{pane_dead}",
                        ";"};
    for (std::string& arg : clients_command(CLIENT_PREFIX)) command.push_back(std::move(arg));
    auto out = tmux_output(std::move(command), "regard tmux avant une touche");
    if (!out) return fail(out.error());
    if (!out->success()) return fail(tmux_error_text(*out, target));
    const std::string printed = text::decode_lossy(out->out);
    const auto lines = text::lines(printed);
    const auto fields = lines.empty() ? std::vector<std::string>{} : text::split(text::trim(lines[0]), "|");
    if (fields.size() != 10) return fail("regard tmux avant une touche : réponse illisible du panneau");
    KeyLook look;
    // Taken before the screen: a pause while it is captured counts too.
    look.taken = clock::steady_now();
    if (fields[0] == "1") look.mode = fields[1].empty() ? std::string("inconnu") : fields[1];
    look.cursor_x = text::parse_u32(fields[2]).value_or(0);
    look.cursor_y = text::parse_u32(fields[3]).value_or(0);
    // Only digits and dashes go into the key's condition.
    for (char c : fields[4])
        if (text::is_ascii_digit(c) || c == '-') look.person_keys_at += c;
    std::vector<ClientKeys> clients;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (auto client = client_line(lines[i], CLIENT_PREFIX, fields[5])) clients.push_back(std::move(*client));
    const PersonKeys keys = person_keys_into(fields[5], clients);
    // Compared with tmux's own clock, the system's, not the test seam.
    if (keys.second) {
        look.person_keys_age = static_cast<long long>(std::time(nullptr)) - *keys.second;
        look.person_typing = *look.person_keys_age < PERSON_QUIET_SECONDS;
        look.person_key_second = keys.second;
        look.person_unsure = keys.unsure;
    }
    look.person_since_own = person_key_since(keys, fields[6]);
    look.person_seen_since_own = person_key_since(keys, own_key_second(fields[6]));
    look.own_key_noted = std::string(text::trim(fields[6]));
    look.pane_id = fields[5];
    look.pane_pid = fields[8];
    look.pane_dead = fields[9] == "1";
    if (auto out_at = text::parse_u64(digits_only(fields[7]))) look.output_second = static_cast<long long>(*out_at);
    auto view = TmuxPane::capture_view(target);
    if (!view) return fail(view.error());
    look.view = std::move(*view);
    return look;
}

bool drawn_since_person(const KeyLook& look) {
    if (!look.person_key_second) return true;
    if (look.output_second && *look.output_second > *look.person_key_second) return true;
    return look.person_keys_age && *look.person_keys_age >= PERSON_KEYS_DRAWN.count();
}

namespace {

// What tmux, holding a key back, saw change since `look`: `held` is its line
// "{HELD}|{in mode}|{cursor x}|{cursor y}|{sessions' activity}".
std::string what_changed(const KeyLook& look, std::string_view held) {
    const auto fields = text::split(text::trim(held), "|");
    if (fields.size() != 5) return "tmux l'a vu changer";
    std::vector<std::string> seen;
    if (fields[1] == "1") seen.emplace_back("il est passé dans un mode tmux");
    if (fields[2] != std::to_string(look.cursor_x) || fields[3] != std::to_string(look.cursor_y))
        seen.emplace_back("son curseur a bougé");
    std::string activity;
    for (char c : fields[4])
        if (text::is_ascii_digit(c) || c == '-') activity += c;
    if (activity != look.person_keys_at) seen.emplace_back("une personne a tapé dans une session de tmux");
    return seen.empty() ? "tmux l'a vu changer" : text::join(seen, ", ");
}

}  // namespace

Result<Keyed> key_as_seen(std::string_view target, const KeyLook& look, const TmuxCommand& command,
                          std::string* changed) {
    if (clock::steady_now() - look.taken > LOOK_FRESH) return Keyed::Stale;
    if (!look.mode.empty() || look.person_typing) {
        if (changed) *changed = look.mode.empty() ? "une personne y tape" : "il est dans un mode tmux";
        return Keyed::HeldBack;
    }
    const std::string pane(target);
    // The client a road checked here is the only one it types to.
    const auto pinned = check_pinned_client_as_seen(look.pane_id, look.pane_pid, look.pane_dead);
    if (!pinned) return fail(pinned.error());
    // tmux tests whether the pane changed and, in the same call, types only
    // when it did not: the typing commands come last. The time of the key,
    // taken before the call, is noted with it: a person's key in that
    // second or later is told after it.
    const std::string second = std::to_string(static_cast<long long>(std::time(nullptr)));
    const TmuxCommand noted{"set-option", "-p", "-t", pane, std::string(OWN_KEY_OPTION),
                            look.view.composer_hint_plain ? std::string(OWN_KEY_UNVOUCHED) + second : second};
    const std::string condition = "#{||:#{pane_in_mode},#{||:#{!=:#{cursor_x}," + std::to_string(look.cursor_x) +
                                "},#{||:#{!=:#{cursor_y}," + std::to_string(look.cursor_y) +
                                "},#{||:#{!=:#{S:#{session_activity}-}," + look.person_keys_at + "}," +
                                (*pinned ? "#{!=:#{pane_pid}," + std::to_string((*pinned)->pane.pid) + "}" : "0") + "}}}}";
    // Held back, tmux tells what it sees instead.
    const std::string seen = std::string(HELD) + "|#{pane_in_mode}|#{cursor_x}|#{cursor_y}|#{S:#{session_activity}-}";
    auto out = tmux_output({"if-shell", "-F", "-t", pane, condition,
                            tmux_command_list({{"display-message", "-p", seen}}),
                            tmux_command_list({command, noted, {"display-message", "-p", std::string(TYPED)}})},
                           "touche tmux");
    if (!out) return fail(out.error());
    // What tmux printed tells first: a command of the person's that failed
    // after the key (a hook on the paste, say) makes tmux end in failure, yet
    // the key was typed, and a key typed is never told as one held back. A
    // failing typing command stops the list before the word is printed.
    const std::string printed = text::decode_lossy(out->out);
    if (printed.ends_with(std::string(TYPED) + "\n")) return Keyed::Typed;
    if (!out->success()) return fail(tmux_error_text(*out, target));
    if (const auto held = printed.rfind(std::string(HELD) + "|"); held != std::string::npos) {
        if (changed) *changed = what_changed(look, std::string_view(printed).substr(held));
        return Keyed::HeldBack;
    }
    return fail("tmux n'a pas dit s'il a tapé dans le panneau " + pane);
}

Result<KeyLook> type_when(std::string_view target, const TmuxCommand& command, const KeyWaits& waits,
                          const KeyJudge& judge) {
    const auto given_up = Clock::now() + waits.patience;
    bool waited = false;
    std::string changed;
    while (true) {
        if (cancelled(waits.stop_file)) return fail(stopped_waiting(target));
        auto look = look_before_key(target);
        if (!look) return fail(look.error());
        if (auto same = check_pinned_client_as_seen(look->pane_id, look->pane_pid, look->pane_dead); !same)
            return fail(same.error());
        // Only the first look after a wait is told so: its judge starts
        // over from there.
        look->after_wait = std::exchange(waited, false);
        const bool late = Clock::now() >= given_up;
        if (!look->mode.empty()) {
            if (late) return fail(waits.in_mode(target, look->mode));
            std::this_thread::sleep_for(MODE_POLL);
        } else if (look->person_typing) {
            if (late) return fail(person_typing_text(target, look->person_unsure));
            std::this_thread::sleep_for(MODE_POLL);
        } else {
            auto verdict = judge(*look);
            if (!verdict) return fail(verdict.error());
            if (!*verdict) {
                std::this_thread::sleep_for(KEY_POLL);
                continue;
            }
            if (cancelled(waits.stop_file)) return fail(stopped_waiting(target));
            auto keyed = key_as_seen(target, *look, command, &changed);
            if (!keyed) return fail(keyed.error());
            if (*keyed == Keyed::Typed) return look;
            if (late)
                return fail(*keyed == Keyed::Stale ? stale_looks_text(target) : pane_changed_text(target, changed));
            std::this_thread::sleep_for(KEY_POLL);
        }
        waited = true;
    }
}

}  // namespace vorlane::pilot
