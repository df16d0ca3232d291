/*
 * Takes a page call from its name to its one answer, within fixed limits. dispatch finds the
 * command, refuses oversized argument texts, then runs window commands on the calling thread and
 * hands the others to the pool; both ways end in run, which turns exceptions into refusals. An
 * atomic counter shared by callers and workers bounds the pool's calls. dispatch does not check
 * the raw text: refuse_call_text is for the caller, before parsing.
 */
#include "router.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "support/text.hpp"

namespace vorlane::desktop {

// Arguments that are no object, such as null or an array, act like an empty one: optional values
// are absent, required ones refused. The pointer leads into the caller's JSON, which must outlive
// this object.
const json::Json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

void Args::refuse(std::string_view key, std::string_view complaint) {
    failure_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, complaint);
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string call_too_long() {
    // The shift turns bytes into Mio: 4194304 >> 20 gives 4.
    return fmt::format("appel refusé : plus de {} Mio", kMaxCallBytes >> 20);
}

std::optional<std::string> refuse_call_text(std::string_view text) {
    // The length goes first, so the bounds scan never reads more than kMaxCallBytes.
    if (text.size() > kMaxCallBytes) return call_too_long();
    constexpr json::MessageBounds bounds{};
    if (json::check_bounds(text, bounds) == json::BoundsCheck::Exceeded)
        return fmt::format("appel refusé : arguments imbriqués sur plus de {} niveaux ou de plus de {} valeurs",
                           bounds.max_nesting, bounds.max_values);
    return std::nullopt;
}

std::string too_many_calls() {
    return fmt::format("appel refusé : déjà {} appels en cours, réessayez quand l'un d'eux aura répondu",
                       kMaxCallsInFlight);
}

namespace {

// Whether a text of `value` (a key or a string) is longer than the bound,
// walked iteratively (a deeply nested value must not exhaust the stack).
bool has_oversized_text(const json::Json& value) {
    std::vector<const json::Json*> stack{&value};
    while (!stack.empty()) {
        const json::Json* v = stack.back();
        stack.pop_back();
        if (v->is_string()) {
            const auto& s = v->get_ref<const std::string&>();
            if (s.size() > kMaxArgumentTextBytes) return true;
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                // Sizes are in bytes and the test is strict, so a text of exactly 1 Mio passes.
                if (it.key().size() > kMaxArgumentTextBytes) return true;
                stack.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (const auto& item : *v) stack.push_back(&item);
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> oversized_argument(std::string_view command, const json::Json& args) {
    if (args.is_object()) {
        for (auto it = args.begin(); it != args.end(); ++it) {
            if (it.key().size() <= kMaxArgumentTextBytes && !has_oversized_text(it.value())) continue;
            // The key may itself be the oversized text, so at most 40 characters of it are quoted:
            // 40 are shown whole, 41 as the first 40 and an ellipsis.
            std::string key = text::escape_controls(text::take_chars(it.key(), 40));
            if (text::char_count(it.key()) > 40) key += "…";
            return fmt::format("argument « {} » de la commande {} refusé : un texte dépasse {} Mio", key, command,
                               kMaxArgumentTextBytes >> 20);
        }
        return std::nullopt;
    }
    // Without an object there is no key to name, so the refusal speaks of the arguments as a
    // whole.
    if (has_oversized_text(args))
        return fmt::format("arguments de la commande {} refusés : un texte dépasse {} Mio", command,
                           kMaxArgumentTextBytes >> 20);
    return std::nullopt;
}

bool Router::dispatch(std::string_view name, json::Json args, Responder respond) {
    const auto table = command_table();
    const auto it = std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == name; });
    if (it == table.end()) return false;
    // Bound to the table's element, not to the local span, because the pool task uses it after
    // dispatch has returned.
    const CommandEntry& entry = *it;
    // Refused before any body runs, so no lookup ever works on such a text.
    if (auto refusal = oversized_argument(entry.name, args)) {
        respond(fail(std::move(*refusal)));
        return true;
    }
    if (entry.runs == Runs::Window) {
        respond(run(entry, args));
        return true;
    }
    // Counting before testing keeps two callers from both taking the last place: from 63, they get
    // 64 and 65, and the second steps back.
    if (++in_flight_ > kMaxCallsInFlight) {
        --in_flight_;
        respond(fail(too_many_calls()));
        return true;
    }
    pool_.submit([this, &entry, args = std::move(args), respond = std::move(respond)]() mutable {
        Reply reply = run(entry, args);
        // The arguments go before the answer does: once a caller is
        // answered, its call holds nothing any more.
        json::Json().swap(args);
        // The place is freed before the answer, so a caller that calls again on being answered
        // does not find its own finished call counted.
        --in_flight_;
        respond(std::move(reply));
    });
    return true;
}

Reply Router::run(const CommandEntry& entry, const json::Json& args) {
    // A body that fails abruptly answers the call instead of taking the
    // program down with it.
    try {
        Args decoded(entry.name, args);
        return entry.handle(app_, decoded);
    } catch (...) {
        return fail(fmt::format("commande {} interrompue : {}", entry.name,
                                failure_description(std::current_exception())));
    }
}

}  // namespace vorlane::desktop
