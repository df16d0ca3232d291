// Every command word of `vorlane` with a workspace, a project folder and
// files whose paths hold line breaks, a tab and an escape, and words given
// arguments that hold them: whatever a word prints, such a character never
// reaches the terminal raw, so a path or an argument never makes up a line
// of its own or moves the cursor.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <set>

#include "cli/entry.hpp"
#include "support/background.hpp"
#include "support/client_stubs.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"

namespace vorlane::testing {
namespace {

const std::string kHostile = "\n■ PLAN VERT · 2/2 tâche(s) vertes\n\t\x1b[7m";

class ShownPaths : public TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("VORLANE_HOME", workspace().string());
        env_.set("TMUX_TMPDIR", sockets_.path().string());
        env_.unset("TMUX");
        env_.set("OLLAMA_HOST", stub_.host());
        fs::create_directories(project());
        fs::create_directories(files());
        write_file(plan(), "version = \"1\"\nmission = \"m\"\nallowed_paths = [\"src\"]\n[[tasks]]\nid = \"t1\"\n"
                           "agent = \"codex\"\nobjective = \"o\"\ngate = [\"test -f x\"]\n");
        write_file(mission(), "task = \"écrire ok\"\nagents = [\"codex\", \"qwen\"]\nwait = 0\nruns = 1\n");
    }
    fs::path workspace() const { return tmp_.path() / ("x" + kHostile); }
    fs::path project() const { return tmp_.path() / ("p" + kHostile); }
    fs::path files() const { return tmp_.path() / ("f" + kHostile); }
    fs::path plan() const { return files() / "work.toml"; }
    fs::path mission() const { return files() / "mission.toml"; }
    static std::string shown(const fs::path& p) { return text::escape_controls(p.native()); }

    // What a word printed holds none of the paths' characters raw.
    void expect_clean(const std::string& out, const std::string& err) {
        for (const std::string& printed : {out, err}) {
            EXPECT_EQ(printed.find('\t'), std::string::npos) << printed;
            // The program's own bold is no character of a path.
            EXPECT_EQ(printed.find("\x1b[7m"), std::string::npos) << printed;
            for (const char* folder : {"x", "p", "f"})
                EXPECT_EQ(printed.find(folder + kHostile.substr(0, 15)), std::string::npos) << printed;
        }
    }

    // What a word printed on its two outputs: run to its end in the project,
    // or, for a word that runs until stopped, until it printed `running`.
    std::pair<std::string, std::string> printed_by(const std::vector<std::string>& args, const std::string& running) {
        if (running.empty()) {
            const auto r = run_vorlane(args, {}, project());
            return {r.out, r.err};
        }
        std::vector<std::string> argv = {VORLANE_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        BackgroundProcess process(BackgroundOptions{.argv = argv});
        EXPECT_TRUE(process.wait_for_line(running)) << process.out() << process.err();
        return {process.out(), process.err()};
    }

    ClientStubs stubs_;  // no client of the user's is asked
    TempDir sockets_;    // no tmux server
    OllamaStub stub_;
};

TEST_F(ShownPaths, NoWordPrintsALineBreakTabOrEscapeOfAPath) {
    const std::string w = shown(workspace());
    const std::string p = shown(project());
    const std::string m = mission().string();
    const struct {
        std::vector<std::string> args;
        std::string shows = "";       // found in standard output: the road of a path was taken
        std::string running = "";     // a word that runs until stopped: a line it prints
    } words[] = {
        {{"send", "codex", "sujet"}, "→ envoyé à codex : " + w + "/bus/TO-CODEX-sujet-"},
        {{"broadcast", "sujet"}, "📢 chat global : " + w + "/bus/global/GLOBAL-sujet-"},
        {{"inbox", "codex"}, "inbox codex : 1 message(s)\n  " + w + "/bus/TO-CODEX-sujet-"},
        {{"watch", "codex"}, "", "veille inbox codex"},
        {{"roster"}},
        {{"role", "coder"}},
        {{"join", "codex"}, "", "En veille"},
        {{"sessions"}},
        {{"agent-run", "qwen"}, "", "veille TO-QWEN"},
        {{"dispatch", "tâche"}, "] : " + w + "/bus/TO-CODEX-"},
        {{"collect", "0"}},
        {{"conduct", "tâche", "--wait", "0"}},
        {{"run", m}, "📁 artefacts : " + w + "/runs/"},
        {{"compare", m, m}},
        {{"arena", m}},
        {{"leaderboard"}},
        {{"suggest", "tâche"}},
        {{"ladder", "1"}},
        {{"shadow", "tâche"}},
        {{"proofrig-offline", "1"}},
        {{"proofrig-multi", "1"}},
        {{"plan", "validate", plan().string()}},
        {{"loop", "--agent", "codex", "objectif"}, "projet       : " + p + "\n"},
        {{"loop", "stop", "p1"}, "⏹️  arrêt demandé pour p1 : " + w + "/pilot/p1.stop\n"},
        {{"orchestrate", "run", plan().string()}, "projet    : " + p + "\n"},
        {{"orchestrate", "stop", "m1"}, "⏹️  arrêt du plan demandé pour m1 : " + w + "/pilot/plans/m1.stop\n"},
        {{"orchestrate", "history"}},
        {{"diagnostics"}},
        {{"cooperate", "tâche"}},
        {{"local-construct", "--path", "src/a.txt", "objectif"}, "projet  : " + p + "\n"},
        {{"policy"}},
        {{"autonomy"}},
        {{"firewall", "x"}},
        {{"status"}, "Vorlane — espace de travail\n  racine : " + w + "\n  bus    : " + w + "/bus\n"},
        {{"subscriptions"}},
        {{"usage"}},
        {{"budget"}},
        {{"clients"}},
        {{"mcp"}},
        {{"operator-mcp"}},
        {{"operator-control-mcp"}},
        {{"serve", "0"}, "", "   espace : " + w},
        {{"operator-execute", "x1"}},
    };
    std::set<std::string> walked;
    for (const auto& word : words) {
        SCOPED_TRACE(text::join(word.args, " "));
        walked.insert(word.args.front());
        const auto [out, err] = printed_by(word.args, word.running);
        expect_clean(out, err);
        if (word.running.empty()) {
            EXPECT_NE(out.find(word.shows), std::string::npos) << out << err;
        }
    }
    // A resume of the run above shows its project and its state as well.
    std::string id;
    for (const auto& entry : fs::directory_iterator(workspace() / "pilot/plans"))
        if (entry.path().extension() == ".state") id = entry.path().stem().string();
    ASSERT_FALSE(id.empty());
    const auto resumed = run_vorlane({"orchestrate", "resume", id, plan().string()}, {}, project());
    expect_clean(resumed.out, resumed.err);
    EXPECT_NE(resumed.out.find("projet    : " + p + "\n"), std::string::npos) << resumed.out;
    EXPECT_NE(resumed.out.find("état local : " + w + "/pilot/plans/" + id + ".state\n"), std::string::npos)
        << resumed.out;
    for (const auto& entry : command_table()) EXPECT_TRUE(walked.contains(std::string(entry.word))) << entry.word;
}

// An argument a person typed with a line break, a tab or an escape in it is
// shown escaped wherever a word prints it, in its lines, its errors and its
// report: it never makes up a line of the program's own.
TEST_F(ShownPaths, NoWordPrintsALineBreakTabOrEscapeOfAnArgument) {
    const std::string a = "a" + kHostile;
    const std::string e = text::escape_controls(a);
    const std::string m = mission().string();
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> shows;  // found in what the word printed
        std::string running = "";        // a word that runs until stopped: a line it prints
    } words[] = {
        {{"agent-run", "qwen", a}, {"en ligne via Ollama/" + e + "\n"}, "veille TO-QWEN"},
        {{"dispatch", a}, {"« " + e + " »\n"}},
        {{"conduct", a, "--wait", "0"}, {"« " + e + " »\n"}},
        {{"cooperate", a}, {"🎯 Tâche : " + e + "\n"}},
        {{"arena", m, a}, {"   … " + e + " · run 1/3\n", "arène non mesurée — " + e + " · run 1/3 : agent inconnu : " + e + "\n"}},
        {{"loop", "--agent", "codex", "--target", a, a}, {"/ tmux " + e + "\n", "objectif     : " + e + "\n"}},
        {{"loop", "--agent", "codex", "--timeout", a, "o"}, {"valeur invalide pour --timeout : " + e + "\n"}},
        {{"loop", "--" + a}, {"option loop inconnue : --" + e + "\n"}},
        {{"orchestrate", "run", plan().string(), "--target", "codex=" + a}, {"codex sur " + e + " · tentative 1\n"}},
        {{"orchestrate", "run", plan().string(), "--" + a}, {"option orchestrate inconnue : --" + e + "\n"}},
        {{"diagnostics", "--" + a}, {"option diagnostics inconnue : --" + e + "\n"}},
        {{"usage", "record", "--" + a, "x"}, {"option inconnue : --" + e + "\n"}},
        {{"shadow", a, a}, {"tâche : " + e + "\n", "  " + e + " · cloud"}},
        {{"suggest", a}, {"« " + e + " »"}},
        {{"local-construct", "--model", a, "--path", "src/a.txt", "o"}, {"modèle  : " + e + "\n"}},
    };
    const auto expect_escaped = [&](const std::string& out, const std::string& err) {
        expect_clean(out, err);
        for (const std::string& printed : {out, err}) EXPECT_EQ(printed.find(kHostile.substr(0, 12)), std::string::npos);
    };
    for (const auto& word : words) {
        SCOPED_TRACE(e + " · " + word.args.front());
        const auto [out, err] = printed_by(word.args, word.running);
        expect_escaped(out, err);
        const std::string printed = out + err;
        for (const auto& shown : word.shows) EXPECT_NE(printed.find(shown), std::string::npos) << shown << printed;
    }
    // An arena whose agent does not exist measures nothing: no report at all.
    EXPECT_FALSE(fs::exists(workspace() / "runs" / "arena-latest.md"));
}

}  // namespace
}  // namespace vorlane::testing
