/*
 * Checks how a plan run is kept on disk: the ids allowed in file names, the text form of a state,
 * and the files under pilot/plans. One sample state and its expected header text describe the same
 * run, so writer tests compare against the header and reader tests append task lines to it. The
 * store tests then go through real folders, saving a state, loading it back and listing several.
 * One of them reads from a second thread while the state is being rewritten.
 */
#include "workplan/plan_state.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "workplan/run_files.hpp"

namespace vorlane::orchestrator {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The values must match kHeader line for line, so a change here needs the same change there. The
// task keeps its defaults apart from its id: pending, no agent, counters at zero.
PlanState one_task_state() {
    PlanState s;
    s.run_id = "m42";
    s.plan_digest = "fnv1a64:0123456789abcdef";
    s.project = "demo";
    s.project_digest = "fnv1a64:fedcba9876543210";
    s.execution_policy_sha256 = std::string(64, 'a');
    TaskState t;
    t.id = "t1";
    s.tasks.push_back(t);
    s.started_at = 1700000000;
    s.updated_at = 1700000000;
    return s;
}

// Stops just before the first task line, so a test adds its own task lines to get a complete file.
const std::string kHeader =
    "schema=vorlane-plan-state-v3\nrun_id=m42\nplan_digest=fnv1a64:0123456789abcdef\nproject=demo\n"
    "project_digest=fnv1a64:fedcba9876543210\nexecution_policy_sha256=" +
    std::string(64, 'a') + "\nstarted_at=1700000000\nupdated_at=1700000000\ncompleted=false\n";

TEST(RunFiles, RunIdsAndTheirFiles) {
    EXPECT_TRUE(validate_run_id(std::string(120, 'a')));
    EXPECT_TRUE(validate_run_id("m-1_B"));
    // One example per reason for refusal: 121 characters is one over the limit, then empty text, a
    // dot, a space inside, a non-ASCII letter, a leading space and a slash.
    for (std::string bad : {std::string(121, 'a'), std::string(), std::string("a.b"), std::string("a b"),
                            std::string("é"), std::string(" a"), std::string("a/b")})
        EXPECT_EQ(validate_run_id(bad).error(), "identifiant de plan invalide") << bad;
    EXPECT_EQ(state_file("/w", "m1").value(), fs::path("/w/pilot/plans/m1.state"));
    EXPECT_EQ(stop_file("/w", "m1").value(), fs::path("/w/pilot/plans/m1.stop"));
    // The id is checked before a path is made from it, so a slash is an error and not a subfolder.
    EXPECT_EQ(stop_file("/w", "bad/id").error(), "identifiant de plan invalide");
}

TEST(RunFiles, RequestStopCreatesTheFoldersAndLeavesOneFile) {
    testing::TempDir dir;
    const fs::path path = request_stop(dir.path(), "m7").value();
    EXPECT_EQ(path, dir / "pilot/plans/m7.stop");
    // Asking twice gives the same path and no error, so a stop can be requested again while one is
    // already pending.
    EXPECT_EQ(request_stop(dir.path(), "m7").value(), path);
    EXPECT_EQ(read_file(path), "stop\n");
    // Counts the folder's entries: exactly one means that neither a second request nor a temporary
    // file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "pilot/plans"), fs::directory_iterator()), 1);
    EXPECT_EQ(request_stop(dir.path(), "m.7").error(), "identifiant de plan invalide");
}

TEST(PlanStateFile, NewStateIsWrittenByteForByte) {
    // A task line has nine tab-separated fields: id, agent, status, reason, attempts, turns, gate
    // runs, tried agents and profile id. Empty ones are still written, which keeps the positions
    // fixed.
    EXPECT_EQ(render_state(one_task_state()), kHeader + "task=t1\t\tpending\t\t0\t0\t0\t\t\n");
}

// Cleaning drops spaces, control characters and non-ASCII letters, so "Mon projet été" becomes
// "Monprojett". A tab left in the reason would add a field and a newline would end the record
// early.
TEST(PlanStateFile, TextFieldsAreCleanedAndReadBackCleaned) {
    PlanState s = one_task_state();
    s.project = "Mon projet été";
    s.completed = true;
    TaskState& t = s.tasks[0];
    t.agent = "codex";
    t.status = TaskStatus::Failed;
    t.reason = "état\tnon persisté\n";
    t.tried_agents = {"zudar", "codex"};
    t.execution_profile_id = "openai:codex:codex:unknown:default";
    t.attempts = 2;
    t.turns = 7;
    t.gate_runs = 9;
    const std::string text = render_state(s);
    EXPECT_NE(text.find("project=Monprojett\n"), std::string::npos);
    EXPECT_NE(text.find("completed=true\n"), std::string::npos);
    EXPECT_NE(text.find("task=t1\tcodex\tfailed\ttatnonpersist\t2\t7\t9\tzudar:codex\topenai:codex:codex:unknown:default\n"),
              std::string::npos);
    PlanState back = parse_state(text).value();
    EXPECT_EQ(back.project, "Monprojett");
    EXPECT_EQ(back.tasks[0].reason, "tatnonpersist");
    // Puts back the two texts that cleaning shortened, so that the comparison of whole states
    // proves every other field came through unchanged.
    back.project = s.project;
    back.tasks[0].reason = t.reason;
    EXPECT_EQ(back, s);
    // A reason is cut at 120 characters: 130 go in, 120 come back.
    t.reason = std::string(130, 'r');
    EXPECT_EQ(parse_state(render_state(s))->tasks[0].reason, std::string(120, 'r'));
}

TEST(PlanStateFile, ReaderAcceptsShortLinesPlusSignsAndCarriageReturns) {
    struct Case {
        std::string line;
        std::vector<std::string> tried;
        std::string profile;
        std::uint32_t attempts;
    };
    // The lines have seven, eight and nine fields, so the last two may be missing. In the second,
    // "+3" reads as 3 and the empty pieces around the colons are dropped, leaving zudar and codex.
    // The third holds the largest 32-bit count.
    const std::vector<Case> cases = {
        {"task=t1\ta\tpending\t\t1\t0\t0", {}, "", 1},
        {"task=t1\ta\tpending\t\t+3\t0\t0\t::zudar::codex:", {"zudar", "codex"}, "", 3},
        {"task=t1\ta\tpending\t\t4294967295\t0\t0\tgrok\tp:i:d", {"grok"}, "p:i:d", 4294967295u},
    };
    for (const Case& c : cases) {
        auto s = parse_state(kHeader + c.line + "\n");
        ASSERT_TRUE(s) << c.line << " : " << s.error();
        EXPECT_EQ(s->tasks[0].tried_agents, c.tried) << c.line;
        EXPECT_EQ(s->tasks[0].execution_profile_id, c.profile) << c.line;
        EXPECT_EQ(s->tasks[0].attempts, c.attempts) << c.line;
    }
    std::string crlf = kHeader + "task=t1\ta\tsucceeded\tgreen\t1\t2\t3\t\t\n";
    // Each insertion pushes the newline one place right, so the search resumes at at + 2. From at
    // + 1 it would find the same newline again and never end.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    auto s = parse_state(crlf);
    ASSERT_TRUE(s) << s.error();
    // These two values end their lines, so a carriage return left in place would spoil the id and
    // make the number unreadable.
    EXPECT_EQ(s->run_id, "m42");
    EXPECT_EQ(s->started_at, 1700000000u);
    EXPECT_EQ(s->tasks[0].status, TaskStatus::Succeeded);
    EXPECT_EQ(s->tasks[0].gate_runs, 3u);
}

TEST(PlanStateFile, ReaderRefusesEachDamageWithItsMessage) {
    const std::string ok_task = "task=t1\ta\tpending\t\t0\t0\t0\n";
    // Swaps one header value in an otherwise valid file, from the key to the end of its line. The
    // key must exist in the header, because replace throws when the search finds nothing.
    auto with_header = [&](std::string key, std::string value) {
        std::string text = kHeader + ok_task;
        const auto at = text.find(key + "=");
        const auto end = text.find('\n', at);
        return text.replace(at, end - at, key + "=" + value);
    };
    // Six fields are too few and ten too many. The numbers fail just past their type: 4294967296
    // is one over 32 bits, 18446744073709551616 one over 64. An empty number is refused, unlike an
    // empty text field.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "schéma d'état de plan inconnu"},
        {with_header("schema", "vorlane-plan-state-v2"), "schéma d'état de plan inconnu"},
        {kHeader + "task=t1\ta\tpending\t\t0\t0\n", "ligne de tâche d'état invalide"},
        {kHeader + "task=t1\ta\tpending\t\t0\t0\t0\t\t\t\n", "ligne de tâche d'état invalide"},
        {kHeader + "task=t1\ta\tPending\t\t0\t0\t0\n", "statut de tâche inconnu"},
        {kHeader + "task=t1\ta\tpending\t\t-1\t0\t0\n", "attempts invalides"},
        {kHeader + "task=t1\ta\tpending\t\t\t0\t0\n", "attempts invalides"},
        {kHeader + "task=t1\ta\tpending\t\t4294967296\t0\t0\n", "attempts invalides"},
        {kHeader + "task=t1\ta\tpending\t\t0\tx\t0\n", "turns invalides"},
        {kHeader + "task=t1\ta\tpending\t\t0\t0\t1.5\n", "gate_runs invalides"},
        // A bad status is reported before a bad counter of the same line.
        {kHeader + "task=t1\ta\tgreen\t\tx\t0\t0\n", "statut de tâche inconnu"},
        {with_header("started_at", ""), "started_at invalide"},
        {with_header("started_at", "-5"), "started_at invalide"},
        {with_header("updated_at", "18446744073709551616"), "updated_at invalide"},
    };
    for (const auto& [text, message] : cases) {
        auto s = parse_state(text);
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error(), message) << text;
    }
}

// The root starts empty, so pilot/plans does not exist until a test saves its first state.
class PlanStateStore : public ::testing::Test {
protected:
    testing::TempDir root_;
    fs::path plans() const { return root_ / "pilot/plans"; }
};

TEST_F(PlanStateStore, PersistCreatesReplacesAndLeavesNoBackupOrTemporary) {
    PlanState s = one_task_state();
    const fs::path path = persist_state(root_.path(), s).value();
    EXPECT_EQ(path, plans() / "m42.state");
    EXPECT_EQ(read_file(path), render_state(s));
    s.tasks[0].status = TaskStatus::Running;
    ASSERT_TRUE(persist_state(root_.path(), s));
    // The whole state compares equal because the sample texts hold nothing that cleaning would
    // remove.
    EXPECT_EQ(load_state(path).value(), s);
    // Masking with all leaves the permission bits to compare: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(plans())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"m42.state"});
    s.run_id = "bad id";
    EXPECT_EQ(persist_state(root_.path(), s).error(), "identifiant de plan invalide");
    EXPECT_FALSE(load_state(plans() / "absent.state"));
}

// A reader polling while the run rewrites its state must always find a whole
// file: a crash between the backup and the swap would otherwise leave a run
// that cannot be resumed.
TEST_F(PlanStateStore, TheStateFileIsNeverMissingWhileItIsRewritten) {
    PlanState s = one_task_state();
    const fs::path path = persist_state(root_.path(), s).value();
    // Both variables are shared between the two threads, hence atomic.
    std::atomic<bool> done = false;
    std::atomic<int> bad_reads = 0;
    std::thread reader([&] {
        while (!done)
            if (!load_state(path)) ++bad_reads;
    });
    for (std::uint32_t i = 0; i < 150; ++i) {
        // Gives each of the 150 rewrites a different content.
        s.tasks[0].attempts = i;
        ASSERT_TRUE(persist_state(root_.path(), s));
    }
    done = true;
    // Joined before the count is read, so the reader's last load is included.
    reader.join();
    EXPECT_EQ(bad_reads, 0);
}

TEST_F(PlanStateStore, ListKeepsTheNewestLoadableStates) {
    EXPECT_TRUE(list_states(root_.path(), 5).empty());  // no folder yet
    for (int i = 0; i < 7; ++i) {
        PlanState s = one_task_state();
        s.run_id = "r" + std::to_string(i);
        // Scrambles the times so that neither names nor creation order give the answer: r0 to r6
        // get 100, 103, 106, 102, 105, 101, 104. The newest five run from 106 down to 102.
        s.updated_at = 100 + static_cast<std::uint64_t>((i * 3) % 7);
        ASSERT_TRUE(persist_state(root_.path(), s));
    }
    write_file(plans() / "corrompu.state", "schema=autre\n");
    // This copy and the temporary one below hold a valid state, so they must be left out by name;
    // otherwise r1 would be listed more than once. The corrupt file has the right name but fails
    // to load.
    write_file(plans() / "r1.state.bak", read_file(plans() / "r1.state"));
    write_file(plans() / ".r1.state.9.9.tmp", read_file(plans() / "r1.state"));
    const auto listed = list_states(root_.path(), 5);
    std::vector<std::uint64_t> times;
    for (const auto& s : listed) times.push_back(s.updated_at);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{106, 105, 104, 103, 102}));
    // A limit above the number of states returns the seven valid ones, which shows that the three
    // extra files are ignored.
    EXPECT_EQ(list_states(root_.path(), 50).size(), 7u);
    EXPECT_TRUE(list_states(root_.path(), 0).empty());
}

}  // namespace
}  // namespace vorlane::orchestrator
