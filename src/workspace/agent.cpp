/*
 * Holds the agent list as code and looks entries up by name; the list is built anew on every call,
 * so callers own what they get and no state is shared.
 */
#include "workspace/agent.hpp"

namespace vorlane::agent {

std::string_view to_string(AgentKind kind) {
    switch (kind) {
        case AgentKind::Cloud: return "Cloud";
        case AgentKind::Local: return "Local";
        case AgentKind::GpuWorker: return "GpuWorker";
    }
    // Reached only for a value outside the enumerators.
    return "Cloud";
}

Agent a(std::string name, std::string display_name, AgentKind kind, std::optional<std::string> model) {
    // Aggregate initialisation follows the field order of Agent, where model comes before kind,
    // unlike the parameters.
    return Agent{std::move(name), std::move(display_name), std::move(model), kind};
}

std::vector<Agent> roster() {
    return {
        a("zudar", "Zudar (Claude)", AgentKind::Cloud, std::nullopt),
        a("grok", "Grok (xAI)", AgentKind::Cloud, std::nullopt),
        a("codex", "Codex (OpenAI)", AgentKind::Cloud, std::nullopt),
        a("kimi", "Kimi (Moonshot)", AgentKind::Cloud, std::nullopt),
        a("qwen", "Qwen 2.5", AgentKind::Local, "qwen2.5:latest"),
        a("phi", "Phi-4", AgentKind::Local, "phi4:14b"),
        a("mistral", "Mistral-Nemo", AgentKind::Local, "mistral-nemo:12b"),
        a("cuda", "Worker CUDA/GPU", AgentKind::GpuWorker, std::nullopt),
    };
}

std::optional<Agent> find(std::string_view name) {
    // Moving the entry out is fine because the list is a temporary of this call.
    for (Agent& entry : roster())
        if (entry.name == name) return std::move(entry);
    return std::nullopt;
}

}  // namespace vorlane::agent
