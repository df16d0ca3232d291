/*
 * Decides whether one command line may serve as a gate, returning at the first rule it breaks. The
 * trimmed text passes through the length limit, the operator search, the inline-code list, the
 * firewall shared with prompts, and last the list of allowed beginnings. A command must pass them
 * all, so an allowed tool name does not excuse a firewall finding.
 */
#include "workspace/gate_command.hpp"

#include <array>
#include <string>
#include <vector>

#include "support/text.hpp"
#include "workspace/control.hpp"

namespace vorlane::pilot {

namespace {

// Counted in bytes after trimming, so an accented UTF-8 letter uses more than one; exactly 500
// still passes.
constexpr std::size_t kMaxCommandBytes = 500;

using namespace std::string_view_literals;
// The "sv" suffix keeps the NUL as a one-byte pattern. A plain "\0" would become an empty view,
// which is found in every command and would refuse them all.
constexpr std::array<std::string_view, 11> kOperators = {"\n", "\r", "\0"sv, "&&", "||", ";", "|", "$(", ">", "<", "`"};

// Needed because "python " and "node " are allowed beginnings, which "python -c" and "node -e"
// would otherwise satisfy.
constexpr std::array<std::string_view, 4> kInlineCode = {"python -c", "python3 -c", "node -e", "ruby -e"};

// An entry ending in a blank requires an argument: "make test" passes, but "make" alone does not,
// whereas "ctest" may stand alone.
constexpr std::array<std::string_view, 27> kAllowedPrefixes = {
    "cargo ", "npm ",           "pnpm ",         "yarn ",      "bun ",          "deno ",      "uv ",
    "tox",    "pytest",         "python ",       "python3 ",   "node ",         "go test",    "dotnet test",
    "mvn ",   "gradle ",        "./gradlew ",    "zig build test", "swift test", "phpunit",   "composer test",
    "make ",  "cmake ",         "ctest",         "git diff",   "git status",    "test "};

bool has_allowed_prefix(std::string_view lowered) {
    // A local script may be run with "./" as long as it does not climb out of the project.
    if (lowered.starts_with("./") && lowered.find("../") == std::string_view::npos) return true;
    for (auto p : kAllowedPrefixes)
        if (lowered.starts_with(p)) return true;
    return false;
}

}  // namespace

Result<void> validate_gate_command(std::string_view command) {
    const std::string_view trimmed = text::trim(command);
    if (trimmed.empty() || trimmed.size() > kMaxCommandBytes) return fail("commande de gate vide ou trop longue");
    for (auto op : kOperators)
        if (trimmed.find(op) != std::string_view::npos)
            return fail("le gate doit être une commande unique, sans opérateur shell");
    const std::string lowered = text::ascii_lower(trimmed);
    for (auto p : kInlineCode)
        if (lowered.starts_with(p)) return fail("le code inline est interdit dans un gate");
    // Applies to allowed tools too: "cargo run -- truncate db" is refused as a file deletion
    // because it contains "truncate ".
    const auto threats = control::firewall_scan(trimmed);
    if (!threats.empty()) {
        std::vector<std::string> labels;
        for (auto t : threats) labels.emplace_back(control::label(t));
        return fail("gate refusé par le pare-feu : " + text::join(labels, ", "));
    }
    if (!has_allowed_prefix(lowered)) return fail("exécutable de gate non autorisé");
    return {};
}

}  // namespace vorlane::pilot
