#include "support/real_clients.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <unistd.h>

#include "pilot/launch_flags.hpp"
#include "pilot/pane_listing.hpp"
#include "pilot/screen.hpp"
#include "pilot/tmux_pane.hpp"
#include "support/text.hpp"

namespace vorlane::testing {

namespace {

// Short enough for claude to keep it whole in its record of accepted keys.
constexpr std::string_view CLAUDE_KEY = "sk-ant-vorlane-stub";

std::string probe_text() {
    static int counter = 0;
    return "VORLANE-SONDE-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

ModelService::ModelService() : server_("model_service_stub.py", nlohmann::json{{"turns", nlohmann::json::array()}}) {}

void ModelService::set_turns(const std::vector<nlohmann::json>& turns) {
    server_.configure(nlohmann::json{{"turns", turns}});
}

bool ModelService::received(const std::string& text) const {
    return server_.record().find(text) != std::string::npos;
}

namespace {

// The text of a message's content: a string, or its text parts.
std::string content_text(const nlohmann::json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& part : content)
        if (part.is_object() && part.value("type", "") != "tool_result" && part.contains("text") &&
            part["text"].is_string())
            out += part["text"].get<std::string>();
    return out;
}

}  // namespace

std::size_t ModelService::turns_opened_with(const std::string& text) const {
    std::size_t turns = 0;
    const std::string record = server_.record();
    for (std::string_view line : text::lines(record)) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_object() || !entry["body"].is_string()) continue;
        const auto body = nlohmann::json::parse(entry["body"].get<std::string>(), nullptr, false);
        if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) continue;
        // codex sends `input`, claude and grok `messages`.
        const auto& items = body.contains("input") ? body["input"] : body["messages"];
        if (!items.is_array()) continue;
        // claude puts a system message of its own after the person's.
        auto last = items.rbegin();
        while (last != items.rend() && last->is_object() && last->value("role", "") == "system") ++last;
        if (last != items.rend() && last->is_object() && last->value("role", "") == "user" &&
            content_text(last->value("content", nlohmann::json())).find(text) != std::string::npos)
            ++turns;
    }
    return turns;
}

bool ModelService::wait_for_request_with(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!received(text)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void RealClients::SetUp() {
    TempWorkspace::SetUp();
    for (const char* program : {"codex", "claude", "grok"})
        ASSERT_TRUE(fs::exists(fs::path(VORLANE_REAL_CLIENTS) / program))
            << program << " is missing from " << VORLANE_REAL_CLIENTS << ": run scripts/setup";
}

void RealClients::configure_codex(bool trusted, const fs::path& folder) {
    std::string config = "model = \"stub-model\"\n"
                         "model_provider = \"stub\"\n\n"
                         "[model_providers.stub]\n"
                         "name = \"stub\"\n"
                         "base_url = \"http://127.0.0.1:" +
                         std::to_string(model_.port()) +
                         "/v1\"\n"
                         "env_key = \"OPENAI_API_KEY\"\n"
                         "wire_api = \"responses\"\n";
    if (trusted)
        config += "\n[projects.\"" + fs::canonical(folder.empty() ? repo() : folder).string() +
                  "\"]\ntrust_level = \"trusted\"\n";
    fs::create_directories(home() / ".codex");
    write_file(home() / ".codex" / "config.toml", config);
}

void RealClients::configure_claude(bool answered) {
    nlohmann::json record = {{"hasCompletedOnboarding", true}};
    if (answered) {
        record["customApiKeyResponses"] = {{"approved", {CLAUDE_KEY}}, {"rejected", nlohmann::json::array()}};
        record["projects"][fs::canonical(repo()).string()] = {{"hasTrustDialogAccepted", true}};
    }
    write_file(home() / ".claude.json", record.dump(2));
}

namespace {

// The developer's own settings of these clients, which never reach a test.
constexpr std::array<const char*, 10> DEVELOPER_SETTINGS = {
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_HOME",  "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_MODEL", "CLAUDE_CONFIG_DIR", "GROK_API_KEY", "GROK_MODEL",       "XAI_API_KEY"};

}  // namespace

std::vector<std::string> RealClients::client_environment(bool with_keys) {
    const std::string base = "http://127.0.0.1:" + std::to_string(model_.port());
    // codex makes its sandbox helper (codex-linux-sandbox, which runs its
    // shell commands) only when its home does not lie inside the temporary
    // folder: the clients get a temporary folder of their own inside HOME.
    fs::create_directories(home() / ".tmp");
    std::vector<std::string> env = {"HOME=" + home().string(), "TMPDIR=" + (home() / ".tmp").string(),
                                    "PATH=" + std::string(VORLANE_REAL_CLIENTS) + ":" +
                                        (std::getenv("PATH") ? std::getenv("PATH") : "")};
    // Nothing but the stand-in is ever reached: no update check, no telemetry.
    // CI=false: under a CI runner grok's terminal toolkit would otherwise draw
    // nothing but its last frame, at exit, and the pane would never show a composer.
    env.insert(env.end(), {"CI=false", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1",
                           "ANTHROPIC_BASE_URL=" + base, "GROK_BASE_URL=" + base + "/v1"});
    if (with_keys)
        env.insert(env.end(), {"OPENAI_API_KEY=sk-vorlane-stub", "ANTHROPIC_API_KEY=" + std::string(CLAUDE_KEY),
                               "GROK_API_KEY=xai-vorlane-stub"});
    return env;
}

void RealClients::start(const std::string& session, const std::string& program, const std::vector<std::string>& args,
                        bool with_keys, const fs::path& folder) {
    std::string command = "cd " + shell_quote((folder.empty() ? repo() : folder).string()) + " && exec env";
    for (const char* name : DEVELOPER_SETTINGS) command += std::string(" -u ") + name;
    for (const auto& e : client_environment(with_keys)) command += " " + shell_quote(e);
    command += " " + shell_quote(program);
    for (const auto& a : args) command += " " + shell_quote(a);
    tmux_.new_session(session, command, 160, 45);
    if (program == "grok") started_grok(session);
    // A client that exits keeps its last screen, so a failure shows why it left.
    tmux_.tmux({"set-option", "-t", session, "remain-on-exit", "on"});
}

void RealClients::export_client_environment(bool with_keys) {
    for (const char* name : DEVELOPER_SETTINGS) env_.unset(name);
    for (const auto& e : client_environment(with_keys)) {
        const auto eq = e.find('=');
        env_.set(e.substr(0, eq), e.substr(eq + 1));
    }
    // The server starts now, with that environment (a held session keeps it
    // up), and gives a session started by vorlane's own launcher the size of
    // a terminal a person would open.
    tmux_.new_session("tenue", "sleep 3600");
    tmux_.tmux({"set-option", "-g", "default-size", "160x45"});
}

std::vector<std::string> RealClients::orphans() const {
    std::vector<std::string> found;
    const std::string wanted = "HOME=" + home().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (!text::parse_u32(pid)) continue;
        // Empty when the process is gone meanwhile or not ours to read.
        const std::string stat = read_file(entry.path() / "stat");
        const std::string environ = read_file(entry.path() / "environ");
        std::string cmdline = read_file(entry.path() / "cmdline");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        const auto fields = text::split_whitespace(std::string_view(stat).substr(close + 1));
        if (fields.size() < 2 || fields[1] != "1") continue;
        bool ours = false;
        for (const auto& var : text::split(environ, std::string_view("\0", 1))) ours = ours || var == wanted;
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // The test's own tmux server is a daemon too.
        if (!ours || cmdline.starts_with("tmux")) continue;
        found.push_back(pid + " " + cmdline);
    }
    return found;
}

std::vector<std::string> RealClients::wait_for_no_orphans(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = orphans();
        if (left.empty() || std::chrono::steady_clock::now() >= end) return left;
        std::this_thread::sleep_for(100ms);
    }
}

namespace {

// grok draws its composer first, then clears the screen and writes its logo
// line by line, erasing its whole frame and drawing it again around each
// line: until the logo stands whole, a look can fall on a screen without a
// composer. Its start-up is over once the logo's last row stands three blank
// rows above the tips its first screen shows.
bool grok_startup_drawn(std::string_view screen) {
    const auto rows = text::lines(screen);
    const auto tips = std::find_if(rows.begin(), rows.end(), [](std::string_view row) {
        return text::contains(row, "Tips for getting started:");
    });
    if (tips == rows.end()) return true;
    std::size_t blanks = 0;
    for (auto row = tips; row != rows.begin();) {
        --row;
        if (!text::trim(*row).empty()) return blanks == 3;
        ++blanks;
    }
    return false;
}

}  // namespace

std::string RealClients::wait_for_state(const std::string& target, const std::string& agent,
                                        const std::string& state, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // A session's first pane, named by the session or as its window's pane.
    const std::string session = target.substr(0, target.find(':'));
    std::string screen;
    while (true) {
        screen = run_program("tmux", {"capture-pane", "-p", "-t", target}).out;
        if (pilot::classify_tmux_client(agent, screen).state == state &&
            (!starting_.contains(session) || grok_startup_drawn(screen))) {
            starting_.erase(session);
            return screen;
        }
        if (!pane_alive(target)) {
            ADD_FAILURE() << target << " exited before showing the state " << state << "; last screen:\n" << screen;
            return screen;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << target << " never showed the state " << state << "; last screen:\n" << screen;
            return screen;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string RealClients::wait_for_text(const std::string& target, const std::string& needle,
                                       std::chrono::milliseconds limit) {
    const std::string screen = tmux_.wait_for(target, needle, limit);
    EXPECT_NE(screen.find(needle), std::string::npos) << target << " never showed " << needle << ":\n" << screen;
    return screen;
}

void RealClients::press(const std::string& target, const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", target};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux_.tmux(args);
}

void RealClients::type(const std::string& target, const std::string& text) {
    tmux_.tmux({"send-keys", "-t", target, "-l", text});
}

void RealClients::mark_worker(const std::string& target, const std::string& agent) {
    tmux_.tmux({"set-option", "-p", "-t", target, std::string(pilot::WORKER_MARK_OPTION),
                pilot::worker_mark_value(agent)});
}

void RealClients::start_codex_worker(const std::string& session) {
    configure_codex(/*trusted=*/true);
    auto flags = pilot::official_client_profile_arguments("codex", std::nullopt, std::nullopt);
    ASSERT_TRUE(flags) << flags.error();
    // Among them --no-daemon keeps codex's helper inside the pane, so nothing outlives the test.
    start(session, "codex", *flags);
    wait_for_state(session, "codex", "ready");
    mark_worker(session, "codex");
}

void RealClients::unmark_worker(const std::string& target) {
    tmux_.tmux({"set-option", "-p", "-u", "-t", target, std::string(pilot::WORKER_MARK_OPTION)});
}

bool RealClients::pane_alive(const std::string& target) {
    auto r = run_program("tmux", {"display-message", "-p", "-t", target, "#{pane_dead}"});
    return r.status == 0 && text::trim(r.out) == "0";
}

std::vector<std::string> RealClients::loop_args(const std::string& agent, const std::string& target,
                                                const std::string& gate, const std::string& objective,
                                                int max_turns) {
    return {"loop",    "--agent",        agent, "--target",  target, "--project",   repo().string(),
            "--gate",  gate,             "--allow", "src/",  "--settle", "2",        "--poll",
            "1",       "--turn-timeout", "60",  "--timeout", "120",   "--max-turns", std::to_string(max_turns),
            objective};
}

void RealClients::expect_nothing_typed(const std::string& target, const std::string& agent) {
    const std::string before = run_program("tmux", {"capture-pane", "-p", "-t", target}).out;
    const std::string state = pilot::classify_tmux_client(agent, before).state;
    const std::string probe = probe_text();

    for (bool marked : {false, true}) {
        const std::string how = std::string(marked ? "marked" : "unmarked") + " " + target + " (" + state + ")";
        if (marked) mark_worker(target, agent);
        auto readiness = pilot::inspect_tmux_client(target, agent);
        ASSERT_TRUE(readiness) << readiness.error();
        EXPECT_EQ(readiness->managed_worker, marked) << how;
        EXPECT_FALSE(readiness->write_ready) << how;
        auto pane = pilot::TmuxPane::connect(target);
        ASSERT_TRUE(pane) << pane.error();
        auto sent = pane->send(probe + " : écris src/sonde.txt");
        EXPECT_FALSE(sent) << how << " took a paste";
        auto loop = run_vorlane(loop_args(agent, target, "test -f src/sonde.txt", probe));
        EXPECT_EQ(loop.status, 1) << how << "\n" << loop.out << loop.err;
        EXPECT_EQ(loop.out.find("consigne injectée"), std::string::npos) << how << "\n" << loop.out;
        EXPECT_NE(loop.err.find("non prête pour la construction"), std::string::npos) << how << "\n" << loop.err;
        if (marked) unmark_worker(target);
    }

    const std::string after = run_program("tmux", {"capture-pane", "-p", "-t", target}).out;
    EXPECT_EQ(after.find(probe), std::string::npos) << after;
    EXPECT_FALSE(model_.received(probe));
    EXPECT_EQ(pilot::classify_tmux_client(agent, after).state, state) << after;
    EXPECT_EQ(run_program("tmux", {"list-buffers"}).out.find("vorlane-pilot-"), std::string::npos);
    EXPECT_TRUE(pane_alive(target));
}

}  // namespace vorlane::testing
