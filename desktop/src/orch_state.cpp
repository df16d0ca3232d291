/*
 * Keeps one UI state in a JSON file and brings it up to date from the journey records. What is
 * read from the file and what is about to be written both pass through the same normalisation, so
 * the two sides agree on what a valid state is. Loading for the page goes through three steps:
 * read and mark a cut-off run, save that mark, then let a newer build journey replace the status
 * and last event. That last result is returned without being written.
 */
#include "orch_state.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "diagnostics/journey.hpp"
#include "diagnostics/redaction.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/config.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop::orch_state {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxTaskChars = 12000;
// The state holds at most 12 000 characters of task: far below this bound.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// Normalisation turns a word missing from this list into "idle", so a status that `tell` writes
// must also appear here or it is lost on the way out.
constexpr std::array<std::string_view, 10> kStatuses = {"idle",    "draft",   "preflight", "queued",    "running",
                                                        "cancelling", "cancelled", "succeeded", "failed", "interrupted"};

// These are the statuses that `load` cannot take at face value after a restart. "draft" and
// "preflight" are not among them and come back as they were saved.
bool running(std::string_view status) { return status == "queued" || status == "running" || status == "cancelling"; }

OrchUiState default_state() {
    OrchUiState state;
    state.schema = std::string(kSchema);
    state.status = "idle";
    return state;
}

// The newest journey of the project (of any project for a state without
// one) whose GO was given and that changed at or after `since`.
std::optional<journey::JourneyState> newest_build(const fs::path& root, std::string_view project_id,
                                                  std::uint64_t since) {
    std::optional<journey::JourneyState> newest;
    for (journey::JourneyState& j : journey::list(root, journey::kListCap)) {
        // An empty project id lets journeys of all projects through. The time test is inclusive,
        // and the strict comparison below keeps the first one listed when two journeys changed at
        // the same moment.
        if (!project_id.empty() && j.project_id != project_id) continue;
        if (j.status == journey::kConsulted || j.updated_at < since) continue;
        if (!newest || j.updated_at > newest->updated_at) newest = std::move(j);
    }
    return newest;
}

// The status word and the event that a journey's status tells.
void tell(OrchUiState& state, const journey::JourneyState& j) {
    // A journey may lack a run id or a reason; both then become empty text, so the messages below
    // can be formatted without further tests.
    const std::string run = j.build_run_id.value_or("");
    const std::string done = fmt::format("{}/{} tâche(s)", j.completed_tasks, j.total_tasks);
    const std::string why = j.reason ? " : " + *j.reason : std::string();
    struct Told {
        std::string_view status, level, code;
        std::string message;
    };
    Told told;
    if (j.status == journey::kAuthorized)
        told = {"interrupted", "warning", "ORCH-GO-GIVEN",
                fmt::format("GO donné ; la construction {} n'a pas démarré.", run)};
    else if (j.status == journey::kBuilding)
        told = {"running", "info", "ORCH-BUILD-STARTED",
                fmt::format("GO donné ; construction {} démarrée · {}.", run, done)};
    else if (j.status == journey::kPaused)
        told = {"interrupted", "warning", "ORCH-BUILD-INTERRUPTED",
                fmt::format("Construction {} interrompue · {}{} ; reprise possible.", run, done, why)};
    else if (j.status == journey::kSucceeded)
        told = {"succeeded", "success", "ORCH-BUILD-GREEN", fmt::format("Construction {} verte · {}.", run, done)};
    else if (j.status == journey::kFailed)
        told = {"failed", "error", "ORCH-BUILD-FAILED", fmt::format("Construction {} en échec · {}{}.", run, done, why)};
    else if (j.status == journey::kCancelled)
        told = {"cancelled", "warning", "ORCH-CANCELLED", fmt::format("Construction {} annulée · {}.", run, done)};
    else
        return;
    // Reached for a recognised status alone; the last branch above returns before anything is
    // changed. The event takes the journey's own time, so a later call with this state finds the
    // same journey again through the inclusive test and tells the same thing.
    state.status = std::string(told.status);
    state.last_event = OrchUiEvent{j.updated_at, std::string(told.level), std::string(told.code), told.message};
}

}  // namespace

std::string safe_id(std::string_view text) { return diagnostics::clean_id_chars(text::trim(text), 120); }

OrchUiState normalize(OrchUiState state) {
    state.schema = std::string(kSchema);
    state.project_id = safe_id(state.project_id);
    // NUL characters go before the cut, so they do not use up part of the 12 000 characters.
    std::erase(state.task, '\0');
    state.task = text::take_chars(state.task, kMaxTaskChars);
    std::vector<std::string> agents;
    for (const auto& name : state.selected_agents) {
        std::string id = safe_id(name);
        // Ids are cleaned before the lookup, and a name absent from the roster is dropped without
        // an error. The list may end up empty.
        const auto entry = agent::find(id);
        if (entry && entry->kind != agent::AgentKind::GpuWorker) agents.push_back(std::move(id));
    }
    // `std::unique` removes neighbours only, so the sort has to come first: b, a, b becomes a, b,
    // b and then a, b.
    std::ranges::sort(agents);
    agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
    state.selected_agents = std::move(agents);
    if (std::ranges::find(kStatuses, state.status) == kStatuses.end()) state.status = "idle";
    if (state.last_event) {
        auto& e = *state.last_event;
        if (e.level != "success" && e.level != "warning" && e.level != "error") e.level = "info";
        e.code = safe_id(e.code);
        e.message = diagnostics::sanitize_message(e.message);
    }
    return state;
}

fs::path file_path(const fs::path& root) { return root / "orchestra" / "ui-state.json"; }

OrchUiState load(const fs::path& root) {
    auto content = files::read(file_path(root), kMaxFileBytes);
    if (!content) return default_state();
    auto parsed = json::parse_strict(*content);
    if (!parsed) return default_state();
    auto read = wire::read_value<OrchUiState>(*parsed);
    // The schema must be compared before `normalize`, which overwrites it with the current one and
    // would make a foreign file look valid.
    if (!read || read->schema != kSchema) return default_state();
    OrchUiState state = normalize(std::move(*read));
    // Tested after normalisation, so the status is one of the known words. The event is stamped
    // with the time of this load, and `told_by_records` then considers journeys changed from that
    // moment on.
    if (running(state.status)) {
        state.status = "interrupted";
        state.last_event = OrchUiEvent{message::now_stamp(), "warning", "interrupted_on_restart",
                                       "Mission interrompue par la fermeture de Vorlane ; aucune relance automatique."};
    }
    return state;
}

Result<OrchUiState> save(const fs::path& root, OrchUiState state) {
    // Normalised here as well, so callers may pass a raw state; what is returned is the state as
    // written, not the one received.
    state = normalize(std::move(state));
    const fs::path path = file_path(root);
    std::error_code ec;
    // An existing directory is not an error here, so the first save and later ones take the same
    // path.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    std::string text;
    // Serialising can throw; the exception is turned into a failed result before the file is
    // touched.
    try {
        text = json::dump_pretty(wire::to_json(state));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // The task text is the user's: the file is private from its first byte.
    if (auto written = files::write_atomic(path, text, files::kRecordMode); !written)
        return fail(files::error_text(written.error()));
    return state;
}

OrchUiState told_by_records(const fs::path& root, OrchUiState state) {
    if (state.updated_at == 0) return state;
    // The last event's time is preferred to the state's own. With an event at 100 and a state
    // updated at 120, a journey changed at 110 is still told, because 110 is not before 100.
    const std::uint64_t since = state.last_event ? state.last_event->timestamp : state.updated_at;
    if (auto j = newest_build(root, state.project_id, since)) tell(state, *j);
    return normalize(std::move(state));
}

OrchUiState orch_ui_state_load() {
    const fs::path root = config::Workspace::resolve().root;
    OrchUiState state = load(root);
    // Once the file says "interrupted", the next load no longer sees a running status and keeps
    // this restart event instead of stamping a new one.
    if (state.status == "interrupted") (void)save(root, state);
    return told_by_records(root, std::move(state));
}

Result<OrchUiState> orch_ui_state_save(OrchUiState state) {
    const config::Workspace ws = config::Workspace::resolve();
    // Checked before the save, so a refusal leaves the stored state as it was.
    if (auto apart = workspace_apart_from_known_projects(ws); !apart) return fail(std::move(apart.error()));
    return save(ws.root, std::move(state));
}

}  // namespace vorlane::desktop::orch_state
