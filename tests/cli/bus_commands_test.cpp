// The waiting commands driven in-process with a stand-in clock and a bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cli/bus_commands.hpp"
#include "support/fixtures.hpp"
#include "workspace/session.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Drives cmd_watch and cmd_join inside the test process and compares their printed text, results
// and files with what is expected. Time is handed in: where a test needs a second party, the sleep
// callback plays it, sending a message at the moment the command would be waiting. The command and
// the test's own Bus meet only in the files under the fixture's root, so what one writes the other
// finds there.
class BusCommandsTest : public testing::TempWorkspace {
protected:
    // The result is dereferenced at once, so call this only where the root can hold a bus folder.
    bus::Bus open() { return *bus::Bus::make(config::Workspace{root()}); }
};

TEST_F(BusCommandsTest, WatchIgnoresWaitingMessagesAndReportsTheNewOne) {
    const bus::Bus bus = open();
    ASSERT_TRUE(bus.send("chef", "zudar", "ancien", "x"));
    fs::path arrived;
    WatchTiming timing;
    timing.sleep = [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, std::chrono::seconds(20));
        // Sends on the first sleep only; the path is kept because the watch must print it.
        if (arrived.empty()) arrived = *bus.send("chef", "zudar", "nouveau", "y");
    };
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(cmd_watch({}, timing));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "veille inbox zudar (Ctrl-C pour stopper)…\n📬 nouveau : " + arrived.string() + "\n");
}

TEST_F(BusCommandsTest, WatchReportsTheDeadline) {
    WatchTiming timing;
    // With a bound of zero the watch ends without a message, and that still counts as success.
    timing.limit = std::chrono::milliseconds(0);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(cmd_watch({"codex"}, timing));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "veille inbox codex (Ctrl-C pour stopper)…\n(deadline atteinte, rien reçu)\n");
}

// The watch says it starts only once its bus is open: a bus that cannot be
// made is the one thing said, naming the workspace.
TEST_F(BusCommandsTest, WatchSaysNothingBeforeItsBusOpens) {
    fs::create_directories(root());
    // A plain file where the folder should be blocks its creation whatever rights the test runs
    // with.
    write_file(root() / "bus", "un fichier, pas un dossier");
    ::testing::internal::CaptureStdout();
    const auto r = cmd_watch({"codex"}, {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("espace de travail non inscriptible (")) << r.error();
    EXPECT_TRUE(r.error().ends_with(" dans « " + root().string() + " »")) << r.error();
}

TEST_F(BusCommandsTest, JoinRegistersThenShowsEachMessageOnce) {
    const bus::Bus bus = open();
    const fs::path proj = tmp_.path() / "proj";
    fs::create_directories(proj);
    ASSERT_TRUE(bus.send("chef", "qwen@proj", "mission#1", "  première tâche  "));
    write_file(root() / "agents" / "qwen@proj.session", "model=qwen\nproject=proj\ncwd=/x\nlast_seen=1\n");

    int passes = 0;
    JoinLoop loop;
    // True twice, then false. The sleep callback reads the same counter, so mission#2 goes out
    // once, between two looks at the inbox.
    loop.keep_going = [&] { return ++passes < 3; };
    loop.sleep = [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, std::chrono::seconds(8));
        if (passes == 1) {
            // The upper-case name must reach the same inbox, TO-QWEN@PROJ.
            ASSERT_TRUE(bus.send("chef", "QWEN@PROJ", "mission#2", "seconde"));
        }
    };
    ::testing::internal::CaptureStdout();
    CmdResult r;
    {
        // No --project is given, so the folder's name, proj, becomes the project.
        testing::InFolder in(proj);
        r = cmd_join({"qwen"}, loop);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(out,
              "🔌 Session « qwen@proj » enregistrée (modèle qwen, projet proj).\n"
              "   Inbox unique : TO-QWEN@PROJ\n"
              "   En veille — réponds à une mission via :\n"
              "     VORLANE_ME=qwen@proj vorlane send chef \"re#<id-mission>\" \"<...>\"\n"
              "\n"
              "📨 MISSION [mission#1] de chef :\npremière tâche\n\n"
              "📨 MISSION [mission#2] de chef :\nseconde\n\n");
    const auto sessions = session::list(config::Workspace{root()});
    ASSERT_EQ(sessions.size(), 1u);
    // The planted session had cwd=/x and last_seen=1, so new values show that join rewrote it. The
    // system reports the working folder with links resolved, hence canonical().
    EXPECT_EQ(sessions[0].cwd, fs::canonical(proj).string());
    EXPECT_GT(sessions[0].last_seen, 1u);
    // Nothing was marked read.
    EXPECT_EQ(bus.inbox("qwen@proj")->size(), 2u);
}

TEST_F(BusCommandsTest, JoinProjectFromOptionOrFolder) {
    const struct {
        Args args;
        fs::path folder;
        std::string name;
    } cases[] = {
        {{"qwen", "--project", "vorlane"}, "/", "qwen@vorlane"},
        {{"--project", "", "phi", "autre"}, "/", "phi@divers"},  // root folder: "divers"
        {{"mistral", "--project"}, tmp_.path(), "mistral@" + tmp_.path().filename().string()},
    };
    // An empty --project value and a missing one both fall back to the folder's name; the first
    // case has a value, so its folder plays no part.
    for (const auto& c : cases) {
        JoinLoop loop;
        loop.keep_going = [] { return false; };
        ::testing::internal::CaptureStdout();
        CmdResult r;
        {
            testing::InFolder in(c.folder);
            r = cmd_join(c.args, loop);
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(out.starts_with("🔌 Session « " + c.name + " »")) << out;
        EXPECT_TRUE(fs::exists(session::path(root(), c.name))) << c.name;
    }
}

TEST_F(BusCommandsTest, JoinRefusesANameThatLeavesTheAgentsFolder) {
    JoinLoop loop;
    loop.keep_going = [] { return false; };
    const auto r = cmd_join({"qwen", "--project", "../../x"}, loop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "nom de session invalide : « qwen@../../x »");
    // The refusal comes before anything is created, the root included.
    EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace vorlane
