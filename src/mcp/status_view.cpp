// The status view, the persisted-file counts it shares with the incidents
// view, the privacy flags, and the text rules of every view.
#include <filesystem>

#include "diagnostics/health.hpp"
#include "diagnostics/redaction.hpp"
#include "diagnostics/runs.hpp"
#include "mcp/views.hpp"
#include "pilot/receipts.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workplan/plan_state.hpp"
#include "workspace/projects.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {

namespace fs = std::filesystem;

// The single entry point for identifiers in the views, so a change to their cleaning is made here
// and applies wherever view_id is used.
std::string view_id(std::string_view text) { return diagnostics::clean_id_text(text); }

std::string redacted(std::string_view text) { return diagnostics::sanitize_message(text); }

// Sanitizing comes before cutting: a cut made first could split a sensitive piece of text so that
// the sanitizer no longer recognises it.
std::string redacted_cut(std::string_view text, std::size_t chars) {
    return text::take_chars(diagnostics::sanitize_message(text), chars);
}

// Keeps an absent id apart from an empty one: the first gives null, the second a string.
Json view_id_or_null(const std::optional<std::string>& text) { return text ? Json(view_id(*text)) : Json(nullptr); }

// Takes the extension without its dot: state looks for .state. A folder that cannot be listed
// counts as 0, so a new workspace shows no files instead of an error.
std::uint64_t count_extension(const fs::path& folder, std::string_view extension) {
    auto entries = files::entries_with_extension(folder, "." + std::string(extension));
    return entries ? entries->size() : 0;
}

Json PersistenceHealth::to_json() const {
    return Json{
        {"project_profile_files", project_profile_files},
        {"configured_projects", configured_projects},
        {"unreadable_project_profiles", unreadable_project_profiles},
        {"plan_state_files", plan_state_files},
        {"plan_states", plan_states},
        {"unreadable_plan_states", unreadable_plan_states},
        {"pilot_receipt_files", pilot_receipt_files},
        {"pilot_receipts", pilot_receipts},
        {"unreadable_pilot_receipts", unreadable_pilot_receipts},
        {"journey_state_files", journey_state_files},
        {"journeys", journeys},
        {"unreadable_journeys", unreadable_journeys},
        {"continuity_state_files", continuity_state_files},
        {"continuity_states", continuity_states},
        {"unreadable_continuity_states", unreadable_continuity_states},
    };
}

namespace {

// Unsigned subtraction would wrap to a huge number when b is larger, which can happen if a file is
// added between the two counts: 3 minus 4 gives 0 here.
std::uint64_t saturating_minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Compares, for each kind of record, the files on disk with the records that could be read, and
// reports the gap as unreadable. Files are counted by extension, so each extension and folder
// named here must match where the records are written.
PersistenceHealth persistence_health(const config::Workspace& ws) {
    PersistenceHealth h;
    const auto [project_files, project_valid] = projects::configured_file_health(ws);
    h.project_profile_files = project_files;
    h.configured_projects = project_valid;

    h.plan_state_files = count_extension(ws.root / "pilot" / "plans", "state");
    // The file count serves as the listing's limit, so it must be taken first; a smaller fixed
    // limit would make good records look unreadable. The floor of 1 avoids asking for a limit of 0
    // when the folder is empty.
    h.plan_states = orchestrator::list_states(ws.root, std::max<std::uint64_t>(h.plan_state_files, 1)).size();

    h.pilot_receipt_files = count_extension(ws.root / "pilot" / "receipts", "receipt");
    h.pilot_receipts = pilot::list_receipts(ws.root, std::max<std::uint64_t>(h.pilot_receipt_files, 1)).size();

    // Journeys come with their own count of invalid files, so they need no subtraction below.
    const auto journeys = journey::file_health(ws.root);
    h.journey_state_files = journeys.files;
    h.journeys = journeys.valid;
    h.unreadable_journeys = journeys.invalid;

    // Counted without the listing's cap of 200, so that a large folder of
    // good states is not reported as unreadable.
    h.continuity_state_files = count_extension(continuity::continuity_dir(ws), "json");
    h.continuity_states = continuity::count_valid(ws);

    // With 7 profile files and 5 configured projects, this gives 2 unreadable.
    h.unreadable_project_profiles = saturating_minus(h.project_profile_files, h.configured_projects);
    h.unreadable_plan_states = saturating_minus(h.plan_state_files, h.plan_states);
    h.unreadable_pilot_receipts = saturating_minus(h.pilot_receipt_files, h.pilot_receipts);
    h.unreadable_continuity_states = saturating_minus(h.continuity_state_files, h.continuity_states);
    return h;
}

// One function serves both the status view and the top of the snapshot, so the two cannot drift
// apart. The values are fixed declarations, not measurements; code that begins to store one of
// these things must change them.
Json privacy_contract() {
    return Json{
        {"prompt_stored", false},        {"model_output_stored", false}, {"gate_output_stored", false},
        {"personal_path_stored", false}, {"tmux_target_stored", false},  {"credential_stored", false},
        {"network_listener", false},
    };
}

// Gathers the journal figures, the file counts and the fixed server description. Nothing here
// fails the call: a missing workspace folder shows as workspace_ready false.
Json status_payload(const config::Workspace& ws) {
    // The statistics and the health share one pass over the journal.
    const auto [stats, health] = diagnostics::journal_status(ws);
    const auto persisted = persistence_health(ws);
    std::error_code ec;
    // The error_code overload turns a missing or unreadable folder into false instead of an
    // exception.
    const bool ready = fs::is_directory(ws.folder(), ec);

    Json view = Json::object();
    view["schema"] = "vorlane.mcp.status.v1";
    view["server"] = Json{{"name", kServerName},
                          {"version", kServerVersion},
                          {"protocol_version", "2025-11-25"},
                          {"transport", "stdio"}};
    view["read_only"] = true;
    view["workspace_ready"] = ready;
    view["diagnostics"] = Json(stats.to_json());
    // The cast sends the score as a plain number whatever the width of its declared type.
    view["health"] = Json{{"score", static_cast<unsigned>(health.score)},
                          {"healthy", health.healthy},
                          {"open_incidents", health.open_incidents},
                          {"stale_runs", health.stale_runs},
                          {"recent_errors", health.recent_errors},
                          {"reasons", health.reasons}};
    view["persisted"] = persisted.to_json();
    view["privacy"] = privacy_contract();
    // Separate from the preparation server's list, with words such as launch_mission and cancel
    // that the other does not have.
    view["forbidden_capabilities"] = Json::array({"launch_mission", "inject_prompt", "approve", "execute", "cancel",
                                                  "write_file", "run_gate", "install", "publish"});
    return view;
}

}  // namespace vorlane::mcp
