// The window at its smallest width: every view's toolbar keeps its buttons,
// the main action first of all, inside the window.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/desktop_window.hpp"
#include "support/fixtures.hpp"

namespace vorlane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class NarrowWindow : public DesktopWindowTest {};

TEST_F(NarrowWindow, EveryToolbarKeepsItsButtonsInsideAt390Pixels) {
    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    WebDriver driver({{"DISPLAY", display.name()}});
    PageDriver page(driver, start_program(driver));
    ASSERT_FALSE(page.session().empty());
    const auto window = display.wait_for_title(kTitle, 30s);
    ASSERT_TRUE(window) << read_file(err_file());
    ASSERT_EQ(page.wait("!document.getElementById('view-orch').hidden"), true);

    display.resize(*window, 390, 700);
    ASSERT_EQ(page.wait("window.innerWidth === 390"), true) << page.run("done(window.innerWidth);").dump();

    // Each view in turn: the right edge of every toolbar button, against the
    // page's own width (the main actions of Pilote and Plans were the ones
    // that ran past it).
    const json views = page.run("done([...document.querySelectorAll('.tab[data-view]')].map((t) => t.dataset.view));");
    ASSERT_GE(views.size(), 7u) << views.dump();
    for (const auto& view : views) {
        const std::string key = view.get<std::string>();
        SCOPED_TRACE(key);
        page.click(".tab[data-view='" + key + "']");
        ASSERT_EQ(page.wait("!document.getElementById('view-" + key + "').hidden"), true);
        const json past = page.run(R"(
            const view = document.getElementById('view-)" + key + R"(');
            const width = document.documentElement.clientWidth;
            done([...view.querySelectorAll('.toolbar button')]
              .filter((b) => b.offsetParent !== null)
              .map((b) => ({ id: b.id || b.textContent, right: Math.round(b.getBoundingClientRect().right), width }))
              .filter((b) => b.right > b.width));)");
        EXPECT_TRUE(past.empty()) << past.dump();
    }
    // The two main actions named: each wholly inside, on its own view.
    for (const std::string key : {"pilot", "plan"}) {
        page.click(".tab[data-view='" + key + "']");
        ASSERT_EQ(page.wait("!document.getElementById('view-" + key + "').hidden"), true);
        const json r = page.run("const r = document.getElementById('" + key +
                                "-start').getBoundingClientRect(); done({left: r.left, right: r.right, "
                                "width: document.documentElement.clientWidth});");
        EXPECT_GT(r["right"].get<double>(), r["left"].get<double>()) << key << r.dump();
        EXPECT_GE(r["left"].get<double>(), 0.0) << key << r.dump();
        EXPECT_LE(r["right"].get<double>(), r["width"].get<double>()) << key << r.dump();
    }
    display.request_close(*window);
    EXPECT_EQ(wait_status(status_file(), 20s), 0) << read_file(err_file());
}

}  // namespace
}  // namespace vorlane::testing
