/*
 * Builds the arguments that start a known agent client with its model and effort, and reads the
 * mark that tells which agent a tmux pane works for. Two builders start from checked_client: one
 * gives the table's full list, the other keeps only the options that the installed client's own
 * help names. installed_worker_arguments chains them: it checks the request, asks the client for
 * its help, filters the options and, for a writing worker, refuses a client left without automatic
 * approval. Help answers are kept for the life of the process, behind a mutex.
 */
#include "pilot/launch_flags.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <mutex>

#include "pilot/bounded.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/text.hpp"
#include "workspace/execution_profile.hpp"

namespace vorlane::pilot {

namespace {

// One option of a client's command line with the values that follow it.
struct Flag {
    // The option itself comes first, and it alone is looked up in the client's help; the list must
    // not be empty, since that lookup takes its front.
    std::vector<std::string> args;
    bool approval = false;  // lets the client act without asking a person first
};

struct ClientFlags {
    // Written in lower case, because checked_client lowers the name it is given before the exact
    // comparison in client_flags.
    std::string_view agent;
    std::vector<Flag> base;
    std::vector<std::string_view> efforts;  // accepted words, compared exactly
    // The option looked up in the help before an effort is sent. It must stay the one
    // effort_arguments emits for the same agent.
    std::string_view effort_option;
};

// The table is static, so the pointers client_flags hands out stay valid. A new client needs a
// larger array size here and, unless it takes --reasoning-effort, its own branch in
// effort_arguments.
const std::array<ClientFlags, 3>& clients() {
    // codex's --no-daemon keeps the client from starting its shared
    // background server, which would otherwise outlive the session.
    static const std::array<ClientFlags, 3> table = {{
        {"zudar", {{{"--permission-mode", "auto"}, true}}, {"low", "medium", "high", "xhigh", "max"}, "--effort"},
        {"codex",
         {{{"--ask-for-approval", "never"}, true},
          {{"--sandbox", "workspace-write"}},
          {{"--no-alt-screen"}},
          {{"--no-daemon"}}},
         {"minimal", "low", "medium", "high", "xhigh", "max"},
         "--config"},
        {"grok",
         {{{"--permission-mode", "auto"}, true}, {{"--always-approve"}, true}, {{"--no-alt-screen"}}},
         {"low", "medium", "high", "xhigh"},
         "--reasoning-effort"},
    }};
    return table;
}

// The quotes for codex belong to the argument and are not shell quoting: "high" gives --config
// followed by model_reasoning_effort="high". The word was matched against the client's list first,
// so it cannot hold a quote of its own. The last line serves every agent not named above it.
std::vector<std::string> effort_arguments(std::string_view agent, const std::string& word) {
    if (agent == "zudar") return {"--effort", word};
    if (agent == "codex") return {"--config", "model_reasoning_effort=\"" + word + "\""};
    return {"--reasoning-effort", word};
}

const ClientFlags* client_flags(std::string_view agent) {
    for (const auto& c : clients())
        if (c.agent == agent) return &c;
    return nullptr;
}

// The model and mode checks shared by both argument builders; the effort's
// arguments when a mode is given.
Result<std::vector<std::string>> checked_effort(const ClientFlags& client, const std::optional<std::string>& model,
                                                const std::optional<std::string>& mode) {
    if (model)
        if (auto ok = validate_profile_value(*model, "modèle"); !ok) return fail(ok.error());
    // No mode is a success with no arguments, so the client keeps its own default effort.
    if (!mode) return std::vector<std::string>{};
    if (auto ok = validate_profile_value(*mode, "mode"); !ok) return fail(ok.error());
    bool accepted = false;
    // The list differs by client: "max" passes for codex and is refused for grok. Case counts, so
    // "High" is refused everywhere.
    for (std::string_view w : client.efforts) accepted = accepted || w == *mode;
    if (!accepted) return fail("mode non supporté par ce client officiel");
    return effort_arguments(client.agent, *mode);
}

// The agent's official client and the effort arguments of `mode`, once the
// model and the mode are checked: where both argument builders start.
struct CheckedClient {
    // Points into the static table, and is never null in a successful result.
    const ClientFlags* client = nullptr;
    std::vector<std::string> effort;
};

Result<CheckedClient> checked_client(std::string_view agent_name, const std::optional<std::string>& model,
                                     const std::optional<std::string>& mode) {
    // Spaces and case are forgiven in the agent's name: " Codex " finds codex.
    const ClientFlags* client = client_flags(text::ascii_lower(text::trim(agent_name)));
    if (!client) return fail("aucun profil worker lecture/écriture n'est défini pour cet agent");
    auto effort = checked_effort(*client, model, mode);
    if (!effort) return fail(effort.error());
    return CheckedClient{client, std::move(*effort)};
}

// Only stops a client that never ends on --help: a Node client starting on a
// loaded machine can take well over ten seconds to print its help.
constexpr std::uint64_t HELP_LIMIT_SECONDS = 45;
constexpr std::size_t HELP_MAX_BYTES = 256 * 1024;

// The long options an option line of a help text begins with:
// "  -m, --model <model>   …" gives "--model".
void options_of_line(std::string_view line, std::set<std::string>& out) {
    // On "-m, --model <model>", the first token "-m" is too short to be kept, the comma leads on
    // to "--model", and the space after that ends the scan. Options mentioned later in the
    // description are therefore not taken for accepted ones.
    std::string_view rest = text::trim(line);
    while (rest.starts_with("-")) {
        // The token holds at least the leading dash, so each round shortens the rest and the loop
        // ends. Stopping at "=" and "[" turns "--color[=WHEN]" into "--color".
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != ',' && rest[end] != '=' && rest[end] != '<' &&
               rest[end] != '[' && rest[end] != '\t')
            ++end;
        const std::string_view token = rest.substr(0, end);
        // A bare "--" is no option name, hence the length test.
        if (token.size() > 2 && token.starts_with("--")) out.emplace(token);
        rest = rest.substr(end);
        // Only a comma directly after the token continues the list; anything else starts a value
        // or the description.
        if (rest.starts_with(",")) rest = text::trim(rest.substr(1));
        else break;
    }
}

}  // namespace

// The "write:" prefix is spelled again in tmux_worker_mark_agent and tmux_worker_profile_matches;
// the three must change together, or marked panes are no longer recognised.
std::string worker_mark_value(std::string_view agent) { return "write:" + text::ascii_lower(text::trim(agent)); }

// Does not look at the installed client, so an option it lacks is still listed. For grok with mode
// "low" and no model, the result is --permission-mode auto --always-approve --no-alt-screen
// --reasoning-effort low.
Result<std::vector<std::string>> official_client_profile_arguments(std::string_view agent_name,
                                                                   const std::optional<std::string>& model,
                                                                   const std::optional<std::string>& mode) {
    auto checked = checked_client(agent_name, model, mode);
    if (!checked) return fail(checked.error());
    const ClientFlags* client = checked->client;
    const std::vector<std::string>* effort = &checked->effort;
    std::vector<std::string> args;
    for (const auto& flag : client->base) args.insert(args.end(), flag.args.begin(), flag.args.end());
    if (model) args.insert(args.end(), {"--model", *model});
    args.insert(args.end(), effort->begin(), effort->end());
    return args;
}

std::set<std::string> help_long_options(std::string_view help) {
    std::set<std::string> options;
    for (std::string_view line : text::lines(help)) options_of_line(line, options);
    return options;
}

Result<std::set<std::string>> client_long_options(std::string_view client_path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Links are resolved so that a link moved to another installed client leads to another key.
    const fs::path real = fs::canonical(fs::path(client_path), ec);
    if (ec) return fail("client officiel introuvable");
    // A client replaced in place (an update) is read again.
    const auto written = fs::last_write_time(real, ec);
    const auto size = fs::file_size(real, ec);
    const std::string key = real.string() + "\n" + std::to_string(ec ? 0 : written.time_since_epoch().count()) +
                            "\n" + std::to_string(ec ? 0 : size);
    static std::mutex lock;
    static std::map<std::string, std::set<std::string>> read;
    {
        // The lock is let go before the client runs, so a slow help does not hold up callers
        // asking about other clients. Two threads may then both ask the same client, and the later
        // one stores its answer over the first.
        const std::lock_guard guard(lock);
        if (auto it = read.find(key); it != read.end()) return it->second;
    }
    const std::string name = fs::path(client_path).filename().string();
    platform::Command command;
    // The path is run as it was given, not as resolved, so the client sees the name it was called
    // by.
    command.program = std::string(client_path);
    command.args = {"--help"};
    auto out = bounded_output(std::move(command), HELP_LIMIT_SECONDS, "aide du client " + name + " illisible");
    // A failure returns before the map is written, so the next call asks the client again.
    if (!out) return fail(out.error());
    std::string help = out->out.size() > HELP_MAX_BYTES ? out->out.substr(0, HELP_MAX_BYTES) : out->out;
    auto options = help_long_options(text::decode_lossy(help));
    // An empty set would make installed_client_arguments drop every base option, the approval ones
    // included, so it is refused here and not stored.
    if (options.empty())
        return fail("le client " + name + " ne liste aucune option dans son aide (--help) ; lancement refusé");
    const std::lock_guard guard(lock);
    read[key] = options;
    return options;
}

Result<InstalledClientArguments> installed_client_arguments(std::string_view agent_name,
                                                            const std::set<std::string>& accepted,
                                                            const std::optional<std::string>& model,
                                                            const std::optional<std::string>& mode) {
    auto checked = checked_client(agent_name, model, mode);
    if (!checked) return fail(checked.error());
    const ClientFlags* client = checked->client;
    const std::vector<std::string>* effort = &checked->effort;
    InstalledClientArguments out;
    for (const auto& flag : client->base) {
        // A base option the client does not list is left out with its values; only a missing
        // approval option is reported. If grok's help lists --always-approve but not
        // --permission-mode, the former is passed, auto_approval is true and the latter goes to
        // missing_approval.
        if (accepted.contains(flag.args.front())) {
            out.args.insert(out.args.end(), flag.args.begin(), flag.args.end());
            out.auto_approval = out.auto_approval || flag.approval;
        } else if (flag.approval) {
            out.missing_approval.push_back(flag.args.front());
        }
    }
    if (model) {
        // Unlike a base option, a model or a mode was asked for by the caller, so it fails rather
        // than being dropped silently.
        if (!accepted.contains("--model"))
            return fail("le client installé n'accepte pas l'option --model : le modèle " + *model +
                        " ne peut pas lui être demandé");
        out.args.insert(out.args.end(), {"--model", *model});
    }
    if (mode) {
        // For codex this only shows that --config exists; the setting passed through it does not
        // appear among the options.
        if (!accepted.contains(std::string(client->effort_option)))
            return fail("le client installé n'accepte pas l'option " + std::string(client->effort_option) +
                        " : le mode " + *mode + " ne peut pas lui être demandé");
        out.args.insert(out.args.end(), effort->begin(), effort->end());
    }
    return out;
}

Result<InstalledClientArguments> installed_worker_arguments(std::string_view agent, std::string_view client_path,
                                                            const std::optional<std::string>& model,
                                                            const std::optional<std::string>& mode,
                                                            bool write_required) {
    // The arguments built here are discarded. The call is made for its checks, so that an unknown
    // agent or a bad model or mode fails before the client is started for its help.
    if (auto args = official_client_profile_arguments(agent, model, mode); !args) return fail(args.error());
    auto accepted = client_long_options(client_path);
    if (!accepted) return fail(accepted.error());
    auto launch = installed_client_arguments(agent, *accepted, model, mode);
    if (!launch) return fail(launch.error());
    // When writing is not required, a client without automatic approval is still returned, and the
    // caller can tell from auto_approval.
    if (write_required && !launch->auto_approval) return fail(no_auto_approval_text(agent, *launch));
    return launch;
}

std::string no_auto_approval_text(std::string_view agent_name, const InstalledClientArguments& launch) {
    const std::string agent = text::ascii_lower(text::trim(agent_name));
    return agent + " ne peut pas servir de worker d'écriture : le client installé n'accepte aucune option "
                   "d'approbation automatique (" +
           text::join(launch.missing_approval, ", ") +
           ") et demanderait l'accord d'une personne avant chaque commande ; worker non démarré";
}

Result<void> validate_profile_value(std::string_view value, std::string_view label) {
    // The length is tested apart from the characters because an empty value would pass the loop
    // below. The limit is 96 bytes, that value included.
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
    // A failing tmux status counts as no mark, not as an error; the caller gets an error only for
    // a bad target or when tmux could not be run.
    if (!out->success()) return std::optional<std::string>{};
    const std::string printed = text::decode_lossy(out->out);
    const std::string value(text::trim(printed));
    constexpr std::string_view PREFIX = "write:";
    // A value without the prefix is no worker's mark. "write:codex" gives "codex", while "write:"
    // alone gives an empty name, which is still a mark.
    if (!value.starts_with(PREFIX)) return std::optional<std::string>{};
    return std::optional<std::string>(value.substr(PREFIX.size()));
}

Result<bool> tmux_worker_profile_matches(std::string_view target, std::string_view agent) {
    auto marked = tmux_worker_mark_agent(target);
    if (!marked) return fail(marked.error());
    // An unmarked pane answers false. Only the agent asked about is trimmed and lowered: " Codex "
    // matches the mark "write:codex", but a mark holding "write:Codex" matches nothing.
    return *marked && "write:" + **marked == worker_mark_value(agent);
}

}  // namespace vorlane::pilot
