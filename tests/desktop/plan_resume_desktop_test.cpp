// The Plans view's resume, in the real window: a stopped plan resumed while
// its client is still busy is refused, and "↻ Reprendre" still resumes that
// same run, never a new one; another plan loaded runs anew, and a run whose
// state is gone is refused in words and offers a new run.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/desktop_window.hpp"
#include "held_plan_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class PlanResumeWindow : public DesktopWindowTest {};

TEST_F(PlanResumeWindow, ARefusedResumeKeepsItsRunAndTheNextResumeEndsIt) {
    PrivateTmux tmux;
    TempGitRepo repo;
    const fs::path prompts = tmp_ / "prompts.jsonl";
    const fs::path release = tmp_ / "release";
    tmux.new_session("codex", agent_client_command("codex", {"--ask-for-approval", "never", "--log", prompts.string()},
                                                   repo.path()));
    ASSERT_NE(tmux.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);
    const std::string codex_pane = tmux.format("codex", "#{pane_id}");
    // t2's client writes its file, then stays busy until the test lets it go.
    write_file(tmp_ / "plan" / "vorlane-work.toml", R"(version = "1"
mission = "Plan repris"
allowed_paths = ["src"]
max_duration_min = 10
require_human_approval = ["write_files", "execute_commands"]

[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
target = ")" + codex_pane + R"("
objective = "WRITE src/a.txt un"
gate = ["test -f src/a.txt"]

[[tasks]]
id = "t2"
role = "coder"
agent = "codex"
target = ")" + codex_pane + R"("
objective = "WRITE src/b.txt deux ;; RUN while [ ! -e )" + release.string() + R"( ]; do sleep 0.05; done"
gate = ["test -f src/b.txt"]

[[tasks]]
id = "t3"
role = "coder"
agent = "codex"
target = ")" + codex_pane + R"("
objective = "WRITE src/c.txt trois"
gate = ["test -f src/c.txt"]
)");

    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    WebDriver driver({{"DISPLAY", display.name()}});
    PageDriver page(driver, start_program(driver));
    ASSERT_FALSE(page.session().empty());
    ASSERT_TRUE(display.wait_for_title(kTitle, 30s)) << read_file(err_file());

    page.click(".tab[data-view='plan']");
    ASSERT_EQ(page.wait("!document.getElementById('view-plan').hidden"), true);
    page.type("#plan-project", repo.path().string());
    page.type("#plan-path", (tmp_ / "plan" / "vorlane-work.toml").string() + "\xee\x80\x87");  // Enter
    ASSERT_EQ(page.wait("document.querySelector('#plan-targets .target-row.sealed code') && "
                        "document.querySelector('#plan-targets .target-row.sealed code').textContent"),
              codex_pane);
    page.click("#plan-start");

    // Stopped during t2, while its client works: suspended, resumable.
    ASSERT_TRUE(wait_until([&] { return fs::exists(repo.path() / "src/b.txt"); }, 120s));
    page.click("#plan-stop");
    const std::string settled = "!document.getElementById('plan-start').disabled && "
                                "document.querySelector('#plan-history .receipt small') && ";
    const json suspended = page.wait(settled + R"(document.getElementById('plan-state').textContent === 'Suspendu' && {
        start: document.getElementById('plan-start').textContent,
        history: [...document.querySelectorAll('#plan-history .receipt')].map((r) => r.querySelector('small').textContent) })", 60s);
    ASSERT_TRUE(suspended.is_object()) << read_file(err_file());
    EXPECT_EQ(suspended["start"], "↻ Reprendre");
    ASSERT_EQ(suspended["history"].size(), 1u) << suspended.dump();
    const std::string meta = suspended["history"][0];
    const std::string run_id = meta.substr(meta.rfind(" · ") + std::string(" · ").size());
    ASSERT_FALSE(run_id.empty()) << meta;

    // Resumed while the client is still busy: refused, and the same run is
    // still the one "↻ Reprendre" resumes.
    page.click("#plan-start");
    const json refused = page.wait(settled + R"(document.getElementById('plan-state').textContent === 'Bloqué' && {
        start: document.getElementById('plan-start').textContent,
        error: document.getElementById('plan-error').textContent })", 60s);
    ASSERT_TRUE(refused.is_object()) << read_file(err_file());
    EXPECT_EQ(refused["start"], "↻ Reprendre");
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Plan : ")) << refused.dump();
    EXPECT_NE(refused["error"].get<std::string>().find("le client traite déjà une demande"), std::string::npos)
        << refused.dump();

    // The client done, the next resume ends that run: green, one run in
    // the history, no task sent again that was done.
    write_file(release, "");
    ASSERT_NE(tmux.wait_for("codex", "(code 0)").find("(code 0)"), std::string::npos);
    page.click("#plan-start");
    // The history is read again once the run answers: its row turns green.
    const json green = page.wait(settled + R"(document.getElementById('plan-state').textContent === 'Plan vert' &&
        document.querySelector('#plan-history .verdict.green') && {
        start: document.getElementById('plan-start').textContent,
        history: [...document.querySelectorAll('#plan-history .receipt')].map((r) => r.querySelector('small').textContent),
        verdict: document.querySelector('#plan-history .verdict').textContent })", 120s);
    ASSERT_TRUE(green.is_object()) << read_file(err_file());
    EXPECT_EQ(green["start"], "▶ Exécuter");
    ASSERT_EQ(green["history"].size(), 1u) << green.dump();
    EXPECT_TRUE(green["history"][0].get<std::string>().ends_with(" · " + run_id)) << green.dump();
    EXPECT_EQ(green["verdict"], "VERT");
    EXPECT_EQ(read_file(repo.path() / "src/c.txt"), "trois");
    std::size_t first_task_prompts = 0;
    const std::string typed = read_file(prompts);
    for (const auto line : text::lines(typed))
        if (text::contains(line, "WRITE src/a.txt un")) ++first_task_prompts;
    EXPECT_EQ(first_task_prompts, 1u) << typed;
}

TEST_F(PlanResumeWindow, AnotherPlanRunsAnewAndARunWithoutStateIsNotResumed) {
    PrivateTmux tmux;
    TempGitRepo repo;
    const fs::path prompts = tmp_ / "prompts.jsonl";
    const fs::path release = tmp_ / "release";
    tmux.new_session("codex", agent_client_command("codex", {"--ask-for-approval", "never", "--log", prompts.string()},
                                                   repo.path()));
    ASSERT_NE(tmux.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);
    const std::string codex_pane = tmux.format("codex", "#{pane_id}");
    const auto plan_file = [&](const std::string& name, const std::string& mission, const std::string& task) {
        const fs::path file = tmp_ / name / "vorlane-work.toml";
        write_file(file, R"(version = "1"
mission = ")" + mission + R"("
allowed_paths = ["src"]
max_duration_min = 10
require_human_approval = ["write_files", "execute_commands"]

)" + task);
        return file.string();
    };
    // The first plan's client stays busy until the test lets it go; the
    // second plan's agent has no sealed target: its pane is chosen.
    const std::string first = plan_file("first", "Plan suspendu", R"([[tasks]]
id = "t1"
role = "coder"
agent = "codex"
target = ")" + codex_pane + R"("
objective = "WRITE src/a.txt un ;; RUN while [ ! -e )" + release.string() + R"( ]; do sleep 0.05; done"
gate = ["test -f src/never.txt"]
)");
    const std::string second = plan_file("second", "Plan suivant", R"([[tasks]]
id = "n1"
role = "coder"
agent = "codex"
objective = "WRITE src/n.txt neuf"
gate = ["test -f src/n.txt"]
)");

    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    WebDriver driver({{"DISPLAY", display.name()}});
    PageDriver page(driver, start_program(driver));
    ASSERT_FALSE(page.session().empty());
    ASSERT_TRUE(display.wait_for_title(kTitle, 30s)) << read_file(err_file());
    page.click(".tab[data-view='plan']");
    ASSERT_EQ(page.wait("!document.getElementById('view-plan').hidden"), true);
    page.type("#plan-project", repo.path().string());
    const auto load = [&](const std::string& path, const std::string& ready) {
        page.type("#plan-path", path + "\xee\x80\x87");  // Enter
        ASSERT_EQ(page.wait("document.getElementById('plan-mission').textContent === " + json(ready).dump()), true)
            << read_file(err_file());
    };
    load(first, "Plan suspendu");
    page.click("#plan-start");

    // Stopped while its client works: suspended, resumable.
    ASSERT_TRUE(wait_until([&] { return fs::exists(repo.path() / "src/a.txt"); }, 120s));
    page.click("#plan-stop");
    const std::string settled = "!document.getElementById('plan-start').disabled && "
                                "document.querySelector('#plan-history .receipt small') && ";
    const json suspended = page.wait(settled + R"(document.getElementById('plan-state').textContent === 'Suspendu' && {
        start: document.getElementById('plan-start').textContent,
        history: [...document.querySelectorAll('#plan-history .receipt')].map((r) => r.querySelector('small').textContent) })", 60s);
    ASSERT_TRUE(suspended.is_object()) << read_file(err_file());
    EXPECT_EQ(suspended["start"], "↻ Reprendre");
    ASSERT_EQ(suspended["history"].size(), 1u) << suspended.dump();
    const std::string meta = suspended["history"][0];
    const std::string run_id = meta.substr(meta.rfind(" · ") + std::string(" · ").size());
    ASSERT_FALSE(run_id.empty()) << meta;
    write_file(release, "");
    ASSERT_NE(tmux.wait_for("codex", "(code 0)").find("(code 0)"), std::string::npos);

    // Another plan loaded and its pane chosen: a new run of that plan, and
    // the suspended one stays listed, resumable from its row.
    load(second, "Plan suivant");
    EXPECT_EQ(page.text("#plan-start"), "▶ Exécuter");
    ASSERT_EQ(page.wait("[...document.querySelectorAll('#plan-targets select.plan-pane option')].some((o) => o.value === " +
                        json(codex_pane).dump() + ")"),
              true)
        << read_file(err_file());
    page.choose("#plan-targets select.plan-pane", codex_pane);
    EXPECT_EQ(page.text("#plan-start"), "▶ Exécuter");
    // The plan read again and the panes listed again keep that choice.
    page.click("#plan-refresh");
    ASSERT_EQ(page.wait("!document.getElementById('plan-refresh').disabled"), true);
    ASSERT_EQ(page.run("done(document.querySelector('#plan-targets select.plan-pane').value);"), codex_pane);
    page.click("#plan-start");
    const json green = page.wait(settled + R"(document.getElementById('plan-state').textContent === 'Plan vert' &&
        document.querySelectorAll('#plan-history .receipt').length === 2 && {
        start: document.getElementById('plan-start').textContent,
        rows: [...document.querySelectorAll('#plan-history .receipt')].map((r) =>
            r.querySelector('small').textContent + ' | ' + (r.querySelector('button') ? 'Reprendre' : 'terminé')) })",
                                 120s);
    ASSERT_TRUE(green.is_object()) << read_file(err_file()) << "\nétat : " << page.text("#plan-state")
                                   << "\nerreur : " << page.text("#plan-error") << "\njournal : " << page.text("#plan-log");
    EXPECT_EQ(green["start"], "▶ Exécuter");
    EXPECT_EQ(read_file(repo.path() / "src/n.txt"), "neuf");
    const auto rows = green["rows"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [&](const std::string& r) { return r.ends_with(" · " + run_id + " | Reprendre"); }),
              1)
        << green.dump();

    // Back on the first plan, its run chosen from its row, then its state
    // removed: the resume is refused in words and a new run is offered, and
    // stays offered across a refresh.
    load(first, "Plan suspendu");
    page.run("document.querySelector('#plan-history .receipt button').click(); done(true);");
    ASSERT_EQ(page.wait("document.getElementById('plan-start').textContent === '↻ Reprendre'"), true);
    const auto state = orchestrator::state_file(root(), run_id);
    ASSERT_TRUE(state);
    ASSERT_TRUE(fs::remove(*state));
    page.click("#plan-start");
    const json refused = page.wait(settled + R"(document.getElementById('plan-state').textContent === 'Bloqué' && {
        start: document.getElementById('plan-start').textContent,
        error: document.getElementById('plan-error').textContent,
        log: document.getElementById('plan-log').textContent })", 60s);
    ASSERT_TRUE(refused.is_object()) << read_file(err_file());
    EXPECT_EQ(refused["start"], "▶ Exécuter");
    EXPECT_EQ(refused["error"], "Plan : aucun run « " + run_id + " » à reprendre (pas d'état local)") << refused.dump();
    page.click("#plan-refresh");
    ASSERT_EQ(page.wait("!document.getElementById('plan-refresh').disabled"), true);
    EXPECT_EQ(page.text("#plan-start"), "▶ Exécuter");
}

// A run the command line started holds its id: the window shows it running
// and offers no resume of it; a resume chosen before it was taken is refused
// in the program's whole sentence and withdrawn; once the run has ended
// green it is offered none either.
TEST_F(PlanResumeWindow, ARunTheCommandLineHoldsIsShownRunningAndAFinishedOneIsNotResumed) {
    namespace o = orchestrator;
    TempGitRepo repo;
    const fs::path plan = tmp_ / "plan" / "vorlane-work.toml";
    write_file(plan, R"(version = "1"
mission = "Plan du terminal"
allowed_paths = ["src"]
require_human_approval = ["write_files", "execute_commands"]

[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
target = "%999"
objective = "WRITE src/a.txt un"
gate = ["test -f src/a.txt"]
)");
    const auto keep = [&](bool completed) { keep_plan_state(root(), "mcli", completed); };
    keep(false);
    // This test process stands for `vorlane orchestrate run`.
    std::optional<interprocess_lock::InterprocessLock> cli(*o::hold_run(root(), "mcli"));

    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    WebDriver driver({{"DISPLAY", display.name()}});
    PageDriver page(driver, start_program(driver));
    ASSERT_FALSE(page.session().empty());
    ASSERT_TRUE(display.wait_for_title(kTitle, 30s)) << read_file(err_file());
    // Entering the Plans view reads its history again.
    const auto enter_plans = [&] {
        page.click(".tab[data-view='pilot']");
        ASSERT_EQ(page.wait("!document.getElementById('view-pilot').hidden"), true);
        page.run("document.getElementById('plan-history').replaceChildren(); done(true);");
        page.click(".tab[data-view='plan']");
        ASSERT_EQ(page.wait("!document.getElementById('view-plan').hidden"), true);
    };
    const std::string row = R"(document.querySelector('#plan-history .receipt') && {
        action: document.querySelector('#plan-history .receipt > :last-child').textContent,
        button: Boolean(document.querySelector('#plan-history .receipt button')),
        start: document.getElementById('plan-start').textContent,
        error: document.getElementById('plan-error').textContent })";

    enter_plans();
    json seen = page.wait(row);
    ASSERT_TRUE(seen.is_object()) << read_file(err_file());
    EXPECT_EQ(seen["action"], "en cours") << seen.dump();
    EXPECT_EQ(seen["button"], false) << seen.dump();

    // Let go by the command line (stopped), it is resumable: chosen here.
    cli.reset();
    enter_plans();
    ASSERT_EQ(page.wait("Boolean(document.querySelector('#plan-history .receipt button'))"), true);
    page.click("#plan-history .receipt button");
    ASSERT_EQ(page.wait("document.getElementById('plan-start').textContent"), "↻ Reprendre");
    page.type("#plan-project", repo.path().string());
    page.type("#plan-path", plan.string() + "\xee\x80\x87");  // Enter
    ASSERT_EQ(page.wait("Boolean(document.querySelector('#plan-targets .target-row.sealed'))"), true);
    page.click("#plan-history .receipt button");  // the resume belongs to the plan now loaded

    // The command line resumes it first: the window's resume is refused in
    // the program's words, and its "↻ Reprendre" withdrawn.
    cli.emplace(*o::hold_run(root(), "mcli"));
    page.click("#plan-start");
    seen = page.wait("document.getElementById('plan-state').textContent === 'Bloqué' && "
                     "document.getElementById('plan-start').textContent === '▶ Exécuter' && " + row, 60s);
    ASSERT_TRUE(seen.is_object()) << read_file(err_file());
    EXPECT_EQ(seen["error"],
              "Plan : le plan mcli est déjà en cours dans un autre processus ; attends sa fin ou arrête-le avec "
              "vorlane orchestrate stop mcli");
    EXPECT_EQ(seen["action"], "en cours") << seen.dump();

    // It ends green there: finished, and no resume anywhere.
    keep(true);
    cli.reset();
    enter_plans();
    seen = page.wait("document.querySelector('#plan-history .verdict.green') && " + row);
    ASSERT_TRUE(seen.is_object()) << read_file(err_file());
    EXPECT_EQ(seen["action"], "terminé") << seen.dump();
    EXPECT_EQ(seen["button"], false) << seen.dump();
    EXPECT_EQ(seen["start"], "▶ Exécuter") << seen.dump();
}

}  // namespace
}  // namespace vorlane::testing
