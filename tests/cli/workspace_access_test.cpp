// A workspace this user cannot read, or cannot write, as every command word
// meets it: a clear French error and status 1, never an empty state shown as
// the truth, and nothing changed in the workspace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane::testing {
namespace {

// Every path under `dir` with its kind, mode and, for a file, its bytes: what
// a command wrote, created, removed or re-moded shows as a difference.
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string line = fs::relative(it->path(), dir).string() + " " + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) line += " " + read_file(it->path());
        out.insert(line);
    }
    return out;
}

// Gives `dir` and everything under it `mode` for folders, `mode & 0666` for files.
void set_modes(const fs::path& dir, fs::perms mode) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), it->is_directory() ? mode : mode & fs::perms(0666), ec);
    fs::permissions(dir, mode, ec);
}

// A word, and what it answers a user whom the workspace's modes refuse.
struct Answer {
    std::vector<std::string> args;
    std::string err;  // empty: the word answers with status 0
    std::string out = "";  // what its output begins with
};

class WorkspaceAccess : public TempWorkspace {
protected:
    // Runs each word as a user whom the workspace's modes refuse, checks its
    // answer and that nothing was written, then lets the workspace be removed.
    void expect_answers(const std::vector<Answer>& answers) {
        const std::set<std::string> before = tree(tmp_.path());
        for (const Answer& a : answers) {
            SCOPED_TRACE(text::join(a.args, " "));
            const auto r = run_refused(VORLANE_BIN, a.args, {}, files());
            if (!r) {
                set_modes(root(), fs::perms(0700));
                GTEST_SKIP() << "setpriv absent : aucun moyen de refuser un dossier à root";
            }
            EXPECT_EQ(r->status, a.err.empty() ? 0 : 1) << r->out;
            EXPECT_EQ(r->err, a.err);
            EXPECT_TRUE(r->out.starts_with(a.out)) << r->out;
        }
        EXPECT_EQ(tree(tmp_.path()), before);
        set_modes(root(), fs::perms(0700));
    }

    fs::path files() const { return tmp_.path() / "fichiers"; }
    fs::path plan() const { return files() / "work.toml"; }
    fs::path mission() const { return files() / "mission.toml"; }
    void SetUp() override {
        TempWorkspace::SetUp();
        // Nothing answers on this port: a command that reaches for a local
        // model fails at once, never at a real server.
        env_.set("OLLAMA_HOST", "127.0.0.1:9");
        env_.set("TMUX_TMPDIR", tmp_.path().string());
        env_.unset("TMUX");
        fs::create_directories(files());
        write_file(plan(),
                   "version = \"1\"\nmission = \"m\"\nallowed_paths = [\"src\"]\nmax_duration_min = 1\n"
                   "[[tasks]]\nid = \"t1\"\nagent = \"codex\"\nobjective = \"o\"\ngate = [\"test -f x\"]\n");
        write_file(mission(), "task = \"écrire un parseur\"\nagents = [\"qwen\"]\n");
    }
    // Every word that reads the workspace, with arguments that reach it.
    std::vector<std::vector<std::string>> readers() const {
        const std::string p = plan().string();
        const std::string m = mission().string();
        return {
            {"send", "codex", "sujet"},
            {"broadcast", "sujet"},
            {"inbox"},
            {"watch"},
            {"role", "coder"},
            {"sessions"},
            {"join", "qwen"},
            {"agent-run"},
            {"clients", "observe"},
            {"dispatch", "tâche"},
            {"collect", "1"},
            {"conduct", "tâche", "--wait", "0"},
            {"run", m},
            {"compare", m, m},
            {"arena", m},
            {"leaderboard"},
            {"suggest", "tâche"},
            {"ladder", "1"},
            {"shadow", "tâche"},
            {"proofrig-offline", "1"},
            {"proofrig-multi", "1"},
            {"loop", "stop", "r1"},
            {"orchestrate", "run", p},
            {"orchestrate", "resume", "r1", p},
            {"orchestrate", "stop", "r1"},
            {"orchestrate", "history"},
            {"diagnostics"},
            {"cooperate", "tâche"},
            {"local-construct", "--path", "src/a.rs", "objectif"},
            {"policy"},
            {"autonomy"},
            {"status"},
            {"subscriptions"},
            {"usage"},
            {"budget"},
            {"mcp"},
            {"operator-mcp"},
            {"operator-control-mcp"},
            {"serve", "0"},
            {"operator-execute", "x1"},
        };
    }
};

// The same answer from every word: before the fix, five of them showed an
// empty state with status 0.
TEST_F(WorkspaceAccess, AWorkspaceThatCannotBeReadFailsEveryWordAlike) {
    const std::string shown = text::decode_lossy(root().native());
    struct Kind {
        std::string name;
        fs::path home;
        std::function<void()> make;
        std::string message;
        bool needs_refusal;
    };
    const std::vector<Kind> kinds = {
        {"un fichier", root(), [&] { write_file(root(), "pas un dossier\n"); },
         "espace de travail illisible : « " + shown + " » n'est pas un dossier", false},
        {"sous un fichier", root() / "sous", [&] { write_file(root(), "pas un dossier\n"); },
         "espace de travail illisible : « " + shown + "/sous » n'est pas un dossier", false},
        {"un dossier illisible", root(),
         [&] {
             fs::create_directories(root() / "bus");
             write_file(root() / "ledger.tsv", "");
             set_modes(root(), fs::perms(0));
         },
         "espace de travail illisible : « " + shown + " » (permission refusée)", true},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::error_code ec;
        fs::permissions(root(), fs::perms(0700), ec);
        fs::remove_all(root(), ec);
        kind.make();
        env_.set("VORLANE_HOME", kind.home.string());
        const std::set<std::string> before = tree(tmp_.path());
        for (const auto& args : readers()) {
            SCOPED_TRACE(text::join(args, " "));
            const auto r = kind.needs_refusal ? run_refused(VORLANE_BIN, args, {}, files()) : run_vorlane(args, {}, files());
            if (!r) GTEST_SKIP() << "setpriv absent : aucun moyen de refuser un dossier à root";
            EXPECT_EQ(r->status, 1) << r->out;
            EXPECT_EQ(r->err, "erreur : " + kind.message + "\n");
            // Nothing is printed before the workspace is checked.
            EXPECT_EQ(r->out, "");
        }
        EXPECT_EQ(tree(tmp_.path()), before);
        set_modes(root(), fs::perms(0700));  // so that it can be removed
    }
}

// An empty workspace the user may read but not write: the words that only
// read answer from what exists, an empty state; the words that write name
// the refused permission and the folder.
TEST_F(WorkspaceAccess, AnEmptyWorkspaceThatCannotBeWrittenIsReadAsEmpty) {
    fs::create_directories(root());
    const std::string shown = text::decode_lossy(root().native());
    set_modes(root(), fs::perms(0555));
    const std::string refused =
        "erreur : espace de travail non inscriptible (PermissionDenied) : permission refusée dans « " + shown + " »\n";
    expect_answers({
        {{"status"}, "", "Vorlane — espace de travail\n"},
        {{"inbox", "codex"}, "", "inbox codex : vide\n"},
        {{"usage", "show"}, ""},
        {{"policy", "show"}, ""},
        {{"budget"}, ""},
        {{"send", "codex", "sujet"}, refused},
        {{"dispatch", "tâche"}, refused},
        {{"collect", "1"}, refused},
        {{"conduct", "tâche", "--wait", "0"}, refused},
        {{"agent-run"}, refused},
    });
}

// A workspace made by another user (or read-only): the words that change a
// locked record name the refused permission and the folder; the words that
// only read it answer as before.
TEST_F(WorkspaceAccess, AWorkspaceThatCannotBeWrittenSaysThePermissionIsRefused) {
    ASSERT_EQ(run_vorlane({"budget", "codex", "10"}).status, 0);
    ASSERT_EQ(run_vorlane({"usage", "record", "--project", "demo", "--run", "r0"}).status, 0);
    const std::string shown = text::decode_lossy(root().native());
    set_modes(root(), fs::perms(0555));
    // Each refusal names what was not written, then the lease's cause.
    const std::string refused = "proprietaire du verrou indisponible (PermissionDenied) : permission refusée dans « ";
    const std::string unwritten = "erreur : écriture du message impossible (PermissionDenied) : permission refusée dans « ";
    expect_answers({
        {{"send", "codex", "sujet"}, unwritten + shown + "/bus »\n"},
        {{"broadcast", "sujet"}, unwritten + shown + "/bus/global »\n"},
        {{"dispatch", "tâche"}, unwritten + shown + "/bus »\n", "🎼 Dispatch — mission #"},
        {{"budget", "codex", "20"},
         "erreur : budgets non enregistrés : " + refused + shown + " » ; les budgets en place sont inchangés\n"},
        {{"usage", "record", "--project", "demo", "--run", "r1"},
         "erreur : observation d'usage du run « r1 » non enregistrée : " + refused + shown +
             "/usage » ; le ledger est inchangé\n"},
        {{"policy", "mode", "adapter-confirmed"},
         "erreur : politique d'exécution non enregistrée : " + refused + shown +
             " » ; la politique en place est inchangée\n"},
        {{"subscriptions", "set", "zudar", "20", "usd"},
         "erreur : déclaration du forfait de « zudar » non enregistrée : " + refused + shown +
             " » ; les déclarations de forfaits en place sont inchangées\n"},
        {{"budget"}, ""},
        {{"sessions"}, ""},
        {{"leaderboard"}, ""},
        {{"orchestrate", "history"}, ""},
        {{"usage"}, ""},
    });
}

// A ledger that cannot grow by a whole line (a file-size limit, as `ulimit -f`
// sets): the word says the system's cause and ends with status 1,
// not killed by the limit's signal, and the ledger keeps its whole lines.
TEST_F(WorkspaceAccess, ALedgerThatCannotGrowKeepsItsWholeLines) {
    ASSERT_EQ(run_vorlane({"usage", "record", "--project", "demo", "--run", "r1"}).status, 0);
    const fs::path ledger = root() / "usage" / "observations.jsonl";
    const std::string before = read_file(ledger);
    // One KiB holds the first line, and only part of a second.
    ASSERT_GT(before.size(), 512u);
    ASSERT_LT(before.size(), 1024u);
    const auto r =
        run_program("prlimit", {"--fsize=1024", VORLANE_BIN, "usage", "record", "--project", "demo", "--run", "r2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("limite de taille de fichier du processus atteinte"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(ledger), before);
}

// Writers of locked records under a file-size limit: a few bytes cut the
// lease's owner file short, a few hundred refuse the record itself. Each says
// the size limit (not a full disk), names what it did not record, ends with
// status 1 and leaves the workspace as it was.
TEST_F(WorkspaceAccess, AWriterUnderAFileSizeLimitSaysSoAndNamesWhatItDidNotRecord) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"budget", "codex", "10"},
             {"usage", "record", "--project", "demo", "--run", "r0"},
             {"subscriptions", "set", "zudar", "20", "usd"},
             {"policy", "allow", "local", "false"},
         })
        ASSERT_EQ(run_vorlane(args).status, 0) << text::join(args, " ");
    // No grant to consume: refused, its lock folder made.
    ASSERT_EQ(run_vorlane({"autonomy", "consume", "demo", "retry"}).status, 1);
    const struct {
        std::vector<std::string> args;
        int limit;
        std::string names;
    } cases[] = {
        {{"budget", "codex", "20"}, 16, "budgets non enregistrés"},
        {{"usage", "record", "--project", "demo", "--run", "r1"}, 16, "observation d'usage du run « r1 » non enregistrée"},
        {{"usage", "record", "--project", "demo", "--run", "r1"}, 200, "observation d'usage du run « r1 » non enregistrée"},
        {{"subscriptions", "set", "zudar", "30", "eur"}, 16, "déclaration du forfait de « zudar » non enregistrée"},
        {{"subscriptions", "set", "zudar", "30", "eur"}, 200, "déclaration du forfait de « zudar » non enregistrée"},
        {{"subscriptions", "clear", "zudar"}, 16, "suppression de la déclaration du forfait de « zudar » non enregistrée"},
        {{"policy", "allow", "local", "true"}, 16, "politique d'exécution non enregistrée"},
        {{"policy", "allow", "local", "true"}, 200, "politique d'exécution non enregistrée"},
        {{"autonomy", "consume", "demo", "retry"}, 16, "grant autonome non enregistré"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::join(c.args, " ") + " sous " + std::to_string(c.limit) + " octets");
        const std::set<std::string> before = tree(root());
        std::vector<std::string> limited = {"--fsize=" + std::to_string(c.limit), VORLANE_BIN};
        limited.insert(limited.end(), c.args.begin(), c.args.end());
        const auto r = run_program("prlimit", limited);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("limite de taille de fichier du processus atteinte"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("espace disque"), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.starts_with("erreur : " + c.names + " : ")) << r.err;
        EXPECT_EQ(tree(root()), before);
    }
}

// An empty VORLANE_HOME is the current folder: what one word writes there,
// the next one reads, the leases of the shared records included.
TEST_F(WorkspaceAccess, AnEmptyHomeIsTheCurrentFolder) {
    env_.set("VORLANE_HOME", "");
    const std::vector<std::vector<std::string>> words = {
        {"budget", "codex", "100", "10"},  {"subscriptions", "set", "zudar", "20", "usd"},
        {"subscriptions", "show"},         {"policy", "mode", "adapter-confirmed"},
        {"usage", "record", "--project", "demo", "--run", "r1"},
        {"orchestrate", "stop", "r1"},     {"status"},
    };
    for (const auto& args : words) {
        const auto r = run_vorlane(args, {}, files());
        EXPECT_EQ(r.status, 0) << text::join(args, " ") << "\n" << r.out << r.err;
    }
    // Each line of `status` names that folder by its path, never by an empty root.
    const std::string here = text::decode_lossy(fs::canonical(files()).native());
    const auto status = run_vorlane({"status"}, {}, files());
    EXPECT_TRUE(status.out.starts_with("Vorlane — espace de travail\n  racine : " + here + "\n  bus    : " + here +
                                       "/bus\n  global : " + here + "/bus/global\n  vault  : " + here +
                                       "/vault  (mémoire commune Obsidian)\n"))
        << status.out;
    EXPECT_NE(run_vorlane({"budget"}, {}, files()).out.find("codex"), std::string::npos);
    EXPECT_NE(run_vorlane({"subscriptions"}, {}, files()).out.find("zudar"), std::string::npos);
    EXPECT_NE(run_vorlane({"usage"}, {}, files()).out.find("demo"), std::string::npos);
    const auto sent = run_vorlane({"send", "codex", "sujet"}, {}, files());
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(fs::is_directory(files() / "bus" / "global"));
    EXPECT_TRUE(fs::is_directory(files() / "vault"));
    const auto inbox = run_vorlane({"inbox", "codex"}, {}, files());
    EXPECT_EQ(inbox.status, 0) << inbox.err;
    EXPECT_TRUE(inbox.out.starts_with("inbox codex : 1 message(s)\n  bus/TO-CODEX-")) << inbox.out;
    const auto sessions = run_vorlane({"sessions"}, {}, files());
    EXPECT_EQ(sessions.status, 0) << sessions.err;
    EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace vorlane::testing
