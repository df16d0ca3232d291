/*
 * Checks how vorlane picks a command from its first word, what it answers to a request for help,
 * and how it reads numbers, amounts and the sender's name. Commands go through run_vorlane, which
 * hands back status, standard output and standard error, while the CommandValues tests call the
 * parsers directly. The text printed by `help` is the shared reference: the HelpFlag tests cut a
 * word's expected usage out of it, and compare listings of the workspace to prove that nothing was
 * written. The last test starts the program through python3, because it must choose where the
 * output goes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "cli/entry.hpp"
#include "support/command_values.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using testing::run_vorlane;

TEST(Entry, NoWordHelpAndUnknownWords) {
    auto none = run_vorlane({});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.out.starts_with("Vorlane v0 — orchestration multi-agent IA\n"));
    // The same count is asserted in HelpTextKeepsItsExactLines, so adding or removing a help line
    // means changing both.
    EXPECT_EQ(text::lines(none.out).size(), 44u);
    EXPECT_TRUE(none.out.ends_with("  help\n"));

    for (const char* word : {"help", "-h", "--help"}) {
        auto h = run_vorlane({word, "extra"});
        EXPECT_EQ(h.status, 0) << word;
        EXPECT_EQ(h.out, none.out);
        EXPECT_EQ(h.err, "");
    }
    // Words are matched exactly: a longer word, a prefix of `send`, another case or a trailing
    // space are all unknown. The empty word is not the same as no word, since it gets the error
    // line too, with nothing after the colon.
    for (const char* word : {"sendx", "sen", "HELP", "Run", "run ", ""}) {
        auto u = run_vorlane({word});
        EXPECT_EQ(u.status, 1) << word;
        EXPECT_EQ(u.err, std::string("commande inconnue : ") + word + "\n\n");
        EXPECT_EQ(u.out, none.out);
    }
}

TEST(Entry, HelpTextKeepsItsExactLines) {
    // Held in a variable of its own so that the text outlives the lines cut from it, even if they
    // are views into it.
    const std::string help = run_vorlane({"help"}).out;
    const auto lines = text::lines(help);
    // Fatal, because the indexes below, counted from zero, would read past the end of a shorter
    // list.
    ASSERT_EQ(lines.size(), 44u);
    EXPECT_EQ(lines[2], "USAGE : vorlane <commande> [args]   (expéditeur = $VORLANE_ME, défaut « zudar »)");
    EXPECT_EQ(lines[25],
              "  arena <mission.toml> [arr…]     lineup classé + reco (arrangements custom : \"qwen\" \"qwen,phi\")");
    // Every subcommand of orchestrate is named, history included.
    EXPECT_EQ(lines[32], "  orchestrate <run|resume|stop|history>  exécute un Work Plan multi-session reprenable");
    EXPECT_EQ(lines[33], "  proofrig-offline [n]          preuve du pipe de mesure (correct vs cassé)");
}

// Every path under `dir` with the size of each regular file: what a command
// wrote, created or removed shows as a difference.
std::set<std::string> tree(const fs::path& dir) {
    // A directory walk has no fixed order; the sorted set makes two listings of the same state
    // equal.
    std::set<std::string> out;
    std::error_code ec;
    // The error_code overloads keep a failed open or step from throwing: the walk just ends, and a
    // folder that does not exist gives an empty set.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto& entry = *it;
        std::string line = fs::relative(entry.path(), dir).string();
        // A folder is listed by its path alone, as in "ici", and a file with its size, as in
        // "ici/w.toml 12", so a file that grows changes its entry.
        if (entry.is_regular_file(ec)) line += " " + std::to_string(entry.file_size(ec));
        out.insert(line);
    }
    return out;
}

class HelpFlag : public testing::TempWorkspace {};

// "-h" or "--help" right after any command word prints that word's line of the
// help text and runs nothing; the words that read those flags themselves keep
// their own fuller usage.
TEST_F(HelpFlag, PrintsTheWordsUsageAndTouchesNothing) {
    const std::string help_text = run_vorlane({"help"}).out;
    const auto help = text::lines(help_text);
    // Commands run from this folder, inside the listed tree, so a file written to a relative path
    // would show as well.
    const fs::path here = tmp_.path() / "ici";
    fs::create_directories(here);
    // Taken once `ici` exists; otherwise that folder itself would count as a difference.
    const std::set<std::string> before = tree(tmp_.path());
    // Words of the table with no line in the help text. Their usage is spelled out here, since the
    // search below would stop the test on them.
    const std::map<std::string_view, std::string> unlisted = {
        {"operator-control-mcp", "usage : vorlane operator-control-mcp\n"},
        {"operator-execute", "usage : vorlane operator-execute <execution-id>\n"},
    };
    // Walking the table covers a new word without touching this test, provided it has a help line
    // or an entry in `unlisted`.
    for (const auto& entry : command_table()) {
        const std::string word(entry.word);
        for (const char* flag : {"-h", "--help"}) {
            SCOPED_TRACE(word + " " + flag);
            const auto r = run_vorlane({word, flag, "suite"}, {}, here);
            EXPECT_EQ(r.status, 0) << r.err;
            if (word == "loop") {
                EXPECT_TRUE(r.out.starts_with("usage : vorlane loop --agent <id>")) << r.out;
            } else if (word == "local-construct") {
                // This word prints its usage on standard error, yet still ends with status 0.
                EXPECT_TRUE(r.err.starts_with("usage : vorlane local-construct")) << r.err;
            } else if (unlisted.contains(word)) {
                EXPECT_EQ(r.out, unlisted.at(word));
                EXPECT_EQ(r.err, "");
            } else {
                // The space after the word keeps a short word from taking the line of a longer one
                // that starts the same way; the equality serves a word listed alone, like "
                // help".
                const auto line = std::find_if(help.begin(), help.end(), [&](std::string_view l) {
                    return l.starts_with("  " + word + " ") || l == "  " + word;
                });
                ASSERT_NE(line, help.end()) << "absent de l'aide";
                // substr(2) drops the indent and keeps the description: "  proofrig-offline [n]
                // preuve…" is expected as "usage : vorlane proofrig-offline [n]          preuve…".
                EXPECT_EQ(r.out, "usage : vorlane " + std::string(line->substr(2)) + "\n");
                EXPECT_EQ(r.err, "");
            }
            // Compared after each command, so the trace names the one that wrote something.
            EXPECT_EQ(tree(tmp_.path()), before);
        }
    }
    // Only the first argument is looked at: later, "--help" is data as before.
    const auto sent = run_vorlane({"send", "codex", "--help"}, {}, here);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(sent.out.starts_with("→ envoyé à codex : ")) << sent.out;
}

// "-h" or "--help" after a sub-word, a file, a name or among the options
// prints the word's help and runs nothing: no run stopped, no file read, no
// budget declared, nothing written. Only free text keeps it as its own.
TEST_F(HelpFlag, AnywhereAfterASubWordOnlyHelps) {
    const std::string help_text = run_vorlane({"help"}).out;
    const auto help = text::lines(help_text);
    // A word without a help line yields "absent", which fails the comparison with a readable value
    // instead of dereferencing the end iterator.
    const auto usage_of = [&](const std::string& word) {
        const auto line = std::find_if(help.begin(), help.end(),
                                       [&](std::string_view l) { return l.starts_with("  " + word + " ") || l == "  " + word; });
        return line == help.end() ? std::string("absent") : "usage : vorlane " + std::string(line->substr(2)) + "\n";
    };
    const fs::path here = tmp_.path() / "ici";
    fs::create_directories(here);
    const std::set<std::string> before = tree(tmp_.path());
    // The flag stands last, before a file name, and where an option would take its value, as in
    // `--project -h`: there it must still ask for help and not become the project.
    const std::vector<std::vector<std::string>> cases = {
        {"loop", "stop", "-h"},
        {"loop", "stop", "r1", "--help"},
        {"orchestrate", "history", "-h"},
        {"orchestrate", "stop", "m1", "--help"},
        {"orchestrate", "run", "w.toml", "--project", "-h"},
        {"plan", "validate", "-h"},
        {"plan", "digest", "w.toml", "--help"},
        {"plan", "export-canonical", "-h", "w.toml"},
        {"usage", "record", "-h"},
        {"usage", "record", "--project", "p", "--run", "r", "--help"},
        {"usage", "show", "-h"},
        {"usage", "recommend", "--help"},
        {"subscriptions", "refresh", "-h"},
        {"subscriptions", "set", "codex", "20", "EUR", "-h"},
        {"subscriptions", "clear", "codex", "--help"},
        {"budget", "codex", "10", "-h"},
        {"budget", "codex", "--help"},
        {"policy", "show", "-h"},
        {"policy", "mode", "manual", "--help"},
        {"policy", "seed-profiles", "-h"},
        {"autonomy", "issue", "demo", "-h"},
        {"autonomy", "revoke", "demo", "--help"},
        {"autonomy", "consume", "demo", "t", "-h"},
        {"clients", "observe", "-h"},
        {"diagnostics", "--prune-stale", "-h"},
        {"mcp", "x", "--help"},
        {"serve", "8770", "-h"},
        {"run", "m.toml", "-h"},
        {"join", "qwen", "--project", "-h"},
        {"collect", "3", "-h"},
        {"operator-execute", "e1", "-h"},
        {"local-construct", "--path", "a.rs", "objectif", "-h"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(text::join(args, " "));
        const auto r = run_vorlane(args, {}, here);
        EXPECT_EQ(r.status, 0) << r.err;
        if (args[0] == "loop") {
            EXPECT_TRUE(r.out.starts_with("usage : vorlane loop --agent <id>")) << r.out;
        } else if (args[0] == "orchestrate") {
            // After a sub-word, orchestrate answers with its own usage; right after the word
            // itself, the test above expects its line of the help text.
            EXPECT_TRUE(r.out.starts_with("usage : vorlane orchestrate run <work.toml>")) << r.out;
        } else if (args[0] == "local-construct") {
            EXPECT_TRUE(r.err.starts_with("usage : vorlane local-construct")) << r.err;
        } else if (args[0] == "operator-execute") {
            EXPECT_EQ(r.out, "usage : vorlane operator-execute <execution-id>\n");
        } else {
            // The line is looked up by the first word alone, so `plan validate -h` and `plan
            // digest w.toml --help` both expect the line of `plan`.
            EXPECT_EQ(r.out, usage_of(args[0]));
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(tree(tmp_.path()), before);
    }
    // A prompt's words are its own, "-h" among them.
    const auto scanned = run_vorlane({"firewall", "lis", "-h"}, {}, here);
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_TRUE(scanned.out.starts_with("🛡️  pare-feu : PROPRE")) << scanned.out;
}

TEST(CommandValues, ParseNum) {
    // A leading plus is accepted, while a minus, a space, a unit or an empty text is refused
    // below.
    EXPECT_EQ(*parse_num("+15", "--timeout"), 15u);
    // The largest 64-bit value, 2^64 - 1, still parses; one more is among the refused texts. The
    // error repeats the option's name and the text as typed.
    EXPECT_EQ(*parse_num("18446744073709551615", "--timeout"), 18446744073709551615ull);
    for (const char* bad : {"-1", " 1", "15s", "", "18446744073709551616"})
        EXPECT_EQ(parse_num(bad, "--timeout").error(), std::string("valeur invalide pour --timeout : ") + bad);
    EXPECT_EQ(*parse_num_u32("4294967295"), 4294967295u);
    // parse_num_u32 is given no option name: its error names --max-turns by itself.
    EXPECT_EQ(parse_num_u32("4294967296").error(), "valeur invalide pour --max-turns : 4294967296");
}

TEST(CommandValues, MonthlyAmounts) {
    // Amounts become hundredths, with a comma or a point: "19,9" is 19 × 100 + 90 = 1990, and
    // "12.05" is 12 × 100 + 5 = 1205. The decimals may be empty after the separator, but the whole
    // part may not. The last case lands exactly on 2^64 - 1.
    struct Case {
        const char* text;
        std::uint64_t minor;
    } good[] = {{"19,9", 1990}, {"19.90", 1990}, {"12.5", 1250}, {"12.05", 1205}, {"12,", 1200}, {"12.", 1200},
                {" 20 ", 2000}, {"0", 0}, {"184467440737095516.15", 18446744073709551615ull}};
    for (const auto& c : good) EXPECT_EQ(parse_monthly_minor(c.text), c.minor) << c.text;
    // The last text is 2^64: its whole part does not fit 64 bits by itself, and it is reported as
    // invalid rather than too high.
    for (const char* bad : {"19.999", "-5", "+5", ".5", "1 000", "1e3", "", "1.2.3", "abc", "18446744073709551616"})
        EXPECT_EQ(parse_monthly_minor(bad).error(), "montant mensuel invalide") << bad;
    // Here the whole part fits but the hundredths do not: 184467440737095517 × 100 exceeds 2^64 -
    // 1, and the second amount exceeds it by exactly one.
    for (const char* big : {"184467440737095517", "184467440737095516.16"})
        EXPECT_EQ(parse_monthly_minor(big).error(), "montant mensuel trop élevé") << big;
}

TEST(Entry, GovernanceWordsAreDispatched) {
    for (std::string_view word :
         {"policy", "autonomy", "firewall", "status", "subscriptions", "usage", "budget", "clients"}) {
        const auto& table = command_table();
        EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const CommandEntry& e) { return e.word == word; }))
            << word;
    }
}

// The default replaces a variable that is unset or not valid UTF-8, here the lone byte 0xFF. An
// empty or padded value is kept as it is, and each call sees the current environment.
TEST(CommandValues, SenderIdentity) {
    testing::ScopedEnv env;
    env.unset("VORLANE_ME");
    EXPECT_EQ(me(), "zudar");
    env.set("VORLANE_ME", "");
    EXPECT_EQ(me(), "");
    env.set("VORLANE_ME", " codex ");
    EXPECT_EQ(me(), " codex ");
    env.set("VORLANE_ME", "\xFF");
    EXPECT_EQ(me(), "zudar");
}


class UnwritableOutput : public testing::TempWorkspace {};

// An answer that reaches nowhere (a full disk, a pipe whose reader is gone)
// fails the command, which says so on its error output and ends by its own
// status, never by a signal. The sink is opened by a small program that
// starts vorlane with the signals at their default actions and prints its
// exit status.
TEST_F(UnwritableOutput, FailsTheCommandAndIsSaid) {
    // With -c, sys.argv[1] is the sink and the rest is the command to start. Writing to /dev/full
    // fails for lack of space; closing the read end first makes a write to the pipe fail too.
    constexpr std::string_view kStarter =
        "import os, subprocess, sys\n"
        "if sys.argv[1] == 'full':\n"
        "    out = os.open('/dev/full', os.O_WRONLY)\n"
        "else:\n"
        "    r, out = os.pipe()\n"
        "    os.close(r)\n"
        "print(subprocess.run(sys.argv[2:], stdout=out).returncode)\n";
    const struct {
        std::string sink;
        std::string cause;
    } sinks[] = {{"full", "espace disque épuisé"}, {"pipe", "tube fermé"}};
    for (const auto& sink : sinks) {
        for (const std::vector<std::string>& words : {std::vector<std::string>{"help"}, {"usage", "show"}}) {
            SCOPED_TRACE(sink.sink + " : " + text::join(words, " "));
            std::vector<std::string> args = {"-c", std::string(kStarter), sink.sink, VORLANE_BIN};
            args.insert(args.end(), words.begin(), words.end());
            const auto r = testing::run_program("python3", args);
            // subprocess gives a negative code for a child ended by a signal, -13 for SIGPIPE, so
            // "1" proves an ordinary exit.
            EXPECT_EQ(r.out, "1\n");
            // Only standard output is redirected: the child inherits the starter's standard error,
            // which is how its message arrives here.
            EXPECT_EQ(r.err, "erreur : sortie standard non écrite : " + sink.cause + "\n");
        }
    }
}

}  // namespace
}  // namespace vorlane
