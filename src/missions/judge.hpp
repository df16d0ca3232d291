#pragma once
// The code judge: the first fenced block of a generated text is written into a
// fresh working folder, compiled and run with the local tool of its language
// (rustc, python3, node), optionally with tests, and the outcome becomes a
// `Verdict`. The judge never fails: a missing tool, a compile error, a crash,
// a program that never ends are all verdicts whose detail says what happened.
//
// Arrangement scores turn the verdicts of several runs of one arrangement of
// agents into a success rate with a 95 % Wilson interval.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::judge {

// A compile waits at most this long, a judged program (or its tests) this long;
// past it the whole process group is killed and the step has failed.
inline constexpr std::chrono::seconds COMPILE_LIMIT{120};
inline constexpr std::chrono::seconds RUN_LIMIT{30};

enum class VerdictKind : std::uint8_t { NoCode = 0, Compile = 1, Runtime = 2, Tests = 3, Ok = 4, Unknown = 5 };

// "no_code", "compile", "runtime", "tests", "ok", "unknown".
std::string_view to_string(VerdictKind kind);
std::optional<VerdictKind> parse_kind(std::string_view word);

struct TestCount {
    std::uint32_t passed = 0;
    std::uint32_t total = 0;
    bool operator==(const TestCount&) const = default;
};

struct Verdict {
    std::string detail;
    std::optional<std::string> language;
    std::optional<TestCount> tests;
    // Unset: the step was not run (or its tool could not be started);
    // false: it failed; true: it passed.
    std::optional<bool> compile;
    std::optional<bool> run;
    VerdictKind kind = VerdictKind::Unknown;

    // The same verdict with its kind derived from the other fields.
    Verdict with_kind() const;
    // "PASS | ok | compile✅ | run✅ | tests 1/1 | rustc --test OK (1/1)".
    std::string summary_line() const;

    bool operator==(const Verdict&) const = default;
};

// How many verdicts of each kind a list holds.
struct FailBreakdown {
    std::uint32_t no_code = 0;
    std::uint32_t compile = 0;
    std::uint32_t runtime = 0;
    std::uint32_t tests = 0;
    std::uint32_t unknown = 0;
    std::uint32_t ok = 0;

    // "3 ok", or "3 échecs = 1 compile / 2 tests".
    std::string summary_line() const;
};

// Judges the first fenced block of `text` (or the whole text when it looks
// like Rust without a fence), with the given tests; working folders are
// created inside `folder`, which should be absolute.
Verdict judge_text(const std::filesystem::path& folder, std::string_view text,
                   const std::optional<std::string>& tests);

// The tool the judge starts for `text` ("rustc", "python3" or "node"), or
// none when it would start none of these (no code, markup, another language).
std::optional<std::string> tool_for(std::string_view text);

// Why `tool` cannot judge anything on this machine, or none when it can: it is
// not on the search path, it cannot be started, asked for its version it
// does not answer with success within the compile limit (a rustup shim
// without a toolchain, a wrapper whose target is gone), or it cannot build,
// check and run a small program known to be right every way the judge does,
// printing its one line ("rustc ne compile pas le programme témoin : …" for
// a compiler without its linker, "rustc ne compile pas le programme témoin
// de tests : …" for one without its test harness, "python3 n'exécute pas le
// programme témoin : …"). `folder` is where the
// question is asked from, created when missing; the witness's own folder in
// it is removed after.
std::optional<std::string> tool_unavailable(std::string_view tool, const std::filesystem::path& folder);

// True when the verdict's own tool could not be used (absent, not started, or
// its launcher answered 126 or 127): the verdict says nothing about the
// answer. A compile that ran and failed is the answer's failure, never this.
bool tool_not_started(const Verdict& verdict);

// Judges without tests; returns the marked line the command line prints
// ("✅ …", "❌ …", "? …" or "— pas de code") and the verdict's detail.
std::pair<std::string, std::string> judge_code_legacy(const std::filesystem::path& folder, std::string_view text);

// The pieces of judging that callers and tests look at on their own.

struct CodeBlock {
    std::string tag;   // trimmed and lower-cased
    std::string code;  // unchanged, its final newline included
};
// The first fenced block, or none when its fence, tag line or closing fence is missing.
std::optional<CodeBlock> extract_code(std::string_view text);
// "\n" → newline, "\"" → quote, "\\" → backslash; other backslashes stay.
std::string unescape_tests(std::string_view text);
// The first line mentioning "error", else the first line, else "erreur"; at most 100 characters.
std::string first_error(std::string_view text);
// (passed, passed + failed) read from the first "test result:" line, else
// (1, 1) or (0, 1) by the run's success.
TestCount parse_rust_test_output(std::string_view output, bool success);

struct ArrangementScore {
    std::string name;
    std::vector<Verdict> verdicts;
    double quality = 0;      // percent of verdicts of kind ok, 2 decimals
    double wilson_low = 0;   // 95 % Wilson interval, percent, 2 decimals
    double wilson_high = 0;
    double mean_tokens = 0;
    double mean_seconds = 0;
    std::uint32_t n = 0;
    std::uint32_t successes = 0;

    // Kinds are derived again from each verdict's fields; the two number
    // lists are averaged on their own, whatever their lengths.
    static ArrangementScore from_verdicts(std::string name, std::vector<Verdict> verdicts,
                                          const std::vector<std::uint64_t>& tokens_per_run,
                                          const std::vector<std::uint64_t>& seconds_per_run);
};

// Judges every artifact in order, each in its own working folder under `folder`.
std::vector<Verdict> judge_artifacts(const std::filesystem::path& folder, const std::vector<std::string>& artifacts,
                                     const std::optional<std::string>& tests);

// Creates `folder` when missing, judges the artifacts and scores them.
ArrangementScore score_artifacts(std::string name, const std::filesystem::path& folder,
                                 const std::vector<std::string>& artifacts, const std::optional<std::string>& tests,
                                 const std::vector<std::uint64_t>& tokens_per_run,
                                 const std::vector<std::uint64_t>& seconds_per_run);

}  // namespace vorlane::judge
