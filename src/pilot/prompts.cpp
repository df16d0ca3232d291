/*
 * Builds the prompts sent to an agent, recognises their headers in a pane's text, and decides
 * whether a prompt may be sent. Both prompts open with the same marker, which names the run and
 * the turn, and prompt_headers_of searches for that marker's constant parts. A feedback prompt
 * ends with the cleaned gate output so that authorize_prompt, given the same cleaned text, can
 * split it off and judge it by a narrower rule than the instructions before it.
 */
#include "pilot/prompts.hpp"

#include "support/text.hpp"
#include "workspace/control.hpp"
#include "support/clock.hpp"

namespace vorlane::pilot {

namespace {

constexpr std::string_view kAgentRunConstraint =
    "\nCONTRAINTE require_agent_run : meme si un gate generique parait deja vert, execute reellement ton role "
    "(implementation / revue / validation). Produis ou corrige des artefacts dans les chemins autorises ; ne te "
    "contente pas d'observer ni de declarer already_green.";

// Shared by the writer and the search, so a change of wording reaches both; headers already shown
// in a pane with the old wording would no longer be counted.
constexpr std::string_view kMarkerOpen = "[VORLANE PILOT ";
constexpr std::string_view kMarkerTurn = " · tour ";

std::string marker(const PilotConfig& config, std::uint32_t turn) {
    return std::string(kMarkerOpen) + config.run_id + std::string(kMarkerTurn) + std::to_string(turn) + "/" +
           std::to_string(config.max_turns) + "]";
}

}  // namespace

std::string initial_prompt(const PilotConfig& config) {
    std::string p = marker(config, 1);
    p += "\nDossier de travail obligatoire : " + text::decode_lossy(config.project_dir.native());
    p += "\nObjectif borné : " + config.contract.objective;
    p += "\nChemins modifiables uniquement : " + text::join(config.contract.allowed_paths, ", ");
    p += "\nCritère objectif : " + config.contract.gate;
    p += "\nTravaille uniquement dans le projet déjà ouvert. Termine ce tour quand le critère peut passer.";
    if (config.require_agent_run) p += kAgentRunConstraint;
    return p;
}

std::size_t prompt_headers_of(std::string_view pane_text, std::string_view attempt_stem) {
    // White space left out, a header wrapped over rows reads as one.
    const auto squeezed = [](std::string_view text) {
        std::string out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t at = pos;
            // next_char moves pos past one whole character, so the slice from at to pos keeps a
            // multi-byte character such as "·" in one piece.
            if (!text::is_space(text::next_char(text, pos))) out.append(text.substr(at, pos - at));
        }
        return out;
    };
    const std::string all = squeezed(pane_text);
    // The stem "m1-t1-a" gives "[VORLANEPILOTm1-t1-a", and the header of attempt 2 goes on with
    // "2·tour1/5]" once squeezed.
    const std::string open = squeezed(std::string(kMarkerOpen) + std::string(attempt_stem));
    const std::string turn = squeezed(kMarkerTurn);
    std::size_t found = 0;
    for (auto at = all.find(open); at != std::string::npos; at = all.find(open, at + 1)) {
        const std::string_view rest = std::string_view(all).substr(at + open.size());
        const auto digits = rest.find_first_not_of("0123456789");
        // Zero digits means another run id that merely begins with the stem; no end to the digits
        // means the text stops before the turn part. Neither is counted.
        if (digits == 0 || digits == std::string_view::npos) continue;
        if (rest.substr(digits).starts_with(turn)) ++found;
    }
    return found;
}

std::string feedback_prompt(const PilotConfig& config, std::uint32_t turn, const GateReport& last) {
    std::string p = marker(config, turn);
    p += "\nLe gate objectif reste rouge. Corrige uniquement la cause observable dans les chemins autorisés.";
    p += "\nGate : " + last.command;
    p += "\nCode : " + (last.exit_code ? std::to_string(*last.exit_code) : std::string("indisponible"));
    if (last.timed_out) p += " (timeout)";
    // The output must stay last and go in exactly as sanitize_feedback returns it, or
    // authorize_prompt cannot match it as the prompt's ending.
    p += "\nDiagnostic borné :\n" + sanitize_feedback(last.output);
    return p;
}

std::vector<std::string> gate_output_findings(std::string_view output) {
    std::vector<std::string> findings;
    // Other threat categories are dropped here, yet they may still count against the instructions,
    // which go through gate_injection instead.
    for (auto threat : control::firewall_scan(output))
        if (threat == control::FirewallThreat::SecretToken || threat == control::FirewallThreat::ValidationBypass)
            findings.push_back("diagnostic du gate : " + std::string(control::label(threat)));
    return findings;
}

std::expected<void, std::vector<std::string>> authorize_prompt(const PilotConfig& config, std::string_view prompt,
                                                               std::string_view gate_output) {
    // A quoted output that does not end the prompt is not set apart: the whole
    // prompt is then judged as instructions.
    std::string_view instructions = prompt;
    std::string_view quoted;
    // Every string ends with the empty one, so an empty output is excluded first and the whole
    // prompt counts as instructions.
    if (!gate_output.empty() && prompt.ends_with(gate_output)) {
        instructions = prompt.substr(0, prompt.size() - gate_output.size());
        quoted = gate_output;
    }
    const std::string now = std::to_string(message::now_stamp());
    auto verdict = control::gate_injection(config.contract, config.passport, now, instructions);
    std::vector<std::string> reasons = verdict ? std::vector<std::string>{} : std::move(verdict.error());
    // Findings on the quoted part are added to those on the instructions, so the caller gets all
    // the reasons at once and either part alone can refuse the prompt.
    for (auto& f : gate_output_findings(quoted)) reasons.push_back(std::move(f));
    if (reasons.empty()) return {};
    return std::unexpected(std::move(reasons));
}

}  // namespace vorlane::pilot
