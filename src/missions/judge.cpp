#include "missions/judge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <optional>
#include <span>
#include <system_error>

#include "support/clock.hpp"
#include "support/process.hpp"
#include "support/saturating.hpp"
#include "support/system_error.hpp"
#include "support/text.hpp"
#include "workspace/platform.hpp"

namespace vorlane::judge {

namespace fs = std::filesystem;

namespace {

// The one verdict that passes without running anything: markup alone has
// nothing to execute. Every other verdict whose compile step passed but whose
// program never ran is a failure.
constexpr std::string_view HTML_SMOKE = "HTML parsé (smoke balises) — pas de <script>, non exécuté";
constexpr std::string_view NO_BLOCK = "pas de bloc de code";

// What a verdict says when the judge's own tool could not be used: nothing
// was learnt about the answer. The first ones leave the compile step unset,
// the last ones (the interpreter that runs the checked code) the run step.
constexpr std::string_view RUSTC_ABSENT = "rustc absent";
constexpr std::string_view RUSTC_NOT_STARTED = "rustc err : ";
constexpr std::string_view PYTHON_ABSENT = "python3 absent";
constexpr std::string_view NODE_ABSENT = "node absent — non exécuté";
constexpr std::string_view NODE_NOT_STARTED = "node err : ";
// The machine, not the answer, failed the check: the source could not be
// written, or the checker reported a full disk.
constexpr std::string_view JUDGE_UNAVAILABLE = "juge indisponible : ";
constexpr std::string_view CHECK_TOOL_MISSING[] = {RUSTC_ABSENT,     RUSTC_NOT_STARTED, PYTHON_ABSENT,
                                                   NODE_ABSENT,      NODE_NOT_STARTED,  JUDGE_UNAVAILABLE};
constexpr std::string_view PYTHON_RUN_NOT_STARTED = "python3 run err : ";
constexpr std::string_view NODE_RUN_NOT_STARTED = "node run err : ";
constexpr std::string_view RUN_TOOL_MISSING[] = {PYTHON_RUN_NOT_STARTED, NODE_RUN_NOT_STARTED};

// The exit statuses with which a shell or a tool's launcher (a rustup shim
// without its toolchain, a wrapper whose target is gone) says that the tool
// itself could not be run; compilers never use them for the code's errors.
bool launcher_failed(int exit_code) { return exit_code == 126 || exit_code == 127; }

// A tool's reply is only read for its first error line and its test summary.
constexpr std::size_t MAX_TOOL_OUTPUT = 1u << 20;

// How one tool invocation went.
struct ToolRun {
    enum class End { Exited, NotStarted, TimedOut };
    End end = End::Exited;
    bool success = false;
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string error;  // the system's message when it could not be started
};

ToolRun run_tool(const std::string& program, std::vector<std::string> args, const fs::path& dir,
                 std::chrono::seconds limit) {
    process::Command command = platform::command_in_dir(program, dir);
    command.args = std::move(args);
    process::Options options;
    options.limit = limit;
    options.max_capture = MAX_TOOL_OUTPUT;
    // The judged code is a model's: whatever it starts, in whatever session
    // or group, ends before the verdict is given.
    options.end_descendants = true;
    ToolRun r;
    auto out = process::run(command, options);
    if (!out) {
        if (out.error().kind == process::Error::Kind::TimedOut) {
            r.end = ToolRun::End::TimedOut;
        } else {
            r.end = ToolRun::End::NotStarted;
            r.error = out.error().message;
        }
        return r;
    }
    r.success = out->success();
    r.exit_code = out->exit_code;
    r.out = text::decode_lossy(out->out);
    r.err = text::decode_lossy(out->err);
    return r;
}

std::string timed_out(std::chrono::seconds limit) { return fmt::format("délai dépassé ({} s)", limit.count()); }

// The texts with which compilers and interpreters pass on a full disk or an
// exhausted quota (the C library's, Python's and rustc's forms).
bool storage_exhausted(std::string_view output) {
    for (std::string_view sign : {"No space left on device", "Disk quota exceeded", "[Errno 28]", "[Errno 122]",
                                  "(os error 28)", "(os error 122)"})
        if (text::contains(output, sign)) return true;
    return false;
}

// Puts a checking step's outcome into the verdict; true when judging goes on.
// A checker that could not be started stops judging with `not_started` and
// its error, or, when `not_started` is empty, proves nothing and lets the run decide.
bool record_check(Verdict& v, const ToolRun& step, std::string_view not_started) {
    switch (step.end) {
        case ToolRun::End::NotStarted:
            if (not_started.empty()) break;
            v.detail = std::string(not_started) + step.error;
            return false;
        case ToolRun::End::TimedOut:
            v.detail = timed_out(COMPILE_LIMIT);
            v.compile = false;
            return false;
        case ToolRun::End::Exited:
            if (step.success) break;
            if (launcher_failed(step.exit_code)) {
                // The checker never ran: the same as one that could not be started.
                if (not_started.empty()) break;
                v.detail = fmt::format("{}code de sortie {} : {}", not_started, step.exit_code,
                                       first_error(step.err + step.out));
                return false;
            }
            if (storage_exhausted(step.err + step.out)) {
                // The checker could not write its own output: nothing was learnt about the code.
                v.detail = std::string(JUDGE_UNAVAILABLE) + syserr::text(ENOSPC);
                return false;
            }
            v.detail = first_error(step.err);
            v.compile = false;
            return false;
    }
    v.compile = true;
    return true;
}

// Puts a run step's outcome into the verdict; true when the program ended on
// its own (run passed or failed), so the caller writes the detail.
bool record_run(Verdict& v, const ToolRun& step, std::string_view not_started) {
    switch (step.end) {
        case ToolRun::End::NotStarted: v.detail = std::string(not_started) + step.error; return false;
        case ToolRun::End::TimedOut: v.detail = timed_out(RUN_LIMIT); v.run = false; return false;
        case ToolRun::End::Exited: v.run = step.success; return true;
    }
    return false;
}

// A fresh folder per judging, named by a process-unique nanosecond count so
// two judges started in the same nanosecond never share their files.
fs::path make_work_dir(const fs::path& folder) {
    fs::path dir = folder / fmt::format("j-{}", message::unique_id());
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

// Writes a file the judge compiles or runs; the system's cause (French)
// when it could not be written whole.
std::optional<std::string> write_whole(const fs::path& path, std::string_view content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return syserr::text(errno);
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size() && std::fflush(f) == 0;
    const int cause = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) return syserr::text(written ? errno : cause);
    return std::nullopt;
}

// Writes the source to judge; a write that fails is the machine's failure,
// told as the judge's own ("juge indisponible : source non écrite : …").
std::optional<std::string> write_source(const fs::path& path, std::string_view content) {
    if (auto cause = write_whole(path, content))
        return fmt::format("{}source non écrite : {}", JUDGE_UNAVAILABLE, *cause);
    return std::nullopt;
}

Verdict bare(std::string detail, std::string language) {
    Verdict v;
    v.detail = std::move(detail);
    v.language = std::move(language);
    return v;
}

bool tests_given(const std::optional<std::string>& tests) { return tests && !text::trim(*tests).empty(); }

Verdict judge_rust(const fs::path& folder, std::string_view code, const std::optional<std::string>& tests) {
    if (!platform::find_executable("rustc")) return bare(std::string(RUSTC_ABSENT), "rust");
    const fs::path dir = make_work_dir(folder);
    const auto source = platform::linux_path(dir / "j.rs");
    if (!source) return bare(source.error(), "rust");
    const auto program = platform::linux_path(dir / "j_bin");
    if (!program) return bare(program.error(), "rust");

    const bool code_has_tests = text::contains(code, "#[test]");
    const bool tests_mode = tests_given(tests) || code_has_tests;
    std::string source_text;
    if (tests_mode) {
        const std::string_view trimmed = tests ? text::trim(*tests) : std::string_view();
        if (code_has_tests)
            source_text = std::string(code);
        else if (text::contains(trimmed, "#[test]"))
            source_text = fmt::format("{}\n\n{}\n", code, trimmed);
        else
            source_text = fmt::format("{}\n\n#[test]\nfn mission_tests() {{\n{}\n}}\n", code, trimmed);
    } else if (text::contains(code, "fn main")) {
        source_text = std::string(code);
    } else {
        source_text = fmt::format("#![allow(dead_code)]\n{}\nfn main() {{}}\n", code);
    }
    if (auto failed = write_source(dir / "j.rs", source_text)) return bare(std::move(*failed), "rust");

    std::vector<std::string> args = {"--edition", "2021"};
    if (tests_mode) args.push_back("--test");
    args.insert(args.end(), {"-o", *program, *source});
    Verdict v = bare("", "rust");
    if (!record_check(v, run_tool("rustc", std::move(args), dir, COMPILE_LIMIT), RUSTC_NOT_STARTED)) return v;
    const ToolRun run = run_tool(*program, {}, dir, RUN_LIMIT);
    if (!record_run(v, run, tests_mode ? "exec test impossible : " : "run impossible : ")) return v;
    if (tests_mode) {
        const TestCount counted = parse_rust_test_output(run.out, run.success);
        v.tests = counted;
        v.detail = run.success ? fmt::format("rustc --test OK ({}/{})", counted.passed, counted.total)
                               : first_error(run.out + run.err);
    } else {
        v.detail = run.success ? "rustc+run OK" : first_error(run.err);
    }
    return v;
}

Verdict judge_python(const fs::path& folder, std::string_view code, const std::optional<std::string>& tests) {
    if (!platform::find_executable("python3")) return bare(std::string(PYTHON_ABSENT), "python");
    const fs::path dir = make_work_dir(folder);
    const auto source = platform::linux_path(dir / "j.py");
    if (!source) return bare(source.error(), "python");

    Verdict v = bare("", "python");
    if (auto failed = write_source(dir / "j.py", code)) return bare(std::move(*failed), "python");
    if (!record_check(v, run_tool("python3", {"-m", "py_compile", *source}, dir, COMPILE_LIMIT), "")) return v;

    const bool with_tests = tests_given(tests);
    if (auto failed = write_source(dir / "j.py", with_tests ? fmt::format("{}\n\n# --- mission tests ---\n{}\nprint('ALL_PASS')\n",
                                                                          code, *tests)
                                                            : fmt::format("{}\n", code))) {
        v.detail = std::move(*failed);
        v.compile.reset();
        return v;
    }
    const ToolRun run = run_tool("python3", {*source}, dir, RUN_LIMIT);
    if (!record_run(v, run, PYTHON_RUN_NOT_STARTED)) return v;
    if (run.success) {
        v.detail = "python3 run OK";
        if (with_tests) v.tests = TestCount{1, 1};
    } else {
        v.detail = first_error(run.out + run.err);
        if (with_tests) v.tests = TestCount{0, 1};
    }
    return v;
}

Verdict judge_js(const fs::path& folder, std::string_view code) {
    if (!platform::find_executable("node")) return bare(std::string(NODE_ABSENT), "js");
    const fs::path dir = make_work_dir(folder);
    const auto source = platform::linux_path(dir / "j.js");
    if (!source) return bare(source.error(), "js");

    Verdict v = bare("", "js");
    if (auto failed = write_source(dir / "j.js", code)) return bare(std::move(*failed), "js");
    if (!record_check(v, run_tool("node", {"--check", *source}, dir, COMPILE_LIMIT), NODE_NOT_STARTED)) return v;
    const ToolRun run = run_tool("node", {*source}, dir, RUN_LIMIT);
    if (!record_run(v, run, NODE_RUN_NOT_STARTED)) return v;
    v.detail = run.success ? "node --check + run OK" : first_error(run.err);
    return v;
}

Verdict judge_html(const fs::path& folder, std::string_view code) {
    if (code.find('<') == std::string_view::npos) {
        Verdict v = bare("pas de markup HTML détecté", "html");
        v.compile = false;
        return v;
    }
    // ASCII lower-casing keeps every byte in place, so positions found in the
    // lowered copy cut the original.
    const std::string lowered = text::ascii_lower(code);
    const auto open = lowered.find("<script");
    const auto open_end = open == std::string::npos ? open : lowered.find('>', open + 7);
    const auto close = open_end == std::string::npos ? open_end : lowered.find("</script>", open_end + 1);
    if (close == std::string::npos) {
        Verdict v = bare(std::string(HTML_SMOKE), "html");
        v.compile = true;
        return v;
    }
    Verdict v = judge_js(folder, code.substr(open_end + 1, close - open_end - 1));
    v.language = "html";
    if (v.detail.empty()) v.detail = "HTML+script jugé via node";
    return v;
}

std::string language_of(const std::string& tag) {
    if (tag.empty()) return "rust";
    if (text::char_count(tag) == 2) {
        if (tag == "rs") return "rust";
        if (tag == "py") return "python";
        if (tag == "js") return "js";
        return tag;
    }
    if (text::contains(tag, "rust")) return "rust";
    if (text::contains(tag, "py")) return "python";
    if (tag == "htm" || tag == "html") return "html";
    if (tag == "node" || tag == "javascript") return "js";
    return tag;
}

const char* mark(std::optional<bool> step) {
    if (!step) return "—";
    return *step ? "✅" : "❌";
}

}  // namespace

std::string_view to_string(VerdictKind kind) {
    switch (kind) {
        case VerdictKind::NoCode: return "no_code";
        case VerdictKind::Compile: return "compile";
        case VerdictKind::Runtime: return "runtime";
        case VerdictKind::Tests: return "tests";
        case VerdictKind::Ok: return "ok";
        case VerdictKind::Unknown: return "unknown";
    }
    return "unknown";
}

std::optional<VerdictKind> parse_kind(std::string_view word) {
    for (auto k : {VerdictKind::NoCode, VerdictKind::Compile, VerdictKind::Runtime, VerdictKind::Tests, VerdictKind::Ok,
                   VerdictKind::Unknown})
        if (to_string(k) == word) return k;
    return std::nullopt;
}

Verdict Verdict::with_kind() const {
    Verdict v = *this;
    if (text::contains(detail, "pas de bloc") || text::contains(detail, "pas de code")) {
        v.kind = VerdictKind::NoCode;
    } else if (compile == false) {
        v.kind = VerdictKind::Compile;
    } else if (tests) {
        if (tests->total > 0 && tests->passed == tests->total)
            v.kind = VerdictKind::Ok;
        else if (tests->total > 0 && tests->passed < tests->total)
            v.kind = VerdictKind::Tests;
        else
            v.kind = run == false ? VerdictKind::Runtime : VerdictKind::Unknown;
    } else if (run) {
        v.kind = *run ? VerdictKind::Ok : VerdictKind::Runtime;
    } else if (compile == true) {
        // Compiled but never run: only bare markup is meant to stop there; a
        // program whose run could not be started has not succeeded.
        v.kind = detail == HTML_SMOKE ? VerdictKind::Ok : VerdictKind::Runtime;
    } else {
        v.kind = VerdictKind::Unknown;
    }
    return v;
}

std::string Verdict::summary_line() const {
    return fmt::format("{} | {} | compile{} | run{} | {} | {}", kind == VerdictKind::Ok ? "PASS" : "FAIL",
                       to_string(kind), mark(compile), mark(run),
                       tests ? fmt::format("tests {}/{}", tests->passed, tests->total) : std::string("tests—"),
                       text::take_chars(detail, 60));
}

std::string FailBreakdown::summary_line() const {
    std::uint32_t failures = 0;
    for (auto c : {no_code, compile, runtime, tests, unknown}) failures = saturating_add(failures, c);
    if (failures == 0) return fmt::format("{} ok", ok);
    std::vector<std::string> parts;
    const std::pair<std::uint32_t, const char*> named[] = {
        {compile, "compile"}, {tests, "tests"}, {runtime, "runtime"}, {no_code, "no_code"}, {unknown, "unknown"}};
    for (const auto& [count, word] : named)
        if (count > 0) parts.push_back(fmt::format("{} {}", count, word));
    return fmt::format("{} échecs = {}", failures, text::join(parts, " / "));
}

std::optional<CodeBlock> extract_code(std::string_view text) {
    constexpr std::string_view FENCE = "```";
    const auto open = text.find(FENCE);
    if (open == std::string_view::npos) return std::nullopt;
    const auto newline = text.find('\n', open + FENCE.size());
    if (newline == std::string_view::npos) return std::nullopt;
    const auto close = text.find(FENCE, newline + 1);
    if (close == std::string_view::npos) return std::nullopt;
    CodeBlock block;
    block.tag = text::lower(text::trim(text.substr(open + FENCE.size(), newline - open - FENCE.size())));
    block.code = std::string(text.substr(newline + 1, close - newline - 1));
    return block;
}

std::string unescape_tests(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        const char next = text[i + 1];
        if (next == 'n') {
            out.push_back('\n');
        } else if (next == '"' || next == '\\') {
            out.push_back(next);
        } else {
            out.push_back(c);
            out.push_back(next);
        }
        ++i;
    }
    return out;
}

std::string first_error(std::string_view output) {
    const auto all = text::lines(output);
    if (all.empty()) return "erreur";
    std::string_view chosen = all.front();
    for (auto line : all)
        if (text::contains(text::lower(line), "error")) {
            chosen = line;
            break;
        }
    return text::take_chars(chosen, 100);
}

TestCount parse_rust_test_output(std::string_view output, bool success) {
    constexpr std::string_view HEAD = "test result:";
    for (auto line : text::lines(output)) {
        if (line.size() <= 11 || !text::starts_with(line, HEAD)) continue;
        const auto words = text::split_whitespace(line.substr(HEAD.size()));
        auto number = [](std::string_view w) -> std::uint32_t {
            while (!w.empty() && !text::is_ascii_digit(w.front())) w.remove_prefix(1);
            while (!w.empty() && !text::is_ascii_digit(w.back())) w.remove_suffix(1);
            return text::parse_u32(w).value_or(0);
        };
        std::uint32_t passed = 0, failed = 0;
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (words[i].size() < 6) continue;
            if (text::starts_with(words[i], "passed")) passed = number(words[i - 1]);
            if (text::starts_with(words[i], "failed")) failed = number(words[i - 1]);
        }
        return TestCount{passed, saturating_add(passed, failed)};
    }
    return success ? TestCount{1, 1} : TestCount{0, 1};
}

Verdict judge_text(const fs::path& folder, std::string_view input, const std::optional<std::string>& raw_tests) {
    std::optional<std::string> tests;
    if (raw_tests) tests = unescape_tests(*raw_tests);

    const auto block = extract_code(input);
    if (!block) {
        if (text::contains(input, "fn ") && text::contains(input, "{"))
            return judge_rust(folder, input, tests).with_kind();
        Verdict v;
        v.detail = std::string(NO_BLOCK);
        return v.with_kind();
    }
    const std::string language = language_of(block->tag);
    Verdict v;
    if (language == "rust")
        v = judge_rust(folder, block->code, tests);
    else if (language == "python")
        v = judge_python(folder, block->code, tests);
    else if (language == "js")
        v = judge_js(folder, block->code);
    else if (language == "html")
        v = judge_html(folder, block->code);
    else
        v = bare(fmt::format("langage {} non jugé", block->tag), block->tag);
    return v.with_kind();
}

std::pair<std::string, std::string> judge_code_legacy(const fs::path& folder, std::string_view input) {
    const Verdict v = judge_text(folder, input, std::nullopt);
    std::string line;
    if (!v.language && !v.compile)
        line = "— pas de code";
    else if (v.detail.starts_with(JUDGE_UNAVAILABLE))
        line = "? non jugé";  // the machine failed, not the answer
    else if (v.kind == VerdictKind::Ok)
        line = "✅ " + v.summary_line();
    else if (v.compile == false || v.run == false)
        line = "❌ " + v.summary_line();
    else
        line = "? " + v.summary_line();
    return {std::move(line), v.detail};
}

std::optional<std::string> tool_for(std::string_view input) {
    const auto block = extract_code(input);
    if (!block) {
        if (text::contains(input, "fn ") && text::contains(input, "{")) return "rustc";
        return std::nullopt;
    }
    const std::string language = language_of(block->tag);
    if (language == "rust") return "rustc";
    if (language == "python") return "python3";
    if (language == "js") return "node";
    return std::nullopt;
}

namespace {

// What the witness program prints: a tool that builds and runs it says so.
constexpr std::string_view WITNESS_OUTPUT = "vorlane-temoin-ok";

// What the witness test build prints when its one test passed.
constexpr std::string_view WITNESS_TESTS_OUTPUT = "test result: ok. 1 passed";

// Why one step of the witness failed, `what` naming the step ("rustc ne
// compile pas le programme témoin"); none when it ended well (and printed
// `expected`, when one is given).
std::optional<std::string> witness_failure(const ToolRun& step, std::string_view what, std::chrono::seconds limit,
                                           std::string_view expected = {}) {
    switch (step.end) {
        case ToolRun::End::NotStarted: return fmt::format("{} : {}", what, step.error);
        case ToolRun::End::TimedOut: return fmt::format("{} : {}", what, timed_out(limit));
        case ToolRun::End::Exited:
            if (step.exit_code < 0) return fmt::format("{} : arrêté par un signal", what);
            if (!step.success)
                return fmt::format("{} : code de sortie {} : {}", what, step.exit_code, first_error(step.err + step.out));
            if (!expected.empty() && !text::contains(step.out, expected))
                return fmt::format("{} : sortie inattendue", what);
            return std::nullopt;
    }
    return std::nullopt;
}

// Builds and runs, in a folder of its own under `folder` (removed after),
// a program known to be right in the tool's language, each way the judge
// builds and runs an answer: a tool that answers for its version but cannot
// build (a compiler without its linker, or without the test harness its test
// builds link) or run a file (an interpreter without its library) judges no
// answer.
std::optional<std::string> witness_unavailable(std::string_view tool, const fs::path& folder) {
    const fs::path dir = folder / fmt::format("temoin-{}", message::unique_id());
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    const std::string line(WITNESS_OUTPUT);
    if (tool == "rustc") {
        if (auto cause = write_whole(dir / "t.rs", fmt::format("fn main() {{\n    println!(\"{}\");\n}}\n", line)))
            return fmt::format("programme témoin non écrit : {}", *cause);
        if (auto cause = write_whole(dir / "tt.rs", fmt::format("#[test]\nfn temoin() {{\n    assert_eq!(\"{}\".len(), {});\n}}\n",
                                                                line, line.size())))
            return fmt::format("programme témoin non écrit : {}", *cause);
        const auto source = platform::linux_path(dir / "t.rs");
        const auto program = platform::linux_path(dir / "t_bin");
        const auto tests_source = platform::linux_path(dir / "tt.rs");
        const auto tests_program = platform::linux_path(dir / "tt_bin");
        for (const auto* path : {&source, &program, &tests_source, &tests_program})
            if (!*path) return path->error();
        // The two builds go side by side: the witness costs one compile's time.
        auto tests_built = std::async(std::launch::async, [&] {
            return run_tool("rustc", {"--edition", "2021", "--test", "-o", *tests_program, *tests_source}, dir,
                            COMPILE_LIMIT);
        });
        const ToolRun built = run_tool("rustc", {"--edition", "2021", "-o", *program, *source}, dir, COMPILE_LIMIT);
        const ToolRun built_tests = tests_built.get();
        if (auto why = witness_failure(built, "rustc ne compile pas le programme témoin", COMPILE_LIMIT)) return why;
        if (auto why = witness_failure(run_tool(*program, {}, dir, RUN_LIMIT),
                                       "le programme témoin compilé par rustc ne s'exécute pas", RUN_LIMIT, line))
            return why;
        if (auto why = witness_failure(built_tests, "rustc ne compile pas le programme témoin de tests", COMPILE_LIMIT))
            return why;
        return witness_failure(run_tool(*tests_program, {}, dir, RUN_LIMIT),
                               "le programme témoin de tests compilé par rustc ne s'exécute pas", RUN_LIMIT,
                               WITNESS_TESTS_OUTPUT);
    }
    const bool python = tool == "python3";
    const fs::path file = dir / (python ? "t.py" : "t.js");
    if (auto cause = write_whole(
            file, python ? fmt::format("print(\"{}\")\n", line) : fmt::format("console.log(\"{}\");\n", line)))
        return fmt::format("programme témoin non écrit : {}", *cause);
    const auto source = platform::linux_path(file);
    if (!source) return source.error();
    if (auto why = witness_failure(run_tool(std::string(tool), {*source}, dir, RUN_LIMIT),
                                   fmt::format("{} n'exécute pas le programme témoin", tool), RUN_LIMIT, line))
        return why;
    // The check the judge makes before it runs an answer.
    std::vector<std::string> check = {"--check", *source};
    if (python) check = {"-m", "py_compile", *source};
    return witness_failure(run_tool(std::string(tool), std::move(check), dir, COMPILE_LIMIT),
                           fmt::format("{} ne vérifie pas le programme témoin", tool), COMPILE_LIMIT);
}

}  // namespace

std::optional<std::string> tool_unavailable(std::string_view tool, const fs::path& folder) {
    if (!platform::find_executable(tool)) return fmt::format("{} introuvable sur le PATH", tool);
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const ToolRun probe = run_tool(std::string(tool), {"--version"}, folder, COMPILE_LIMIT);
    switch (probe.end) {
        case ToolRun::End::NotStarted: return fmt::format("{} ne démarre pas : {}", tool, probe.error);
        case ToolRun::End::TimedOut: return fmt::format("{} --version sans réponse ({} s)", tool, COMPILE_LIMIT.count());
        case ToolRun::End::Exited:
            if (probe.success) return witness_unavailable(tool, folder);
            if (probe.exit_code < 0) return fmt::format("{} --version arrêté par un signal", tool);
            return fmt::format("{} --version échoue (code {}) : {}", tool, probe.exit_code,
                               first_error(probe.err + probe.out));
    }
    return std::nullopt;
}

bool tool_not_started(const Verdict& v) {
    const auto starts = [&](std::span<const std::string_view> prefixes) {
        return std::ranges::any_of(prefixes, [&](std::string_view p) { return v.detail.starts_with(p); });
    };
    if (!v.compile) return starts(CHECK_TOOL_MISSING);
    return v.compile == true && !v.run && starts(RUN_TOOL_MISSING);
}

}  // namespace vorlane::judge
