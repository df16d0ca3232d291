#pragma once
// A team mission file: "key = value" lines with "#" comments, naming the
// task, the agents, the agent that writes the synthesis, its tests, how long
// to wait for the agents and how many runs to make.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vorlane::mission {

struct Mission {
    std::string task;
    std::vector<std::string> agents;
    std::string synth;
    std::string tests;
    std::uint64_t wait = 90;  // seconds
    std::uint32_t runs = 3;   // at least 1
};

// Reads the file whole; an unreadable file is its error, text that is not
// UTF-8 is errc::illegal_byte_sequence.
FileResult<Mission> load(const std::filesystem::path& path);

// `load` for a front end: a refusal that names the file, its control
// characters escaped: "lecture de « {} » impossible : {}", "le fichier de
// mission « {} » n'est pas un fichier ordinaire" (a folder, a FIFO, a
// device: never waited on), "… n'est pas un texte UTF-8 valide".
Result<Mission> read_file(const std::filesystem::path& path);

// Never fails: unknown keys are ignored and unreadable numbers take their defaults.
Mission parse(std::string_view text);

// What a mission lacks to be run: nothing, or "mission invalide : il faut
// `task = \"...\"` et `agents = [...]`" when its task is blank or its team
// empty. A team of nobody has no answer to give, so nothing made of its runs
// (a duel, an arena's scores) may be told as a result.
std::optional<std::string> incomplete(const Mission& mission);

}  // namespace vorlane::mission
