// The page as a person uses it, in the real window: tabs clicked, fields
// typed, buttons pressed through WebDriver, against the stand-in local model
// server, a stand-in agent client in a private tmux pane and a temporary
// workspace. Each view is screenshot into the build folder
// (test-artefacts/desktop-page) and checked not blank.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/continuity_writer.hpp"
#include "diagnostics/journal.hpp"
#include "diagnostics/journey.hpp"
#include "pilot/launch_flags.hpp"
#include "support/clock.hpp"
#include "support/desktop_window.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"
#include "workspace/continuation_policy.hpp"
#include "workspace/projects.hpp"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class PageWalk : public DesktopWindowTest {
protected:
    // Clicks a view's tab and waits until its section shows.
    void open_view(PageDriver& page, const std::string& key) {
        page.click(".tab[data-view='" + key + "']");
        ASSERT_EQ(page.wait("!document.getElementById('view-" + key + "').hidden"), true) << key;
    }

    // A screenshot of the window once the page has drawn its next frames,
    // kept as a test artefact; it must show the page, not a blank surface.
    void shoot(PageDriver& page, const std::string& name) {
        const fs::path file = fs::path(VORLANE_TEST_ARTEFACTS) / "desktop-page" / (name + ".ppm");
        PrivateDisplay::Screenshot shot;
        // The window may still show the previous view for a frame or two
        // after the page drew the new one, or be between two sizes: look
        // again a few times.
        for (int i = 0; i < 50; ++i) {
            page.run("requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 100)));");
            shot = display_->screenshot(*window_, 0, file);
            if (shot.colours > 0 && !digests_.contains(shot.digest)) break;
        }
        EXPECT_GE(shot.colours, 16u) << name << " looks blank";
        EXPECT_TRUE(digests_.insert(shot.digest).second) << name << " shows the same pixels as another view";
        EXPECT_GT(fs::file_size(file), 1000u);
    }

    // Every text the page shows, for the checks that nothing raw leaks.
    std::string page_text(PageDriver& page) {
        return page.run("done(document.body.innerText);").get<std::string>();
    }

    std::unique_ptr<PrivateDisplay> display_;
    std::optional<Window> window_;
    std::set<std::size_t> digests_;
};

TEST_F(PageWalk, DiagnosticAtelierPilotePlansAndAConsultationDriveTheRealProgram) {
    // A journal with a run that failed twice, its messages holding a secret
    // and a personal path, and a run left waiting past its deadline.
    const config::Workspace ws{root()};
    auto reserved = diagnostics::DiagnosticEvent::make("mission", "info", "orch_run_reserved", "attente").with_run("r-stale");
    reserved.deadline_at = 10;
    ASSERT_TRUE(diagnostics::record(ws, std::move(reserved)));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(diagnostics::record_error(ws, "mission", "consultation_failed", "r-err", "atelier-vorlane",
                                              "échec token=abc123 dans /home/ana/projet", true));
    }
    // The local models answer the cooperation in order: three proposals, two
    // critiques, the synthesis; then the synthesis of the team consultation.
    OllamaStub models;
    models.script({"**Nom** : Vorlane", "P-phi", "P-mistral", "R-phi", "R-mistral", "**Synthèse** attribuée",
                   "## Contraintes\n- Un **seul** fichier.\n```sh\n  test -f src/built.txt\n```"});
    env_.set("OLLAMA_HOST", models.host());
    // The stand-in codex in its own project, on a private tmux server.
    PrivateTmux tmux;
    TempGitRepo repo;
    tmux.new_session("codex", agent_client_command("codex", {"--ask-for-approval", "never"}, repo.path()));
    ASSERT_NE(tmux.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);

    display_ = std::make_unique<PrivateDisplay>();
    ASSERT_NE(display_->x(), nullptr);
    WebDriver driver({{"DISPLAY", display_->name()}});
    PageDriver page(driver, start_program(driver));
    ASSERT_FALSE(page.session().empty());
    window_ = display_->wait_for_title(kTitle, 30s);
    ASSERT_TRUE(window_) << read_file(err_file());

    // The page opens on the Dozezariz with the team drawn from the roster.
    ASSERT_EQ(page.wait("!document.getElementById('view-orch').hidden && document.querySelectorAll('#orch-cards .card').length"), 7);
    EXPECT_EQ(page.text(".tab.active .tab-name"), "Dozezariz");
    shoot(page, "dozezariz");
    // From here on, every script error of the page and every promise it
    // leaves rejected without a handler is kept, and none may occur.
    page.run(R"(window.pageFaults = [];
        window.addEventListener('error', (e) => window.pageFaults.push(String(e.message)));
        window.addEventListener('unhandledrejection', (e) => window.pageFaults.push('rejet : ' + String(e.reason)));
        done(true);)");

    // Diagnostic: the planted journal, drawn; nothing raw in it.
    open_view(page, "diagnostic");
    const json doctor = page.wait(R"(document.getElementById('diag-state').textContent !== 'Lecture' && {
        state: document.getElementById('diag-state').textContent,
        incidents: [...document.querySelectorAll('#diag-incidents .incident b')].map((b) => b.textContent),
        traces: [...document.querySelectorAll('#diag-trace option')].map((o) => o.textContent),
        updated: document.getElementById('diag-updated').textContent,
        button: document.getElementById('diag-refresh').textContent })");
    ASSERT_TRUE(doctor.is_object()) << page_text(page);
    EXPECT_EQ(doctor["state"], "BLOQUÉ") << doctor.dump();
    EXPECT_FALSE(doctor["incidents"].empty()) << doctor.dump();
    EXPECT_TRUE(text::starts_with(doctor["updated"].get<std::string>(), "Mis à jour à ")) << doctor.dump();
    EXPECT_EQ(doctor["button"], "↻ Actualiser");
    const std::string doctor_text = page_text(page);
    EXPECT_FALSE(text::contains(doctor_text, "abc123")) << doctor_text;
    EXPECT_FALSE(text::contains(doctor_text, "/home/ana")) << doctor_text;
    shoot(page, "diagnostic");

    open_view(page, "preuves");
    shoot(page, "preuves");

    // Atelier: a cooperation of the three local models to its final answer.
    open_view(page, "coop");
    page.type("#coop-task", "Propose un nom pour un outil local.");
    page.click("#coop-run");
    const json coop = page.wait(R"(!document.getElementById('coop-final-box').hidden
        && document.getElementById('coop-run').textContent === 'Lancer' && {
        final: document.getElementById('coop-final').innerHTML,
        by: document.getElementById('coop-final-by').textContent,
        drafts: [...document.querySelectorAll('#coop-drafts .draft')].map((d) => d.dataset.agent + ' ' + d.className + ' ' + d.querySelector('.draft-text').innerHTML),
        critiques: document.getElementById('coop-critiques-count').textContent,
        dispatch: document.querySelectorAll('#coop-dispatch .assign').length,
        phase: document.getElementById('coop-phase').hidden,
        stop: document.getElementById('coop-stop').hidden,
        toast: document.getElementById('toast').hidden })", testing::kHangLimit);
    ASSERT_TRUE(coop.is_object()) << page_text(page);
    EXPECT_EQ(coop["final"], "<strong>Synthèse</strong> attribuée");
    EXPECT_EQ(coop["by"], " · synthèse par qwen");
    EXPECT_EQ(coop["drafts"], json({"qwen draft <strong>Nom</strong> : Vorlane", "phi draft P-phi", "mistral draft P-mistral"}));
    EXPECT_EQ(coop["critiques"], "2");
    EXPECT_EQ(coop["dispatch"], 3);
    EXPECT_EQ(coop["phase"], true);
    EXPECT_EQ(coop["stop"], true);
    EXPECT_EQ(coop["toast"], true);
    shoot(page, "atelier");

    open_view(page, "arena");
    EXPECT_EQ(page.wait("document.querySelector('#arena-board li.empty') && document.querySelector('#arena-board li.empty').textContent"),
              "aucune donnée — lance une arène.");
    shoot(page, "arene");

    // Pilote: the stand-in codex's pane is found and chosen, the loop runs
    // one turn and the gate turns green.
    open_view(page, "pilot");
    ASSERT_EQ(page.wait("document.getElementById('pilot-project').value"), repo.path().string()) << page_text(page);
    page.type("#pilot-objective", "WRITE src/done.txt fait");
    page.type("#pilot-paths", "src/");
    page.type("#pilot-gates", "test -f src/done.txt");
    page.type("#pilot-turns", "3");
    page.type("#pilot-total", "60");
    page.type("#pilot-turn-timeout", "20");
    page.type("#pilot-gate-timeout", "10");
    page.click("#pilot-start");
    const json pilot = page.wait(R"(document.getElementById('pilot-state').textContent === 'Gate vert'
        && !document.getElementById('pilot-start').disabled
        && document.querySelector('#pilot-history .receipt') && {
        log: [...document.querySelectorAll('#pilot-log .log-line b')].map((b) => b.textContent),
        turn: document.getElementById('pilot-turn').textContent,
        gates: document.getElementById('pilot-gates-count').textContent,
        verdict: document.querySelector('#pilot-history .verdict').textContent,
        run: document.getElementById('pilot-run').textContent,
        error: document.getElementById('pilot-error').hidden })", 60s);
    ASSERT_TRUE(pilot.is_object()) << page_text(page);
    EXPECT_EQ(pilot["log"], json({"File", "Démarrage", "Gate", "Injection · tour 1", "Agent · tour 1", "Gate · tour 1", "Arrêt"}))
        << pilot.dump();
    EXPECT_EQ(pilot["turn"], "1 / 3");
    EXPECT_EQ(pilot["gates"], "2");
    EXPECT_EQ(pilot["verdict"], "VERT");
    EXPECT_EQ(pilot["run"], "codex · " + repo.path().filename().string());
    EXPECT_EQ(pilot["error"], true);
    EXPECT_EQ(read_file(repo.path() / "src/done.txt"), "fait");
    shoot(page, "pilote");

    // Plans: a plan file that cannot be read, or a folder, is refused with
    // the program's words, whole: the path and the words after it.
    open_view(page, "plan");
    const struct {
        fs::path plan;
        std::string error;
    } unreadable[] = {
        {tmp_ / "absent" / "vorlane-work.toml",
         "lecture de « " + (tmp_ / "absent" / "vorlane-work.toml").string() + " » impossible : " +
             files::error_text(std::make_error_code(std::errc::no_such_file_or_directory))},
        {tmp_.path(), "le Work Plan « " + tmp_.path().string() + " » n'est pas un fichier ordinaire"},
    };
    for (const auto& u : unreadable) {
        SCOPED_TRACE(u.plan.string());
        page.type("#plan-path", u.plan.string() + "\xee\x80\x87");  // Enter
        EXPECT_EQ(page.wait("!document.getElementById('plan-error').hidden && "
                            "document.getElementById('plan-error').textContent.endsWith(" +
                            json(u.error).dump() + ") && document.getElementById('plan-error').textContent"),
                  "Work Plan : Work Plan illisible : " + u.error);
        EXPECT_EQ(page.text("#plan-targets"), "Plan non chargé.");
    }
    shoot(page, "plans");

    // Dozezariz: the workshop, two marked worker sessions of codex and grok
    // open in it, a consultation of those two sealed into a synthesis, then
    // the GO, the program's own "Construire" dialog and the build to green.
    projects::ProjectProfile workshop;
    workshop.id = "atelier-vorlane";
    workshop.name = "Atelier du test";
    workshop.local_path = repo.path().string();
    workshop.allowed_paths = {"src"};
    workshop.gates = {"test -f src/built.txt"};
    ASSERT_TRUE(projects::save(ws, workshop));
    // A build's objectives quote the mission's action and name the report
    // each step ends with ("puis écris VORLANE-….md"): the workers write it.
    const std::string write_reports =
        R"(for f in $(printf '%s' "$AGENT_PROMPT" | grep -o 'écris VORLANE-[A-Z]*-[0-9]*\.md' | cut -d' ' -f2); do )"
        R"(echo "fait" > "$f"; done)";
    const std::map<std::string, std::vector<std::string>> worker_flags = {
        {"codex", {"--ask-for-approval", "never", "--sandbox", "workspace-write"}}, {"grok", {"--always-approve"}}};
    for (auto [agent, flags] : worker_flags) {
        flags.insert(flags.end(), {"--on-prompt", write_reports});
        tmux.new_session("w-" + agent, agent_client_command(agent, flags, repo.path()));
        ASSERT_NE(tmux.wait_for("w-" + agent, "? for shortcuts").find("? for shortcuts"), std::string::npos);
        tmux.tmux({"set-option", "-p", "-t", "w-" + agent, std::string(pilot::WORKER_MARK_OPTION),
                   pilot::worker_mark_value(agent)});
    }
    open_view(page, "orch");
    ASSERT_EQ(page.wait("document.getElementById('orch-project').value"), "atelier-vorlane") << page_text(page);
    // The pane list may still be the one the Plans view read a moment ago,
    // before the workers and the workshop existed: refresh until both
    // workers show, as a person would.
    const std::string workers_ready =
        "[...document.querySelectorAll('#orch-cards .card.ready[data-agent=codex] option:checked, "
        "#orch-cards .card.ready[data-agent=grok] option:checked')].filter((o) => o.textContent.includes('worker RW')).length === 2";
    for (int i = 0; i < 10 && page.wait(workers_ready, 2s) != true; ++i) {
        ASSERT_EQ(page.wait("!document.getElementById('orch-refresh').disabled"), true);
        page.click("#orch-refresh");
    }
    ASSERT_EQ(page.wait(workers_ready), true) << page_text(page);
    // The cards are redrawn by the page's polls: each box is found and
    // clicked in one step.
    page.run(R"(for (const agent of ['zudar', 'qwen'])
            document.querySelector(`#orch-cards .card[data-agent=${agent}] input`).click();
        done(true);)");
    ASSERT_EQ(page.wait("document.getElementById('orch-team-count').textContent === '2/2 prêtes'"), true)
        << page_text(page);
    page.type("#orch-task", "Ajoute le fichier «WRITE src/built.txt construit»");
    page.click("#orch-primary");
    const json consultation = page.wait(R"(document.getElementById('orch-live').textContent === 'Consultation scellée'
        && !document.getElementById('orch-primary').disabled && {
        cards: [...document.querySelectorAll('#orch-log .log-card b')].map((b) => b.textContent).sort(),
        final: document.querySelector('#orch-log .log-card.final').innerHTML,
        finalLines: document.querySelector('#orch-log .log-card.final > div').innerText.split('\n'),
        bodies: [...document.querySelectorAll('#orch-log .log-card > div')].map((d) => getComputedStyle(d).whiteSpace),
        go: document.getElementById('orch-go').hidden ? 'caché' : document.getElementById('orch-go').textContent,
        goEnabled: !document.getElementById('orch-go').disabled,
        banner: document.getElementById('orch-banner').hidden })", 60s);
    ASSERT_TRUE(consultation.is_object()) << page_text(page);
    EXPECT_EQ(consultation["cards"], json({"codex", "grok", "✦ Synthèse finale"})) << consultation.dump();
    EXPECT_TRUE(text::contains(consultation["final"].get<std::string>(), "<strong>seul</strong>")) << consultation.dump();
    // The synthesis and the contributions are drawn with their lines: the
    // fenced block keeps its line breaks and its indentation.
    EXPECT_EQ(consultation["finalLines"],
              json({"## Contraintes", "- Un seul fichier.", "```sh", "  test -f src/built.txt", "```"}))
        << consultation.dump();
    EXPECT_EQ(consultation["bodies"], json({"pre-wrap", "pre-wrap", "pre-wrap"})) << consultation.dump();
    EXPECT_EQ(consultation["go"], "GO · Construire dans Atelier du test");
    ASSERT_EQ(consultation["goEnabled"], true);
    EXPECT_EQ(consultation["banner"], true);
    EXPECT_FALSE(fs::exists(repo.path() / "src/built.txt"));
    shoot(page, "consultation");

    page.click("#orch-go");
    const auto dialog = display_->wait_for_title("Vorlane · autoriser la construction", 60s);
    ASSERT_TRUE(dialog) << page_text(page);
    // The question opens over the window it is about (its transient parent).
    EXPECT_EQ(display_->transient_for(*dialog), window_);
    PrivateDisplay::Screenshot asked;
    for (int i = 0; i < 600 && asked.colours < 16; ++i) {
        if (i) std::this_thread::sleep_for(100ms);  // the dialog is being mapped and drawn
        asked = display_->screenshot(*dialog, 0, fs::path(VORLANE_TEST_ARTEFACTS) / "desktop-page" / "construire.ppm");
    }
    EXPECT_GE(asked.colours, 16u) << "the dialog looks blank";
    // Focus opens on "Annuler"; the next button is "Construire".
    display_->press(*dialog, {"Tab", "Return"});
    const json built = page.wait(R"(document.querySelector('#orch-log .receipt-card') && {
        live: document.getElementById('orch-live').textContent,
        verdict: document.querySelector('#orch-log .receipt-card .verdict').textContent,
        head: document.querySelector('#orch-log .receipt-card header b').textContent,
        meta: [...document.querySelectorAll('#orch-log .receipt-card .meta li')].map((li) => li.textContent),
        steps: [...document.querySelectorAll('#orch-log .build-step')].map((s) => s.dataset.step + ' ' + s.className),
        go: document.getElementById('orch-go').hidden,
        banner: document.getElementById('orch-banner').hidden })", 120s);
    ASSERT_TRUE(built.is_object()) << page_text(page);
    EXPECT_EQ(built["live"], "Construction terminée") << built.dump();
    EXPECT_EQ(built["verdict"], "VERT · CONSTRUCTION TERMINÉE");
    EXPECT_EQ(built["head"], "Atelier du test · 2/2 étapes");
    EXPECT_EQ(built["steps"], json({"implementation build-step green", "review build-step green"}));
    ASSERT_FALSE(built["meta"].empty());
    EXPECT_TRUE(text::starts_with(built["meta"][0].get<std::string>(), "Run m")) << built.dump();
    EXPECT_EQ(built["go"], true);
    EXPECT_EQ(built["banner"], true);
    EXPECT_EQ(read_file(repo.path() / "src/built.txt"), "construit");
    const std::string built_text = page_text(page);
    EXPECT_FALSE(text::contains(built_text, "/tmp/")) << built_text;
    shoot(page, "construction");

    // The build is a plan run: its events moved the Plans view as well, but
    // that view did not start it, so its next run is a new one, not a
    // resume of the build. A one-task plan bound to the first codex pane.
    open_view(page, "plan");
    EXPECT_EQ(page.wait("document.getElementById('plan-step').textContent === '2 / 2' && document.getElementById('plan-state').textContent"),
              "Plan vert");
    const std::string codex_pane = tmux.format("codex", "#{pane_id}");
    write_file(tmp_ / "plan" / "vorlane-work.toml", R"(version = "1"
mission = "Plan de la fenêtre"
allowed_paths = ["src"]
max_duration_min = 2
require_human_approval = ["write_files", "execute_commands"]

[[tasks]]
id = "t1"
role = "coder"
agent = "codex"
target = ")" + codex_pane + R"("
objective = "WRITE src/plan.txt planifié"
gate = ["test -f src/plan.txt"]
)");
    page.type("#plan-project", repo.path().string());
    page.type("#plan-path", (tmp_ / "plan" / "vorlane-work.toml").string() + "\xee\x80\x87");  // Enter
    ASSERT_EQ(page.wait("document.querySelector('#plan-targets .target-row.sealed code') && "
                        "document.querySelector('#plan-targets .target-row.sealed code').textContent"),
              codex_pane)
        << page_text(page);
    page.click("#plan-start");
    const json plan = page.wait(R"(document.getElementById('plan-state').textContent === 'Plan vert'
        && !document.getElementById('plan-start').disabled && {
        first: document.querySelector('#plan-log .log-line span:last-child').textContent,
        step: document.getElementById('plan-step').textContent,
        start: document.getElementById('plan-start').textContent,
        error: document.getElementById('plan-error').hidden })", 60s);
    ASSERT_TRUE(plan.is_object()) << page_text(page);
    EXPECT_EQ(plan["first"], "Exécution demandée") << plan.dump();
    EXPECT_EQ(plan["step"], "1 / 1");
    EXPECT_EQ(plan["start"], "▶ Exécuter");
    EXPECT_EQ(plan["error"], true);
    EXPECT_EQ(read_file(repo.path() / "src/plan.txt"), "planifié");
    // A build kept from an earlier program, paused when that program ended:
    // the Dozezariz's recovery panel shows it, "▶ Reprendre" resumes it in
    // the codex worker, and its receipt comes back green.
    write_file(root() / "generated-plans" / "build-1.toml", R"(version = "1"
mission = "Reprise"
allowed_paths = ["src"]
require_human_approval = ["write_files", "execute_commands"]

[[tasks]]
id = "implementation"
role = "coder"
agent = "codex"
objective = "WRITE src/kept.txt repris"
gate = ["test -f src/kept.txt"]
)");
    {
        const auto policy = execution_profile::load_policy(root());
        ASSERT_TRUE(policy) << policy.error();
        const std::uint64_t now = message::now_stamp();
        auto journey = journey::JourneyState::consulted("j-m1", "atelier-vorlane", "o1", std::string(64, 'a'),
                                                        std::string(64, 'b'), std::string(64, 'c'), now, now + 900);
        ASSERT_TRUE(journey) << journey.error();
        ASSERT_TRUE(journey::persist_consulted(root(), *journey));
        ASSERT_TRUE(journey::authorize(root(), "j-m1", "m1"));
        ASSERT_TRUE(journey::mark_building(root(), "j-m1", "m1"));
        ASSERT_TRUE(journey::pause_build(root(), "j-m1", "m1", "process_interrupted", 0, 1, std::nullopt, 0));
        auto kept = continuity::ContinuityState::new_with_policy("m1", "j-m1", "atelier-vorlane",
                                                                 "generated-plans/build-1.toml", {"codex"},
                                                                 *execution_profile::policy_sha256(*policy), now);
        ASSERT_TRUE(kept) << kept.error();
        kept->status = std::string(continuity::kWaitingResources);
        kept->last_reason = "process_interrupted";
        ASSERT_TRUE(continuity::begin(ws, *kept));
    }
    open_view(page, "orch");
    const json recovery = page.wait(R"(!document.getElementById('orch-recovery').hidden
        && !document.getElementById('orch-recovery-resume').disabled && {
        title: document.getElementById('orch-recovery-title').textContent,
        detail: document.getElementById('orch-recovery-detail').textContent })", testing::kHangLimit);
    ASSERT_TRUE(recovery.is_object()) << page_text(page);
    EXPECT_EQ(recovery["title"], "Mission conservée") << recovery.dump();
    EXPECT_TRUE(text::starts_with(recovery["detail"].get<std::string>(), "Worker compatible retrouvé")) << recovery.dump();
    shoot(page, "reprise");
    page.click("#orch-recovery-resume");
    const json resumed = page.wait(R"(document.querySelectorAll('#orch-log .receipt-card').length === 1
        && document.getElementById('orch-recovery').hidden && {
        live: document.getElementById('orch-live').textContent,
        verdict: document.querySelector('#orch-log .receipt-card .verdict').textContent,
        head: document.querySelector('#orch-log .receipt-card header b').textContent })", 120s);
    ASSERT_TRUE(resumed.is_object()) << page_text(page);
    EXPECT_EQ(resumed["live"], "Construction terminée") << resumed.dump();
    EXPECT_EQ(resumed["verdict"], "VERT · CONSTRUCTION TERMINÉE");
    EXPECT_EQ(resumed["head"], "Atelier du test · 1/1 étapes");
    EXPECT_EQ(read_file(repo.path() / "src/kept.txt"), "repris");

    EXPECT_EQ(page.run("done(window.pageFaults);"), json::array());

    display_->request_close(*window_);
    EXPECT_EQ(wait_status(status_file(), 20s), 0) << read_file(err_file());
    driver.call("DELETE", "/session/" + page.session());
}

// A waiting look lasts as long as its run and no longer, whatever the end:
// the model server fails every generation, then holds its answers while two
// runs are pending and stopped. No animation runs on the page, pending or
// not: an endless one once kept the window busy on more than a core after
// one failed run, and even an opacity animation on its own layer costs that
// much in a window drawn without a GPU.
TEST_F(PageWalk, AWaitingLookEndsWithItsRunAndNothingMovesAtRest) {
    OllamaStub models;
    models.set_replies(
        {rule(R"({"path": "/api/generate", "status": "500 Internal Server Error", "json": {"error": "modèle absent"}})")});
    env_.set("OLLAMA_HOST", models.host());
    display_ = std::make_unique<PrivateDisplay>();
    ASSERT_NE(display_->x(), nullptr);
    WebDriver driver({{"DISPLAY", display_->name()}});
    PageDriver page(driver, start_program(driver));
    ASSERT_FALSE(page.session().empty());
    window_ = display_->wait_for_title(kTitle, 30s);
    ASSERT_TRUE(window_) << read_file(err_file());
    ASSERT_EQ(page.wait("document.querySelectorAll('#orch-cards .card').length"), 7);

    // What moves and what still waits: the properties the running
    // animations change, the elements with a waiting look, the working rail.
    const std::string motion = R"({
        animated: [...new Set(document.getAnimations().filter((a) => a.playState === 'running')
            .flatMap((a) => a.effect.getKeyframes().flatMap((k) => Object.keys(k)))
            .filter((key) => !['offset', 'computedOffset', 'easing', 'composite'].includes(key)))],
        waiting: document.querySelectorAll('.waiting, .placeholder').length,
        working: document.body.classList.contains('working') })";
    const json at_rest = json::parse(R"({"animated": [], "waiting": 0, "working": false})");
    const std::string drafts =
        "[...document.querySelectorAll('#coop-drafts .draft')].map((d) => d.dataset.agent + ' ' + d.className + ' ' "
        "+ d.querySelector('.draft-text').textContent)";
    EXPECT_EQ(page.run("done(" + motion + ");"), at_rest);

    // An Atelier run that fails: the three proposal cards say they got no answer.
    open_view(page, "coop");
    page.type("#coop-task", "Propose un nom pour un outil local.");
    page.click("#coop-run");
    const json failed = page.wait(R"(!document.getElementById('coop-error').hidden
        && !document.getElementById('coop-run').disabled && {
        error: document.getElementById('coop-error').textContent, drafts: )" + drafts + R"(, motion: )" + motion + "}");
    ASSERT_TRUE(failed.is_object()) << page_text(page);
    EXPECT_EQ(failed["error"], "Erreur : COOP-RUN · L'Atelier n'a pas abouti. · Vérifie Ollama puis relance.");
    EXPECT_EQ(failed["drafts"], json({"qwen draft unanswered sans réponse", "phi draft unanswered sans réponse",
                                      "mistral draft unanswered sans réponse"}));
    EXPECT_EQ(failed["motion"], at_rest);

    // A consultation of the local qwen alone that fails the same way: qwen's
    // card says why, nothing waits any more.
    open_view(page, "orch");
    // The cards are redrawn by the page's polls: each box is found and
    // clicked in one step.
    page.run(R"(for (const agent of ['zudar', 'grok', 'codex'])
            document.querySelector(`#orch-cards .card[data-agent=${agent}] input`).click();
        done(true);)");
    ASSERT_EQ(page.wait("document.getElementById('orch-team-count').textContent === '1/1 prête'"), true)
        << page_text(page);
    page.type("#orch-task", "Propose un nom pour un outil local.");
    page.click("#orch-primary");
    const std::string consultation_end = R"(document.getElementById('orch-banner').hidden
        && !document.getElementById('orch-primary').disabled && document.querySelector('#orch-log .log-card.failed') && {
        card: document.querySelector('#orch-log .log-card.failed b').textContent,
        why: document.querySelector('#orch-log .log-card.failed p').textContent,
        live: document.getElementById('orch-live').textContent,
        qwen: document.querySelector('#orch-cards .card[data-agent=qwen] .state-line').textContent,
        motion: )" + motion + "}";
    // What the view keeps of the consultation's end, once it has saved it.
    const auto saved_end = [&](const std::string& status) {
        const fs::path file = root() / "orchestra" / "ui-state.json";
        json state;
        wait_until([&] {
            state = fs::exists(file) ? json::parse(read_file(file), nullptr, false) : json();
            return state.is_object() && state.value("status", "") == status;
        });
        return state;
    };
    const std::string failed_run =
        "ORCH-RUN · La consultation n'a pas abouti. · Ouvre Diagnostics pour la cause bornée puis relance le préflight.";
    const json refused = page.wait(consultation_end);
    ASSERT_TRUE(refused.is_object()) << page_text(page);
    // The model's failure stops the whole consultation, which failed: nobody
    // cancelled it. qwen's card and the error box say why.
    EXPECT_EQ(refused["qwen"], "réponse Ollama illisible") << refused.dump();
    EXPECT_EQ(refused["card"], "Mission refusée") << refused.dump();
    EXPECT_EQ(refused["live"], "Échec");
    EXPECT_EQ(refused["why"], failed_run + " · qwen : réponse Ollama illisible");
    EXPECT_EQ(refused["motion"], at_rest);
    const json failed_state = saved_end("failed");
    EXPECT_EQ(failed_state["lastEvent"]["message"], failed_run + " · qwen : réponse Ollama illisible")
        << failed_state.dump();

    // A model the server cannot describe: refused before qwen is asked.
    models.set_replies(
        {rule(R"({"path": "/api/show", "status": "500 Internal Server Error", "json": {"error": "modèle absent"}})")});
    page.run("document.getElementById('orch-log').replaceChildren(); done(true);");
    page.click("#orch-primary");
    const json undescribed = page.wait(consultation_end);
    ASSERT_TRUE(undescribed.is_object()) << page_text(page);
    EXPECT_EQ(undescribed["card"], "Mission refusée") << undescribed.dump();
    EXPECT_EQ(undescribed["live"], "Échec");
    EXPECT_TRUE(text::starts_with(undescribed["why"].get<std::string>(), "ORCH-RUN · ")) << undescribed.dump();

    // The same two runs pending (the server holds every generation; it
    // describes its models at once, as a server busy generating does), then
    // stopped.
    models.set_replies({rule(R"({"path": "/api/generate", "silent": true})")});
    open_view(page, "coop");
    page.click("#coop-run");
    const json pending = page.wait(R"(document.getElementById('coop-phase').textContent.startsWith('proposition') && {
        drafts: )" + drafts + R"(, motion: )" + motion + "}");
    ASSERT_TRUE(pending.is_object()) << page_text(page);
    EXPECT_EQ(pending["drafts"], json({"qwen draft waiting réfléchit…", "phi draft waiting réfléchit…",
                                       "mistral draft waiting réfléchit…"}));
    EXPECT_EQ(pending["motion"], json::parse(R"({"animated": [], "waiting": 3, "working": true})"));
    page.click("#coop-stop");
    const json cancelled = page.wait(R"(!document.getElementById('coop-run').disabled && {
        phase: document.getElementById('coop-phase').textContent, drafts: )" + drafts + R"(, motion: )" + motion + "}");
    ASSERT_TRUE(cancelled.is_object()) << page_text(page);
    EXPECT_EQ(cancelled["phase"], "Annulée (cancelled) · aucun nouveau résultat ne sera affiché");
    EXPECT_EQ(cancelled["drafts"], json({"qwen draft unanswered sans réponse", "phi draft unanswered sans réponse",
                                         "mistral draft unanswered sans réponse"}));
    EXPECT_EQ(cancelled["motion"], at_rest);

    open_view(page, "orch");
    ASSERT_EQ(page.wait("!document.getElementById('orch-primary').disabled"), true);
    page.click("#orch-primary");
    const json consulting = page.wait(R"(document.querySelector('#orch-log .placeholder')
        && document.querySelector('#orch-cards .card[data-agent=qwen] .state-line.injected') && )" + motion);
    ASSERT_TRUE(consulting.is_object()) << page_text(page);
    EXPECT_EQ(consulting, json::parse(R"({"animated": [], "waiting": 1, "working": true})"));
    ASSERT_EQ(page.wait("!document.getElementById('orch-stop').disabled"), true);
    page.click("#orch-stop");
    const json stopped = page.wait(consultation_end);
    ASSERT_TRUE(stopped.is_object()) << page_text(page);
    EXPECT_EQ(stopped["card"], "Mission annulée") << stopped.dump();
    EXPECT_EQ(stopped["live"], "Annulée");
    EXPECT_TRUE(text::starts_with(stopped["why"].get<std::string>(), "ORCH-CANCELLED · ")) << stopped.dump();
    EXPECT_FALSE(text::ends_with(stopped["qwen"].get<std::string>(), "s max")) << stopped.dump();
    EXPECT_EQ(stopped["motion"], at_rest);
    EXPECT_EQ(saved_end("cancelled")["lastEvent"]["code"], "ORCH-CANCELLED");

    display_->request_close(*window_);
    EXPECT_EQ(wait_status(status_file(), 20s), 0) << read_file(err_file());
    driver.call("DELETE", "/session/" + page.session());
}

}  // namespace
}  // namespace vorlane::testing
