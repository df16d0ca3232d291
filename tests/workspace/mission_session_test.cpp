// Mission files and agent session files.
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/clock.hpp"
#include "workspace/mission.hpp"
#include "workspace/session.hpp"

namespace vorlane {
namespace {

using testing::read_file;
using testing::write_file;

// A bad line never fails the parse. "trois" is no number, so wait keeps its default of 90. Keys
// are case-sensitive, so "Task" does not replace "task". In the list, the empty item is dropped,
// while the unquoted one and the one before the carriage return are kept.
TEST(MissionParse, ReadsKeysAndFallsBackToDefaults) {
    const auto m = mission::parse(
        "# mission d'essai\n"
        "task = \"Écrire un tri\"\n"
        "agents = [\"qwen\", \"phi\" , \"\", mistral]\r\n"
        "synth=qwen\n"
        "tests = \"cargo test\"\n"
        "wait = trois\n"
        "runs = \"5\"\n"
        "sans egal\n"
        "Task = ignorée\n"
        "inconnu = 1\n");
    EXPECT_EQ(m.task, "Écrire un tri");
    EXPECT_EQ(m.agents, (std::vector<std::string>{"qwen", "phi", "mistral"}));
    EXPECT_EQ(m.synth, "qwen");
    EXPECT_EQ(m.tests, "cargo test");
    EXPECT_EQ(m.wait, 90u);
    EXPECT_EQ(m.runs, 5u);
}

// Zero runs is raised to 1, while a number that does not fit falls back to the default: 4294967296
// is one more than 32 bits hold, so runs stays 3, and 18446744073709551616 does the same to the
// 64-bit wait. A plus sign is accepted, a minus is not. Blanks inside quotes spoil the number, so
// " 12 " gives 90. The last of a repeated key wins.
TEST(MissionParse, NumbersAndRepeatedKeys) {
    const struct {
        std::string text;
        std::uint64_t wait;
        std::uint32_t runs;
    } cases[] = {
        {"", 90, 3},
        {"runs = 0", 90, 1},
        {"runs = 4294967296\nwait = +30", 30, 3},
        {"wait = -1\nruns = 2\nruns = 7", 90, 7},
        {"wait = 18446744073709551616", 90, 3},
        {"wait = \" 12 \"", 90, 3},
    };
    for (const auto& c : cases) {
        const auto m = mission::parse(c.text);
        EXPECT_EQ(m.wait, c.wait) << c.text;
        EXPECT_EQ(m.runs, c.runs) << c.text;
    }
}

TEST(MissionLoad, ReportsUnreadableFiles) {
    testing::TempDir dir;
    write_file(dir / "m.toml", "task = x\n");
    ASSERT_TRUE(mission::load(dir / "m.toml"));
    EXPECT_EQ(mission::load(dir / "m.toml")->task, "x");
    EXPECT_EQ(mission::load(dir / "absent.toml").error(), std::make_error_code(std::errc::no_such_file_or_directory));
    // The byte 0xff can occur nowhere in UTF-8, so the whole file is refused instead of being read
    // with a damaged task.
    write_file(dir / "bad.toml", "task = \xff\n");
    EXPECT_EQ(mission::load(dir / "bad.toml").error(), std::make_error_code(std::errc::illegal_byte_sequence));
}

// Text values keep their blanks, as cwd shows, but the number is trimmed before it is read, and
// its plus sign is accepted. A later model replaces an earlier one, and a last_seen that is no
// number counts as 0.
TEST(SessionParse, FieldsAsWritten) {
    const auto s = session::parse("qwen@proj", "model=qwen\nproject=\ncwd= /a b \nautre=1\nlast_seen= +17 \n");
    EXPECT_EQ(s.name, "qwen@proj");
    EXPECT_EQ(s.model, "qwen");
    EXPECT_EQ(s.project, "");
    EXPECT_EQ(s.cwd, " /a b ");
    EXPECT_EQ(s.last_seen, 17u);
    EXPECT_EQ(session::parse("x", "model=a\nmodel=b\nlast_seen=demain").model, "b");
    EXPECT_EQ(session::parse("x", "model=a").last_seen, 0u);
}

class SessionTest : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
};

TEST_F(SessionTest, RegisterWritesTheFileAndHeartbeatKeepsItsFields) {
    const auto before = message::now_stamp();
    ASSERT_TRUE(session::register_session(ws(), "qwen@proj", "qwen", "proj", "/home/u/proj"));
    const auto file = root() / "agents" / "qwen@proj.session";
    EXPECT_EQ(session::path(root(), "qwen@proj"), file);
    const std::string text = read_file(file);
    const std::string head = "model=qwen\nproject=proj\ncwd=/home/u/proj\nlast_seen=";
    ASSERT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_GE(std::stoull(text.substr(head.size())), before);

    // Plants an old stamp. Without it, the one written by the registration would already satisfy
    // the last check, even if the heartbeat changed nothing.
    write_file(file, "model=qwen\nproject=proj\ncwd=/home/u/proj\nlast_seen=5\n");
    ASSERT_TRUE(session::heartbeat(ws(), "qwen@proj"));
    const auto s = session::list(ws());
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].model, "qwen");
    EXPECT_EQ(s[0].cwd, "/home/u/proj");
    EXPECT_GE(s[0].last_seen, before);
}

// A heartbeat does not need an earlier registration: it creates the file, and the folder with it,
// leaving the three fields it cannot know empty.
TEST_F(SessionTest, HeartbeatWithoutFileCreatesEmptyFields) {
    ASSERT_TRUE(session::heartbeat(ws(), "solo"));
    EXPECT_TRUE(read_file(root() / "agents" / "solo.session").starts_with("model=\nproject=\ncwd=\nlast_seen="));
}

// The name is what precedes ".session", so a file called just that has an empty name and sorts
// first. "session" without the dot is not taken. A file that is not valid text still gives an
// entry, with its name and empty fields.
TEST_F(SessionTest, ListSortsByNameAndSkipsOtherFiles) {
    EXPECT_TRUE(session::list(ws()).empty());  // no folder
    write_file(root() / "agents" / "b.session", "model=m\n");
    write_file(root() / "agents" / "a.session", "\xff");  // unreadable text: empty fields
    write_file(root() / "agents" / ".session", "project=p\n");
    write_file(root() / "agents" / "notes.txt", "x");
    write_file(root() / "agents" / "session", "x");
    const auto s = session::list(ws());
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].name, "");
    EXPECT_EQ(s[0].project, "p");
    EXPECT_EQ(s[1].name, "a");
    EXPECT_EQ(s[1].model, "");
    EXPECT_EQ(s[2].name, "b");
}

TEST_F(SessionTest, RegisterRefusesNamesOutsideTheFolder) {
    for (const std::string bad : {"../evil", "a/b", "", ".."}) {
        const auto r = session::register_session(ws(), bad, "m", "p", "/");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), std::make_error_code(std::errc::invalid_argument));
    }
    // Where "../evil" would land if it were joined to the agents folder. The next check shows that
    // the refusal comes before even that folder is created.
    EXPECT_FALSE(std::filesystem::exists(root() / "evil.session"));
    EXPECT_FALSE(std::filesystem::exists(root() / "agents"));
}

// The limit is on the age in seconds: 1000 - 970 = 30 is live, 1000 - 969 = 31 is not. A stamp
// ahead of the clock must count as live. The values are unsigned, so a plain 1000 - 5000 would
// wrap to a huge age.
TEST(SessionLiveness, LiveUnderThirtyOneSeconds) {
    const auto seen = [](std::uint64_t last_seen) { return session::Session{"a", "", "", "", last_seen}; };
    EXPECT_TRUE(session::is_live(seen(1000), 1000));
    EXPECT_TRUE(session::is_live(seen(970), 1000));
    EXPECT_FALSE(session::is_live(seen(969), 1000));
    EXPECT_TRUE(session::is_live(seen(5000), 1000));  // in the future
    EXPECT_FALSE(session::is_live(seen(0), 1000));
}

}  // namespace
}  // namespace vorlane
