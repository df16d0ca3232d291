#include "orch_state.hpp"

#include <algorithm>
#include <array>
#include <system_error>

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

constexpr std::array<std::string_view, 10> kStatuses = {"idle",    "draft",   "preflight", "queued",    "running",
                                                        "cancelling", "cancelled", "succeeded", "failed", "interrupted"};

bool running(std::string_view status) { return status == "queued" || status == "running" || status == "cancelling"; }

OrchUiState default_state() {
    OrchUiState state;
    state.schema = std::string(kSchema);
    state.status = "idle";
    return state;
}

}  // namespace

std::string safe_id(std::string_view text) { return diagnostics::clean_id_chars(text::trim(text), 120); }

OrchUiState normalize(OrchUiState state) {
    state.schema = std::string(kSchema);
    state.project_id = safe_id(state.project_id);
    std::erase(state.task, '\0');
    state.task = text::take_chars(state.task, kMaxTaskChars);
    std::vector<std::string> agents;
    for (const auto& name : state.selected_agents) {
        std::string id = safe_id(name);
        const auto entry = agent::find(id);
        if (entry && entry->kind != agent::AgentKind::GpuWorker) agents.push_back(std::move(id));
    }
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
    if (!read || read->schema != kSchema) return default_state();
    OrchUiState state = normalize(std::move(*read));
    if (running(state.status)) {
        state.status = "interrupted";
        state.last_event = OrchUiEvent{message::now_stamp(), "warning", "interrupted_on_restart",
                                       "Mission interrompue par la fermeture de Vorlane ; aucune relance automatique."};
    }
    return state;
}

Result<OrchUiState> save(const fs::path& root, OrchUiState state) {
    state = normalize(std::move(state));
    const fs::path path = file_path(root);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(files::error_text(ec));
    std::string text;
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

OrchUiState orch_ui_state_load() {
    const fs::path root = config::Workspace::resolve().root;
    OrchUiState state = load(root);
    if (state.status == "interrupted") (void)save(root, state);
    return state;
}

Result<OrchUiState> orch_ui_state_save(OrchUiState state) {
    const config::Workspace ws = config::Workspace::resolve();
    if (auto apart = workspace_apart_from_known_projects(ws); !apart) return fail(std::move(apart.error()));
    return save(ws.root, std::move(state));
}

}  // namespace vorlane::desktop::orch_state
