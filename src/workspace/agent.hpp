#pragma once
// The roster: the fixed list of agents the system knows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::agent {

enum class AgentKind { Cloud, Local, GpuWorker };

// "Cloud", "Local", "GpuWorker".
std::string_view to_string(AgentKind kind);

struct Agent {
    std::string name;          // short identifier used everywhere
    std::string display_name;  // shown to the user
    std::optional<std::string> model;  // local model tag, local agents only
    AgentKind kind = AgentKind::Cloud;
};

// One roster entry.
Agent a(std::string name, std::string display_name, AgentKind kind, std::optional<std::string> model);

// A new list of the eight agents: zudar, grok, codex, kimi (cloud), qwen, phi,
// mistral (local) and cuda (GPU worker).
std::vector<Agent> roster();

// The entry whose name equals `name` exactly (case counts).
std::optional<Agent> find(std::string_view name);

}  // namespace vorlane::agent
