/*
 * Turns the bus folders into flow rows, and sends one task to several agents as bus messages. For
 * reading, collect_flows takes the recipient and the id from a file's name and the sender, subject
 * and body from its parsed text; the two folders' rows are then merged and sorted. For sending,
 * the task and the agent names are checked before the workspace is prepared, so one unknown name
 * refuses the whole request.
 */
#include "bus_commands.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "missions/run_folder.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/agent.hpp"
#include "workspace/bus.hpp"
#include "workspace/config.hpp"
#include "workspace/message.hpp"
#include "workspace_gate.hpp"

namespace vorlane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBodyChars = 360;

// The rows of one folder, in the order its listing gives.
void collect_flows(const fs::path& dir, bool broadcast, std::vector<FlowDto>& out) {
    const std::string_view prefix = broadcast ? "GLOBAL-" : "TO-";
    (void)files::for_each_entry(dir, [&](const fs::directory_entry& entry) {
        const std::string name = text::decode_lossy(entry.path().filename().native());
        if (name.size() <= 2 || !name.ends_with(".md") || !name.starts_with(prefix)) return;
        const message::Parsed parsed = message::parse(files::read_text_or_empty(entry.path()));
        // The suffix test above guarantees at least three characters, so this subtraction cannot
        // wrap.
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 3);
        FlowDto row;
        row.from = text::lower(parsed.from);
        if (broadcast) {
            row.to = "tous";
        } else {
            // TO-CODEX-17.md has the stem TO-CODEX-17 and the rest CODEX-17, which gives codex; a
            // rest without a dash is taken whole.
            const std::string_view rest = stem.substr(prefix.size());
            row.to = text::lower(rest.substr(0, rest.find('-')));
        }
        // The id follows the last dash, 17 in TO-CODEX-17. Both prefixes hold a dash, so one is
        // always found.
        row.ts = std::string(stem.substr(stem.rfind('-') + 1));
        row.subject = parsed.subject;
        // Counted on the whole body before the cut: 1000 characters give chars 1000 beside a
        // 360-character body.
        row.chars = text::char_count(parsed.body);
        row.body = text::take_chars(parsed.body, kBodyChars);
        out.push_back(std::move(row));
    });
}

std::string mission_body(std::string_view id, std::string_view team, std::string_view task, std::string_view to) {
    return fmt::format(
        "[MISSION #{0} — ÉQUIPE : {1}]\n\nTÂCHE :\n{2}\n\nApporte ta contribution (proposition, code, critique ou "
        "amélioration) ; tu peux interpeller un coéquipier. Réponds au chef :\n  VORLANE_ME={3} vorlane send chef "
        "\"re#{0}\" \"<ta contribution>\"",
        id, team, task, to);
}

}  // namespace

std::vector<FlowDto> bus_flows() {
    const config::Workspace ws = config::Workspace::resolve();
    (void)make_workspace(ws);
    std::vector<FlowDto> rows;
    collect_flows(ws.bus_dir(), false, rows);
    collect_flows(ws.global_dir(), true, rows);
    // Ids compare as text; on equal ids the stable sort keeps direct rows before broadcasts.
    std::stable_sort(rows.begin(), rows.end(), [](const FlowDto& a, const FlowDto& b) { return a.ts < b.ts; });
    return rows;
}

Result<void> dispatch_task(const std::string& task, const std::vector<std::string>& agents) {
    if (text::trim(task).empty()) return fail("tâche vide");
    if (agents.empty()) return fail("aucune IA sélectionnée");
    // Every recipient is checked before anything is sent.
    for (const std::string& agent : agents)
        if (!agent::find(agent)) return fail(fmt::format("agent inconnu : « {} »", text::escape_controls(agent)));
    const config::Workspace ws = config::Workspace::resolve();
    if (auto made = make_workspace(ws); !made) return made;
    auto bus = bus::Bus::make(ws);
    if (!bus) return fail(files::error_text(bus.error()));
    const std::string id = runner::mission_id(task);
    const std::string team = text::join(agents, ", ");
    // Messages go out in list order, and a failed send ends the loop with the earlier ones already
    // sent.
    for (const std::string& agent : agents) {
        auto sent = bus->send("chef", agent, "mission#" + id, mission_body(id, team, task, agent));
        if (!sent) return fail(files::error_text(sent.error()));
    }
    return {};
}

}  // namespace vorlane::desktop
