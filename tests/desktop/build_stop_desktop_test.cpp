// The GO of a sealed consultation, in the real window: while the program's
// dialog asks, the page says that it waits for the person's GO, not that a
// build runs; a stop pressed then is honoured whatever the dialog answers:
// no build prompt, no synthesis file, the journey still consulted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "diagnostics/journey.hpp"
#include "pilot/launch_flags.hpp"
#include "support/desktop_window.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"
#include "workspace/projects.hpp"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The fixture adds nothing to its base; it only gives the test its own suite name.
class BuildStopWindow : public DesktopWindowTest {};

TEST_F(BuildStopWindow, AStopPressedWhileTheGoIsAskedKeepsTheBuildFromStarting) {
    OllamaStub models;
    models.script({"## Contraintes\n- Un seul fichier."});
    // This must come before the program starts, because a process receives its environment at
    // launch.
    env_.set("OLLAMA_HOST", models.host());
    PrivateTmux tmux;
    TempGitRepo repo;
    projects::ProjectProfile workshop;
    workshop.id = "atelier-vorlane";
    workshop.name = "Atelier du test";
    workshop.local_path = repo.path().string();
    workshop.allowed_paths = {"src"};
    // The gate looks for the very file that the mission below asks for, inside the one allowed
    // path.
    workshop.gates = {"test -f src/built.txt"};
    // The project is saved before the window opens, and the page is later expected to have it
    // selected.
    ASSERT_TRUE(projects::save(config::Workspace{root()}, workshop));
    const std::map<std::string, std::vector<std::string>> worker_flags = {
        {"codex", {"--ask-for-approval", "never", "--sandbox", "workspace-write"}}, {"grok", {"--always-approve"}}};
    std::map<std::string, fs::path> prompts;
    // The pair is taken by copy on purpose: the map is const, and each agent's flags still have to
    // receive its own log path. Those logs are what the end of the test reads to count the
    // prompts.
    for (auto [agent, flags] : worker_flags) {
        prompts[agent] = tmp_ / (agent + "-prompts.jsonl");
        flags.insert(flags.end(), {"--log", prompts[agent].string()});
        tmux.new_session("w-" + agent, agent_client_command(agent, flags, repo.path()));
        // The client must have drawn its prompt line before the test goes on, or the program could
        // look at a session that is not ready yet.
        ASSERT_NE(tmux.wait_for("w-" + agent, "? for shortcuts").find("? for shortcuts"), std::string::npos);
        // The option is set on the pane (-p) of the session just created, with a value made for
        // that agent.
        tmux.tmux({"set-option", "-p", "-t", "w-" + agent, std::string(pilot::WORKER_MARK_OPTION),
                   pilot::worker_mark_value(agent)});
    }

    PrivateDisplay display;
    // The display has to exist first, since its name is handed to the driver as DISPLAY and the
    // window is later looked up on it by title.
    ASSERT_NE(display.x(), nullptr);
    WebDriver driver({{"DISPLAY", display.name()}});
    PageDriver page(driver, start_program(driver));
    ASSERT_FALSE(page.session().empty());
    const auto window = display.wait_for_title(kTitle, 30s);
    ASSERT_TRUE(window) << read_file(err_file());

    // The team of the two workers, consulted and sealed.
    ASSERT_EQ(page.wait("document.getElementById('orch-project').value"), "atelier-vorlane") << read_file(err_file());
    // The expression counts the checked options marked "worker RW" in the ready cards of codex and
    // grok, and is true only when both agents have one.
    const std::string workers_ready =
        "[...document.querySelectorAll('#orch-cards .card.ready[data-agent=codex] option:checked, "
        "#orch-cards .card.ready[data-agent=grok] option:checked')].filter((o) => o.textContent.includes('worker RW')).length === 2";
    // Up to ten rounds wait two seconds each for the workers and then ask for a refresh. The
    // button is pressed only once it is enabled again, so a refresh still running is not asked for
    // twice.
    for (int i = 0; i < 10 && page.wait(workers_ready, 2s) != true; ++i) {
        ASSERT_EQ(page.wait("!document.getElementById('orch-refresh').disabled"), true);
        page.click("#orch-refresh");
    }
    // The loop also ends when its ten rounds are used up, so the condition is asserted once more
    // here.
    ASSERT_EQ(page.wait(workers_ready), true);
    page.run(R"(for (const agent of ['zudar', 'qwen'])
            document.querySelector(`#orch-cards .card[data-agent=${agent}] input`).click();
        done(true);)");
    // The clicks above toggle zudar and qwen. The count confirms that they took two agents out and
    // left exactly the two workers.
    ASSERT_EQ(page.wait("document.getElementById('orch-team-count').textContent === '2/2 prêtes'"), true);
    page.type("#orch-task", "Ajoute le fichier «WRITE src/built.txt construit»");
    page.click("#orch-primary");
    // The text alone is not enough: the GO button must also be visible and enabled before it is
    // pressed below.
    ASSERT_EQ(page.wait(R"(document.getElementById('orch-live').textContent === 'Consultation scellée'
        && !document.getElementById('orch-go').hidden && !document.getElementById('orch-go').disabled)", 60s),
              true)
        << read_file(err_file());
    const auto consulted = page.run("done(Orch.seal.consultationId);");
    // The type is checked before the conversion to a string, which would throw on any other JSON
    // type.
    ASSERT_TRUE(consulted.is_string());
    const std::string consultation_id = consulted;

    // GO: the dialog asks; the page waits for the person, builds nothing.
    page.click("#orch-go");
    // The dialog is a window of its own and not part of the page, so it is found by its title on
    // the display.
    const auto dialog = display.wait_for_title("Vorlane · autoriser la construction", 60s);
    ASSERT_TRUE(dialog) << read_file(err_file());
    // The expression stays false while the stop button is hidden and then yields an object. All
    // its texts are read in one evaluation, so they describe the same moment.
    const json asking = page.wait(R"(!document.getElementById('orch-stop').hidden && {
        live: document.getElementById('orch-live').textContent,
        hint: document.getElementById('orch-hint').textContent,
        banner: document.getElementById('orch-banner-title').textContent,
        detail: document.getElementById('orch-banner-detail').textContent,
        countdown: document.getElementById('orch-countdown').textContent,
        stop: !document.getElementById('orch-stop').disabled })");
    ASSERT_TRUE(asking.is_object()) << read_file(err_file());
    EXPECT_EQ(asking["live"], "GO en attente") << asking.dump();
    EXPECT_EQ(asking["banner"], "GO en attente");
    EXPECT_EQ(asking["detail"], "Autorisation humaine demandée · rien n'est construit avant le GO");
    EXPECT_EQ(asking["countdown"], "");
    EXPECT_EQ(asking["hint"],
              "En attente de ton GO dans « Vorlane · autoriser la construction » · rien n'est construit dans "
              "Atelier du test avant ta réponse");
    // A click on a disabled button does nothing, so the test ends here if the stop cannot be
    // pressed.
    ASSERT_EQ(asking["stop"], true);

    // ■ Arrêter while the dialog asks: taken for this GO.
    page.run("document.getElementById('orch-stop').click(); done(true);");
    // The hint names the consultation, which ties the stop to this GO.
    ASSERT_EQ(page.wait("document.getElementById('orch-hint').textContent"),
              "Annulation transmise · " + consultation_id);
    // The dialog then answered "Construire" (focus opens on "Annuler").
    display.press(*dialog, {"Tab", "Return"});
    // The banner must be gone before the texts are read, otherwise they could still be those of
    // the waiting state.
    const json cancelled = page.wait(R"(document.getElementById('orch-banner').hidden && {
        live: document.getElementById('orch-live').textContent,
        hint: document.getElementById('orch-hint').textContent,
        card: [...document.querySelectorAll('#orch-log .log-card.event b')].map((b) => b.textContent),
        go: !document.getElementById('orch-go').hidden })");
    ASSERT_TRUE(cancelled.is_object()) << read_file(err_file());
    EXPECT_EQ(cancelled["live"], "Construction annulée") << cancelled.dump();
    EXPECT_EQ(cancelled["hint"], "Construction annulée avant son départ · rien n'a été construit");
    // The whole list is compared, so a second event card, for instance for a build that had
    // started, would fail here.
    EXPECT_EQ(cancelled["card"], json({"Construction annulée"}));
    // The GO is offered again: the stop cancels this attempt and leaves the consultation usable.
    EXPECT_EQ(cancelled["go"], true);

    // Nothing built: one consultation prompt per worker, no synthesis file,
    // the journey still consulted.
    for (const auto& [agent, file] : prompts) {
        // Each prompt is one line of the log. One line is the consultation alone; a build prompt
        // would add a second.
        const std::string typed = read_file(file);
        EXPECT_EQ(text::lines(typed).size(), 1u) << agent << "\n" << typed;
    }
    for (const auto& entry : fs::directory_iterator(repo.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("VORLANE-SPEC-")) << entry.path();
    // The journey is read back from the workspace by its id, so this checks what was stored and
    // not what the page shows.
    const auto journey = journey::load(root(), consultation_id);
    ASSERT_TRUE(journey);
    EXPECT_EQ(journey->status, "consulted");
}

}  // namespace
}  // namespace vorlane::testing
