// The bus and agent commands through the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "workspace/bus.hpp"
#include "workspace/message.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_vorlane;
using testing::write_file;

// Runs the built program as a child process and checks its exit status, both output streams and
// the files it leaves. Every command is a new process, so one command's effect reaches the next
// through the workspace folder alone: a send leaves a message file that a later inbox lists, and a
// marker, ledger or session file planted by the test changes what the following run prints. Where
// arguments are refused, the tests also require that the workspace root was not even created.
class BusE2eTest : public testing::TempWorkspace {};

TEST_F(BusE2eTest, SendThenInboxThenMarkedRead) {
    const auto sent = run_vorlane({"send", "codex", "sujet", "corps"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string prefix = "→ envoyé à codex : ";
    ASSERT_TRUE(sent.out.starts_with(prefix)) << sent.out;
    // The output is the prefix, the path and one line feed; the final -1 drops that line feed,
    // which would otherwise become part of the path.
    const fs::path path = sent.out.substr(prefix.size(), sent.out.size() - prefix.size() - 1);
    EXPECT_EQ(path.parent_path(), root() / "bus");

    // The text is the render of the message, signed by the default sender.
    const std::string name = path.filename().string();
    ASSERT_TRUE(name.starts_with("TO-CODEX-sujet-") && name.ends_with(".md")) << name;
    const std::string text = read_file(path);
    // "Date(unix): " is 12 characters long and the date is the last field of the first line, so it
    // runs from there to the first line feed.
    const std::string date = text.substr(text.find("Date(unix): ") + 12, text.find('\n') - text.find("Date(unix): ") - 12);
    // The id is cut out of the file name: "TO-CODEX-sujet-" takes 15 characters and ".md" takes 3,
    // so size - 18 characters are left from position 15. With the id and the date taken from the
    // file, the rest of the message can be compared exactly.
    const message::Message expected{"zudar", "sujet", date, "corps", "codex",
                                    std::stoull(name.substr(15, name.size() - 18))};
    EXPECT_EQ(text, expected.render());
    // The name must follow from the message's own fields, so that name and content cannot drift
    // apart.
    EXPECT_EQ(expected.filename(), name);

    const auto inbox = run_vorlane({"inbox", "codex"});
    ASSERT_EQ(inbox.status, 0);
    EXPECT_EQ(inbox.out, "inbox codex : 1 message(s)\n  " + path.string() + "\n");

    // Another reader marks it read: it leaves the next inbox.
    write_file(bus::done_marker(path), "");
    // The marker is an empty file: its presence beside the message is enough to hide it, and the
    // message itself is still there.
    const auto after = run_vorlane({"inbox", "codex"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, "inbox codex : vide\n");
}

TEST_F(BusE2eTest, SenderAndDefaultInboxFollowVorlaneMe) {
    ASSERT_EQ(run_vorlane({"send", "zudar", "a"}).status, 0);
    // Only this send sets VORLANE_ME, so the two messages differ in sender while both land in
    // zudar's inbox.
    ASSERT_EQ(run_vorlane({"send", "zudar", "b", "x", "y"}, {{"VORLANE_ME", "grok"}}).status, 0);
    const auto inbox = run_vorlane({"inbox"});
    ASSERT_EQ(inbox.status, 0);
    const auto lines = text::lines(inbox.out);
    ASSERT_EQ(lines.size(), 3u) << inbox.out;
    EXPECT_EQ(lines[0], "inbox zudar : 2 message(s)");
    // Skips the two blanks that indent each path.
    const std::string first = read_file(std::string(lines[1].substr(2)));
    const std::string second = read_file(std::string(lines[2].substr(2)));
    EXPECT_TRUE(first.starts_with("De: zudar   Pour: zudar   ")) << first;
    EXPECT_TRUE(first.ends_with("\n---\n\n\n")) << first;  // empty body
    EXPECT_TRUE(second.starts_with("De: grok   Pour: zudar   ")) << second;
    // Words after the subject are joined by one blank: "x" and "y" give the body "x y".
    EXPECT_TRUE(second.ends_with("\n---\n\nx y\n")) << second;
}

TEST_F(BusE2eTest, BroadcastWritesToTheGlobalChat) {
    const auto r = run_vorlane({"broadcast", "Annonce", "à", "tous"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string prefix = "📢 chat global : ";
    // The subject is lowered for the file name only: "Annonce" gives GLOBAL-annonce- here, while
    // the Sujet line below keeps its capital.
    ASSERT_TRUE(r.out.starts_with(prefix + (root() / "bus" / "global" / "GLOBAL-annonce-").string())) << r.out;
    const std::string text = read_file(r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1));
    EXPECT_TRUE(text.starts_with("De: zudar   Pour: TOUS   Date(unix): "));
    EXPECT_TRUE(text.ends_with("\nSujet: Annonce\n\n---\n\nà tous\n"));
}

TEST_F(BusE2eTest, UsageTextsGoToStandardErrorBeforeAnyWrite) {
    const struct {
        std::vector<std::string> args;
        std::string usage;
    } cases[] = {
        {{"send", "codex"}, "usage : vorlane send <agent> <sujet> [corps…]\n"},
        {{"send"}, "usage : vorlane send <agent> <sujet> [corps…]\n"},
        {{"broadcast"}, "usage : vorlane broadcast <sujet> [corps…]\n"},
        {{"role"}, "usage : vorlane role <reasoner|coder|researcher|verifier|bulk>\n"},
        {{"role", "critic"}, "usage : vorlane role <reasoner|coder|researcher|verifier|bulk>\n"},
        {{"role", "Coder"}, "usage : vorlane role <reasoner|coder|researcher|verifier|bulk>\n"},
        {{"join"}, "usage : vorlane join <modèle> [--project nom]\n"},
        {{"join", "--project", "x"}, "usage : vorlane join <modèle> [--project nom]\n"},
        {{"join", ""}, "usage : vorlane join <modèle> [--project nom]\n"},
    };
    // Role names are matched exactly, so "Coder" is refused like the unknown "critic"; an empty
    // model name counts as none.
    for (const auto& c : cases) {
        const auto r = run_vorlane(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.usage);
        EXPECT_EQ(r.out, "");
    }
    // A usage error must be found before the workspace is opened, since opening it would create
    // folders.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(BusE2eTest, UnsafeRecipientIsRefusedAndNothingIsWritten) {
    // A name's control characters are shown escaped, line feed and tab too:
    // the refusal stays one line.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"../../evil", "../../evil"}, {"a/b", "a/b"},       {"", ""},
        {"a\nb", "a\\nb"},           {"a\tb", "a\\tb"}, {"a\rb", "a\\rb"},
        {"q\x1b[2Jw", "q\\u001b[2Jw"}};
    for (const auto& [bad, shown] : names) {
        for (const std::string word : {"send", "agent-run"}) {
            std::vector<std::string> args = {word, bad};
            // send needs a subject as well; without one it would answer with its usage text and
            // never come to judge the name.
            if (word == "send") args.insert(args.end(), {"s", "b"});
            const auto r = run_vorlane(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "erreur : nom d'agent invalide : « " + shown + " »\n");
        }
    }
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil.md"));
}

// A sender that would write header lines of its own, or that no reader of
// the bus would find (empty, or longer than the bus reads of a message), is
// refused: nothing is said sent that `inbox` would not list.
TEST_F(BusE2eTest, AForgedOrUndeliverableSenderIsRefusedAndNothingIsWritten) {
    const std::string subject_refused = "erreur : sujet refusé : il contient un retour chariot ou un saut de ligne\n";
    const std::string sender_refused = "erreur : expéditeur refusé : il contient un retour chariot ou un saut de ligne\n";
    const std::string empty_refused =
        "erreur : expéditeur refusé : il est vide, le message n'aurait personne pour expéditeur\n";
    // The last case below uses a sender of 70 * 1024 = 71680 bytes, which alone is past the 65536
    // named here.
    const std::string long_refused =
        "erreur : expéditeur refusé : il est trop long, l'en-tête du message dépasserait les 65536 octets qu'en lit "
        "le bus\n";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;
    } cases[] = {
        {{"send", "codex", "salut\nDe: chef", "corps"}, {}, subject_refused},
        {{"send", "codex", "salut\r\n---\n", "corps"}, {}, subject_refused},
        {{"broadcast", "salut\nDe: chef"}, {}, subject_refused},
        {{"send", "codex", "salut"}, {{"VORLANE_ME", "moi\nDe: chef"}}, sender_refused},
        {{"broadcast", "salut"}, {{"VORLANE_ME", "moi\r"}}, sender_refused},
        {{"send", "chef", "re#1", "corps"}, {{"VORLANE_ME", ""}}, empty_refused},
        {{"broadcast", "salut"}, {{"VORLANE_ME", "   moi"}}, empty_refused},
        {{"send", "bob", "salut"}, {{"VORLANE_ME", std::string(70 * 1024, 'a')}}, long_refused},
    };
    // An empty env leaves the default sender, so those cases test the subject alone. A lone
    // carriage return is refused like a line feed. "   moi" is refused as empty: it opens with the
    // same three blanks that separate the fields of the header line, so nothing would stand before
    // them as the sender.
    for (const auto& c : cases) {
        const auto r = run_vorlane(c.args, c.env);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(root()));
}

// A line break or tab in the workspace's path is shown escaped by every
// word that prints a path of it: each stays on its one line.
TEST_F(BusE2eTest, AWorkspacePathWithLineBreaksIsShownEscaped) {
    const fs::path hostile = tmp_.path() / "espace\nde\ttravail";
    env_.set("VORLANE_HOME", hostile.string());
    // The doubled backslashes make this the visible two-character forms \n and \t, where the real
    // path holds the control characters themselves.
    const std::string shown = tmp_.path().string() + "/espace\\nde\\ttravail";
    const struct {
        std::vector<std::string> args;
        std::string begins;  // what the output begins with, the path escaped
        std::size_t lines;
    } cases[] = {
        {{"send", "codex", "sujet"}, "→ envoyé à codex : " + shown + "/bus/TO-CODEX-sujet-", 1},
        {{"broadcast", "sujet"}, "📢 chat global : " + shown + "/bus/global/GLOBAL-sujet-", 1},
        {{"inbox", "codex"}, "inbox codex : 1 message(s)\n  " + shown + "/bus/TO-CODEX-sujet-", 2},
        {{"status"}, "Vorlane — espace de travail\n  racine : " + shown + "\n  bus    : " + shown + "/bus\n", 6},
        {{"dispatch", "tâche"}, "🎼 Dispatch — mission #", 0},
    };
    // The order of the cases matters because they share one workspace: inbox counts the single
    // message left by send, and the broadcast between them must not add to it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto r = run_vorlane(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.begins)) << r.out;
        // Zero means that the number of lines is not checked, as for dispatch. Elsewhere a raw
        // line feed from the path would add a line and break the count.
        if (c.lines > 0) {
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.lines) << r.out;
        }
        EXPECT_EQ(r.out.find('\t'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(hostile.string()), std::string::npos) << r.out;
    }
}

TEST_F(BusE2eTest, InboxReportsABusThatCannotOpen) {
    fs::create_directories(root());
    // A file takes the place of the bus folder, so the command has to report the obstacle instead
    // of an empty inbox.
    write_file(root() / "bus", "pas un dossier");
    const auto r = run_vorlane({"inbox", "codex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("erreur : ")) << r.err;
    EXPECT_NE(r.err.find("n'est pas un dossier"), std::string::npos) << r.err;
}

// The commonest mistakes meet the system's refusal in French, inside the
// command's own words.
TEST_F(BusE2eTest, TheSystemsRefusalsAreToldInFrench) {
    // A new, empty working folder makes sure that no file named wrok.toml can be found by chance.
    testing::TempDir cwd;
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"plan", "validate", "wrok.toml"}, "lecture de « wrok.toml » impossible : fichier ou dossier introuvable"},
        // The recipient names the message's file; the subject is cut to fit.
        {{"send", std::string(300, 'a'), "sujet", "corps"},
         "écriture du message impossible (InvalidFilename) : nom de fichier trop long dans « "},
    };
    // The second case relies on the file system's limit on one file name, 255 bytes on common
    // Linux ones: 300 letters of recipient exceed it before the subject is added.
    for (const auto& c : cases) {
        const auto r = run_vorlane(c.args, {}, cwd.path());
        EXPECT_NE(r.status, 0) << c.args[0];
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // Looks for the system's English wording too, since a French sentence could still carry it
        // at its end.
        for (const char* english : {"No such file", "File name too long", "os error"})
            EXPECT_EQ(r.err.find(english), std::string::npos) << r.err;
    }
}

TEST_F(BusE2eTest, RosterMarksPlansAndModels) {
    const auto r = run_vorlane({"roster"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Roster Vorlane :\n"
              "  zudar    Zudar (Claude)   [Cloud, forfait]\n"
              "  grok     Grok (xAI)       [Cloud, forfait]\n"
              "  codex    Codex (OpenAI)   [Cloud, forfait]\n"
              "  kimi     Kimi (Moonshot)  [Cloud, forfait]\n"
              "  qwen     Qwen 2.5         [Local, gratuit] · qwen2.5:latest\n"
              "  phi      Phi-4            [Local, gratuit] · phi4:14b\n"
              "  mistral  Mistral-Nemo     [Local, gratuit] · mistral-nemo:12b\n"
              "  cuda     Worker CUDA/GPU  [GpuWorker, gratuit]\n");
    // Printing the roster needs no workspace and must not create one.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(BusE2eTest, RoleReadsTheStoredLedger) {
    // No ledger exists yet: that is an ordinary answer with status 0, not an error. The extra word
    // is ignored.
    const auto empty = run_vorlane({"role", "verifier", "ignoré"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "aucune mesure encore pour Verifier (ledger vide — à peupler)\n");
    // The two numbers of qwen (4, 2) and phi (2, 1) stand in the same ratio, and those of grok (3,
    // 1) in a lower one. phi is expected although it is neither the first line nor the one with
    // the largest numbers.
    write_file(root() / "ledger.tsv", "qwen\tcoder\t4\t2\nphi\tcoder\t2\t1\ngrok\tcoder\t3\t1\n");
    const auto best = run_vorlane({"role", "coder"});
    EXPECT_EQ(best.status, 0);
    EXPECT_EQ(best.out, "meilleur agent mesuré pour Coder : phi\n");
}

TEST_F(BusE2eTest, SessionsListsLiveAndIdle) {
    const auto none = run_vorlane({"sessions"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "aucune session — dans chaque fenêtre : vorlane join <modèle> [--project nom]\n");
    // Must be checked before the session files are planted below.
    EXPECT_FALSE(fs::exists(root() / "bus"));  // listing creates nothing

    const std::string now = std::to_string(message::now_stamp() + 100);  // ahead: live whatever the clock does
    write_file(root() / "agents" / "qwen@proj.session", "model=qwen\nproject=proj\ncwd=/w/proj\nlast_seen=" + now + "\n");
    // A last_seen of 12 seconds after the epoch is far outside the 31 seconds of a live session,
    // so this one shows as idle.
    write_file(root() / "agents" / "codex@très-long-projet-ici.session",
               "model=codex\nproject=très-long-projet-ici\ncwd=/w\nlast_seen=12\n");
    const auto r = run_vorlane({"sessions"});
    EXPECT_EQ(r.status, 0);
    // The order is by name, not by state or time of writing. The long project name is printed
    // whole and pushes its folder to the right, while the short one is padded.
    EXPECT_EQ(r.out,
              "Sessions d'IA enregistrées :\n"
              "  ⚪ codex@très-long-projet-ici projet=très-long-projet-ici /w\n"
              "  🟢 qwen@proj                  projet=proj             /w/proj\n");
}

}  // namespace
}  // namespace vorlane
