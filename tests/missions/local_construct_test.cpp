// Local construction against the stand-in model server, with real gates
// (`sh -lc` through the project gate) in temporary git projects.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "missions/local_construct.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/text.hpp"
#include "usage/ledger.hpp"

namespace {

using namespace vorlane;
using namespace vorlane::local_construct;
using namespace vorlane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Builds a model reply the way a chatty model would, with prose on both sides of the block. The
// newline added before the closing fence is dropped again on extraction, so a file built from
// fence(GREEN) holds exactly GREEN, with no newline at its end. The byte count and file
// comparisons below rely on that.
std::string fence(const std::string& code) { return "Voici le fichier :\n```python\n" + code + "\n```\nFin."; }

// Run by the gate as a Python script, this text exits with 0. Its content differs from the
// original src/a.py, so a comparison of file contents tells a promotion from a rollback.
const std::string GREEN = "print('vert')";
// SystemExit raised with a string prints that string to stderr and exits with 1. The gate is
// therefore red with a one-line output known in advance, which the correction prompt is later
// compared with word for word.
const std::string RED = "raise SystemExit('il manque la fonction demandée')";

TEST(LocalConstructPaths, CheckedAsWrittenAfterCleaning) {
    // The usual prefixes carry a trailing slash, which is what keeps `srcx/a.rs` out while a bare
    // `src` or `src///` still passes. The `..` test looks at the text and not at path components,
    // so `src/a..b.rs` is refused along with `src/../x`. Blanks are trimmed before the absolute
    // test, so ` /etc/passwd` counts as absolute. The explicit length 7 keeps the NUL byte inside
    // the last string.
    const std::vector<std::string> three = {"src/", "tests/", "scripts/"};
    const struct {
        std::string path;
        std::vector<std::string> prefixes;
        std::string error;
    } cases[] = {
        {"././src/a.rs", {"src/"}, ""},
        {"  src/a.rs\t", {"src/"}, ""},
        {"src", three, ""},
        {"src///", three, ""},
        {"scripts", {"scripts"}, ""},
        {"scriptsx/a", {"scripts"}, ""},  // a prefix without slash admits longer names
        {"srcx/a.rs", three, "chemin hors préfixes autorisés (src/, tests/, scripts/)"},
        {"docs/a.md", three, "chemin hors préfixes autorisés (src/, tests/, scripts/)"},
        {"src/a.rs", {}, "chemin hors préfixes autorisés ()"},
        {"src/a..b.rs", three, "remontée de chemin (`..`) interdite"},
        {"src/../x", three, "remontée de chemin (`..`) interdite"},
        {"/etc/passwd", three, "chemin absolu interdit"},
        {" /etc/passwd", three, "chemin absolu interdit"},
        {"\\\\?\\C:\\x", three, "chemin absolu interdit"},
        {"   ", three, "chemin cible vide"},
        {"./", three, "chemin cible vide"},
        {std::string("src/a\0b", 7), three, "chemin invalide"},
    };
    for (const auto& c : cases) {
        // Validation returns a result with an error text. The table writes an accepted path as an
        // empty error, so one comparison covers both outcomes.
        const auto r = validate_relative_path(c.path, c.prefixes);
        EXPECT_EQ(r ? "" : r.error(), c.error) << c.path;
    }
    // Cleaning trims blanks at both ends and removes the repeated leading `./`, so the differently
    // spelled forms of one file reduce to the same text.
    EXPECT_EQ(clean_relative_path(" \t././src/a.rs "), "src/a.rs");

    // The four-character verbatim prefix is cut off in its backslash form and in its slash form.
    // What follows is kept as it stands, so `//?/srv/projet` gives the relative `srv/projet`,
    // while an ordinary absolute root passes unchanged.
    EXPECT_EQ(normalize_project_root("\\\\?\\C:\\projet"), fs::path("C:\\projet"));
    EXPECT_EQ(normalize_project_root("//?/srv/projet"), fs::path("srv/projet"));
    EXPECT_EQ(normalize_project_root("/srv/projet"), fs::path("/srv/projet"));
}

TEST(LocalConstructReplies, FirstNonBlankFence) {
    // Extraction scans for three backticks wherever they stand, even in the middle of a line. In
    // `code ```` reste` the block closes at the first three of the four, leaving `code ` with its
    // space. With four backticks at the opening, the extra one falls into the info string. Only
    // newlines are trimmed from the end of the code: the indentation and the `\r` of the second
    // case survive. A blank block is skipped in favour of the next one, and a block without its
    // closing fence gives nothing.
    const struct {
        std::string reply;
        std::optional<std::string> info, code;  // no code: no block
    } cases[] = {
        {"```rust\nfn a() {}\n\n```", "rust", "fn a() {}"},
        {"texte ```  py  \n  x = 1\r\n```", "py", "  x = 1\r"},
        {"```\n \n```\n```js\nf()\n```", "js", "f()"},
        {"```\ncode ```` reste", std::nullopt, "code "},
        {"````py\nx\n```", "`py", "x"},
        {"```py\nx = 1\n", std::nullopt, std::nullopt},
        {"```\n\n```", std::nullopt, std::nullopt},
        {"``", std::nullopt, std::nullopt},
        {"```py", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = extract_primary_fence(c.reply);
        // This has to be an ASSERT: the comparisons below dereference both optionals, which is
        // valid only once they agree on holding a value.
        ASSERT_EQ(got.has_value(), c.code.has_value()) << c.reply;
        if (!got) continue;
        EXPECT_EQ(got->info, c.info) << c.reply;
        EXPECT_EQ(got->code, *c.code) << c.reply;
    }
}

TEST(LocalConstructPrompts, TurnAndBatchTexts) {
    // Only the objective and the path are set, because the turn prompt is expected to depend on
    // nothing else in the request besides the diagnostic passed beside it.
    LocalConstructRequest r;
    r.objective = "  une fonction add  ";
    r.relative_path = "src/add.py";
    const std::string base =
        "OBJECTIF :\nune fonction add\n\nFICHIER CIBLE (relatif) : src/add.py\nÉcris le contenu COMPLET de ce fichier, "
        "rien d'autre hors du fence.";
    EXPECT_EQ(turn_prompt(r, ""), base);
    // A diagnostic made of blanks counts as no diagnostic. Otherwise a gate that failed without
    // output would produce a correction section with nothing to correct.
    EXPECT_EQ(turn_prompt(r, " \n"), base);
    EXPECT_EQ(turn_prompt(r, "échec"),
              base + "\n\nLE GATE A ÉCHOUÉ. Corrige le fichier en tenant compte de ce diagnostic (borné) :\néchec\n"
                     "Réécris le fichier COMPLET corrigé.");
    // The batch text trims the objective and names the file to produce, then lists the whole
    // batch, that file included. It becomes the objective of an ordinary turn, so the per-file
    // prompt is still wrapped around it.
    EXPECT_EQ(batch_objective(" but ", "src/b.py", {"src/a.py", "src/b.py"}),
              "but\n\nContexte multi-fichiers : produis UNIQUEMENT le fichier `src/b.py` (les autres chemins de ce lot "
              "seront générés séparément : src/a.py, src/b.py).");
    // Pins the length of the system prompt, so an edit that changes its size shows up here and has
    // to be deliberate.
    EXPECT_EQ(SYSTEM.size(), 216u);
}

// Shared ground for the tests that run a whole construction: a stub answering as the model server
// and a git project holding a small Python program. Tests with a table of cases make their own
// project for each case and use this fixture for the stub, the environment and the request
// defaults.
class LocalConstruct : public TempWorkspace {
protected:
    void SetUp() override {
        TempWorkspace::SetUp();
        // The construction finds its model server through this variable, so it must be set before
        // a test calls construct. The base SetUp runs first because the environment belongs to the
        // workspace it prepares.
        env_.set("OLLAMA_HOST", stub_.host());
        repo_.write("src/a.py", "A = 1\nprint('original a')\n");
        // This gate needs two files at once. At the start src/b.py does not exist, so the import
        // fails. With B = 2 beside the original A = 1 the sum is 3 and the gate passes, while B =
        // 5 gives 6 and an assertion error.
        repo_.write("check.py", "import sys\nsys.path.insert(0, 'src')\nimport a, b\nassert a.A + b.B == 3, 'somme fausse'\n");
        repo_.commit_all("projet");
    }
    // Defaults for a single turn under the `src/` prefix. The gate runs src/a.py whatever path is
    // requested, so a test whose target is another file gets a verdict on that file only if it
    // passes its own gate command.
    LocalConstructRequest request(const std::string& path, std::vector<std::string> gates = {"python3 src/a.py"}) {
        LocalConstructRequest r;
        r.project_root = repo_.path();
        r.relative_path = path;
        r.objective = "écris le fichier demandé";
        r.model = "qwen2.5:latest";
        r.gate_commands = std::move(gates);
        r.allowed_prefixes = {"src/"};
        r.gate_timeout = 60s;
        // One turn by default, so that a red reply ends the run and the number of scripted replies
        // stays easy to count. Tests of the correction loop raise it.
        r.max_turns = 1;
        return r;
    }
    // Reports give canonical paths. A temporary folder may itself be reached through a link, so
    // the expected paths are built from the canonical root as well.
    fs::path project() const { return fs::canonical(repo_.path()); }
    OllamaStub stub_;
    TempGitRepo repo_;
};

TEST_F(LocalConstruct, AFileGreenAtTheFirstTurnIsPromoted) {
    stub_.script({fence(GREEN)});
    auto req = request("src/a.py");
    // Three turns are allowed so that the count of 1 below shows the loop stopping at the first
    // green gate, and not merely running out of turns.
    req.max_turns = 3;
    const auto report = construct(req);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->gate.green);
    EXPECT_TRUE(report->promoted);
    EXPECT_FALSE(report->dry_run);
    EXPECT_EQ(report->turns, 1u);
    EXPECT_EQ(report->gate_runs, 1u);
    EXPECT_EQ(report->language, "python");
    // The size is that of the extracted code, without the prose or the fences of the reply.
    EXPECT_EQ(report->bytes, GREEN.size());
    EXPECT_EQ(report->token_source, "measured");
    EXPECT_EQ(report->prompt_tokens, 11u);
    EXPECT_EQ(report->generated_tokens, 7u);
    EXPECT_EQ(report->relative_path, "src/a.py");
    EXPECT_EQ(report->target_path, project() / "src/a.py");
    EXPECT_EQ(report->staging_path, project() / ".vorlane/local-stage/src/a.py");
    EXPECT_EQ(read_file(repo_.path() / "src/a.py"), GREEN);
    // Promotion leaves the staged copy where it is, so target and staging hold the same text after
    // a green run. The backup, by contrast, must be gone by then.
    EXPECT_EQ(read_file(report->staging_path), GREEN);
    EXPECT_FALSE(fs::exists(repo_.path() / "src/a.py.vorlane-bak"));

    const auto asked = stub_.generations();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].model, "qwen2.5:latest");
    EXPECT_EQ(asked[0].system, SYSTEM);
    EXPECT_EQ(asked[0].prompt, turn_prompt(req, ""));
}

TEST_F(LocalConstruct, ARedGateIsQuotedBackAndTheNextTurnCorrectsIt) {
    stub_.script({fence(RED), fence(GREEN)});
    auto req = request("src/a.py");
    req.max_turns = 3;
    const auto report = construct(req);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->promoted);
    EXPECT_EQ(report->turns, 2u);
    EXPECT_EQ(report->gate_runs, 2u);
    // Token counts are summed over the turns. The stub reports 11 prompt and 7 generated tokens
    // per measured reply, so two turns give 22 and 14.
    EXPECT_EQ(report->prompt_tokens, 22u);
    EXPECT_EQ(report->generated_tokens, 14u);
    EXPECT_EQ(read_file(repo_.path() / "src/a.py"), GREEN);

    const auto asked = stub_.generations();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].prompt, turn_prompt(req, ""));
    // The second prompt equals the first plus the gate's own output, trimmed. Comparing it with
    // turn_prompt shows that nothing else, such as an exit code or a shell message, slips into the
    // diagnostic.
    EXPECT_EQ(asked[1].prompt, turn_prompt(req, "il manque la fonction demandée"));
}

TEST_F(LocalConstruct, TurnsAreBoundedAndASuppliedReplyAsksNothing) {
    // The allowance is clamped to the range 1 to 5: 0 still gives one turn and 9 gives five. A
    // supplied reply gives one turn even when four are allowed, since there is no model to ask for
    // a correction.
    const struct {
        std::uint32_t max_turns;
        bool supplied;
        std::uint32_t turns;
    } cases[] = {{0, false, 1}, {9, false, 5}, {4, true, 1}};
    for (const auto& c : cases) {
        stub_.script({});
        // One standing reply serves the endpoint here, unlike a script, which needs an entry per
        // call. It keeps answering red, so the number of turns is decided by the clamp and not by
        // the replies running out.
        stub_.set_replies({json{{"path", "/api/generate"},
                                {"json", {{"response", fence(RED)}, {"prompt_eval_count", 3}, {"eval_count", 2}}}}});
        // The stub is shared by the cases and its log keeps growing, so the calls of one case are
        // counted as a difference.
        const auto before = stub_.generations().size();
        auto req = request("src/a.py");
        req.max_turns = c.max_turns;
        if (c.supplied) req.supplied_reply = fence(RED);
        const auto report = construct(req);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->turns, c.turns);
        EXPECT_EQ(report->gate_runs, c.turns);
        EXPECT_FALSE(report->promoted);
        EXPECT_EQ(stub_.generations().size() - before, c.supplied ? 0u : c.turns);
        EXPECT_EQ(report->token_source, c.supplied ? "unknown" : "measured");
        // A run that ends red puts the original text back, however many turns placed something
        // over it.
        EXPECT_EQ(read_file(repo_.path() / "src/a.py"), "A = 1\nprint('original a')\n");
    }

    auto blank = request("src/a.py");
    blank.objective = " \n";
    // An objective is required only when a model has to be asked. The same request passes below
    // once it carries a supplied reply, because the objective would not be used.
    EXPECT_EQ(construct(blank).error(), "objectif vide");
    blank.supplied_reply = fence(GREEN);
    EXPECT_TRUE(construct(blank));
}

TEST_F(LocalConstruct, UnmeteredRepliesCountNoTokens) {
    // A reply that has text but neither of the two token counters, which makes the metered call
    // unusable and triggers the plain retry.
    const json no_counters = {{"json", {{"response", fence(RED)}, {"done", true}}}};
    // Turn 1 is measured; turn 2's metered call finds no counters and its
    // plain retry answers: the sums stay those of turn 1.
    stub_.script({fence(RED), no_counters, fence(GREEN)});
    auto req = request("src/a.py");
    req.max_turns = 2;
    auto report = construct(req);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->turns, 2u);
    EXPECT_TRUE(report->promoted);
    EXPECT_EQ(report->token_source, "measured");
    EXPECT_EQ(report->prompt_tokens, 11u);
    EXPECT_EQ(report->generated_tokens, 7u);

    // Here the only turn falls back to the plain call, so nothing was measured. The counts must
    // then be absent and not zero, since zero would read as a real measurement.
    stub_.script({no_counters, fence(RED)});
    report = construct(request("src/a.py"));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->token_source, "unknown");
    EXPECT_EQ(report->prompt_tokens, std::nullopt);
    EXPECT_EQ(report->generated_tokens, std::nullopt);

    const json broken = {{"status", "500 Internal Server Error"}, {"body", "panne"}};
    // Two failures are scripted because the plain retry has to fail as well before the turn gives
    // up. The error then carries both messages, the second one in the `(aussi : ` part.
    stub_.script({broken, broken});
    const auto failed = construct(request("src/a.py"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Ollama : ")) << failed.error();
    EXPECT_TRUE(text::contains(failed.error(), " (aussi : ")) << failed.error();
}

TEST_F(LocalConstruct, PathsAreBuiltFromTheCheckedText) {
    // The last spelling ends with a no-break space, which trimming must also remove. Each spelling
    // is printed by its own code, so reading the file back proves that this pass wrote it and not
    // an earlier one.
    for (const std::string path : {" src/a.py", "\tsrc/a.py ", "./src/a.py", "src/a.py\u00a0"}) {
        const auto report = apply_generated_text(request(path), fence("print('" + path + "')"));
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->promoted);
        EXPECT_EQ(report->target_path, project() / "src/a.py") << path;
        EXPECT_EQ(report->staging_path, project() / ".vorlane/local-stage/src/a.py") << path;
        EXPECT_EQ(read_file(repo_.path() / "src/a.py"), "print('" + path + "')");
    }
    // A path used before cleaning would create an oddly named entry, such as a folder called `
    // src`, at the project root. Listing the root catches that even when the expected file was
    // written too.
    for (const auto& e : fs::directory_iterator(repo_.path()))
        EXPECT_TRUE(e.path().filename() == ".git" || e.path().filename() == ".vorlane" ||
                    e.path().filename() == "src" || e.path().filename() == "README.md" ||
                    e.path().filename() == "check.py")
            << e.path();
}

TEST_F(LocalConstruct, ABatchIsPlacedAndGatedAsOne) {
    // Each file's own gate is red (the other one is missing); together they pass.
    stub_.script({fence("A = 1"), fence("B = 2")});
    // The path given to the request is replaced by those of the list, hence its name. The gate
    // command is shared: it judges each file as it is built and then the batch as a whole.
    const auto reports = construct_many(request("ignored", {"python3 check.py"}), {"src/a.py", "src/b.py"});
    ASSERT_TRUE(reports) << reports.error();
    ASSERT_EQ(reports->size(), 2u);
    for (const auto& r : *reports) {
        EXPECT_TRUE(r.gate.green);
        EXPECT_TRUE(r.promoted);
        EXPECT_FALSE(r.dry_run);
        EXPECT_EQ(r.turns, 1u);
        // One run while the file was tried alone, one for the batch gate that all reports share.
        // The verdict and the promotion come from the second one, so a file that was red alone can
        // still be promoted.
        EXPECT_EQ(r.gate_runs, 2u);
    }
    EXPECT_EQ(read_file(repo_.path() / "src/a.py"), "A = 1");
    EXPECT_EQ(read_file(repo_.path() / "src/b.py"), "B = 2");
    const auto asked = stub_.generations();
    ASSERT_EQ(asked.size(), 2u);
    // The second request must tell the model which file to write and which others exist, otherwise
    // it could put the code of both into one reply.
    EXPECT_TRUE(text::contains(asked[1].prompt, "produis UNIQUEMENT le fichier `src/b.py` (les autres chemins de ce "
                                                "lot seront générés séparément : src/a.py, src/b.py)."));
}

TEST_F(LocalConstruct, ABatchOfThreeWithOneRedFileIsRolledBackWhole) {
    // The gate now needs three modules whose sum is 6. The scripted values give 1 + 2 + 30 = 33,
    // so the imports succeed once the batch is placed and the assertion fails.
    repo_.write("check.py", "import sys\nsys.path.insert(0, 'src')\nimport a, b, c\nassert a.A + b.B + c.C == 6\n");
    const auto before = project_files(repo_.path());
    stub_.script({fence("A = 1"), fence("B = 2"), fence("C = 30")});
    const auto reports =
        construct_many(request("ignored", {"python3 check.py"}), {"src/a.py", "src/b.py", "src/c.py"});
    ASSERT_TRUE(reports) << reports.error();
    ASSERT_EQ(reports->size(), 3u);
    for (const auto& r : *reports) {
        EXPECT_FALSE(r.gate.green);
        EXPECT_FALSE(r.promoted);
        EXPECT_EQ(r.gate_runs, 2u);
        // This output can only come from the batch gate. While a file is tried alone at least one
        // other module is missing, so those runs stop at the import and never reach the assertion.
        EXPECT_TRUE(text::contains(r.gate.output, "AssertionError")) << r.gate.output;
    }
    // The snapshot does not take in what lies under `.vorlane`, so the staged files do not disturb
    // the comparison. The next check relies on this: rollback clears the project but leaves the
    // generated text in staging for a person to look at.
    EXPECT_EQ(project_files(repo_.path()), before);
    EXPECT_EQ(read_file(project() / ".vorlane/local-stage/src/c.py"), "C = 30");
}

TEST_F(LocalConstruct, ABatchInDryRunLeavesTheProjectAsItWas) {
    const auto before = project_files(repo_.path());
    stub_.script({fence("A = 1"), fence("B = 2")});
    auto req = request("ignored", {"python3 check.py"});
    req.dry_run = true;
    const auto reports = construct_many(req, {"src/a.py", "src/b.py"});
    ASSERT_TRUE(reports) << reports.error();
    ASSERT_EQ(reports->size(), 2u);
    // Each file was gated alone: a's new text without b is red; b's beside the
    // original a is green.
    EXPECT_FALSE((*reports)[0].gate.green);
    EXPECT_TRUE((*reports)[1].gate.green);
    for (const auto& r : *reports) {
        EXPECT_FALSE(r.promoted);
        EXPECT_TRUE(r.dry_run);
        // A dry run stops after the separate trials. There is no gate over the batch as a whole,
        // so the count is 1 and the two verdicts may differ.
        EXPECT_EQ(r.gate_runs, 1u);
    }
    EXPECT_EQ(project_files(repo_.path()), before);
}

TEST_F(LocalConstruct, BatchListsAreCheckedFirst) {
    // The order of the checks shows in the table. Four absolute paths are reported as too many and
    // not as absolute, so the count comes first. Duplicates are compared after cleaning, which
    // makes ` ./src//a.py` the same file as `src/a.py`.
    const struct {
        std::vector<std::string> paths;
        std::string error;
    } cases[] = {
        {{}, "aucun chemin cible"},
        {{"/a", "/b", "/c", "/d"}, "maximum 3 fichiers par construction locale"},
        {{"src/a.py", "src/a.py"}, "chemins en double dans la construction multi-fichiers"},
        {{"src/a.py", " ./src//a.py"}, "chemins en double dans la construction multi-fichiers"},
        {{"src/a.py", "docs/x"}, "chemin hors préfixes autorisés (src/)"},
    };
    for (const auto& c : cases) EXPECT_EQ(construct_many(request("x"), c.paths).error(), c.error);
    // Even the last case, whose first path is valid, asks the model for nothing: the whole list is
    // checked before the first file is built.
    EXPECT_TRUE(stub_.generations().empty());
}

// Where a construction can stop, and what the project must look like after:
// unchanged unless the gate ended green, never a lost original, no backup left.
TEST_F(LocalConstruct, NoFailurePointChangesTheProjectOrLosesAnOriginal) {
    using Setup = std::function<void(const fs::path& project, LocalConstructRequest& req, ScopedEnv& env)>;
    const Setup none = [](const fs::path&, LocalConstructRequest&, ScopedEnv&) {};
    // This gate counts its runs in a file under `.vorlane`, outside the snapshot, and exits with 0
    // each time. With three files at one turn each, run 3 is the trial of the third file. The
    // folder it makes at src/b.py is therefore met when the batch is placed, after the first two
    // trials have been rolled back.
    const std::string gate2 =
        "import pathlib\n"
        "runs = pathlib.Path('.vorlane/gate-runs')\n"
        "n = int(runs.read_text()) + 1 if runs.exists() else 1\n"
        "runs.write_text(str(n))\n"
        "if n == 3:\n"
        "    pathlib.Path('src/b.py/bloc').mkdir(parents=True)\n";
    const struct {
        std::string label;
        std::vector<std::string> paths;
        std::vector<json> answers;
        Setup setup;
        std::string error;  // the start of the expected error; empty when reports come back
        std::map<std::string, std::string> promoted = {};  // files the green gate keeps
        std::vector<std::string> gone = {};                // files the run takes away
    } cases[] = {
        {"path outside the prefixes", {"docs/a.py"}, {fence(GREEN)}, none, "chemin hors préfixes autorisés (src/)"},
        {"reply without a block", {"src/a.py"}, {"je ne sais pas"}, none,
         "aucun bloc de code fencé (```) trouvé dans la réponse"},
        {"project missing", {"src/a.py"}, {fence(GREEN)},
         [](const fs::path& p, LocalConstructRequest& r, ScopedEnv&) { r.project_root = p / "absent"; },
         "racine projet : "},
        {"staging folder blocked", {"src/a.py"}, {fence(GREEN)},
         [](const fs::path& p, LocalConstructRequest&, ScopedEnv&) { write_file(p / ".vorlane", "fichier"); },
         "staging : "},
        {"staged file blocked", {"src/a.py"}, {fence(GREEN)},
         [](const fs::path& p, LocalConstructRequest&, ScopedEnv&) {
             // Creating `x` below the staged path turns `a.py` itself into a folder, so the
             // staging parent is fine and it is the file that cannot be placed.
             fs::create_directories(p / ".vorlane/local-stage/src/a.py/x");
         },
         "chemin qui nomme un dossier : .vorlane/local-stage/src/a.py "},
        {"target folder blocked", {"src/sub/a.py"}, {fence(GREEN)},
         [](const fs::path& p, LocalConstructRequest&, ScopedEnv&) { write_file(p / "src/sub", "fichier"); },
         "cible : "},
        {"target is a folder", {"src/d"}, {fence(GREEN)},
         [](const fs::path& p, LocalConstructRequest&, ScopedEnv&) { write_file(p / "src/d/x", "x"); },
         "chemin qui nomme un dossier : src/d "},
        {"a stale backup holds the only original", {"src/a.py"}, {fence(GREEN)},
         [](const fs::path& p, LocalConstructRequest&, ScopedEnv&) {
             // The backup differs from the target, so it may be the last copy of someone's text.
             // The run must refuse to start over it, and the final comparison checks that it is
             // still there.
             write_file(p / "src/a.py.vorlane-bak", "seule copie\n");
         },
         "backup : une sauvegarde précédente existe déjà"},
        // What a run cut between taking its backup and placing its file
        // leaves: a second name of the target, holding nothing else.
        {"a backup that is the target itself", {"src/a.py"}, {fence(GREEN)},
         [](const fs::path& p, LocalConstructRequest&, ScopedEnv&) {
             // A hard link shares its content with the target, so dropping it loses nothing. This
             // is what lets the run go on here and refuse in the case above.
             fs::create_hard_link(p / "src/a.py", p / "src/a.py.vorlane-bak");
         },
         "", {{"src/a.py", GREEN}}, {"src/a.py.vorlane-bak"}},
        {"gate cannot be built after placing", {"src/a.py"}, {fence(GREEN)},
         [](const fs::path&, LocalConstructRequest& r, ScopedEnv&) { r.gate_commands.clear(); }, "aucun gate fourni"},
        {"gate cannot start after placing", {"src/a.py"}, {fence(GREEN)},
         [](const fs::path& p, LocalConstructRequest&, ScopedEnv& env) {
             // With PATH pointing at an empty folder the gate's shell cannot be found. The file is
             // already placed by then, so the failure has to go through the rollback.
             fs::create_directories(p / ".vorlane/empty-bin");
             env.set("PATH", (p / ".vorlane/empty-bin").string());
         },
         "gate « python3 src/a.py » impossible : "},
        {"red gate", {"src/a.py"}, {fence(RED)}, none, ""},
        {"green gate in a dry run", {"src/a.py"}, {fence(GREEN)},
         [](const fs::path&, LocalConstructRequest& r, ScopedEnv&) { r.dry_run = true; }, ""},
        {"green gate", {"src/a.py"}, {fence(GREEN)}, none, "", {{"src/a.py", GREEN}}},
        {"a new file under a red gate", {"src/n/new.py"}, {fence(RED)},
         [](const fs::path&, LocalConstructRequest& r, ScopedEnv&) { r.gate_commands = {"python3 src/n/new.py"}; },
         ""},
        {"model down", {"src/a.py"}, {json{{"status", "503 Service Unavailable"}, {"body", "x"}}, json{{"close_early", true}}},
         none, "Ollama : "},
        {"an error on the turn after a red one", {"src/a.py"}, {fence(RED), "plus de bloc"},
         [](const fs::path&, LocalConstructRequest& r, ScopedEnv&) { r.max_turns = 2; },
         "aucun bloc de code fencé (```) trouvé dans la réponse"},
        {"batch gate red", {"src/a.py", "src/b.py"}, {fence("A = 1"), fence("B = 5")},
         [](const fs::path&, LocalConstructRequest& r, ScopedEnv&) { r.gate_commands = {"python3 check.py"}; }, ""},
        {"batch error while files are built alone", {"src/a.py", "src/b.py"}, {fence("A = 1"), "rien"},
         [](const fs::path&, LocalConstructRequest& r, ScopedEnv&) { r.gate_commands = {"python3 check.py"}; },
         "aucun bloc de code fencé"},
        // The third file's gate, run alone, puts a folder where the second
        // one, already tried and taken away, is to be placed with the batch.
        {"batch error while the files are placed together", {"src/a.py", "src/b.py", "src/c.py"},
         {fence("A = 1"), fence("B = 2"), fence("C = 3")},
         [&](const fs::path& p, LocalConstructRequest& r, ScopedEnv&) {
             // The script is written during setup, before the expected snapshot is taken, so it
             // counts as part of the project that must come out unchanged.
             write_file(p / "gate2.py", gate2);
             r.gate_commands = {"python3 gate2.py"};
         },
         "chemin qui nomme un dossier : src/b.py "},
        {"batch gate green", {"src/a.py", "src/b.py"}, {fence("A = 1"), fence("B = 2")},
         [](const fs::path&, LocalConstructRequest& r, ScopedEnv&) { r.gate_commands = {"python3 check.py"}; }, "",
         {{"src/a.py", "A = 1"}, {"src/b.py", "B = 2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempGitRepo project;
        project.write("src/a.py", "A = 1\nprint('original a')\n");
        project.write("check.py", "import sys\nsys.path.insert(0, 'src')\nimport a, b\nassert a.A + b.B == 3\n");
        project.commit_all("projet");
        auto req = request(c.paths.front());
        req.project_root = project.path();
        stub_.script(c.answers);
        std::map<std::string, std::string> expected;
        // Declared outside the block below so that the result outlives the changed environment. It
        // needs an initial value because the assignment happens inside.
        Result<std::vector<LocalConstructReport>> got = fail("");
        {
            // The block ends right after the construction so that a PATH changed by the setup is
            // restored before the checks run.
            ScopedEnv env;
            c.setup(project.path(), req, env);
            // Taken after the setup, so obstacles it planted, such as a stale backup or a file in
            // the way of a folder, are part of what must survive.
            expected = project_files(project.path());
            got = construct_many(req, c.paths);
        }
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            // Promotion is all or nothing: the reports of one run share the same answer, and it is
            // true exactly for the cases that list files to keep.
            for (const auto& r : *got) EXPECT_EQ(r.promoted, !c.promoted.empty());
        } else {
            ASSERT_FALSE(got);
            // Only the start is compared, because the rest may hold a system message or a path
            // that changes from run to run.
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        }
        for (const auto& [path, content] : c.promoted) expected[path] = content;
        for (const auto& path : c.gone) expected.erase(path);
        auto after = project_files(project.path());
        // Only names below `src/b.py/` are dropped. A plain file left at src/b.py would still be
        // in the snapshot and fail the comparison.
        std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("src/b.py/"); });  // gate2's blocker
        EXPECT_EQ(after, expected);
    }
}

// Someone writes to a target while the gate runs (a person's editor, saving
// in place or by a rename; here the gate itself, on the run given): the
// rollback keeps their text and the backup, and the report says so; a
// target only deleted gets its original back. Nothing more is built over
// a file someone is writing to. A green gate then judged their text, not
// the model's: nothing is promoted, and no success is recorded.
TEST_F(LocalConstruct, ARollbackKeepsWhatWasWrittenToTheTargetSinceAndSaysSo) {
    // python3 save.py PATH HOW EXIT RUN: on the gate's run RUN, writes
    // "sauvé" to PATH (in place, or as a new file renamed over it) or
    // deletes it; every run ends with EXIT.
    const std::string save =
        "import os, pathlib, sys\n"
        "path, how, code, when = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])\n"
        "runs = pathlib.Path('.vorlane/gate-runs')\n"
        "n = int(runs.read_text()) + 1 if runs.exists() else 1\n"
        "runs.write_text(str(n))\n"
        "if n == when and how == 'inplace':\n"
        "    with open(path, 'r+') as f:\n"
        "        f.truncate(0)\n"
        "        f.write('sauvé\\n')\n"
        "elif n == when and how == 'rename':\n"
        "    pathlib.Path(path + '.tmp').write_text('sauvé\\n')\n"
        "    os.replace(path + '.tmp', path)\n"
        "elif n == when and how == 'delete':\n"
        "    os.remove(path)\n"
        "sys.exit(code)\n";
    const std::string original = "A = 1\nprint('original a')\n";
    // The note names the backup because an original existed and is still kept there. For a file
    // that was new there is no original, so the note below ends without one.
    const std::string kept_a =
        "src/a.py a été modifié depuis que vorlane y a placé son fichier : ce texte est gardé tel quel, l'original "
        "reste dans src/a.py.vorlane-bak";
    const std::string kept_new =
        "src/n.py a été modifié depuis que vorlane y a placé son fichier : ce texte est gardé tel quel";
    const struct {
        std::string label;
        std::vector<std::string> paths;
        std::string gate;
        bool dry_run = false;
        std::map<std::string, std::string> changed = {};       // files as the writer left them
        // A missing note inside the list means that file was rolled back normally. In a batch, one
        // file can carry a note while its neighbour has none, because each target is compared with
        // what was placed there.
        std::vector<std::optional<std::string>> notes = {};  // per report; empty for an error
        std::string error = "";
        std::uint32_t turns = 1;  // of three allowed
    } cases[] = {
        {"a save in place during a red gate", {"src/a.py"}, "python3 save.py src/a.py inplace 1 1", false,
         {{"src/a.py", "sauvé\n"}, {"src/a.py.vorlane-bak", original}}, {kept_a}},
        {"a save by rename during a red gate", {"src/a.py"}, "python3 save.py src/a.py rename 1 1", false,
         {{"src/a.py", "sauvé\n"}, {"src/a.py.vorlane-bak", original}}, {kept_a}},
        {"a save during a green gate of a dry run", {"src/a.py"}, "python3 save.py src/a.py rename 0 1", true,
         {{"src/a.py", "sauvé\n"}, {"src/a.py.vorlane-bak", original}}, {kept_a}},
        {"a file created where none was, saved over", {"src/n.py"}, "python3 save.py src/n.py inplace 1 1", false,
         {{"src/n.py", "sauvé\n"}}, {kept_new}},
        // Nothing of anyone's is lost: the turns go on.
        {"the placed file deleted: the original comes back", {"src/a.py"}, "python3 save.py src/a.py delete 1 1",
         false, {}, {std::nullopt}, "", 3},
        {"a batch whose red gate saw one file saved", {"src/a.py", "src/n.py"},
         "python3 save.py src/n.py inplace 1 3", false, {{"src/n.py", "sauvé\n"}}, {std::nullopt, kept_new}},
        {"a batch file saved while tried alone", {"src/a.py", "src/n.py"}, "python3 save.py src/a.py inplace 1 1",
         false, {{"src/a.py", "sauvé\n"}, {"src/a.py.vorlane-bak", original}}, {}, kept_a},
        {"a save in place during a green gate", {"src/a.py"}, "python3 save.py src/a.py inplace 0 1", false,
         {{"src/a.py", "sauvé\n"}, {"src/a.py.vorlane-bak", original}}, {kept_a}},
        {"a save by rename during a green gate", {"src/a.py"}, "python3 save.py src/a.py rename 0 1", false,
         {{"src/a.py", "sauvé\n"}, {"src/a.py.vorlane-bak", original}}, {kept_a}},
        {"a new file saved over during a green gate", {"src/n.py"}, "python3 save.py src/n.py inplace 0 1", false,
         {{"src/n.py", "sauvé\n"}}, {kept_new}},
        {"the placed file deleted during a green gate", {"src/a.py"}, "python3 save.py src/a.py delete 0 1", false,
         {}, {"src/a.py a disparu depuis que vorlane y a placé son fichier : rien n'est promu"}},
        // The batch's gate judged one file of the person's: none is promoted.
        {"a batch whose green gate saw one file saved", {"src/a.py", "src/n.py"},
         "python3 save.py src/n.py inplace 0 3", false, {{"src/n.py", "sauvé\n"}}, {std::nullopt, kept_new}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempGitRepo project;
        project.write("src/a.py", original);
        project.write("save.py", save);
        project.commit_all("projet");
        auto req = request(c.paths.front(), {c.gate});
        req.project_root = project.path();
        req.dry_run = c.dry_run;
        // A batch gets one turn per file so that the run numbers are fixed: two files use runs 1
        // and 2, and run 3 is the gate over the batch. With three turns, a red gate would spend
        // run 3 on the first file alone.
        req.max_turns = c.paths.size() == 1 ? 3 : 1;
        // Three replies cover the longest case. When the placed file is merely deleted during a
        // red gate, its original is restored and the turns go on to the third; a kept text ends
        // the run after the first.
        stub_.script({fence(GREEN), fence(GREEN), fence(GREEN)});
        const std::size_t asked = stub_.generations().size();
        auto expected = project_files(project.path());
        for (const auto& [path, content] : c.changed) expected[path] = content;

        const auto got = construct_many(req, c.paths);
        // Checked before looking at the result, because the promise about the files on disk is the
        // same whether the run ends in reports or in an error.
        EXPECT_EQ(project_files(project.path()), expected);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
            // An error brings no reports, so there are no notes to compare and nothing to record
            // in the ledger.
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->size(), c.notes.size());
        // The ledger lives in the workspace and is shared by the cases, so its size is taken
        // before recording. Only the growth belongs to this case.
        const std::size_t recorded = usage_ledger::list(root(), 100).size();
        for (std::size_t i = 0; i < got->size(); ++i) {
            EXPECT_FALSE((*got)[i].promoted);
            EXPECT_EQ((*got)[i].rollback_note, c.notes[i]) << i;
            // The same two times are used for each report. The count below still grows by one per
            // report, so observations with equal times are not merged.
            ASSERT_TRUE(record_usage(root(), (*got)[i], "local-construct", 1000, 1001));
        }
        const auto observations = usage_ledger::list(root(), 100);
        ASSERT_EQ(observations.size(), recorded + got->size());
        for (const auto& o : observations) {
            // This holds for the green gates too. A green dry run without a note is recorded as a
            // success in the last test; once the file was changed under the gate, the verdict no
            // longer speaks for the generated text.
            EXPECT_EQ(o.terminal_status, "failed");
            EXPECT_FALSE(o.gate_success);
        }
        if (c.paths.size() == 1) {
            EXPECT_EQ(got->front().turns, c.turns);
            // Checks the calls as well as the reported turns: after someone's text was kept, no
            // further reply may be requested.
            EXPECT_EQ(stub_.generations().size() - asked, c.turns);
        }
    }
}

// A file is written only where its path, every link on the way followed,
// stays inside the project: a link out of it is refused by name, before
// anything is written, inside the project or outside; a link that stays
// inside is written through.
TEST_F(LocalConstruct, NothingIsWrittenWhereALinkLeadsOutOfTheProject) {
    TempDir outside;
    // A relative target is resolved from the folder of the link and not from the project root. So
    // `../lib` placed in src leads to the project's lib, while `../..` leads to the folder that
    // contains the project, from where the outside folder can be reached by name.
    const auto link = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    // The error quotes the path as requested and not where the link leads, so the person can find
    // the link in the project.
    const std::string escape = "chemin qui sort du projet par un lien symbolique : ";
    const struct {
        std::string label;
        std::function<void(const fs::path& project)> setup;
        std::vector<std::string> paths;
        std::string error;                                 // empty when the files are promoted
        // Where they land, relative to the project (a link is no file of the
        // snapshot: one left a link stays out of it).
        std::map<std::string, std::string> written = {};
    } cases[] = {
        {"a link to a folder outside", [&](const fs::path& p) { link(outside.path(), p / "src/lnk"); },
         {"src/lnk/victim.txt"}, escape + "src/lnk/victim.txt (rien n'y est écrit)"},
        {"a link to a file outside",
         [&](const fs::path& p) { link(outside.path() / "victim.txt", p / "src/direct.txt"); }, {"src/direct.txt"},
         escape + "src/direct.txt (rien n'y est écrit)"},
        {"a link to a file not made yet outside",
         [&](const fs::path& p) { link(outside.path() / "nouveau.txt", p / "src/neuf.txt"); }, {"src/neuf.txt"},
         escape + "src/neuf.txt (rien n'y est écrit)"},
        {"a relative link that climbs out", [&](const fs::path& p) { link("../..", p / "src/haut"); },
         {"src/haut/" + outside.path().filename().string() + "/victim.txt"},
         escape + "src/haut/" + outside.path().filename().string() + "/victim.txt (rien n'y est écrit)"},
        {"the staging folder a link outside", [&](const fs::path& p) { link(outside.path(), p / ".vorlane"); },
         {"src/a.py"}, escape + ".vorlane/local-stage/src/a.py (rien n'y est écrit)"},
        {"the second file of a batch", [&](const fs::path& p) { link(outside.path(), p / "src/lnk"); },
         {"src/a.py", "src/lnk/victim.txt"}, escape + "src/lnk/victim.txt (rien n'y est écrit)"},
        {"a link to a folder inside", [&](const fs::path& p) { link("../lib", p / "src/lnk"); },
         {"src/lnk/x.py"}, "", {{"lib/x.py", GREEN}}},
        {"a link to a file inside", [&](const fs::path& p) { link("../lib/d.py", p / "src/d.py"); },
         {"src/d.py", "src/e.py"}, "", {{"lib/d.py", GREEN}, {"src/e.py", GREEN}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Outside content is rebuilt for each case, so a file written there by one case cannot
        // hide in the next.
        fs::remove_all(outside.path());
        write_file(outside.path() / "victim.txt", "la victime\n");
        TempGitRepo project;
        project.write("src/a.py", "A = 1\n");
        // lib is not among the allowed prefixes. The prefix rule is applied to the requested path,
        // so a link under src may still land here as long as the project contains it.
        project.write("lib/d.py", "D = 1\n");
        project.commit_all("projet");
        c.setup(project.path());
        auto req = request("ignored");
        req.project_root = project.path();
        // Replies are scripted even for the cases that expect a refusal. If a check came too late,
        // the run would go through and the comparisons below would show it.
        stub_.script({fence(GREEN), fence(GREEN)});
        const std::size_t asked = stub_.generations().size();
        auto expected = project_files(project.path());
        const auto got = construct_many(req, c.paths);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            for (const auto& r : *got) EXPECT_TRUE(r.promoted);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
            // Refused before the model was asked for anything.
            EXPECT_EQ(stub_.generations().size(), asked);
            // In the batch case the first path is harmless, yet nothing may be staged for the
            // second: the links of the whole list are followed before any file is built.
            EXPECT_FALSE(fs::exists(project.path() / ".vorlane/local-stage/src/lnk"));
        }
        for (const auto& [path, content] : c.written) expected[path] = content;
        EXPECT_EQ(project_files(project.path()), expected);
        // The whole outside folder is compared and not just the victim, so a new file such as
        // nouveau.txt or a staging folder made through the `.vorlane` link would be noticed.
        EXPECT_EQ(project_files(outside.path()), (std::map<std::string, std::string>{{"victim.txt", "la victime\n"}}));
    }
}

// The staged file and the placed target are new files vorlane makes: a hard
// link or a pipe planted at either place is replaced, never written through
// nor opened, whatever the gate says and in a dry run too; a target that is a
// pipe or names a folder is refused by name before the model is asked.
TEST_F(LocalConstruct, NothingIsWrittenThroughAHardLinkOrAPipe) {
    TempDir outside;
    const fs::path victim = outside.path() / "victim.txt";
    const std::string staged = ".vorlane/local-stage/src/a.py";
    // Returns a setup that makes the given place a second name of the victim. `at` is captured by
    // value because the setup runs long after this call has returned. The old file is removed
    // first, since a hard link cannot be created over an existing name.
    const auto hard_link = [&](const std::string& at) {
        return [&, at](const fs::path& p) {
            fs::create_directories((p / at).parent_path());
            fs::remove(p / at);
            fs::create_hard_link(victim, p / at);
        };
    };
    const auto pipe = [](const std::string& at) {
        return [at](const fs::path& p) {
            fs::create_directories((p / at).parent_path());
            fs::remove(p / at);
            // Opening a pipe with no partner at the other end normally blocks. Code that opened
            // one of these instead of replacing or refusing it would hang the test, so finishing
            // is part of the check.
            ASSERT_EQ(::mkfifo((p / at).c_str(), 0600), 0);
        };
    };
    enum class Run { Green, Red, DryRun };
    const struct {
        std::string label;
        std::function<void(const fs::path& project)> setup;
        Run run;
        std::string path = "src/a.py";
        std::string error = "";  // empty when a report comes back
    } cases[] = {
        {"a hard link staged, green gate", hard_link(staged), Run::Green},
        {"a hard link staged, red gate", hard_link(staged), Run::Red},
        {"a hard link staged, dry run", hard_link(staged), Run::DryRun},
        {"a pipe staged, green gate", pipe(staged), Run::Green},
        {"a pipe staged, red gate", pipe(staged), Run::Red},
        {"a pipe staged, dry run", pipe(staged), Run::DryRun},
        {"a hard link as the target, green gate", hard_link("src/a.py"), Run::Green},
        {"a hard link as the target, red gate", hard_link("src/a.py"), Run::Red},
        {"a hard link as the target, dry run", hard_link("src/a.py"), Run::DryRun},
        {"a pipe as the target", pipe("src/a.py"), Run::Green, "src/a.py",
         "chemin qui n'est pas un fichier ordinaire (tube, périphérique ou socket) : src/a.py (rien n'y est écrit)"},
        {"a path ending with a slash", [](const fs::path&) {}, Run::Green, "src/newdir/",
         "chemin qui nomme un dossier : src/newdir/ (un fichier est attendu ; rien n'y est écrit)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(outside.path());
        // The victim has to exist before the setup runs, because a hard link can only be made to
        // an existing file.
        write_file(victim, "la victime\n");
        TempGitRepo project;
        project.write("src/a.py", "A = 1\n");
        project.commit_all("projet");
        c.setup(project.path());
        auto req = request(c.path);
        req.project_root = project.path();
        req.dry_run = c.run == Run::DryRun;
        const std::string code = c.run == Run::Red ? RED : GREEN;
        stub_.script({fence(code)});
        const std::size_t asked = stub_.generations().size();
        // For a hard-linked target the snapshot holds the victim's text under src/a.py. A red gate
        // or a dry run must bring exactly that back.
        auto expected = project_files(project.path());
        const auto got = construct_many(req, {c.path});
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->front().promoted, c.run == Run::Green);
            // The staged file holds the new text whatever the verdict. Together with the unchanged
            // victim this proves the planted entry was replaced and not written through.
            EXPECT_EQ(read_file(project.path() / staged), code);
            if (c.run == Run::Green) expected["src/a.py"] = code;
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
            EXPECT_EQ(stub_.generations().size(), asked);
            // The refusal comes before any parent folder is made, so the path with a trailing
            // slash leaves no empty folder behind.
            EXPECT_FALSE(fs::exists(project.path() / "src/newdir"));
        }
        EXPECT_EQ(project_files(project.path()), expected);
        EXPECT_EQ(read_file(victim), "la victime\n");
        EXPECT_FALSE(fs::exists(project.path() / "src/a.py.vorlane-bak"));
    }
}

// Sets or clears an inode flag as chattr does (immutable, append-only) for
// the life of the object; `set` false where the file system or the user
// cannot.
class InodeFlag {
public:
    // The flag is applied in the body, once path_ and flag_ are initialised. A failure does not
    // throw: the caller must look at `set`.
    InodeFlag(fs::path path, int flag) : path_(std::move(path)), flag_(flag) { set = change(true); }
    // Clears the flag only if this object managed to set it. The clearing matters for cleanup, as
    // an immutable file cannot be deleted, so the object must be destroyed before the temporary
    // folder that holds the file.
    ~InodeFlag() {
        if (set) change(false);
    }
    // A copy would clear the flag at its own end, while the first object still counts on it.
    InodeFlag(const InodeFlag&) = delete;
    InodeFlag& operator=(const InodeFlag&) = delete;
    bool set = false;

private:
    bool change(bool on) const {
        // Read-only access is enough for these calls and still works on an immutable file, which
        // cannot be opened for writing. O_NONBLOCK keeps the open from waiting if the path is a
        // pipe.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            // The current flags are read first and a single bit is changed, because the set call
            // replaces the whole word and would otherwise drop the others.
            flags = on ? flags | flag_ : flags & ~flag_;
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }
    fs::path path_;
    int flag_;
};

// A target the file system will not let be replaced: the person's file
// stays, no backup of vorlane's is left beside it, and once the file can be
// replaced again the next run places its file.
TEST_F(LocalConstruct, APlacementTheFileSystemRefusesLeavesNoBackupAndTheNextRunWorks) {
    {
        TempDir probe(repo_.path());
        write_file(probe / "f", "x");
        // The temporary object ends with the condition, so the flag is already cleared when the
        // probe folder is deleted. Setting it needs a privilege and a file system with inode
        // flags, so a machine without either skips the test.
        if (!InodeFlag(probe / "f", FS_IMMUTABLE_FL).set) GTEST_SKIP() << "inode flags cannot be set here";
    }
    const struct {
        std::string label;
        std::vector<std::string> paths;
        std::string locked;  // the target the file system refuses to replace
        int flag;
        std::string error;
    } cases[] = {
        {"an immutable target", {"src/a.py"}, "src/a.py", FS_IMMUTABLE_FL, "copie gate : "},
        {"an append-only target", {"src/a.py"}, "src/a.py", FS_APPEND_FL, "copie gate : "},
        {"a batch whose second target is immutable", {"src/a.py", "src/b.py"}, "src/b.py", FS_IMMUTABLE_FL,
         "copie gate : "},
    };
    // Walks the whole project, the staging folder included, which the snapshot leaves out. A
    // backup left anywhere is reported with its path.
    const auto backups = [](const fs::path& root) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.path().filename().string().ends_with(".vorlane-bak")) found.push_back(entry.path().string());
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempGitRepo project;
        project.write("src/a.py", "A = 1\nprint('original a')\n");
        project.write("src/b.py", "B = 2\n");
        project.commit_all("projet");
        // The gate runs the last path. In the batch case the first file is therefore judged by the
        // untouched src/b.py, which passes, and the refusal comes when the second file is to be
        // placed.
        auto req = request(c.paths.front(), {"python3 " + c.paths.back()});
        req.project_root = project.path();
        const auto expected = project_files(project.path());
        {
            // The lock lives for this block only. Its end makes the target replaceable again for
            // the last run, and allows the project to be deleted.
            InodeFlag locked(project.path() / c.locked, c.flag);
            ASSERT_TRUE(locked.set);
            // A run refused by the file system, then the next one, refused alike:
            // never by a backup the first one left.
            for (int run = 0; run < 2; ++run) {
                stub_.script({fence(GREEN), fence(GREEN)});
                const auto got = construct_many(req, c.paths);
                ASSERT_FALSE(got);
                EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
                // In the batch case this also shows that the first file, placed and tried before
                // the refusal, got its original text back.
                EXPECT_EQ(project_files(project.path()), expected);
                EXPECT_EQ(backups(project.path()), std::vector<std::string>{});
            }
        }
        // The same request is used again with nothing repaired by hand, so success here depends
        // only on the earlier runs having left the project in order.
        stub_.script({fence(GREEN), fence(GREEN)});
        const auto got = construct_many(req, c.paths);
        ASSERT_TRUE(got) << got.error();
        for (const auto& r : *got) EXPECT_TRUE(r.promoted);
        for (const auto& path : c.paths) EXPECT_EQ(read_file(project.path() / path), GREEN);
        EXPECT_EQ(backups(project.path()), std::vector<std::string>{});
    }
}

TEST_F(LocalConstruct, EachFileRecordsOneUsageObservation) {
    // The report is filled in by hand, since recording depends on its fields and not on a
    // construction having run. It is then changed step by step, and the three end times give three
    // distinct run ids.
    LocalConstructReport r;
    r.turns = 3;
    r.gate_runs = 3;
    r.gate.green = true;
    r.promoted = true;
    r.prompt_tokens = 33;
    r.generated_tokens = 21;
    r.token_source = "measured";
    ASSERT_TRUE(record_usage(root(), r, "local-construct", 1000, 1042));
    r.promoted = false;
    r.dry_run = true;
    ASSERT_TRUE(record_usage(root(), r, "local-construct", 1000, 1043));
    r.gate.green = false;
    r.token_source = "unknown";
    // Zero turns is the edge case for the retry count, which is turns minus one: it must stay at 0
    // and not wrap around.
    r.turns = 0;
    ASSERT_TRUE(record_usage(root(), r, "local-construct", 1000, 1044));

    const auto seen = usage_ledger::list(root(), 10);
    ASSERT_EQ(seen.size(), 3u);
    std::map<std::string, usage_ledger::UsageObservation> by_run;
    // Indexed by run id, so the checks do not depend on the order in which the ledger lists its
    // entries.
    for (const auto& o : seen) by_run[o.run_id] = o;
    const auto& promoted = by_run.at("local-1042");
    EXPECT_EQ(promoted.project_id, "local-construct");
    EXPECT_EQ(promoted.surface, "local_construct");
    EXPECT_EQ(promoted.intent, "consult_then_build");
    EXPECT_EQ(promoted.task_class, "simple");
    EXPECT_EQ(promoted.agents, std::vector<std::string>{"qwen"});
    EXPECT_EQ(promoted.terminal_status, "succeeded");
    EXPECT_TRUE(promoted.gate_success);
    EXPECT_EQ(promoted.turns_total, 3u);
    EXPECT_EQ(promoted.gate_runs, 3u);
    // Three turns mean a first attempt and two retries. The elapsed time below is the end minus
    // the start, 1042 - 1000 = 42, and the end time also forms the run id.
    EXPECT_EQ(promoted.retries, 2u);
    EXPECT_EQ(promoted.human_interventions, 1u);
    EXPECT_EQ(promoted.elapsed_secs, 42u);
    EXPECT_EQ(promoted.measured_prompt_tokens, 33u);
    EXPECT_EQ(promoted.token_kind, "measured");
    EXPECT_EQ(promoted.arrangement, "qwen");
    EXPECT_EQ(by_run.at("local-1043").terminal_status, "succeeded");  // green dry run
    EXPECT_EQ(by_run.at("local-1044").terminal_status, "failed");
    EXPECT_EQ(by_run.at("local-1044").retries, 0u);
}

}  // namespace
