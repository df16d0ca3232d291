#include "pilot/launch_flags.hpp"

#include <array>

#include "pilot/tmux_pane.hpp"
#include "support/text.hpp"
#include "workspace/execution_profile.hpp"

namespace vorlane::pilot {

namespace {

struct ClientFlags {
    std::string_view agent;
    std::vector<std::string> base;
    std::vector<std::string_view> efforts;  // accepted words, compared exactly
};

const std::array<ClientFlags, 3>& clients() {
    static const std::array<ClientFlags, 3> table = {{
        {"zudar", {"--permission-mode", "auto"}, {"low", "medium", "high", "xhigh", "max"}},
        {"codex",
         {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen"},
         {"minimal", "low", "medium", "high", "xhigh", "max"}},
        {"grok",
         {"--permission-mode", "auto", "--always-approve", "--no-alt-screen"},
         {"low", "medium", "high", "xhigh"}},
    }};
    return table;
}

std::vector<std::string> effort_arguments(std::string_view agent, const std::string& word) {
    if (agent == "zudar") return {"--effort", word};
    if (agent == "codex") return {"--config", "model_reasoning_effort=\"" + word + "\""};
    return {"--reasoning-effort", word};
}

}  // namespace

std::string worker_mark_value(std::string_view agent) { return "write:" + text::ascii_lower(text::trim(agent)); }

Result<std::vector<std::string>> official_client_profile_arguments(std::string_view agent_name,
                                                                   const std::optional<std::string>& model,
                                                                   const std::optional<std::string>& mode) {
    const std::string agent = text::ascii_lower(text::trim(agent_name));
    const ClientFlags* client = nullptr;
    for (const auto& c : clients())
        if (c.agent == agent) client = &c;
    if (!client) return fail("aucun profil worker lecture/écriture n'est défini pour cet agent");
    std::vector<std::string> args = client->base;
    if (model) {
        if (auto ok = validate_profile_value(*model, "modèle"); !ok) return fail(ok.error());
        args.insert(args.end(), {"--model", *model});
    }
    if (mode) {
        if (auto ok = validate_profile_value(*mode, "mode"); !ok) return fail(ok.error());
        bool accepted = false;
        for (std::string_view w : client->efforts) accepted = accepted || w == *mode;
        if (!accepted) return fail("mode non supporté par ce client officiel");
        for (auto& a : effort_arguments(agent, *mode)) args.push_back(std::move(a));
    }
    return args;
}

Result<void> validate_profile_value(std::string_view value, std::string_view label) {
    bool ok = !value.empty() && value.size() <= 96;
    for (char c : value) ok = ok && execution_profile::is_profile_value_char(c);
    if (!ok) return fail(std::string(label) + " de profil invalide");
    return {};
}

Result<std::optional<std::string>> tmux_worker_mark_agent(std::string_view target) {
    if (auto ok = validate_tmux_target(target); !ok) return fail(ok.error());
    auto out = tmux_output({"show-options", "-p", "-v", "-t", std::string(target), std::string(WORKER_MARK_OPTION)},
                           "profil worker tmux illisible");
    if (!out) return fail(out.error());
    if (!out->success()) return std::optional<std::string>{};
    const std::string value(text::trim(text::decode_lossy(out->out)));
    constexpr std::string_view PREFIX = "write:";
    if (!value.starts_with(PREFIX)) return std::optional<std::string>{};
    return std::optional<std::string>(value.substr(PREFIX.size()));
}

Result<bool> tmux_worker_profile_matches(std::string_view target, std::string_view agent) {
    auto marked = tmux_worker_mark_agent(target);
    if (!marked) return fail(marked.error());
    return *marked && "write:" + **marked == worker_mark_value(agent);
}

}  // namespace vorlane::pilot
