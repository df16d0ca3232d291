// The capability ladder: five Rust exercises of rising difficulty, each with
// its assertions, a gold answer the judge must accept and a bad one it must
// refuse; the first rung whose gold answer is not validated is the frontier.
#include <fmt/format.h>

#include "missions/proofrig.hpp"

namespace vorlane::proofrig {

namespace fs = std::filesystem;

namespace {

// The divisor 15 is tested first because a multiple of 15 also divides by 3: at i = 15 a leading
// test on 3 would answer "Fizz". For n = 0 the range 1..=n is empty and so is the result.
constexpr std::string_view kFizzbuzzGold = R"rs(```rust
pub fn fizzbuzz(n: u32) -> Vec<String> {
    (1..=n).map(|i| {
        if i % 15 == 0 { "FizzBuzz".into() }
        else if i % 3 == 0 { "Fizz".into() }
        else if i % 5 == 0 { "Buzz".into() }
        else { i.to_string() }
    }).collect()
}
```)rs";

// A unit closes the number before it: "2h30m" adds 2 * 3600, then 30 * 60, giving the 9000 the
// rung asserts. A unit without digits, such as "h", returns None at once, and "10" returns None at
// the end because `digits` is still true. Oversized numbers saturate instead of overflowing.
constexpr std::string_view kParseDurationGold = R"rs(```rust
pub fn parse_duration(s: &str) -> Option<u64> {
    if s.is_empty() {
        return None;
    }
    let mut total: u64 = 0;
    let mut number: u64 = 0;
    let mut digits = false;
    for c in s.chars() {
        if let Some(d) = c.to_digit(10) {
            number = number.saturating_mul(10).saturating_add(d as u64);
            digits = true;
            continue;
        }
        if !digits {
            return None;
        }
        let unit = match c {
            'h' => 3600,
            'm' => 60,
            's' => 1,
            _ => return None,
        };
        total = total.saturating_add(number.saturating_mul(unit));
        number = 0;
        digits = false;
    }
    if digits {
        return None;
    }
    Some(total)
}
```)rs";

// Each closing bracket must match the last one opened: in "(]" the `]` expects `[` but pops `(`,
// so the answer is false. Popping an empty stack gives None, which also refuses a lone ")". "(()"
// passes the loop but leaves one `(` on the stack, hence the final check.
constexpr std::string_view kBalancedParensGold = R"rs(```rust
pub fn balanced_parens(s: &str) -> bool {
    let mut stack = Vec::new();
    for c in s.chars() {
        let open = match c {
            '(' | '[' | '{' => {
                stack.push(c);
                continue;
            }
            ')' => '(',
            ']' => '[',
            '}' => '{',
            _ => continue,
        };
        if stack.pop() != Some(open) {
            return false;
        }
    }
    stack.is_empty()
}
```)rs";

// The kind word of the first verdict, "?" without any.
std::string first_kind(const judge::ArrangementScore& score) {
    // Calling `front()` on an empty vector is undefined, so this case must return first.
    if (score.verdicts.empty()) return "?";
    return std::string(judge::to_string(score.verdicts.front().kind));
}

}  // namespace

// The rungs must stay in rising difficulty, since the frontier is the first failure in this order.
// Each bad answer keeps the gold signature and breaks at least one assertion: a - b gives 0 for
// add(2, 2), and the even-length test accepts "(]".
std::vector<LadderRung> default_ladder() {
    // The fields are positional. Where the assertions span two adjacent literals, the compiler
    // joins them into one string.
    return {
        LadderRung{"add", "add(a,b) -> somme", "assert_eq!(add(2, 2), 4); assert_eq!(add(-1, 1), 0);",
                   "```rust\npub fn add(a: i32, b: i32) -> i32 { a + b }\n```",
                   "```rust\npub fn add(a: i32, b: i32) -> i32 { a - b }\n```", 1},
        LadderRung{"reverse_string", "reverse_string(s) -> miroir",
                   R"rs(assert_eq!(reverse_string("abc"), "cba"); assert_eq!(reverse_string(""), "");)rs",
                   "```rust\npub fn reverse_string(s: &str) -> String { s.chars().rev().collect() }\n```",
                   "```rust\npub fn reverse_string(s: &str) -> String { s.to_string() }\n```", 2},
        LadderRung{"fizzbuzz", "fizzbuzz(n) -> Vec<String>",
                   R"rs(assert_eq!(fizzbuzz(3), vec!["1".to_string(),"2".to_string(),"Fizz".to_string()]); )rs"
                   R"rs(assert_eq!(fizzbuzz(5).last().unwrap(), "Buzz");)rs",
                   std::string(kFizzbuzzGold),
                   "```rust\npub fn fizzbuzz(n: u32) -> Vec<String> { (1..=n).map(|i| i.to_string()).collect() }\n```",
                   3},
        LadderRung{"parse_duration", R"rs(parse_duration("2h30m") -> Option<u64> secondes)rs",
                   R"rs(assert_eq!(parse_duration("2h30m"), Some(9000)); assert_eq!(parse_duration("45s"), Some(45)); )rs"
                   R"rs(assert_eq!(parse_duration(""), None); assert_eq!(parse_duration("10"), None);)rs",
                   std::string(kParseDurationGold),
                   "```rust\npub fn parse_duration(_s: &str) -> Option<u64> { Some(0) }\n```", 4},
        LadderRung{"balanced_parens", "balanced_parens(s) -> bool",
                   R"rs(assert!(balanced_parens("()")); assert!(balanced_parens("([]){}")); )rs"
                   R"rs(assert!(!balanced_parens("(]")); assert!(!balanced_parens("(()")); assert!(balanced_parens(""));)rs",
                   std::string(kBalancedParensGold),
                   "```rust\npub fn balanced_parens(s: &str) -> bool { s.len() % 2 == 0 }\n```", 5},
    };
}

// A refused answer is a result and the climb goes on; an error from the judge itself ends the run
// without a report, even if earlier rungs were already observed.
Result<LadderRun> run_ladder_offline(const fs::path& folder, std::uint32_t n, const LadderObserver& observe) {
    const std::uint32_t runs = bench_runs(n);
    const auto ladder = default_ladder();
    // These are views, not copies: `ladder` must outlive them and stay unchanged.
    std::vector<std::string_view> answers;
    for (const auto& rung : ladder) answers.insert(answers.end(), {rung.gold, rung.bad});
    // Every answer is presented before the first judging, so a failure here comes before any
    // observer call.
    if (auto ready = require_tools(folder, answers); !ready) return std::unexpected(ready.error());

    LadderRun run;
    for (const auto& rung : ladder) {
        // The suffixes keep the two cases of a rung apart by name; both get the same assertions
        // and the same number of runs.
        auto judged_gold = judge_case(rung.name + "-gold", folder, rung.gold, rung.tests, runs, 50);
        if (!judged_gold) return std::unexpected(judged_gold.error());
        auto judged_bad = judge_case(rung.name + "-bad", folder, rung.bad, rung.tests, runs, 50);
        if (!judged_bad) return std::unexpected(judged_bad.error());
        const auto& gold = *judged_gold;
        const auto& bad = *judged_bad;
        LadderStepResult r;
        r.name = rung.name;
        r.difficulty = rung.difficulty;
        r.gold_quality = gold.quality;
        r.gold_ic_low = gold.wilson_low;
        r.gold_ic_high = gold.wilson_high;
        r.gold_n = gold.n;
        r.gold_kind = first_kind(gold);
        r.bad_kind = first_kind(bad);
        // Comparisons with NaN are false, so a NaN quality sets neither flag.
        r.gold_ok = gold.quality >= 99;
        // Qualities are percentages: a bad answer at 0 counts as refused, one at 50 does not.
        r.bad_fails = bad.quality <= 1;
        run.results.push_back(std::move(r));
        // The push comes first, so the count starts at 1 and `back()` is the rung just judged. A
        // later push may move the results, so an observer must not keep the reference.
        if (observe) observe(static_cast<std::uint32_t>(run.results.size()), static_cast<std::uint32_t>(ladder.size()),
                             run.results.back());
    }

    // This text stays when every gold answer passes. Only `gold_ok` decides the frontier; a bad
    // answer that gets through shows in its own column.
    std::string frontier = "(aucune — gold passe tout)";
    for (const auto& r : run.results) {
        if (!r.gold_ok) {
            frontier = r.name;
            break;
        }
    }
    std::string out = "# Ladder offline — validation juge + frontière\n\n";
    out += "| marche | diff | gold% | gold kind | bad échoue? | bad kind |\n";
    out += "|---|---:|---:|---|---|---|\n";
    // The percentage is rounded for display only: 98.6 prints as 99 although `gold_ok` is false.
    for (const auto& r : run.results)
        out += fmt::format("| {} | {} | {:.0f} | {} | {} | {} |\n", r.name, r.difficulty, r.gold_quality, r.gold_kind,
                           r.bad_fails ? "oui" : "NON⚠️", r.bad_kind);
    out += fmt::format("\n**Frontière (offline gold)** : première marche non validée = `{}`\n\n", frontier);
    out += "*Offline = le juge doit accepter gold et refuser bad. Pour la frontière modèle live, brancher `vorlane "
           "ladder` + Ollama.*\n";
    run.report = std::move(out);
    return run;
}

}  // namespace vorlane::proofrig
