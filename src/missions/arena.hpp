#pragma once
// The arena: the same team mission run several times for each candidate
// arrangement of agents, every final text judged, each arrangement scored
// with a 95 % Wilson interval, the coder experience of every member recorded
// in the skill ledger, and a report that recommends the lightest arrangement
// that suffices. The same experience predicts, without running anything, the
// smallest arrangement that should suffice.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "missions/judge.hpp"
#include "support/result.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"
#include "workspace/roles.hpp"

namespace vorlane::arena {

// Agent short names in the arrangement's own order; its label joins them with "+".
using Arrangement = std::vector<std::string>;

std::string label(const Arrangement& arrangement);

// One local model, then two, then three: qwen; qwen+phi; qwen+phi+mistral.
std::vector<Arrangement> default_arrangements();

// An argument such as "qwen, phi": split at ",", each piece trimmed (case
// kept), empty pieces dropped; none when no piece is left.
std::optional<Arrangement> parse_arrangement(std::string_view argument);

struct Suggestion {
    Arrangement arrangement;
    std::string basis;
    double expected_pct = 0;  // chance that at least one member succeeds, percent
    double floor_pct = 0;     // Wilson lower bound of the most reliable member, percent
    bool enough_data = false;  // every member has at least 3 recorded attempts
};

// Called before each run with the arrangement's label, the run's number
// (from 1) and the number of runs; each front end words it its own way.
using Progress = std::function<void(std::string_view label, std::uint32_t run, std::uint32_t runs)>;

struct ArenaOutcome {
    std::string report;
    std::vector<judge::ArrangementScore> scores;  // in arrangement order
    // Why the coder records could not be saved in the skill ledger (lock not
    // taken, write failure); the report and scores stand all the same.
    std::optional<std::string> ledger_error;
    // Whether the coder records were written into the skill ledger: never
    // when no run was judged.
    bool recorded = false;
};

// Runs the team mission of `task` `runs` times for each arrangement (its first
// member writes the synthesis), judges every synthesis with the tests, scores
// each arrangement and records, under the role coder, one attempt per judged
// run for every member. The records are applied to the ledger as it stands
// when the arena ends, under its lock, so changes made meanwhile by others
// are kept; an arena that fails records nothing.
// An arrangement without members, or a blank task, is refused before any
// run with `mission::incomplete`'s text. Its other errors are "arène
// annulée", seen before starting, before each
// arrangement and run, after a failed run, and by the missions themselves;
// and "arène non mesurée — {label} · run {i}/{runs} : {why}" for the first
// run that failed (an unknown agent, a run folder that cannot be made, a
// synthesis that never came), that was not written whole ("mission #…
// incomplète : …"), or whose answer could not be judged because the judge's
// tool cannot be used ("compilateur indisponible : …"): nothing is then
// scored or recorded.
Result<ArenaOutcome> run_arena_controlled(const config::Workspace& ws, const bus::Bus& bus, std::string_view task,
                                          const std::vector<Arrangement>& arrangements, std::uint32_t runs,
                                          const std::optional<std::string>& tests,
                                          const std::optional<std::filesystem::path>& cancel_file,
                                          const Progress& progress);

// Nothing, or "arène annulée" when a cancel file is given and exists.
Result<void> ensure_not_cancelled(const std::optional<std::filesystem::path>& cancel_file);

// The recommendation that ends an arena report: the cheapest arrangement at
// the best quality, or an escalation to a cloud model when none succeeds;
// empty text without scores.
std::string reco(const std::vector<judge::ArrangementScore>& scores);

// The smallest arrangement (fewest members first, given order kept among
// equals) whose members all have 3 coder attempts and whose most reliable
// member's Wilson floor reaches `min_floor_pct`; else the first arrangement
// with members, whatever its data; none without any.
std::optional<Suggestion> suggest(const roles::SkillLedger& ledger, const std::vector<Arrangement>& arrangements,
                                  double min_floor_pct);

}  // namespace vorlane::arena
