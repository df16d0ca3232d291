#pragma once
// The page's named commands: a call carries a command name and a JSON
// argument object and is answered once, with one JSON value or one French
// text. Window commands run on the caller's (the window's) thread; the others
// run as tasks on the worker pool, which decode their arguments there.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app.hpp"
#include "runtime.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "wire.hpp"

namespace vorlane::desktop {

using Reply = Result<json::OrderedJson>;
using Responder = std::function<void(Reply)>;

enum class Runs { Window, Async };

// The arguments of one call, decoded one by one in the order of the table.
// After the first failure every later `take` gives none, and `failure()` is
// the bridge's text "invalid args `{key}` for command `{name}`: {complaint}".
class Args {
public:
    Args(std::string_view command, const json::Json& object) : command_(command), object_(object) {}

    // A required value, or an optional one (std::optional<T>) that null or a
    // missing key leave absent.
    template <class T>
    std::optional<T> take(std::string_view key) {
        if (failure_) return std::nullopt;
        const json::Json* value = find(key);
        if (value == nullptr) {
            if constexpr (wire::is_optional_v<T>) return T{};
            refuse(key, "command " + std::string(command_) + " missing required key " + std::string(key));
            return std::nullopt;
        }
        auto read = wire::read_value<T>(*value);
        if (!read) {
            refuse(key, read.error());
            return std::nullopt;
        }
        return std::move(*read);
    }

    std::string_view command() const { return command_; }
    bool ok() const { return !failure_; }
    std::unexpected<std::string> failure() const { return std::unexpected(failure_.value_or("")); }

private:
    const json::Json* find(std::string_view key) const;
    void refuse(std::string_view key, std::string_view complaint);

    std::string_view command_;
    const json::Json& object_;
    std::optional<std::string> failure_;
};

struct CommandEntry {
    std::string_view name;
    Runs runs;
    Reply (*handle)(AppHandle& app, Args& args);
};

// The 65 commands of the program.
std::span<const CommandEntry> command_table();

// "Command {name} not found": the answer to a name that is not a command.
std::string command_not_found(std::string_view name);

// What one call may carry, checked before anything is looked up for it: the
// whole call as text (a page message, a line of the harness), and each text
// inside its arguments (keys included).
inline constexpr std::size_t kMaxCallBytes = 4u << 20;
inline constexpr std::size_t kMaxArgumentTextBytes = 1u << 20;
// The refusal of a call longer than kMaxCallBytes, which is never read as JSON.
std::string call_too_long();
// The refusal of a call's text before it is read as JSON: longer than
// kMaxCallBytes, or nesting deeper or holding more values than a message
// from any peer may (json::MessageBounds, as for the MCP servers), which
// would cost far more memory than its bytes or exhaust the stack once built.
// None when the text is within them or is no JSON at all (the caller's own
// refusal of an unreadable call then applies).
std::optional<std::string> refuse_call_text(std::string_view text);

// Calls whose body runs on the worker pool, running or waiting for a worker,
// at most: a call over it is answered at once with too_many_calls(), so the
// arguments held never pile up.
inline constexpr std::size_t kMaxCallsInFlight = 64;
std::string too_many_calls();
// The refusal of the first text of `args` longer than kMaxArgumentTextBytes,
// or none.
std::optional<std::string> oversized_argument(std::string_view command, const json::Json& args);

class Router {
public:
    Router(AppHandle app, WorkerPool& pool) : app_(app), pool_(pool) {}

    // Answers the call through `respond`, at once or when its task ends.
    // False when the name is none of the commands: nothing ran, nothing was
    // answered. Names match byte for byte.
    bool dispatch(std::string_view name, json::Json args, Responder respond);

private:
    Reply run(const CommandEntry& entry, const json::Json& args);

    AppHandle app_;
    WorkerPool& pool_;
    std::atomic<std::size_t> in_flight_{0};
};

// A result record or value as the page receives it.
template <class T>
Reply reply(const Result<T>& result) {
    if (!result) return std::unexpected(result.error());
    return wire::to_json(*result);
}

}  // namespace vorlane::desktop
