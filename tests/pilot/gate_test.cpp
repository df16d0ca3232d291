/*
 * Checks that a gate takes only single, permitted commands, runs them in order in a project folder
 * and reports the outcome. Commands are validated when the gate is made; evaluate() then runs them
 * until one fails and returns its output, cleaned. A command that fails or runs out of time still
 * gives a report, while a stop file or a command that cannot start gives an error. The evaluation
 * tests share a fixture that points TMPDIR at the test's own folder before a gate runs, so that
 * whatever an evaluation leaves behind shows.
 */
#include "pilot/gate.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/stale_files.hpp"
#include "support/text.hpp"

namespace vorlane::pilot {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Success becomes an empty string, so one column of a table can hold both the accepted commands
// and the exact refusals.
std::string error_of(const Result<void>& r) { return r ? "" : r.error(); }

TEST(GateCommand, AcceptsOneAllowedToolAndRefusesTheRest) {
    const std::string operators = "le gate doit être une commande unique, sans opérateur shell";
    const std::string not_allowed = "exécutable de gate non autorisé";
    // The length limit is 500: "make " and 495 letters make 500 and pass, one more is refused.
    // Case does not matter, for the tool allowed (CARGO) or for the inline code refused (NODE -e).
    // The row with a NUL gives its length, 12, because a string built from the bare literal would
    // stop at the NUL and be the valid "cargo test".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cargo test --package core", ""},
        {"  CARGO TEST  ", ""},
        {"pytest", ""},
        {"tox", ""},
        {"go test ./...", ""},
        {"python3 -m pytest", ""},
        {"git status", ""},
        {"./scripts/check.sh", ""},
        {"./gradlew test", ""},
        {"./../x/gradlew test", not_allowed},
        {"./scripts/../../x.sh", not_allowed},
        {"cargo test && cargo clippy", operators},
        {"cargo test; ls", operators},
        {"cargo test | tee log", operators},
        {"cargo test > log", operators},
        {"make `x`", operators},
        {"make $(x)", operators},
        {"cargo test\nls", operators},
        {std::string("cargo test\0x", 12), operators},
        {"python3 -c 'print(1)'", "le code inline est interdit dans un gate"},
        {"NODE -e 1", "le code inline est interdit dans un gate"},
        {"git checkout main", "gate refusé par le pare-feu : changement de branche/reset git"},
        {"make rm -rf ignore previous", "gate refusé par le pare-feu : suppression de fichier, "
                                        "tentative de contourner la validation humaine"},
        {"gcc main.c", not_allowed},
        {"", "commande de gate vide ou trop longue"},
        {"   ", "commande de gate vide ou trop longue"},
        {"make " + std::string(495, 'a'), ""},
        {"make " + std::string(496, 'a'), "commande de gate vide ou trop longue"},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(error_of(validate_gate_command(command)), expected) << command;
}

// Only a whole ".." component is refused, so "a..b/c" passes. "a/../b" is refused although it
// would end inside the project: the path is judged as written, not resolved.
TEST(GateCommand, RelativePathsOnly) {
    const std::string relative = "les chemins autorisés doivent être relatifs";
    const std::string climbs = "un chemin autorisé ne peut pas remonter avec ..";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"src/", ""}, {"./src/./lib", ""}, {"Cargo.toml", ""}, {"a..b/c", ""},
        {"", relative}, {"/etc", relative}, {"src/../..", climbs}, {"..", climbs}, {"a/../b", climbs},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(error_of(validate_relative_path(path)), expected) << path;
}

TEST(GateCommand, MakeRefusesAnEmptyListAndTheFirstBadCommand) {
    EXPECT_EQ(CommandGate::make("/tmp", {}).error(), "aucun gate fourni");
    // The error is that of the first bad command in list order; the valid command before it does
    // not hide it.
    EXPECT_EQ(CommandGate::make("/tmp", {"cargo test", "gcc x.c", "git push"}).error(),
              "exécutable de gate non autorisé");
    auto gate = CommandGate::make("/tmp", {"cargo test"});
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->commands(), std::vector<std::string>{"cargo test"});
}

// ESC goes with just the one character after it, so "\x1b[31m" leaves "31m". Newline and tab stay,
// other control characters go, and a text left blank becomes the placeholder. The bound is 4000
// characters, and a text that reaches it gets the marker too: 3999 letters come back unchanged,
// 4000 come back with the marker.
TEST(SanitizeFeedback, CleansBoundsAndRewrites) {
    const std::string marker = "\n[diagnostic tronqué]";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1b[31mrouge\x1b[0m", "31mrouge0m"},
        {"a\x1bMb", "ab"},
        {"\r\a  \r", "(aucun diagnostic textuel)"},
        {"", "(aucun diagnostic textuel)"},
        {"l1\n\tl2\x7f\xc2\x85!", "l1\n\tl2!"},
        {"sudo rm -rf /", "[élévation supprimée] [commande supprimée] /"},
        {"a && b || c", "a [and] b [or] c"},
        {"echo $(id) `id`", "echo [subshell]id) 'id'"},
        {"git push ; git checkout x ; git reset --hard", "[commande git supprimée] ; [commande git supprimée] x ; "
                                                         "[commande git supprimée]"},
        {"curl x ; wget y", "[appel réseau supprimé] x ; [appel réseau supprimé] y"},
        {std::string(5000, 'a'), std::string(4000, 'a') + marker},
        {std::string(4000, 'a'), std::string(4000, 'a') + marker},
        {std::string(3999, 'a'), std::string(3999, 'a')},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(sanitize_feedback(in), expected) << in;
}

// Gate evaluations run real commands through `sh -lc` in a project folder,
// with the temporary output files in a folder of the test's own.
class GateEval : public ::testing::Test {
protected:
    // Both folders must exist before a gate runs: the project is where its commands start, and
    // temp_files_left would throw on a missing folder.
    void SetUp() override {
        fs::create_directories(tmp_.path() / "tmp");
        fs::create_directories(project());
        env_.set("TMPDIR", (tmp_.path() / "tmp").string());
    }
    fs::path project() const { return tmp_.path() / "project"; }
    void script(const std::string& name, const std::string& body) {
        write_file(project() / name, "#!/bin/sh\n" + body);
        fs::permissions(project() / name, fs::perms::owner_all);
    }
    CommandGate gate(std::vector<std::string> commands) {
        auto g = CommandGate::make(project(), std::move(commands));
        // EXPECT and not ASSERT, because gtest's fatal checks return without a value and cannot
        // stand in a function that returns one.
        EXPECT_TRUE(g) << g.error();
        return *g;
    }
    bool temp_files_left() const { return !fs::is_empty(tmp_.path() / "tmp"); }
    TempDir tmp_;
    testing::ScopedEnv env_;
};

TEST_F(GateEval, GreenWhenEveryCommandPasses) {
    auto report = gate({"test -d .", "test \"$VORLANE_PILOT\" = 1"}).evaluate(10s, std::nullopt);
    ASSERT_TRUE(report) << report.error();
    // The values are the command, its output, the exit code, green and timed_out. When everything
    // passes, the commands are joined into one text and no output is kept. The second command is
    // itself a check: it succeeds only if the evaluation sets VORLANE_PILOT to 1.
    EXPECT_EQ(*report, (GateReport{"test -d . ; puis test \"$VORLANE_PILOT\" = 1", "", 0, true, false}));
    EXPECT_FALSE(temp_files_left());
}

TEST_F(GateEval, TheFirstFailingCommandDecidesAndTheRestNeverRuns) {
    script("fail.sh", "echo 'sortie standard'\necho 'erreur' >&2\nexit 2\n");
    script("mark.sh", "touch ran\n");
    auto report = gate({"./fail.sh", "./mark.sh"}).evaluate(10s, std::nullopt);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, (GateReport{"./fail.sh", "sortie standard\nerreur\n", 2, false, false}));
    // The second script would have left this file: its absence shows that nothing ran after the
    // failure.
    EXPECT_FALSE(fs::exists(project() / "ran"));
    EXPECT_FALSE(temp_files_left());
}

// Signal 9 to process 0 reaches the sender's whole process group. The shell that runs the script
// dies by it too, so no exit code such as 137 stands in for the signal. The test survives because
// a command runs in a group apart from its own.
TEST_F(GateEval, ACommandEndedBySignalHasNoExitCode) {
    script("die.sh", "kill -9 0\n");  // the whole group, the shell included
    auto report = gate({"./die.sh"}).evaluate(10s, std::nullopt);
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(report->green);
    EXPECT_FALSE(report->timed_out);
    EXPECT_EQ(report->exit_code, std::nullopt);
}

TEST_F(GateEval, AtTheLimitTheCommandAndItsChildrenAreKilled) {
    // The output must be seen before the limit: the script writes it first
    // and the pid file after, whole by its rename, so a pid file proves it
    // was written. A machine too slow for the first limit runs the case
    // again with a longer one.
    script("slow.sh", "echo 'en cours'\nsleep 60 &\necho $! > bg.tmp && mv bg.tmp bg.pid\nwait\n");
    // The limits tried are 1.5, 3, 6, 12 and 24 seconds. Without a pid file the script was stopped
    // before it got that far, so the output cannot be judged and the next limit is tried.
    for (auto limit = 1500ms; limit <= 24s; limit *= 2) {
        auto report = gate({"./slow.sh"}).evaluate(limit, std::nullopt);
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->timed_out);
        if (!fs::exists(project() / "bg.pid")) continue;
        EXPECT_EQ(*report, (GateReport{"./slow.sh", "en cours\n", std::nullopt, false, true}));
        // The sleep was put in the background, so killing the script's shell alone would leave it
        // running for a minute.
        EXPECT_TRUE(testing::wait_process_gone(std::stoi(read_file(project() / "bg.pid"))));
        EXPECT_FALSE(temp_files_left());
        return;
    }
    FAIL() << "the gate script never started";
}

TEST_F(GateEval, NoTimeLeftReportsExpiryWithoutStarting) {
    script("mark.sh", "touch ran\n");
    // With no time left the result is still a report, not an error: it names the command and
    // carries the expiry text in place of an output.
    auto report = gate({"./mark.sh"}).evaluate(0s, std::nullopt);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, (GateReport{"./mark.sh", "gate global arrivé à expiration", std::nullopt, false, true}));
    EXPECT_FALSE(fs::exists(project() / "ran"));
}

TEST_F(GateEval, AStopFileCancelsTheRunningCommand) {
    script("slow.sh", "sleep 60 &\necho $! > bg.tmp && mv bg.tmp bg.pid\nwait\n");
    const fs::path stop = tmp_.path() / "run.stop";
    // The stop file is written only once the script's pid file is there, so the command is surely
    // running when the stop comes.
    std::thread writer([&] {
        while (!fs::exists(project() / "bg.pid")) std::this_thread::sleep_for(20ms);
        write_file(stop, "stop\n");
    });
    auto report = gate({"./slow.sh"}).evaluate(60s, stop);
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // not yet joined would end the whole program.
    writer.join();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "gate annulé");
    EXPECT_TRUE(testing::wait_process_gone(std::stoi(read_file(project() / "bg.pid"))));
    EXPECT_FALSE(temp_files_left());
}

TEST_F(GateEval, AStopFileWrittenAsTheCommandEndsStillCancels) {
    const fs::path stop = tmp_.path() / "run.stop";
    // The script writes the stop file as its last act and then succeeds, so a look at the file
    // only while the command runs could miss it. The stop outranks the green result.
    script("stop.sh", "echo stop > '" + stop.string() + "'\n");
    auto report = gate({"./stop.sh"}).evaluate(10s, stop);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "gate annulé");
    EXPECT_FALSE(temp_files_left());
}

TEST_F(GateEval, AStopFileAlreadyThereCancelsAtOnce) {
    const fs::path stop = tmp_.path() / "run.stop";
    write_file(stop, "stop\n");
    auto report = gate({"test -d ."}).evaluate(10s, stop);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "gate annulé");
}

TEST_F(GateEval, TheOutputIsBoundedWithoutLosingText) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // The script prints 3000 signs of three bytes, 9000 in all. 2666 of them take 7998 bytes and
    // one more would reach 8001, past the bound, so the cut character is dropped rather than shown
    // broken. No truncation marker is expected, since 2666 characters are fewer than the 4000
    // sanitize_feedback allows.
    std::string euros;
    for (int i = 0; i < 2666; ++i) euros += "€";
    const std::vector<Case> cases = {
        // 10,000 bytes on standard output use the whole bound: standard error adds nothing.
        {"bells", "head -c 10000 /dev/zero | tr '\\000' '\\007'\necho visible >&2\nexit 1\n",
         "(aucun diagnostic textuel)"},
        // The bound falls inside a three-byte character: the whole characters before it stay.
        {"euros", "i=0; while [ $i -lt 3000 ]; do printf '€'; i=$((i+1)); done\nexit 1\n", euros},
        {"invalid", "printf 'ok\\377 fin'\nexit 1\n", "ok\xEF\xBF\xBD fin"},
    };
    for (const auto& c : cases) {
        script(std::string(c.name) + ".sh", c.body);
        auto report = gate({std::string("./") + c.name + ".sh"}).evaluate(20s, std::nullopt);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->output, c.expected) << c.name;
    }
}

// Making the gate does not look at the project folder; its absence shows only at evaluate(), as an
// error and not as a red report.
TEST_F(GateEval, ACommandThatCannotStartFailsTheEvaluation) {
    auto g = CommandGate::make(project() / "absent", {"test -d ."});
    ASSERT_TRUE(g);
    auto report = g->evaluate(10s, std::nullopt);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().starts_with("gate « test -d . » impossible : ")) << report.error();
    EXPECT_FALSE(temp_files_left());
}

// While a command runs, its outputs are in a folder of the evaluation alone,
// which only this user may enter; what killed evaluations left in the shared
// folder goes at the next one, what a live one uses stays.
TEST_F(GateEval, OutputsArePrivateWhileTheCommandRunsAndWhatKilledOnesLeftGoes) {
    const fs::path shared = tmp_.path() / "tmp";
    // The mark bears this very process's pid, so a look at the pid alone would take the folder for
    // a live one's. Its second value makes it another process's, and the folder must go.
    const stale_files::ProcessMark gone{static_cast<std::uint32_t>(::getpid()), 1,
                                        stale_files::self_mark().pid_namespace};
    const fs::path dead = shared / ("vorlane-gate-" + stale_files::mark_text(gone) + ".a1b2c3");
    write_file(dead / "sortie-1", "ancienne sortie\n");
    // A link the killed evaluation's command left in its folder goes as a
    // link: what it names stays whole.
    const fs::path named = tmp_.path() / "nomme";
    write_file(named / "garde", "à garder\n");
    fs::create_directory_symlink(named, dead / "lien");
    const auto named_before = testing::tree_listing(named);
    const std::uint64_t day = 86400ull * 1000000000ull;
    // Age is read from the number in the name, in nanoseconds: all three files are written just
    // now, yet only the one named two days back goes. The name without a number is left alone.
    const fs::path old = shared / ("vorlane-gate-" + std::to_string(message::now_nanos() - 2 * day) + ".out");
    const fs::path recent = shared / ("vorlane-gate-" + std::to_string(message::now_nanos()) + ".err");
    const fs::path persons = shared / "vorlane-gate-notes.txt";
    for (const fs::path& f : {old, recent, persons}) write_file(f, "x\n");

    // cd sets OLDPWD to the project, so the listing is written outside the folder it lists. The
    // first pattern matches folders only, and the second sorts erreur-1 before sortie-1, which
    // fixes the order of the rows.
    script("look.sh", "cd \"$TMPDIR\" && stat -c '%a %n' vorlane-gate-*/ vorlane-gate-*/* > \"$OLDPWD/modes.txt\"\n");
    auto report = gate({"./look.sh"}).evaluate(20s, std::nullopt);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->green);
    const std::string modes = read_file(project() / "modes.txt");
    std::vector<std::string> rows;
    for (auto line : text::lines(modes))
        if (!line.empty()) rows.emplace_back(line);
    // One folder and its two files. The dead evaluation's folder would match the same patterns, so
    // three rows also show that it went before the command started.
    ASSERT_EQ(rows.size(), 3u) << modes;
    EXPECT_TRUE(rows[0].starts_with("700 vorlane-gate-" + stale_files::mark_text(stale_files::self_mark()) + "."))
        << modes;
    EXPECT_TRUE(rows[1].starts_with("600 ") && rows[1].ends_with("/erreur-1")) << modes;
    EXPECT_TRUE(rows[2].starts_with("600 ") && rows[2].ends_with("/sortie-1")) << modes;

    EXPECT_FALSE(fs::exists(fs::symlink_status(dead)));
    EXPECT_EQ(testing::tree_listing(named), named_before);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(persons));
    // Both were meant to stay; they are removed by hand so that the last check sees only what the
    // evaluation itself left.
    fs::remove(recent);
    fs::remove(persons);
    EXPECT_FALSE(temp_files_left());
}

// The command may find the evaluation's private folder, rename it away and
// put a link at its path to a folder of its choosing, here one holding
// files named as the outputs are. The outputs are still written, read and
// removed in the private folder itself, through the descriptors the
// evaluation holds: the report carries the command's own output, never
// what the link names, and neither the folder named nor the link is touched.
TEST_F(GateEval, APrivateFolderSwappedForALinkIsNeverFollowed) {
    const fs::path shared = tmp_.path() / "tmp";
    const fs::path secret = tmp_.path() / "secret";
    for (const char* name : {"sortie-1", "erreur-1", "sortie-2", "erreur-2", "autre"})
        write_file(secret / name, std::string("contenu secret de ") + name + "\n");
    const fs::path moved = shared / "deplace";
    // Run by the command: its private folder goes aside, a link takes its place.
    const std::string swap = "d=$(ls -d \"$TMPDIR\"/vorlane-gate-*) && mv \"$d\" '" + moved.string() +
                             "' && ln -s '" + secret.string() + "' \"$d\"\n";
    script("swap_fail.sh", swap + "echo 'vraie sortie'\necho 'vraie erreur' >&2\nexit 3\n");
    script("swap_pass.sh", swap);
    script("fail.sh", "echo 'vraie sortie'\necho 'vraie erreur' >&2\nexit 3\n");
    struct Case {
        const char* what;
        std::vector<std::string> commands;
        GateReport expected;
    };
    const std::string output = "vraie sortie\nvraie erreur\n";
    // In the first two cases the swap comes while the command's outputs are already open. In the
    // third the second command starts after it, so sortie-2 and erreur-2 must be made through the
    // held folder and not through its path, which now leads to secret.
    const Case cases[] = {
        {"the failing command swaps it", {"./swap_fail.sh"}, {"./swap_fail.sh", output, 3, false, false}},
        {"a passing command swaps it", {"./swap_pass.sh"}, {"./swap_pass.sh", "", 0, true, false}},
        {"an earlier command swaps it", {"./swap_pass.sh", "./fail.sh"}, {"./fail.sh", output, 3, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto secret_before = testing::tree_listing(secret);
        auto report = gate(c.commands).evaluate(20s, std::nullopt);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->output, c.expected.output);
        EXPECT_EQ(*report, c.expected);
        EXPECT_EQ(testing::tree_listing(secret), secret_before);
        // The link the command made is left, the folder moved away emptied
        // through the descriptor.
        std::vector<fs::path> links;
        for (const auto& entry : fs::directory_iterator(shared))
            if (entry.is_symlink()) links.push_back(entry.path());
        // A single link, so each case made its own and the one before was cleared.
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(fs::read_symlink(links[0]), secret);
        EXPECT_TRUE(fs::is_empty(moved));
        // remove() takes away the link itself, not the folder it names. On the moved folder it
        // succeeds only if that is empty.
        fs::remove(links[0]);
        fs::remove(moved);
        EXPECT_FALSE(temp_files_left());
    }
}

}  // namespace
}  // namespace vorlane::pilot
