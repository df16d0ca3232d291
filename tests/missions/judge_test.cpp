// The code judge against the real rustc, python3 and node, and the scores
// built from its verdicts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "missions/judge.hpp"
#include "support/fixtures.hpp"
#include "support/stand_in_compiler.hpp"
#include "support/text.hpp"

namespace {

using namespace vorlane;
using namespace vorlane::judge;
using namespace vorlane::testing;
using namespace std::chrono_literals;

using K = VerdictKind;
// The values a compile or run field can hold. Unset means the step was not reached or says nothing
// about the answer, and it must not be confused with a step that ran and failed.
constexpr std::optional<bool> UNSET;
constexpr std::optional<bool> FAILED = false;
constexpr std::optional<bool> PASSED = true;

// Adds no line end before the closing fence, so the code passed in brings its own; leaving it out
// tests a fence that closes in the middle of a line.
std::string fenced(const std::string& tag, const std::string& code) { return "Voici :\n```" + tag + "\n" + code + "```\nFin."; }

// The tables fill this in by position, so adding or moving a field shifts every row that follows
// the old order.
struct Expect {
    std::string detail;  // exact, or the start of a tool's own message (any when empty)
    bool detail_is_prefix = false;
    std::optional<std::string> language;
    std::optional<TestCount> tests;
    std::optional<bool> compile;
    std::optional<bool> run;
    VerdictKind kind;
};

// Compares a verdict field by field, so that one failure shows everything that differs. Kinds are
// compared by their names to make the message readable, and an empty prefix accepts any detail,
// which suits messages that vary with the tool's version.
void expect_verdict(const Verdict& v, const Expect& e, const std::string& label) {
    SCOPED_TRACE(label);
    if (e.detail_is_prefix)
        EXPECT_TRUE(text::starts_with(v.detail, e.detail)) << v.detail;
    else
        EXPECT_EQ(v.detail, e.detail);
    EXPECT_EQ(v.language, e.language);
    EXPECT_EQ(v.tests, e.tests);
    EXPECT_EQ(v.compile, e.compile);
    EXPECT_EQ(v.run, e.run);
    EXPECT_EQ(to_string(v.kind), to_string(e.kind));
}

// Needs rustc, python3 and node on the machine, since a tool that is absent gives an unknown
// verdict instead of the expected one. In every row an answer that fails its compile check has an
// unset run: it is not started at all.
TEST(Judge, AnswersGetTheirVerdictFromTheRealTools) {
    // The function returns 1, so a and b pass and c, which expects 2, fails. The ignored d is left
    // out of the total, hence 2 of 3.
    const std::string rust_tests_mixed =
        "pub fn f() -> i32 { 1 }\n#[cfg(test)]\nmod t {\n"
        "    #[test] fn a() { assert_eq!(super::f(), 1); }\n"
        "    #[test] fn b() { assert_eq!(super::f(), 1); }\n"
        "    #[test] fn c() { assert_eq!(super::f(), 2); }\n"
        "    #[test] #[ignore] fn d() {}\n}\n";
    // Each row holds a label, the answer, the mission's tests and the verdict. Tests may arrive
    // with escaped line ends and quotes, so the doubled backslashes are part of the input. Blank
    // tests count as none. A Python script with tests counts as a single test, 1/1 or 0/1, because
    // it runs as one program, and the same exception without tests is a runtime failure.
    // JavaScript does not use the mission's tests, so its row expects no count.
    const struct {
        std::string label;
        std::string text;
        std::optional<std::string> tests;
        Expect expect;
    } cases[] = {
        {"rust plain with main", fenced("rust", "fn main() { println!(\"salut\"); }\n"), std::nullopt,
         {"rustc+run OK", false, "rust", std::nullopt, PASSED, PASSED, K::Ok}},
        {"rust without main gets an empty one", fenced("", "fn add(a: i32, b: i32) -> i32 { a + b }\n"), std::nullopt,
         {"rustc+run OK", false, "rust", std::nullopt, PASSED, PASSED, K::Ok}},
        {"rust with escaped mission tests", fenced("rs", "fn add(a: i32, b: i32) -> i32 { a + b }\n"),
         "assert_eq!(add(2, 2), 4);\\nassert_eq!(add(1, 0), 1);",
         {"rustc --test OK (1/1)", false, "rust", TestCount{1, 1}, PASSED, PASSED, K::Ok}},
        {"rust with its own tests: 2 passed, 1 failed, 1 ignored", fenced("rust", rust_tests_mixed),
         "assert!(false);",  // not added: the code has tests of its own
         // The harness's output opens with an empty line and names no error.
         {"", false, "rust", TestCount{2, 3}, PASSED, FAILED, K::Tests}},
        {"rust tests all ignored", fenced("rust", "#[test]\n#[ignore]\nfn t() {}\n"), std::nullopt,
         {"rustc --test OK (0/0)", false, "rust", TestCount{0, 0}, PASSED, PASSED, K::Unknown}},
        {"rust blank tests are no tests", fenced("rust", "fn main() {}\n"), " \n\t",
         {"rustc+run OK", false, "rust", std::nullopt, PASSED, PASSED, K::Ok}},
        {"rust that does not compile", fenced("rust", "fn main() { let x: i32 = \"texte\"; }\n"), std::nullopt,
         {"error", true, "rust", std::nullopt, FAILED, UNSET, K::Compile}},
        {"rust that panics", fenced("rust", "fn main() { panic!(\"boum\"); }\n"), std::nullopt,
         {"", true, "rust", std::nullopt, PASSED, FAILED, K::Runtime}},
        {"rust without a fence", "fn main() { let _ = 1 + 1; }\n", std::nullopt,
         {"rustc+run OK", false, "rust", std::nullopt, PASSED, PASSED, K::Ok}},
        {"prose around fenceless rust is compiled with it", "Voici : fn main() {}", std::nullopt,
         {"error", true, "rust", std::nullopt, FAILED, UNSET, K::Compile}},
        {"python without tests", fenced("python", "print(sum([1, 2]))\n"), std::nullopt,
         {"python3 run OK", false, "python", std::nullopt, PASSED, PASSED, K::Ok}},
        {"python with passing tests", fenced("PYTHON3", "def add(a, b):\n    return a + b\n"),
         "assert add(1, 2) == 3\\nassert add(\\\"a\\\", \\\"b\\\") == \\\"ab\\\"",
         {"python3 run OK", false, "python", TestCount{1, 1}, PASSED, PASSED, K::Ok}},
        {"python raising with tests", fenced("py", "def f():\n    raise ValueError('non')\n"), "f()",
         {"    raise ValueError('non')", false, "python", TestCount{0, 1}, PASSED, FAILED, K::Tests}},
        {"python raising without tests", fenced("py", "raise ValueError('non')\n"), std::nullopt,
         {"    raise ValueError('non')", false, "python", std::nullopt, PASSED, FAILED, K::Runtime}},
        {"python blank tests are no tests", fenced("py", "raise ValueError('non')\n"), "  ",
         {"    raise ValueError('non')", false, "python", std::nullopt, PASSED, FAILED, K::Runtime}},
        {"python that does not parse", fenced("python", "def (:\n"), std::nullopt,
         {"SyntaxError", true, "python", std::nullopt, FAILED, UNSET, K::Compile}},
        {"javascript", fenced("javascript", "console.log([1, 2].length);\n"), "ignored",
         {"node --check + run OK", false, "js", std::nullopt, PASSED, PASSED, K::Ok}},
        {"javascript that does not parse", fenced("js", "function (\n"), std::nullopt,
         {"SyntaxError", true, "js", std::nullopt, FAILED, UNSET, K::Compile}},
        {"javascript that throws", fenced("node", "throw new Error('non');\n"), std::nullopt,
         {"throw new Error('non');", false, "js", std::nullopt, PASSED, FAILED, K::Runtime}},
        {"html with a script in capitals", fenced("html", "<p>a</p>\n<SCRIPT type=\"x\">console.log(1)</SCRIPT>\n"),
         std::nullopt, {"node --check + run OK", false, "html", std::nullopt, PASSED, PASSED, K::Ok}},
        {"html without a script", fenced("htm", "<p>bonjour</p>\n"), std::nullopt,
         {"HTML parsé (smoke balises) — pas de <script>, non exécuté", false, "html", std::nullopt, PASSED, UNSET,
          K::Ok}},
        {"html without markup", fenced("html", "bonjour\n"), std::nullopt,
         {"pas de markup HTML détecté", false, "html", std::nullopt, FAILED, UNSET, K::Compile}},
        {"a two-letter tag that is not judged", fenced("ts", "let a: number = 1;\n"), std::nullopt,
         {"langage ts non jugé", false, "ts", std::nullopt, UNSET, UNSET, K::Unknown}},
        {"a longer tag that is not judged", fenced(" Bash ", "echo hi\n"), std::nullopt,
         {"langage bash non jugé", false, "bash", std::nullopt, UNSET, UNSET, K::Unknown}},
        {"no block", "Je propose d'utiliser une table de hachage.", std::nullopt,
         {"pas de bloc de code", false, std::nullopt, std::nullopt, UNSET, UNSET, K::NoCode}},
        {"a fence never closed", "```python\nprint(1)\n", std::nullopt,
         {"pas de bloc de code", false, std::nullopt, std::nullopt, UNSET, UNSET, K::NoCode}},
    };
    TempDir dir;
    // All the cases share one folder, which works because each call makes a working folder of its
    // own inside it.
    for (const auto& c : cases) expect_verdict(judge_text(dir.path(), c.text, c.tests), c.expect, c.label);
}

TEST(Judge, WorkingFoldersHoldTheProgramAsWritten) {
    TempDir dir;
    // The three calls cover code with its own tests, code that needs the mission's tests added,
    // and code without a final line end followed by escaped tests.
    judge_text(dir.path(), fenced("rust", "#[test]\nfn t() {}\n"), std::nullopt);
    judge_text(dir.path(), fenced("rs", "fn add() {}\n"), "assert!(true);");
    judge_text(dir.path(), fenced("py", "x = 1"), "assert x == 1\\n");
    std::vector<fs::path> work;
    for (const auto& e : fs::directory_iterator(dir.path())) work.push_back(e.path());
    // Directory order is arbitrary. Sorting restores the order of the calls, because the folder
    // names sort in the order they were made; the indexes below depend on it.
    std::sort(work.begin(), work.end());
    ASSERT_EQ(work.size(), 3u);
    for (const auto& w : work) EXPECT_TRUE(text::starts_with(w.filename().string(), "j-")) << w;
    EXPECT_EQ(read_file(work[0] / "j.rs"), "#[test]\nfn t() {}\n");
    // The mission's tests are wrapped in one test function after the answer's code, whereas the
    // first program, which has a test of its own, is written unchanged.
    EXPECT_EQ(read_file(work[1] / "j.rs"), "fn add() {}\n\n\n#[test]\nfn mission_tests() {\nassert!(true);\n}\n");
    EXPECT_TRUE(fs::exists(work[1] / "j_bin"));
    // The escaped line end has become a real one. ALL_PASS is the last statement, so it is printed
    // only when no assertion before it raised.
    EXPECT_EQ(read_file(work[2] / "j.py"), "x = 1\n\n# --- mission tests ---\nassert x == 1\n\nprint('ALL_PASS')\n");
}

// A folder of stand-in tools on PATH: `which` (so tools are looked up as
// usual) and whatever the case installs.
class BrokenTools : public ::testing::Test {
protected:
    void SetUp() override { search_path_alone(env_, bin()); }
    fs::path bin() const { return dir_ / "bin"; }
    // Installs a script under the tool's name. Without the execute permission it could not be
    // started, and the case would test a different failure from the one it names.
    void tool(const std::string& name, const std::string& script) {
        write_file(bin() / name, script);
        fs::permissions(bin() / name, fs::perms::owner_all);
    }
    TempDir dir_;
    ScopedEnv env_;
};

TEST_F(BrokenTools, AMissingToolOrAProgramThatCannotStartIsNeverASuccess) {
    const auto work = dir_ / "judge";
    const auto rust = fenced("rust", "fn main() {}\n");
    const auto rust_tests = fenced("rust", "#[test]\nfn t() {}\n");
    const auto python = fenced("py", "print(1)\n");
    const auto js = fenced("js", "console.log(1)\n");

    // With no tool at all, both steps stay unset and the kind is unknown: nothing was learnt about
    // the answer.
    expect_verdict(judge_text(work, rust, std::nullopt), {"rustc absent", false, "rust", {}, UNSET, UNSET, K::Unknown},
                   "no rustc");
    expect_verdict(judge_text(work, python, std::nullopt),
                   {"python3 absent", false, "python", {}, UNSET, UNSET, K::Unknown}, "no python3");
    expect_verdict(judge_text(work, js, std::nullopt),
                   {"node absent — non exécuté", false, "js", {}, UNSET, UNSET, K::Unknown}, "no node");

    // A compiler that reports success but leaves a program that cannot be started.
    tool("rustc", "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && printf 'pas un programme' > \"$2\"; shift; done\n");
    // An interpreter whose own interpreter is gone: found on PATH, never started.
    tool("python3", "#!/nonexistent/interpreter\n");
    // The build is taken at its word and stays passed. Only the run is unset, because the program
    // did not start, and the kind becomes runtime so that the answer does not pass.
    expect_verdict(judge_text(work, rust, std::nullopt),
                   {"run impossible : permission refusée", true, "rust", {}, PASSED, UNSET, K::Runtime}, "plain run");
    expect_verdict(judge_text(work, rust_tests, std::nullopt),
                   {"exec test impossible : permission refusée", true, "rust", {}, PASSED, UNSET, K::Runtime},
                   "test run");
    expect_verdict(judge_text(work, python, "assert True"),
                   {"python3 run err : fichier ou dossier introuvable", true, "python", {}, PASSED, UNSET, K::Runtime},
                   "python run");
    EXPECT_TRUE(text::starts_with(judge_code_legacy(work, rust).first, "? FAIL | runtime | compile✅ | run— | tests—"));
}

// A compiler that ran and refused the code is the answer's failure; a tool
// that is absent, cannot be started, or whose launcher answers 126 or 127 (a
// rustup shim without its toolchain) says nothing about the answer.
TEST_F(BrokenTools, AToolThatNeverRanIsToldApartFromCodeThatFailed) {
    const auto work = dir_ / "judge";
    const auto rust = fenced("rust", "fn main() {}\n");
    const auto js = fenced("js", "console.log(1)\n");
    // A null script leaves the tool out. The last field holds what tool_not_started must say about
    // the resulting verdict.
    struct Case {
        const char* label;
        const char* rustc;  // the stand-in's script, or none
        Expect verdict;
        bool tool_not_started;
    };
    // Exit codes 126 and 127 are the shell's own for a command that cannot be executed or found,
    // so they point at the launcher. Code 1 is normally the compiler refusing the answer, but a
    // message about a full disk turns even that into an unknown verdict.
    const Case cases[] = {
        {"absent", nullptr, {"rustc absent", false, "rust", {}, UNSET, UNSET, K::Unknown}, true},
        {"not startable", "#!/nonexistent/interpreter\n",
         {"rustc err : fichier ou dossier introuvable", true, "rust", {}, UNSET, UNSET, K::Unknown}, true},
        {"launcher 127", "#!/bin/sh\necho 'error: toolchain stable is not installed' >&2\nexit 127\n",
         {"rustc err : code de sortie 127 : error: toolchain stable is not installed", false, "rust", {}, UNSET, UNSET,
          K::Unknown},
         true},
        {"launcher 126", "#!/bin/sh\necho 'cannot execute' >&2\nexit 126\n",
         {"rustc err : code de sortie 126 : cannot execute", false, "rust", {}, UNSET, UNSET, K::Unknown}, true},
        {"refused code", "#!/bin/sh\necho 'error[E0425]: cannot find value' >&2\nexit 1\n",
         {"error[E0425]: cannot find value", false, "rust", {}, FAILED, UNSET, K::Compile}, false},
        // The disk filled while the compiler wrote its program: the machine failed, not the answer.
        {"full disk", "#!/bin/sh\necho 'error: failed to write j_bin: No space left on device (os error 28)' >&2\nexit 1\n",
         {"juge indisponible : espace disque épuisé", false, "rust", {}, UNSET, UNSET, K::Unknown}, true},
    };
    for (const auto& c : cases) {
        // Removing the script of the previous case keeps it from answering for this one, above all
        // where the tool should be absent.
        std::filesystem::remove(bin() / "rustc");
        if (c.rustc) tool("rustc", c.rustc);
        const Verdict v = judge_text(work, rust, std::nullopt);
        expect_verdict(v, c.verdict, c.label);
        EXPECT_EQ(tool_not_started(v), c.tool_not_started) << c.label;
    }
    // A source the judge cannot write is the judge's failure too.
    tool("rustc", "#!/bin/sh\nexit 0\n");
    // An ordinary file stands where the folder should be, so the working folder cannot be made
    // inside it.
    write_file(dir_ / "plein", "un fichier où le dossier du juge devrait être");
    const Verdict unwritten = judge_text(dir_ / "plein", rust, std::nullopt);
    expect_verdict(unwritten,
                   {"juge indisponible : source non écrite : n'est pas un dossier", false, "rust", {}, UNSET, UNSET,
                    K::Unknown},
                   "source not written");
    EXPECT_TRUE(tool_not_started(unwritten));
    // The short line says "non jugé" in place of PASS or FAIL, so a reader does not take the
    // judge's trouble for a bad answer.
    EXPECT_EQ(judge_code_legacy(dir_ / "plein", rust).first, "? non jugé");
    // The interpreter that runs the checked code cannot be started (it breaks
    // itself after the check); the answer's own program printing the same
    // words and failing is still the answer's failure.
    tool("node", "#!/bin/sh\n[ \"$1\" = --check ] && printf '#!/nonexistent/interpreter\\n' > \"$0\"\nexit 0\n");
    const Verdict js_run = judge_text(work, js, std::nullopt);
    expect_verdict(js_run, {"node run err : fichier ou dossier introuvable", true, "js", {}, PASSED, UNSET, K::Runtime},
                   "node run");
    EXPECT_TRUE(tool_not_started(js_run));
    // The detail begins like the judge's own message, but run is false, which means that the
    // program did run. Once run is unset, the same words do mean that the tool did not start, so
    // both the text and the field are needed.
    Verdict lookalike{"node run err : mimic", "js", std::nullopt, true, false};
    EXPECT_FALSE(tool_not_started(lookalike.with_kind()));
    lookalike.run = std::nullopt;
    EXPECT_TRUE(tool_not_started(lookalike.with_kind()));
}

// Asking for the version is not enough, because a compiler may answer it and still be unable to
// build. The probe therefore goes through the steps that judging uses, and returns a reason at the
// first one that fails, or nothing when the tool is usable.
TEST_F(BrokenTools, AToolIsAvailableOnlyWhenItAnswersItsVersionAndBuildsAKnownProgram) {
    struct Case {
        const char* label;
        const char* tool;
        std::optional<std::string> script;  // none: not on the search path
        std::optional<std::string> why;
    };
    // The rustc rows fail one step later as they go: lookup, start, version, build, run, then the
    // same build and run for a test program. Exit status alone is not trusted: a program that ends
    // with 0 without printing the expected words gives "sortie inattendue". Interpreters have no
    // build, so they must run a known file and then also check one.
    const Case cases[] = {
        {"absent", "rustc", std::nullopt, "rustc introuvable sur le PATH"},
        {"not startable", "rustc", "#!/nonexistent/interpreter\n",
         "rustc ne démarre pas : fichier ou dossier introuvable"},
        {"rustup shim without toolchain", "rustc",
         "#!/bin/sh\necho \"error: rustup could not choose a version of rustc to run\" >&2\nexit 1\n",
         "rustc --version échoue (code 1) : error: rustup could not choose a version of rustc to run"},
        {"launcher 127", "rustc", "#!/bin/sh\necho 'rustc: no toolchain' >&2\nexit 127\n",
         "rustc --version échoue (code 127) : rustc: no toolchain"},
        // A compiler whose linker is missing answers for its version all the same.
        {"answers its version, cannot link", "rustc",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'rustc 1.0.0'; exit 0; }\n"
         "echo 'error: linker `cc` not found' >&2\nexit 1\n",
         "rustc ne compile pas le programme témoin : code de sortie 1 : error: linker `cc` not found"},
        {"answers everything, builds nothing", "rustc", "#!/bin/sh\necho 'rustc 1.0.0'\n",
         "le programme témoin compilé par rustc ne s'exécute pas : fichier ou dossier introuvable"},
        {"builds a program that does not do what it says", "rustc",
         "#!/bin/sh\nout=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
         "[ -n \"$out\" ] && printf '#!/bin/sh\\nexit 0\\n' > \"$out\" && /bin/chmod +x \"$out\"\nexit 0\n",
         "le programme témoin compilé par rustc ne s'exécute pas : sortie inattendue"},
        {"builds and runs the known program", "rustc", kRefusingWorkingRustc, std::nullopt},
        // It builds and runs programs, but the harness every test build links is missing.
        {"builds programs, not test builds", "rustc", without_test_harness(kRefusingWorkingRustc),
         std::string("rustc ne compile pas le programme témoin de tests : code de sortie 1 : ") + kNoTestHarness},
        {"builds a test program whose test does not run", "rustc",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'rustc 1.0.0'; exit 0; }\n"
         "out=; prev=; said=vorlane-temoin-ok\n"
         "for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; [ \"$a\" = --test ] && said='running 0 tests'; prev=$a; done\n"
         "printf '#!/bin/sh\\necho \"%s\"\\n' \"$said\" > \"$out\" && /bin/chmod +x \"$out\"\n",
         "le programme témoin de tests compilé par rustc ne s'exécute pas : sortie inattendue"},
        {"an interpreter that cannot run a file", "python3",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'Python 3.12.0'; exit 0; }\n"
         "echo 'Fatal Python error: init_fs_encoding' >&2\nexit 1\n",
         "python3 n'exécute pas le programme témoin : code de sortie 1 : Fatal Python error: init_fs_encoding"},
        {"an interpreter that runs nothing", "node", "#!/bin/sh\nexit 0\n",
         "node n'exécute pas le programme témoin : sortie inattendue"},
        // The judge checks every answer before it runs it.
        {"an interpreter that runs a file but cannot check one", "python3",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'Python 3.12.0'; exit 0; }\n"
         "[ \"$1\" = -m ] && { echo '/usr/bin/python3: No module named py_compile' >&2; exit 1; }\n"
         "echo vorlane-temoin-ok\n",
         "python3 ne vérifie pas le programme témoin : code de sortie 1 : /usr/bin/python3: No module named py_compile"},
    };
    // Neither level of this path exists at first, so the probe has to cope with a judge folder
    // that was not made yet.
    const fs::path judge = dir_ / "fresh" / "judge";
    for (const auto& c : cases) {
        std::filesystem::remove(bin() / c.tool);
        if (c.script) tool(c.tool, *c.script);
        EXPECT_EQ(tool_unavailable(c.tool, judge), c.why) << c.label;
        // The known program's folder goes with the question.
        EXPECT_TRUE(!fs::exists(judge) || fs::is_empty(judge)) << c.label;
    }

    // An untagged answer that looks like Rust asks for rustc, and tags are read whatever their
    // case. HTML gives no tool although its scripts are run with node, and neither a language that
    // is not judged nor plain prose gives one.
    const struct {
        std::string text;
        std::optional<std::string> tool;
    } tools[] = {
        {fenced("rust", "fn main() {}\n"), "rustc"}, {"pub fn f() { }", "rustc"},
        {fenced("Python3", "print(1)\n"), "python3"}, {fenced("javascript", "1\n"), "node"},
        {fenced("html", "<script>1</script>\n"), std::nullopt}, {fenced("sh", "ls\n"), std::nullopt},
        {"pas de code", std::nullopt},
    };
    for (const auto& t : tools) EXPECT_EQ(tool_for(t.text), t.tool) << t.text;
}

// Processes whose command line mentions `marker`.
std::vector<int> processes_mentioning(const std::string& marker) {
    std::vector<int> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !text::is_ascii_digit(name[0])) continue;
        std::string cmdline = read_file(e.path() / "cmdline");
        // Arguments are separated by zero bytes in this file; turning them into spaces gives one
        // readable line to search.
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (text::contains(cmdline, marker)) found.push_back(std::stoi(name));
    }
    return found;
}

TEST(Judge, AProgramThatNeverEndsIsStoppedAtTheRunLimitWithEverythingItStarted) {
    TempDir dir;
    // Built from this test's own folder name, so that a search or a kill does not touch processes
    // of another run.
    const std::string marker = "vorlane-judge-endless-" + dir.path().filename().string();
    // The program starts a helper of its own, then spins for ever.
    const std::string code = "import subprocess, sys\n"
                             "subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)', '" +
                             marker + "'])\nwhile True:\n    pass\n";
    // Started before the judge is called, so the measured time also covers extraction and the
    // syntax check; that is why the upper bound leaves room beyond the run limit.
    const auto start = std::chrono::steady_clock::now();
    const Verdict v = judge_text(dir.path(), fenced("python", code), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    // The verdict's reason says the limit stopped it.
    expect_verdict(v, {"délai dépassé (30 s)", false, "python", {}, PASSED, FAILED, K::Runtime}, "endless");
    // Not before the limit; after it, only as long as a busy machine takes to
    // kill and reap: the bound is one only a hang reaches (waiting on the
    // helper, which would hold on for 600 s).
    EXPECT_GE(took, RUN_LIMIT);
    EXPECT_LT(took, RUN_LIMIT + kHangLimit);
    // Everything it started is gone: a killed process may take a moment to
    // leave the process table, never 600 s.
    const bool gone = wait_until([&] { return processes_mentioning(marker).empty(); });
    for (int pid : processes_mentioning(marker)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << "the judged program's helper survived";
}

TEST(Judge, WhatAJudgedProgramStartsEndsBeforeTheVerdictWhereverItWent) {
    TempDir dir;
    const std::string marker = "vorlane-judge-leaver-" + dir.path().filename().string();
    // The descendant says it runs (a file in the working folder) and sleeps
    // long, its command line carrying the marker; the program waits for that
    // file, then ends as it chooses.
    const std::string descendant = "os.execv(sys.executable, [sys.executable, '-c', "
                                   "\"open('up', 'w').close(); import time; time.sleep(600)\", '" + marker + "'])\n";
    // Without this wait the program could end before its descendant was running, and the test
    // would pass with nothing to clean up.
    const std::string wait_then = "while not os.path.exists('up'):\n    time.sleep(0.01)\n";
    // The child starts a session of its own and so leaves the program's process group: a kill sent
    // to that group alone would miss it.
    const std::string in_own_session = "import os, sys, time\n"
                                       "if os.fork() == 0:\n"
                                       "    os.setsid()\n"
                                       "    " + descendant + wait_then;
    // The middle process exits at once, so the descendant loses its parent and is no longer the
    // program's child either. os.wait collects that middle process before the program goes on.
    // Following parent links from the program would therefore not find the sleeper.
    const std::string double_forked = "import os, sys, time\n"
                                      "if os.fork() == 0:\n"
                                      "    os.setsid()\n"
                                      "    if os.fork() == 0:\n"
                                      "        " + descendant + "    os._exit(0)\n"
                                      "os.wait()\n" + wait_then;
    // Two programs succeed and one fails on its own, to check that ending the descendants changes
    // neither result. Each runs in its own working folder, so the file "up" of one case does not
    // release the wait of the next.
    const struct {
        std::string name;
        std::string code;
        Expect verdict;
    } cases[] = {
        {"own session, program ok", in_own_session + "print('fini')\n",
         {"python3 run OK", false, "python", {}, PASSED, PASSED, K::Ok}},
        {"double fork, program ok", double_forked + "print('fini')\n",
         {"python3 run OK", false, "python", {}, PASSED, PASSED, K::Ok}},
        {"own session, program fails", in_own_session + "sys.exit('échec du programme')\n",
         {"échec du programme", false, "python", {}, PASSED, FAILED, K::Runtime}},
    };
    for (const auto& c : cases) {
        const Verdict v = judge_text(dir.path(), fenced("python", c.code), std::nullopt);
        // The verdict is the program's own; its descendants are gone as
        // soon as the judge returns, not merely on their way out.
        expect_verdict(v, c.verdict, c.name);
        // Looked up once, with no waiting: unlike the test above, a descendant still on its way
        // out counts as a failure here.
        const auto left = processes_mentioning(marker);
        EXPECT_TRUE(left.empty()) << c.name << ": the judged program's descendant survived";
        for (int pid : left) ::kill(pid, SIGKILL);
    }
}

TEST(Judge, ExtractionTestsTextAndToolOutputReading) {
    // Empty tag and code mean that no block should be found, as with a fence that is not closed.
    // The tag is what stands before the first line end, trimmed and put in lower case, accents
    // included. The last row shows that a fence closes even in the middle of a line and that only
    // the first block is taken.
    const struct {
        std::string text;
        std::optional<std::string> tag, code;
    } blocks[] = {
        {"a\n``` Rust \nfn x() {}\n```", "rust", "fn x() {}\n"},
        {"```\n```", "", ""},
        {"```ÉTÉ\nx\n```", "été", "x\n"},
        {"```py", std::nullopt, std::nullopt},
        {"```py\nprint(1)", std::nullopt, std::nullopt},
        {"```a\n1```b\n2```", "a", "1"},
    };
    for (const auto& b : blocks) {
        const auto got = extract_code(b.text);
        EXPECT_EQ(got.has_value(), b.tag.has_value()) << b.text;
        // Guards the reads below: when a block is missing, the line above has already reported it,
        // and reading an empty optional would be undefined.
        if (got && b.tag) {
            EXPECT_EQ(got->tag, *b.tag);
            EXPECT_EQ(got->code, *b.code);
        }
    }

    // Only escaped line ends, quotes and backslashes are converted. The \t stays as two
    // characters, and a lone backslash at the end is kept and does not swallow what is not there.
    EXPECT_EQ(unescape_tests(R"(a\nb \"q\" \\ \t end\)"), "a\nb \"q\" \\ \\t end\\");

    EXPECT_EQ(first_error(""), "erreur");
    // The first line that contains "error" in any case wins over earlier lines, and its carriage
    // return is dropped. When there is none the very first line is used, even an empty one, as the
    // next checks show.
    EXPECT_EQ(first_error("warning: unused\nError: boom\r\nerror: later"), "Error: boom");
    EXPECT_EQ(first_error("plain\nsecond"), "plain");
    EXPECT_EQ(first_error("\nnothing"), "");
    // The line is cut to 100 characters, here after the match: the word sits at the end of 154
    // characters and is no longer visible in the result.
    EXPECT_EQ(first_error(std::string(150, 'e') + "rror"), std::string(100, 'e'));
    EXPECT_EQ(text::char_count(first_error("ERROR " + std::string(120, 'x'))), 100u);

    // The total is passed plus failed, so 2 passed, 1 failed and 1 ignored give 2 of 3. Only the
    // first summary is read, 7/7 and not 16/16. A count that is not a number is skipped and
    // brackets are ignored, so 3 and (4) give 3 of 7. With no summary at all, the exit status
    // stands for one test, 1/1 or 0/1.
    const struct {
        std::string out;
        bool success;
        TestCount expected;
    } counts[] = {
        {"running 4 tests\ntest result: FAILED. 2 passed; 1 failed; 1 ignored; 0 measured\n", false, {2, 3}},
        {"test result: ok. 0 passed; 0 failed; 3 ignored\n", true, {0, 0}},
        {"test result: ok. 7 passed; 0 failed\ntest result: ok. 9 passed; 0 failed\n", true, {7, 7}},
        {"test result: x passed; 3 passed; (4) failed", false, {3, 7}},
        {"test result:", true, {0, 0}},  // a summary that counts nothing
        {"no summary", true, {1, 1}},
        {"", false, {0, 1}},
    };
    for (const auto& c : counts) EXPECT_EQ(parse_rust_test_output(c.out, c.success), c.expected) << c.out;
}

// Builds a verdict whose kind may contradict its fields, to check that the kind is worked out
// again and not simply kept.
Verdict made(std::string detail, std::optional<bool> compile, std::optional<bool> run,
             std::optional<TestCount> tests = std::nullopt, VerdictKind stale = K::Unknown) {
    Verdict v;
    v.detail = std::move(detail);
    v.language = "rust";
    v.compile = compile;
    v.run = run;
    v.tests = tests;
    v.kind = stale;
    return v;
}

TEST(Judge, KindsAreDerivedFromTheFieldsAndLinesShowThem) {
    // The rows show which field wins. The words "pas de code" in the detail come first, then a
    // failed compile, then the tests, which outweigh the run: 2/2 is ok even with a failed run. A
    // count of 0/0 decides nothing, so the run speaks, and 3 passed of 2 makes no sense and gives
    // unknown. Without tests or a run, the detail tells an HTML page that was only parsed from a
    // program that could not start.
    const struct {
        Verdict v;
        VerdictKind kind;
    } kinds[] = {
        {made("pas de code ici", PASSED, PASSED, TestCount{1, 1}), K::NoCode},
        {made("x", FAILED, PASSED, TestCount{1, 1}), K::Compile},
        {made("x", PASSED, FAILED, TestCount{2, 2}), K::Ok},
        {made("x", PASSED, FAILED, TestCount{1, 2}), K::Tests},
        {made("x", PASSED, FAILED, TestCount{0, 0}), K::Runtime},
        {made("x", PASSED, PASSED, TestCount{3, 2}), K::Unknown},
        {made("x", PASSED, FAILED), K::Runtime},
        {made("x", PASSED, PASSED, std::nullopt, K::Compile), K::Ok},
        {made("HTML parsé (smoke balises) — pas de <script>, non exécuté", PASSED, UNSET), K::Ok},
        {made("node run err : boom", PASSED, UNSET, std::nullopt, K::Ok), K::Runtime},
        {made("rustc absent", UNSET, UNSET, std::nullopt, K::Ok), K::Unknown},
    };
    for (const auto& c : kinds) {
        const Verdict once = c.v.with_kind();
        EXPECT_EQ(to_string(once.kind), to_string(c.kind)) << c.v.detail;
        // Deriving the kind a second time must change nothing, since scoring derives it again for
        // verdicts that already have one.
        EXPECT_EQ(once.with_kind(), once);
    }
    // Each kind must survive being written and read back. The names are matched exactly, so "OK"
    // in capitals is not accepted.
    for (auto k : {K::NoCode, K::Compile, K::Runtime, K::Tests, K::Ok, K::Unknown}) EXPECT_EQ(parse_kind(to_string(k)), k);
    EXPECT_EQ(parse_kind("OK"), std::nullopt);

    // The detail has 61 characters and is cut to 60. The last one kept is é, which takes two
    // bytes, so a cut at 60 bytes would have split it.
    Verdict long_detail = made(std::string(59, 'a') + "éz", PASSED, PASSED, TestCount{2, 2}).with_kind();
    EXPECT_EQ(long_detail.summary_line(), "PASS | ok | compile✅ | run✅ | tests 2/2 | " + std::string(59, 'a') + "é");
    EXPECT_EQ(made("e", FAILED, UNSET).with_kind().summary_line(), "FAIL | compile | compile❌ | run— | tests— | e");

    // Without failures only the number of successes is shown. Otherwise successes are left out and
    // only the causes that occurred are listed: 1 compile and 2 tests make 3, whatever the 5 that
    // passed.
    EXPECT_EQ((FailBreakdown{0, 0, 0, 0, 0, 3}.summary_line()), "3 ok");
    EXPECT_EQ((FailBreakdown{0, 1, 0, 2, 0, 5}.summary_line()), "3 échecs = 1 compile / 2 tests");
    EXPECT_EQ((FailBreakdown{1, 1, 1, 1, 1, 0}.summary_line()),
              "5 échecs = 1 compile / 1 tests / 1 runtime / 1 no_code / 1 unknown");
}

TEST(Judge, LegacyLinesMarkTheOutcome) {
    TempDir dir;
    // The leading mark adds what PASS or FAIL cannot say: a language that is not judged reads FAIL
    // but carries a question mark, because nothing was held against the answer.
    const struct {
        std::string text;
        std::string line, detail;
    } cases[] = {
        {"aucun code", "— pas de code", "pas de bloc de code"},
        {fenced("py", "print(1)\n"), "✅ PASS | ok | compile✅ | run✅ | tests— | python3 run OK", "python3 run OK"},
        {fenced("html", "texte\n"), "❌ FAIL | compile | compile❌ | run— | tests— | pas de markup HTML détecté",
         "pas de markup HTML détecté"},
        {fenced("sh", "ls\n"), "? FAIL | unknown | compile— | run— | tests— | langage sh non jugé", "langage sh non jugé"},
    };
    for (const auto& c : cases) {
        const auto [line, detail] = judge_code_legacy(dir.path(), c.text);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(detail, c.detail);
    }
}

// Successes come first and failures after them, so tests may pick one by index: with 2 and 1,
// index 2 is the failure.
std::vector<Verdict> verdicts(std::uint32_t ok, std::uint32_t failed) {
    std::vector<Verdict> v;
    for (std::uint32_t i = 0; i < ok; ++i) v.push_back(made("x", PASSED, PASSED));
    for (std::uint32_t i = 0; i < failed; ++i) v.push_back(made("x", FAILED, UNSET));
    return v;
}

TEST(ArrangementScores, QualityAndWilsonBounds) {
    // Percentages rounded to two decimals, with the bounds of a 95 % Wilson interval. For 3 of 3
    // the lower bound is 3 / (3 + 1.96²) = 3 / 6.8416, or 43.85, whereas 10 of 10 gives 72.25: a
    // perfect score weighs more with more runs. No verdicts at all give zeros instead of a
    // division by zero.
    const struct {
        std::uint32_t ok, failed;
        double quality, low, high;
    } cases[] = {
        {0, 0, 0, 0, 0},           {3, 0, 100, 43.85, 100},  {0, 3, 0, 0, 56.15},       {1, 2, 33.33, 6.15, 79.23},
        {2, 1, 66.67, 20.77, 93.85}, {5, 5, 50, 23.66, 76.34}, {10, 0, 100, 72.25, 100}, {1, 0, 100, 20.65, 100},
        {0, 1, 0, 0, 79.35},
    };
    for (const auto& c : cases) {
        const auto s = ArrangementScore::from_verdicts("qwen+phi", verdicts(c.ok, c.failed), {}, {});
        SCOPED_TRACE(std::to_string(c.ok) + "/" + std::to_string(c.ok + c.failed));
        EXPECT_EQ(s.name, "qwen+phi");
        EXPECT_EQ(s.n, c.ok + c.failed);
        EXPECT_EQ(s.successes, c.ok);
        EXPECT_DOUBLE_EQ(s.quality, c.quality);
        EXPECT_DOUBLE_EQ(s.wilson_low, c.low);
        EXPECT_DOUBLE_EQ(s.wilson_high, c.high);
    }
}

TEST(ArrangementScores, StaleKindsAreDerivedAgainAndMeansStandApart) {
    auto stale = verdicts(2, 1);
    // Wipes every kind, so the two successes below can only come from the compile and run fields.
    for (auto& v : stale) v.kind = K::Unknown;
    const auto s = ArrangementScore::from_verdicts("solo", stale, {40, 40, 40}, {1, 2});
    EXPECT_EQ(s.successes, 2u);
    EXPECT_EQ(to_string(s.verdicts[0].kind), "ok");
    EXPECT_EQ(to_string(s.verdicts[2].kind), "compile");
    EXPECT_DOUBLE_EQ(s.mean_tokens, 40);
    // Each mean is divided by the length of its own list: two durations for three verdicts give (1
    // + 2) / 2 = 1.5, not 1.
    EXPECT_DOUBLE_EQ(s.mean_seconds, 1.5);

    // A duration without any verdict still counts, while an empty token list gives 0.
    const auto empty = ArrangementScore::from_verdicts("vide", {}, {}, {7});
    EXPECT_EQ(empty.n, 0u);
    EXPECT_DOUBLE_EQ(empty.mean_tokens, 0);
    EXPECT_DOUBLE_EQ(empty.mean_seconds, 7);

    const auto huge = ArrangementScore::from_verdicts("x", {}, {UINT64_MAX, UINT64_MAX}, {});
    EXPECT_DOUBLE_EQ(huge.mean_tokens, static_cast<double>(UINT64_MAX) / 2);
}

TEST(ArrangementScores, ArtifactsAreJudgedInOrderInAFolderCreatedOnDemand) {
    TempDir dir;
    // Two levels deep and not created beforehand, so scoring has to make the whole path.
    const auto folder = dir / "a" / "b";
    // The same test is applied to every answer: the first returns 1 and passes, the second has no
    // code, and the third returns 2 and fails its test. One success of three gives 33.33, and the
    // answer without code still counts in the total.
    const auto s = score_artifacts("qwen", folder,
                                   {fenced("py", "def f():\n    return 1\n"), "rien", fenced("py", "def f():\n    return 2\n")},
                                   "assert f() == 1", {10, 20}, {3});
    ASSERT_EQ(s.verdicts.size(), 3u);
    EXPECT_EQ(to_string(s.verdicts[0].kind), "ok");
    EXPECT_EQ(to_string(s.verdicts[1].kind), "no_code");
    EXPECT_EQ(to_string(s.verdicts[2].kind), "tests");
    EXPECT_EQ(s.successes, 1u);
    EXPECT_DOUBLE_EQ(s.quality, 33.33);
    EXPECT_DOUBLE_EQ(s.mean_tokens, 15);
    EXPECT_DOUBLE_EQ(s.mean_seconds, 3);
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
