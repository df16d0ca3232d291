#pragma once
// A team mission run: one consultation task put to a team at once — clients
// in tmux panes (a thread each), local models (one after the other on the
// mission's thread) and agents reached over the message bus — the
// contributions collected within fixed bounds, one local synthesis cleaned of
// execution claims and judged, budgets charged, and a run folder left under
// "runs". Nothing is built or changed in any project.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "missions/contributions.hpp"
#include "missions/judge.hpp"
#include "missions/run_folder.hpp"
#include "missions/runner_event.hpp"
#include "support/result.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"
#include "workspace/mission.hpp"

namespace vorlane::runner {

struct RunResult {
    std::string id;
    std::vector<Contribution> contributions;  // in collection order
    std::string synthesis;                    // cleaned; empty without contributions
    std::uint64_t tokens = 0;
    std::uint64_t mean_delay_s = 0;
    // The judge's verdict on the synthesis, with the mission's tests: what
    // the arena and a comparison score, so that no synthesis is judged twice.
    judge::Verdict verdict;
    // What of the run could not be written (a mission message, a reply file,
    // the synthesis or a journal of the run folder), one French sentence
    // each, in the order met: the run went on, but it is not whole.
    std::vector<std::string> unwritten;
};

// "mission #{id} incomplète : {…}" naming every file of the run that could
// not be written, or none when the run is whole. A run that is not whole is
// a failed run wherever it is counted: what it left cannot be read back,
// and a lost reply or synthesis says nothing of the model.
std::optional<std::string> incomplete(const RunResult& run);

// Called synchronously, on the mission's thread, for every event.
using Observer = std::function<void(Event)>;

// The system text of a member's local contribution.
inline constexpr std::string_view LOCAL_MEMBER_SYSTEM =
    "Tu participes à une équipe qui résout une tâche ENSEMBLE. Donne ta MEILLEURE contribution, concise et "
    "concrète, en français. Pas de préambule.";

// The bus message that asks an agent for its contribution.
std::string mission_body(std::string_view id, std::string_view team, std::string_view task, std::string_view to);

Result<RunResult> run_mission_with_runtime(const config::Workspace& ws, const bus::Bus& bus,
                                           const mission::Mission& mission, const MissionRuntime& runtime,
                                           const Observer& observer);

// The same with no cancel file, no panes and no preflight.
Result<RunResult> run_mission(const config::Workspace& ws, const bus::Bus& bus, const mission::Mission& mission,
                              const Observer& observer);

}  // namespace vorlane::runner
