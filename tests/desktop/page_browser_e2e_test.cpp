// The embedded page opened in a plain browser (Debian's headless chromium),
// where the application's bridge does not exist: it says so, its tabs still
// switch views, and it starts nothing that would need the program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page.hpp"
#include "support/chromium.hpp"
#include "support/fixtures.hpp"

namespace vorlane::desktop {
namespace {

using nlohmann::json;

TEST(PageWithoutBridge, ShowsTheBannerSwitchesTabsAndStartsNothing) {
    const auto page = serve(kPagePath, "");
    ASSERT_TRUE(page) << page.error();
    testing::TempDir dir;
    const auto file = dir.path() / "index.html";
    testing::write_file(file, page->html);

    testing::Chromium browser;
    browser.open("file://" + file.string());
    EXPECT_EQ(browser.wait_until("!document.getElementById('bridge-missing').hidden"), true);
    EXPECT_EQ(browser.eval("document.getElementById('bridge-missing').textContent.startsWith("
                           "\"Ouvre cette page via l'appli Vorlane\")"),
              true);

    // Each tab shows its own section, and only it.
    for (const std::string key : {"diagnostic", "coop", "plan", "orch"}) {
        browser.eval("document.querySelector(\".tab[data-view='" + key + "']\").click()");
        EXPECT_EQ(browser.eval("[...document.querySelectorAll('main > section')].filter((s) => !s.hidden)"
                               ".map((s) => s.id)"),
                  json::array({"view-" + key}))
            << key;
    }
    // No view was initialised and nothing was loaded: the start-up texts
    // are still there, the Diagnostic did not read anything.
    EXPECT_EQ(browser.eval("document.getElementById('identity').textContent"), "v0.1.0 · chargement");
    EXPECT_EQ(browser.eval("document.getElementById('diag-state').textContent"), "Lecture");
    EXPECT_EQ(browser.eval("document.getElementById('diag-refresh').textContent"), "↻ Actualiser");
    EXPECT_EQ(browser.eval("document.title"), "Vorlane - orchestre d'IA");
}

}  // namespace
}  // namespace vorlane::desktop
