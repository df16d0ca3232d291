// vorlane-desktop opened, as a person would, with vorlane's workspace set in
// its own workshop: the window and its page open, say why the workspace
// cannot serve, and nothing is written in the workshop, neither at start-up
// nor by the calls the page makes as it loads, nor by a pilot started there.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/desktop_window.hpp"
#include "support/fixtures.hpp"
#include "workshops.hpp"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class WorkspaceInWorkshopWindow : public DesktopWindowTest {};

TEST_F(WorkspaceInWorkshopWindow, OpensSaysWhyAndWritesNothingInTheWorkshop) {
    ASSERT_TRUE(desktop::ensure_private_projects(config::Workspace{root()}));
    const fs::path workbench = fs::canonical(home() / "projects" / "vorlane-workbench");
    env_.set("VORLANE_HOME", (workbench / "vh").string());
    PrivateTmux tmux;
    // A stand-in codex working in the workshop, for the Pilote view.
    tmux.new_session("codex", agent_client_command("codex", {"--ask-for-approval", "never"}, workbench));
    ASSERT_NE(tmux.wait_for("codex", "? for shortcuts").find("? for shortcuts"), std::string::npos);
    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    WebDriver driver({{"DISPLAY", display.name()}});
    const auto before = tree_listing(workbench);
    const std::string session = start_program(driver);
    ASSERT_FALSE(session.empty());
    const auto window = display.wait_for_title(kTitle, 30s);
    ASSERT_TRUE(window) << read_file(err_file());

    // Once the page has drawn the answers of its loading calls.
    const json shown = driver.run(session, R"js(
        const read = () => ({
            atelier: document.getElementById('orch-project-hint').textContent,
            runtime: document.getElementById('runtime-note').textContent,
            costs: document.getElementById('plan-costs').textContent,
        });
        const wait = () => {
            const r = read();
            const drawn = r.atelier.startsWith('Atelier indisponible') && r.costs.startsWith('Forfaits')
                && r.runtime !== 'Vérification bornée, sans lire le contenu des sessions.';
            return drawn ? done(r) : setTimeout(wait, 50);
        };
        wait();)js");
    // The page's bounding hides a path and all that follows it.
    const std::string refused = "l'espace de travail de vorlane (« <path>";
    EXPECT_EQ(shown.value("atelier", ""), "Atelier indisponible : " + refused) << shown.dump();
    EXPECT_EQ(shown.value("costs", ""), "Forfaits : " + refused) << shown.dump();
    EXPECT_EQ(shown.value("runtime", ""), "Espace Vorlane indisponible") << shown.dump();

    // The Pilote view shows the program's refusal whole, the words after the
    // path included.
    PageDriver page(driver, session);
    page.click(".tab[data-view='pilot']");
    ASSERT_EQ(page.wait("!document.getElementById('view-pilot').hidden && "
                        "document.getElementById('pilot-project').value"),
              workbench.string());
    page.type("#pilot-objective", "WRITE src/done.txt fait");
    page.type("#pilot-paths", "src/");
    page.type("#pilot-gates", "test -f src/done.txt");
    page.click("#pilot-start");
    EXPECT_EQ(page.wait("document.getElementById('pilot-state').textContent === 'Bloqué' && "
                        "document.getElementById('pilot-error').textContent"),
              "Pilote : " + workspace_in_project_refusal(workbench / "vh"));

    display.request_close(*window);
    EXPECT_EQ(wait_status(status_file(), 30s), 0);
    EXPECT_EQ(read_file(err_file()),
              "Vorlane continuity init: " + workspace_in_project_refusal(workbench / "vh") + "\n");
    EXPECT_EQ(tree_listing(workbench), before);
}

}  // namespace
}  // namespace vorlane::testing
