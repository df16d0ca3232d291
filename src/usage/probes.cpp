#include "usage/probes.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "pilot/launch_flags.hpp"
#include "pilot/screen.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "usage/catalog.hpp"
#include "support/clock.hpp"
#include "workspace/platform.hpp"
#include "support/json.hpp"

namespace vorlane::subscription {

namespace {

using json::Json;

struct ProbedAgent {
    std::string_view agent;
    std::string_view provider;
    std::string_view client;
    std::string_view program;  // empty: the client exposes no diagnostic
    std::array<std::string_view, 2> args;
};

constexpr std::array<ProbedAgent, 4> kAgents = {{
    {"zudar", "anthropic", "claude-code", "claude", {"auth", "status"}},
    {"codex", "openai", "codex-cli", "codex", {"doctor", ""}},
    {"grok", "xai", "grok-cli", "grok", {"inspect", ""}},
    {"kimi", "moonshot", "kimi-cli", "", {"", ""}},
}};

constexpr std::array<const char*, 10> kPlanKeys = {
    "subscriptionType", "subscription_type", "subscriptionPlan", "subscription_plan", "planType",
    "plan_type",        "planName",          "plan_name",        "billingTier",       "billing_tier",
};

// A hostile document nested this deep holds no plan worth the stack.
constexpr int kMaxPlanDepth = 64;

constexpr std::string_view kDetailStructured = "forfait lu dans une sortie CLI structurée et bornée";
constexpr std::string_view kDetailNotExposed = "le CLI confirme son état mais n'expose pas le palier du forfait";
constexpr std::string_view kDetailFailed = "diagnostic de forfait indisponible ; aucun prix supposé";
constexpr std::string_view kDetailClientUi = "forfait lu dans le statut local éphémère ; identité de compte exclue";

// Runs a program under its limit, keeping at most one byte more of its
// output than the caller accepts, so an endless writer cannot fill memory.
std::expected<process::Output, process::Error> run_bounded(std::string program, std::vector<std::string> args,
                                                           std::chrono::nanoseconds limit, std::size_t accepted) {
    process::Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    process::Options options;
    options.limit = limit;
    options.max_capture = accepted + 1;
    return process::run(c, options);
}

std::expected<process::Output, process::Error> tmux_bounded(std::vector<std::string> args) {
    return run_bounded("tmux", std::move(args), kTmuxStepLimit, kMaxStatusCaptureBytes);
}

// A tmux step that must start, end within its limit and succeed.
Result<void> tmux_step(std::vector<std::string> args, std::string_view failure) {
    auto out = tmux_bounded(std::move(args));
    if (!out || !out->success()) return fail(std::string(failure));
    return {};
}

std::optional<std::string> plan_at(const Json& value, int depth) {
    if (depth > kMaxPlanDepth) return std::nullopt;
    if (value.is_array()) {
        for (const Json& item : value)
            if (auto plan = plan_at(item, depth + 1)) return plan;
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    for (const char* key : kPlanKeys) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) continue;
        std::string plan = clean_id(it->get_ref<const std::string&>());
        if (!plan.empty()) return plan;
    }
    // Members come in ascending byte order of their keys.
    for (const auto& [key, member] : value.items())
        if (auto plan = plan_at(member, depth + 1)) return plan;
    return std::nullopt;
}

// States in which codex waits for a person: its composer will not come by itself.
bool waits_for_a_person(std::string_view state) {
    for (std::string_view s : {"trust_dialog", "quota_dialog", "approval_dialog", "interactive", "authentication"})
        if (state == s) return true;
    return false;
}

// Waits until codex is idle at its composer, as the screen classifier reads
// its visible rows.
Result<void> wait_for_codex_composer(const std::string& target) {
    const auto deadline = std::chrono::steady_clock::now() + kCodexReadyLimit;
    while (true) {
        auto view = pilot::capture_tmux_view(target, 0, "capture de statut local indisponible");
        if (!view) return fail("capture de statut local refusée");
        const auto readiness = pilot::classify_tmux_client("codex", view->visible);
        if (readiness.consultation_ready) return {};
        if (waits_for_a_person(readiness.state))
            return fail("client Codex non prêt pour la sonde de statut : " + readiness.detail);
        if (std::chrono::steady_clock::now() >= deadline) return fail("client Codex non prêt pour la sonde de statut");
        std::this_thread::sleep_for(kStatusPoll);
    }
}

// codex's "/status" card is drawn whole: its last rows name the token usage
// and the limits.
bool status_card_drawn(std::string_view screen) {
    for (std::string_view line : text::lines(screen)) {
        const std::string t = text::ascii_lower(text::trim(line));
        if (t.starts_with("token usage:") || t.starts_with("limits:")) return true;
    }
    return false;
}

// The probe sessions this process has made, or is making, and not yet
// killed. Never destroyed: the thread that ends the program on a stop signal
// reads it after `main` may have returned.
struct LiveSessions {
    std::mutex mutex;
    std::set<std::string> names;
};

LiveSessions& live_sessions() {
    static LiveSessions* live = new LiveSessions;
    return *live;
}

// The tmux call that kills a probe session by its exact name.
process::Command kill_session(const std::string& name) {
    process::Command kill;
    kill.program = "tmux";
    kill.args = {"kill-session", "-t", "=" + name};
    return kill;
}

// Run as the program ends on a stop signal, its children ended: each session
// left goes, by its exact name, with the client in it.
void kill_live_sessions() {
    std::set<std::string> names;
    {
        std::lock_guard lock(live_sessions().mutex);
        names.swap(live_sessions().names);
    }
    for (const std::string& name : names) (void)process::run_at_end(kill_session(name), kTmuxStepLimit);
}

void hold_session(const std::string& name) {
    static const bool hooked = [] {
        process::at_children_ended(kill_live_sessions);
        return true;
    }();
    (void)hooked;
    std::lock_guard lock(live_sessions().mutex);
    live_sessions().names.insert(name);
}

void release_session(const std::string& name) {
    std::lock_guard lock(live_sessions().mutex);
    live_sessions().names.erase(name);
}

}  // namespace

TmuxProbeGuard::~TmuxProbeGuard() {
    (void)tmux_bounded(kill_session(session_).args);
    release_session(session_);
}

Result<Json> probe_json(const std::string& program, const std::vector<std::string>& args) {
    auto out = run_bounded(program, args, kJsonProbeLimit, kMaxJsonProbeBytes);
    if (!out) return fail("commande de diagnostic indisponible");
    if (out->out.empty() || out->out.size() > kMaxJsonProbeBytes) return fail("sortie de diagnostic refusée");
    Json value = Json::parse(out->out, nullptr, false);
    if (value.is_discarded()) return fail("diagnostic JSON illisible");
    return value;
}

std::optional<std::string> extract_plan(const Json& value) { return plan_at(value, 0); }

Result<std::string> capture_tmux_probe(std::string_view target) {
    auto out = tmux_bounded({"capture-pane", "-p", "-S", "-120", "-t", std::string(target)});
    if (!out) return fail("capture de statut local indisponible");
    if (!out->success() || out->out.size() > kMaxStatusCaptureBytes) return fail("capture de statut local refusée");
    return text::decode_lossy(out->out);
}

std::optional<std::string> extract_codex_status_plan(std::string_view screen) {
    const auto rows = text::lines(screen);
    std::size_t read = 0;
    for (auto it = rows.rbegin(); it != rows.rend() && read < kStatusLinesRead; ++it, ++read) {
        const std::string_view line = *it;
        if (!text::contains(text::ascii_lower(line), "account:")) continue;
        const std::size_t open = line.rfind('(');
        if (open == std::string_view::npos) continue;
        const std::size_t close = line.find(')', open + 1);
        if (close == std::string_view::npos) continue;
        std::string plan = clean_id(line.substr(open + 1, close - open - 1));
        if (!plan.empty()) return plan;
    }
    return std::nullopt;
}

Result<std::string> probe_codex_status_plan() {
    const std::string session = "vorlane-subscription-probe-" + std::to_string(message::unique_id());
    const auto home = platform::user_home_runtime();
    if (!home) return fail("dossier runtime indisponible");
    auto folder = platform::linux_path(*home);
    if (!folder) return fail(folder.error());
    // The installed client is given the worker options its help lists; its
    // --no-daemon keeps it from leaving a background server after the probe.
    const auto client = platform::find_executable("codex");
    if (!client) return fail("sonde Codex indisponible");
    auto client_args = pilot::installed_worker_arguments("codex", *client, std::nullopt, std::nullopt, false);
    if (!client_args) return fail(client_args.error());

    std::vector<std::string> start = {"new-session", "-d", "-s", session, "-c", *folder, *client};
    start.insert(start.end(), client_args->args.begin(), client_args->args.end());
    // Known before it exists: a stop during the start still finds it, and
    // whatever ends this process, SIGKILL included, a watcher kills it then
    // (tmux would keep it, and its client, alive for good).
    const auto at_death = process::AfterDeath::arm(kill_session(session), kTmuxStepLimit);
    if (!at_death) return fail("sonde Codex indisponible");
    hold_session(session);
    auto started = run_bounded("tmux", std::move(start), kCodexStartLimit, kMaxStatusCaptureBytes);
    // Killed whether it started or not: a start that ran out of time may
    // have made it all the same.
    const TmuxProbeGuard guard(session);
    if (!started) return fail("sonde Codex indisponible");
    if (!started->success()) return fail("client Codex non démarré pour le statut local");

    // The session's only pane, whatever base indexes the user's tmux uses.
    const std::string& target = session;
    if (auto ready = wait_for_codex_composer(target); !ready) return fail(ready.error());

    const std::string buffer = "vorlane-subscription-" + std::to_string(message::unique_id());
    if (auto ok = tmux_step({"set-buffer", "-b", buffer, "--", "/status"}, "statut Codex non préparé"); !ok)
        return fail(ok.error());
    if (auto ok = tmux_step({"paste-buffer", "-p", "-d", "-b", buffer, "-t", target}, "statut Codex non injecté"); !ok)
        return fail(ok.error());
    if (auto ok = tmux_step({"send-keys", "-t", target, "Enter"}, "statut Codex non ouvert"); !ok)
        return fail(ok.error());

    const auto deadline = std::chrono::steady_clock::now() + kStatusReadLimit;
    while (true) {
        auto screen = capture_tmux_probe(target);
        if (!screen) return fail(screen.error());
        if (auto plan = extract_codex_status_plan(*screen)) return std::move(*plan);
        // A card drawn without an account plan (a key from the environment,
        // another provider) will not show one later.
        if (status_card_drawn(*screen)) return fail("forfait Codex non exposé par le statut local");
        if (std::chrono::steady_clock::now() >= deadline) return fail("statut Codex non affiché par le client");
        std::this_thread::sleep_for(kStatusPoll);
    }
}

SubscriptionObservation detect_agent(std::string_view agent, std::uint64_t observed_at) {
    const ProbedAgent* known = nullptr;
    for (const auto& a : kAgents)
        if (a.agent == agent) known = &a;

    Result<Json> probed = fail("client inconnu");
    if (known && known->program.empty()) {
        probed = fail("forfait non exposé par le CLI installé");
    } else if (known) {
        std::vector<std::string> args;
        for (std::string_view a : known->args)
            if (!a.empty()) args.emplace_back(a);
        args.emplace_back("--json");
        probed = probe_json(std::string(known->program), args);
    }

    SubscriptionObservation o;
    o.agent_id = std::string(agent);
    o.provider_id = known ? std::string(known->provider) : "unknown";
    o.client_id = known ? std::string(known->client) : "unknown";
    o.observed_at = observed_at;
    if (probed) {
        o.plan_id = extract_plan(*probed);
        o.plan_source = o.plan_id ? "cli_structured" : "not_exposed";
        o.detail = o.plan_id ? kDetailStructured : kDetailNotExposed;
    } else if (text::contains(probed.error(), "non exposé")) {
        o.plan_source = "not_exposed";
        o.detail = probed.error();
    } else {
        o.plan_source = "probe_failed";
        o.detail = kDetailFailed;
    }
    if (agent == "codex" && !o.plan_id) {
        if (auto plan = probe_codex_status_plan()) {
            o.plan_id = std::move(*plan);
            o.plan_source = "client_ui";
            o.detail = kDetailClientUi;
        }
    }
    o.monthly_cost = catalog_cost(o.provider_id, o.plan_id);
    return o;
}

}  // namespace vorlane::subscription
