#include "router.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorlane::desktop {

const json::Json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

void Args::refuse(std::string_view key, std::string_view complaint) {
    failure_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, complaint);
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

bool Router::dispatch(std::string_view name, json::Json args, Responder respond) {
    const auto table = command_table();
    const auto it = std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == name; });
    if (it == table.end()) return false;
    const CommandEntry& entry = *it;
    if (entry.runs == Runs::Window) {
        respond(run(entry, args));
        return true;
    }
    pool_.submit([this, &entry, args = std::move(args), respond = std::move(respond)] { respond(run(entry, args)); });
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
