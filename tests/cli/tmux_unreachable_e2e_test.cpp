// Every road of `vorlane` that needs tmux's server, when none runs, when
// the one on tmux's socket refuses this user and when tmux refuses the folder
// of its sockets: each says which it is, in French, and none is ever shown as
// an empty list.
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane::testing {
namespace {

class TmuxUnreachable : public TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        env_.set("TMUX_TMPDIR", sockets_.path().string());
        env_.unset("TMUX");
        env_.set("OLLAMA_HOST", "127.0.0.1:9");
        fs::create_directories(project());
        write_file(plan(), "version = \"1\"\nmission = \"m\"\nallowed_paths = [\"src\"]\n[[tasks]]\nid = \"t1\"\n"
                           "agent = \"codex\"\nobjective = \"o\"\ngate = [\"test -f x\"]\n");
        write_file(mission(), "task = \"écrire un parseur\"\nagents = [\"codex\", \"codex\"]\nwait = 0\n");
    }
    fs::path project() const { return tmp_.path() / "projet"; }
    fs::path plan() const { return tmp_.path() / "work.toml"; }
    fs::path mission() const { return tmp_.path() / "mission.toml"; }
    TempDir sockets_;
};

TEST_F(TmuxUnreachable, EveryRoadSaysWhetherNoServerRunsOrItRefuses) {
    const std::string none = "aucun serveur tmux ne tourne : démarre une session avec « tmux new -s codex »";
    const fs::path folder = sockets_.path() / ("tmux-" + std::to_string(::getuid()));
    const fs::path socket = folder / "default";
    const std::string refused = "le serveur tmux de « " + socket.string() + " » refuse l'accès (permission refusée)";
    const std::string unsafe = "tmux refuse le dossier de ses sockets « " + folder.string() + " » (permissions dangereuses)";
    const struct {
        std::vector<std::string> args;
        // What the road answers, {why} standing for what it says of tmux.
        int status;
        std::string out;  // found in standard output
        std::string err;  // all of standard error
    } roads[] = {
        {{"loop", "--agent", "codex", "objectif"}, 1, "── VORLANE LOOP · CONTRAT EFFECTIF ──\n", "erreur : {why}\n"},
        {{"orchestrate", "run", plan().string()}, 1, "■ PLAN SUSPENDU · 0/1 tâche(s) vertes\n",
         "erreur : plan suspendu sur t1 : agent_error : {why}\n"},
        // The mission says it for codex once, before it reaches anyone (and
        // so before it waits), and goes on.
        {{"run", mission().string()}, 0, "équipe : codex, codex\n\n   … codex : {why}\n   📩 codex · ", ""},
    };
    const auto fill = [](std::string text, const std::string& why) {
        if (const auto at = text.find("{why}"); at != std::string::npos) text.replace(at, 5, why);
        return text;
    };
    enum class Tmux { NoServer, RefusingSocket, UnsafeFolder };
    for (const Tmux mode : {Tmux::NoServer, Tmux::RefusingSocket, Tmux::UnsafeFolder}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const bool refusing = mode != Tmux::NoServer;
        if (mode == Tmux::RefusingSocket) refused_tmux_socket(sockets_.path());
        if (mode == Tmux::UnsafeFolder) {
            // Open to every user: tmux refuses it to anyone, root included.
            fs::remove_all(folder);
            fs::create_directory(folder);
            fs::permissions(folder, fs::perms::all);
        }
        const std::string why = mode == Tmux::NoServer ? none : mode == Tmux::RefusingSocket ? refused : unsafe;
        const auto run = [&](const std::vector<std::string>& args) -> std::optional<RunResult> {
            if (mode == Tmux::RefusingSocket) return run_refused(VORLANE_BIN, args, {}, project());
            return run_vorlane(args, {}, project());
        };
        for (const auto& road : roads) {
            SCOPED_TRACE(road.args.front());
            const auto r = run(road.args);
            if (!r) GTEST_SKIP() << "setpriv absent : aucun moyen de refuser un socket à root";
            EXPECT_EQ(r->status, road.status) << r->out << r->err;
            EXPECT_NE(r->out.find(fill(road.out, why)), std::string::npos) << r->out;
            EXPECT_EQ(r->err, fill(road.err, why));
            EXPECT_EQ(r->out.find(why), r->out.rfind(why)) << "dit deux fois : " << r->out;
        }
        // The client listings say no client runs only when no server runs.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"clients"}, {"clients", "observe"}}) {
            SCOPED_TRACE(text::join(args, " "));
            const auto r = run(args);
            if (!r) GTEST_SKIP() << "setpriv absent : aucun moyen de refuser un socket à root";
            EXPECT_EQ(r->status, refusing ? 1 : 0);
            EXPECT_EQ(r->out, refusing ? "" : "aucun client tmux détecté\n");
            EXPECT_EQ(r->err, refusing ? "erreur : " + why + "\n" : "");
        }
    }
}

// While tmux's server answers, a mission says nothing of it.
TEST_F(TmuxUnreachable, AMissionSaysNothingOfTmuxWhileItsServerAnswers) {
    PrivateTmux tmux;
    tmux.new_session("autre", "sleep 600");
    const auto r = run_vorlane({"run", mission().string()}, {}, project());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("équipe : codex, codex\n\n   📩 codex · "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("tmux"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorlane::testing
