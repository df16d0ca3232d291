// What the window says of finished runs and of received text, in the real
// window: a pilot loop that ended green is shown finished, never running,
// and a received text holding a direction override keeps the line around it
// in its order, the override shown by its code point.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "diagnostics/journal.hpp"
#include "support/desktop_window.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class TruthfulText : public DesktopWindowTest {};

TEST_F(TruthfulText, AGreenPilotRunIsFinishedAndAnOverrideReordersNothing) {
    // A pilot loop journaled from its start to its green stop.
    const config::Workspace ws{root()};
    ASSERT_TRUE(diagnostics::record(ws, diagnostics::DiagnosticEvent::make("pilot", "info", "pilot_started", "démarrée")
                                            .with_run("p-vert")
                                            .with_project("atelier-vorlane")
                                            .with_state("running")));
    auto stopped = diagnostics::DiagnosticEvent::make("pilot", "info", "pilot_stopped_green", "boucle terminée sur gate vert")
                       .with_run("p-vert")
                       .with_project("atelier-vorlane")
                       .with_state("green");
    stopped.terminal = true;
    ASSERT_TRUE(diagnostics::record(ws, std::move(stopped)));

    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    WebDriver driver({{"DISPLAY", display.name()}});
    PageDriver page(driver, start_program(driver));
    ASSERT_FALSE(page.session().empty());
    ASSERT_TRUE(display.wait_for_title(kTitle, 30s)) << read_file(err_file());

    page.click(".tab[data-view='diagnostic']");
    const json traces = page.wait(R"(document.getElementById('diag-state').textContent !== 'Lecture' &&
        document.querySelector('#diag-trace option[value="p-vert"]') && {
        row: document.querySelector('#diag-trace option[value="p-vert"]').textContent,
        verdict: document.getElementById('diag-trace-detail').textContent })");
    ASSERT_TRUE(traces.is_object()) << read_file(err_file());
    const std::string row = traces["row"];
    EXPECT_TRUE(text::starts_with(row, "atelier-vorlane · ")) << row;
    EXPECT_TRUE(row.ends_with(" · TERMINÉ")) << row;
    EXPECT_FALSE(text::contains(traces["verdict"].get<std::string>(), "EN COURS")) << traces.dump();

    // An error that quotes a file name holding a right-to-left override.
    page.click(".tab[data-view='plan']");
    ASSERT_EQ(page.wait("!document.getElementById('view-plan').hidden"), true);
    const std::string name = "plan\u202Elmot.toml";
    page.type("#plan-path", (tmp_ / name).string() + "\xee\x80\x87");  // Enter
    const json error = page.wait(R"(!document.getElementById('plan-error').hidden &&
        document.getElementById('plan-error').textContent)");
    ASSERT_TRUE(error.is_string()) << read_file(err_file());
    const std::string shown = error;
    EXPECT_TRUE(text::starts_with(shown, "Work Plan : ")) << shown;
    EXPECT_TRUE(text::contains(shown, (tmp_ / "plan[U+202E]lmot.toml").string())) << shown;
    EXPECT_FALSE(text::contains(shown, "\u202E")) << shown;
}

}  // namespace
}  // namespace vorlane::testing
