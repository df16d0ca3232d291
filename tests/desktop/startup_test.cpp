// Start-up without a window: identity, configuration, the workspace step.
#include "startup.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "identity.hpp"
#include "support/fixtures.hpp"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;

TEST(DesktopIdentity, TitleIsTheTemplateFilledWithVersionCommitAndLinux) {
    EXPECT_EQ(window_title(), "Vorlane v0.7.0 [6377d347] - Linux");
}

TEST(DesktopConfiguration, HoldsTheWindowPolicyAndIcon) {
    const AppContext ctx = build_context_on_start_thread();
    EXPECT_EQ(ctx.identifier, "fr.ventodis.vorlane");
    EXPECT_EQ(ctx.package_name, "vorlane-desktop");
    EXPECT_EQ(ctx.version, "0.7.0");
    const WindowSettings& w = ctx.main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Vorlane - orchestre d'IA");
    EXPECT_EQ(w.url, "vorlane://localhost/index.html");
    EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height), std::tuple(1520, 960, 390, 600));
    EXPECT_TRUE(w.maximized && w.resizable && w.decorations && w.focused && w.visible);
    EXPECT_EQ(ctx.content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:; font-src 'self' data:");
    ASSERT_EQ(ctx.window_icon_rgba.size(), 4096u);
    // Transparent corners, an opaque navy middle.
    EXPECT_EQ(ctx.window_icon_rgba[3], 0);
    const std::size_t middle = (16 * 32 + 2) * 4;
    EXPECT_EQ(ctx.window_icon_rgba[middle + 3], 255);
}

class StartupWorkspace : public testing::TempWorkspace {
protected:
    std::string prepare() {
        std::FILE* err = std::tmpfile();
        prepare_workspace(err);
        std::rewind(err);
        std::string text;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, err) != nullptr) text += buffer;
        std::fclose(err);
        return text;
    }
};

TEST_F(StartupWorkspace, MakesTheWorkspaceFoldersSilently) {
    EXPECT_EQ(prepare(), "");
    EXPECT_TRUE(fs::is_directory(root() / "bus" / "global"));
    EXPECT_TRUE(fs::is_directory(root() / "vault"));
}

TEST_F(StartupWorkspace, ReportsAWorkspaceThatCannotBeMadeAndGoesOn) {
    testing::write_file(tmp_ / "fichier", "x");
    env_.set("VORLANE_HOME", (tmp_ / "fichier" / "ws").string());
    EXPECT_EQ(prepare(), "Vorlane continuity init: Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace vorlane::desktop
