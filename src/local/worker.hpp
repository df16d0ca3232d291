#pragma once
// The local agent worker: a local model as a member of the message bus. It
// watches one agent's inbox and answers every direct message with the model,
// keeping no state of its own beyond the read markers on disk.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "workspace/bus.hpp"

namespace vorlane::worker {

inline constexpr std::string_view SYSTEM =
    "Tu es un agent de l'orchestre Vorlane (assistant IA local). Réponds de façon concise et utile, en "
    "français, en 1 à 5 phrases. Pas de préambule, pas de blabla.";

// The text unchanged when it has at most `max` characters, else its first
// `max` characters followed by "…" (for console lines).
std::string trunc(std::string_view text, std::size_t max);

// What is put to the model: "[subject] body", or the bare body when the
// subject is empty or "message".
std::string prompt_for(std::string_view subject, std::string_view body);

// The answer without its first "<think>…</think>" block, trimmed.
std::string strip_reasoning(std::string_view answer);

// True for the subjects of answers ("re: …", "erreur"): answering them would let
// two workers, or a worker and its own error replies, talk to each other forever.
bool is_reply(std::string_view subject);

// How the worker loops: a pass every 2 s without end for users; a test gives a
// stand-in sleep and a bound, and the run then returns once the bound says stop.
struct Loop {
    std::chrono::milliseconds pause{std::chrono::seconds(2)};
    bus::Sleeper sleep = bus::sleep_for;
    std::function<bool()> keep_going = [] { return true; };
};

// Runs the worker for agent `name` on model `model`. Returns only with the
// error that stopped it: the workspace could not be prepared, the inbox could
// not be read, or a read marker could not be written.
FileResult<void> run(std::string_view name, std::string_view model, const Loop& loop = {});

}  // namespace vorlane::worker
