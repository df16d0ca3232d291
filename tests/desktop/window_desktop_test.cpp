// vorlane-desktop as a person meets it: a real window under a private X
// server, the page drawn in it, commands called through the page's bridge
// by a WebDriver session (WebKitWebDriver), the window closed from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/background.hpp"
#include "support/desktop_window.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"

namespace vorlane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class DesktopWindow : public DesktopWindowTest {};

TEST_F(DesktopWindow, OpensOnThePageAnswersThroughTheBridgeAndClosesWithStatusZero) {
    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    OllamaStub models;  // for the local cooperation run below
    models.script({"P1", "P2", "P3", "R2", "R3", "FINAL"});
    env_.set("OLLAMA_HOST", models.host());
    WebDriver driver({{"DISPLAY", display.name()}});
    const auto status_file = this->status_file();
    const auto err_file = this->err_file();
    const std::string session = start_program(driver);
    ASSERT_FALSE(session.empty());

    const auto window = display.wait_for_title(kTitle, 30s);
    ASSERT_TRUE(window) << read_file(err_file);
    EXPECT_EQ(display.title_of(*window), kTitle);

    // The page ran its script: the identity tag and the agent chips.
    const json page = driver.run(session, R"js(
        const ready = () => document.querySelectorAll('#agents .chip').length > 0
            && !document.getElementById('identity').textContent.includes('chargement');
        const wait = () => ready() ? done({
            identity: document.getElementById('identity').textContent,
            title: document.title,
            chips: document.querySelectorAll('#agents .chip').length,
            dimmed: document.querySelectorAll('#agents .chip.dim').length,
            banner: document.getElementById('bridge-missing').hidden,
            url: location.href,
        }) : setTimeout(wait, 50);
        wait();)js");
    EXPECT_EQ(page["identity"], "v0.7.0 · 6377d347 · Linux x86_64 · release");
    EXPECT_EQ(page["title"], "Vorlane v0.7.0 · 6377d347 · Linux");
    EXPECT_EQ(page["chips"], 8);
    EXPECT_EQ(page["dimmed"], 5);  // four cloud agents and the GPU worker
    EXPECT_EQ(page["banner"], true);
    EXPECT_EQ(page["url"], "vorlane://localhost/index.html");

    // Commands through the page's bridge: results, and rejections as French text.
    const json answers = driver.run(session, R"js(
        const call = (name, args) => window.__VORLANE__.invoke(name, args)
            .then((ok) => ({ ok }), (error) => ({ error }));
        Promise.all([call('app_identity'), call('roster'), call('Roster'),
                     call('autonomy_status', {}), call('orchestrator_stop')]).then(done);)js");
    ASSERT_EQ(answers.size(), 5u) << answers.dump();
    EXPECT_EQ(answers[0]["ok"].dump(),
              R"({"architecture":"x86_64","commit":"6377d347","platform":"linux","profile":"release","version":"0.7.0"})");
    EXPECT_EQ(answers[1]["ok"].size(), 8u);
    EXPECT_EQ(answers[1]["ok"][0]["id"], "zudar");
    EXPECT_EQ(answers[1]["ok"][0]["free"], false);
    EXPECT_EQ(answers[2]["error"], "Command Roster not found");
    EXPECT_EQ(answers[3]["error"],
              "invalid args `projectId` for command `autonomy_status`: command autonomy_status missing required key projectId");
    EXPECT_EQ(answers[4]["error"], "aucun plan actif");

    // A long command's events reach the page's listeners while it runs, in
    // order, before its answer.
    const json workshop = driver.run(session, R"js(
        const seen = [];
        const bridge = window.__VORLANE__;
        Promise.all(['coop:phase', 'coop:draft', 'coop:final'].map((name) =>
            bridge.listen(name, (e) => seen.push(e.event + ' ' + JSON.stringify(e.payload)))))
          .then(() => bridge.invoke('run_task', { task: 'Écris add' }))
          .then((result) => done({ seen, final: result.final_answer, synthesizer: result.synthesizer }),
                (error) => done({ seen, error }));)js");
    EXPECT_EQ(workshop["final"], "FINAL") << workshop.dump();
    EXPECT_EQ(workshop["synthesizer"], "qwen");
    ASSERT_EQ(workshop["seen"].size(), 11u) << workshop.dump();
    EXPECT_EQ(workshop["seen"][0], R"(coop:phase "répartition des rôles")");
    EXPECT_EQ(workshop["seen"][2], R"(coop:draft {"agent":"qwen","model":"qwen2.5:latest","text":"P1"})");
    EXPECT_EQ(workshop["seen"][10], R"(coop:final "FINAL")");

    // A page message nested or crowded past the bounds of any message is
    // refused in French before the program builds it, and the window answers
    // the next call: a nesting of 65,000 levels once took the whole program
    // down. Written by hand and posted on the bridge's own channel, as any
    // script of the page could.
    const json bounded = driver.run(session, R"js(
        const post = (text) => window.webkit.messageHandlers.vorlane.postMessage(text).then((reply) => JSON.parse(reply));
        const nested = (depth, open, close) =>
            '{"cmd":"run_task","args":' + open.repeat(depth - 1) + '0' + close.repeat(depth - 1) + '}';
        const many = (count) => '{"cmd":"run_task","args":{"task":[' + Array(count - 7).fill('0').join(',') + ']}}';
        Promise.all([post(nested(65000, '{"a":', '}')), post(nested(65000, '[', ']')), post(nested(129, '[', ']')),
                     post(nested(128, '[', ']')), post(many(100001)), post(many(100000))])
          .then((refusals) => window.__VORLANE__.invoke('app_identity').then((identity) => done({ refusals, identity })),
                (error) => done({ error: String(error) }));)js");
    ASSERT_TRUE(bounded.contains("refusals")) << bounded.dump();
    const auto& refusals = bounded["refusals"];
    ASSERT_EQ(refusals.size(), 6u);
    for (const int i : {0, 1, 2, 4})
        EXPECT_EQ(refusals[i].value("error", ""),
                  "appel refusé : arguments imbriqués sur plus de 128 niveaux ou de plus de 100000 valeurs")
            << i << " " << refusals[i].dump();
    // Within the bounds, the command's own refusal of a task that is no text.
    for (const int i : {3, 5})
        EXPECT_TRUE(refusals[i].value("error", "").starts_with("invalid args `task`"))
            << i << " " << refusals[i].dump().substr(0, 200);
    EXPECT_EQ(bounded["identity"]["version"], "0.7.0");

    // The page runs under its policy: no string evaluation, and a nonce on
    // the style element that was drawn.
    const json policy = driver.run(session, R"js(
        let evaluated = true;
        try { eval('1'); } catch (e) { evaluated = false; }
        done({ evaluated, nonce: document.querySelector('style').nonce.length,
               background: getComputedStyle(document.body).backgroundColor });)js");
    EXPECT_EQ(policy["evaluated"], false);
    EXPECT_EQ(policy["nonce"], 32);
    EXPECT_EQ(policy["background"], "rgb(11, 18, 32)");

    // What the window shows is the page, not a blank surface: among many
    // colours, the palette colour of the second local agent's chip (phi), which
    // only the roster drawn by the page's script shows.
    std::optional<std::filesystem::path> shot;
    if (const char* dir = std::getenv("VORLANE_DESKTOP_SCREENSHOT_DIR")) shot = std::filesystem::path(dir) / "window.ppm";
    const auto drawn = display.wait_for_pixels(*window, 0x7c5cff, 20s, shot);
    EXPECT_GE(drawn.colours, 16u);
    EXPECT_TRUE(drawn.has_pixel) << "the roster chips were never drawn";

    display.request_close(*window);
    EXPECT_EQ(wait_status(status_file, 20s), 0) << read_file(err_file);
    EXPECT_FALSE(text::contains(read_file(err_file), "Vorlane continuity")) << read_file(err_file);
    EXPECT_TRUE(std::filesystem::is_directory(root() / "bus" / "global"));
    driver.call("DELETE", "/session/" + session);
}

// A local model server that takes seconds to describe each model, as one
// does while it loads a model: the workshop's readiness, which asks it about
// every local model, is worked out away from the window's thread, and the
// page asks again only once it has its answer. The window answers a window
// manager's ping within a second all along, and the page keeps working.
TEST_F(DesktopWindow, KeepsAnsweringWhileTheLocalModelServerIsSlowToDescribeItsModels) {
    constexpr auto kHeld = 6s;
    OllamaStub models;
    models.set_replies({rule(R"({"path": "/api/show", "delay": 6})")});
    env_.set("OLLAMA_HOST", models.host());
    const auto shows = [&] {
        std::size_t n = 0;
        for (const auto& r : models.requests()) n += text::starts_with(r, "POST /api/show ") ? 1 : 0;
        return n;
    };
    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    WebDriver driver({{"DISPLAY", display.name()}});
    const auto started = std::chrono::steady_clock::now();
    PageDriver page(driver, start_program(driver));
    ASSERT_FALSE(page.session().empty());
    const auto window = display.wait_for_title(kTitle, 30s);
    ASSERT_TRUE(window) << read_file(err_file());

    // WebKit's first paints of the maximized page take a second or more of
    // the window's thread in its own blending, which a loaded machine
    // stretches past any bound. The watch starts once the page has answered
    // through the bridge and the window has answered every ping at once for
    // 3 s (at most 90 s of waiting for that): the program's own thread work
    // is then all that delays an answer. A readiness worked out on the
    // window's thread would still be caught: it freezes the window for
    // seconds at each call, and the watch sees at least one call start.
    const json first = page.run("window.__VORLANE__.invoke('app_identity').then(done, (e) => done(String(e)));");
    ASSERT_EQ(first["version"], "0.7.0") << first.dump();
    const auto settle_until = std::chrono::steady_clock::now() + 90s;
    auto prompt_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - prompt_since < 3s && std::chrono::steady_clock::now() < settle_until) {
        const auto answer = display.ping(*window, 1s);
        if (!answer || *answer > 250ms) prompt_since = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(100ms);
    }

    // Pinged every 100 ms for 30 s, and at least until the page has asked
    // for readiness again once the watch started (three more descriptions
    // asked); within a bound far above both.
    const std::size_t shows_before = shows();
    std::size_t pings = 0;
    std::vector<std::string> late;
    const auto watch_from = std::chrono::steady_clock::now();
    while (true) {
        const auto waited = std::chrono::steady_clock::now() - watch_from;
        if ((waited >= 30s && shows() >= std::max<std::size_t>(4, shows_before + 3)) || waited >= 180s) break;
        const auto answer = display.ping(*window, 1s);
        ++pings;
        if (!answer)
            late.push_back(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
                           " ms");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(shows(), std::max<std::size_t>(4, shows_before + 3)) << "the page never asked the model server again";
    EXPECT_TRUE(late.empty()) << late.size() << " of " << pings << " pings unanswered within 1 s, from "
                              << text::join(late, ", ");

    // One readiness call at a time: each holds the server at least kHeld,
    // for the three local models at once, so the page can have asked no
    // more than this since it started.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LE(shows(), 3 * (static_cast<std::size_t>(elapsed / kHeld) + 1));
    // The panel shows a readiness answered meanwhile, and the bridge answers.
    const json hint = page.wait(
        "((t) => t !== 'Sonde readiness atelier…' && t)(document.getElementById('lane-readiness-hint').textContent)");
    ASSERT_TRUE(hint.is_string()) << hint.dump();
    EXPECT_FALSE(text::starts_with(hint.get<std::string>(), "Readiness indisponible")) << hint.dump();
    const json identity = page.run("window.__VORLANE__.invoke('app_identity').then(done, (e) => done(String(e)));");
    EXPECT_EQ(identity["version"], "0.7.0") << identity.dump();

    display.request_close(*window);
    EXPECT_EQ(wait_status(status_file(), 20s), 0) << read_file(err_file());
    driver.call("DELETE", "/session/" + page.session());
}

TEST_F(DesktopWindow, AWorkspaceThatCannotBeMadeIsReportedAndTheWindowStillOpens) {
    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    write_file(tmp_ / "fichier", "x");
    BackgroundOptions options;
    options.argv = {VORLANE_DESKTOP_BIN};
    options.env = {{"DISPLAY", display.name()}, {"VORLANE_HOME", (tmp_ / "fichier" / "ws").string()}};
    options.capture_out = false;  // WebKit's helper processes inherit it
    BackgroundProcess program(options);
    const auto window = display.wait_for_title(kTitle, 30s);
    ASSERT_TRUE(window) << program.err();
    display.request_close(*window);
    EXPECT_EQ(program.wait(20s), 0);
    const std::string err = program.err();
    EXPECT_TRUE(text::contains(err, "Vorlane continuity init: espace de travail illisible : « " +
                                        (tmp_ / "fichier" / "ws").string() + " » n'est pas un dossier\n"))
        << err;
}

TEST_F(DesktopWindow, WithoutADisplayTheStartFailsWithStatus101) {
    const auto run = run_program(VORLANE_DESKTOP_BIN, {}, {{"DISPLAY", ":65000"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(text::contains(run.err, "erreur au lancement de Vorlane: Cannot open display:")) << run.err;
}

}  // namespace
}  // namespace vorlane::testing
