/*
 * Turns option text into numbers or a French refusal, and carries failures as plain strings in
 * std::unexpected. A failure already shown to the user travels as one marker string, which
 * is_usage_exit recognises by comparing the whole text, so no separate error type is needed. The
 * number parsers escape control characters in a refused value before quoting it.
 */
#include "support/command_values.hpp"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "support/text.hpp"

namespace vorlane {

std::unexpected<std::string> io_other(std::string message) { return std::unexpected(std::move(message)); }

namespace {

// Never a French message: it starts with a NUL byte.
const std::string kUsageShown("\0usage", 6);

}  // namespace

std::unexpected<std::string> usage_exit(std::string_view usage) {
    // Standard output is flushed first, so that what the command printed earlier comes ahead of
    // the usage text when both streams share a terminal.
    std::fflush(stdout);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return quiet_failure();
}

std::unexpected<std::string> quiet_failure() { return std::unexpected(kUsageShown); }

bool is_usage_exit(const std::string& error) { return error == kUsageShown; }

std::string me() {
    const char* v = std::getenv("VORLANE_ME");
    if (v && text::is_valid_utf8(v)) return v;
    return "zudar";
}

Result<std::uint64_t> parse_num(std::string_view value, std::string_view option) {
    if (auto v = text::parse_u64(value, true)) return *v;
    return io_other("valeur invalide pour " + std::string(option) + " : " + text::escape_controls(value));
}

Result<std::uint32_t> parse_num_u32(std::string_view value) {
    if (auto v = text::parse_u32(value, true)) return *v;
    return io_other("valeur invalide pour --max-turns : " + text::escape_controls(value));
}

Result<std::uint64_t> parse_monthly_minor(std::string_view value) {
    const std::string text = text::replace_all(text::trim(value), ",", ".");
    const std::size_t dot = text.find('.');
    // Without a dot, substr takes the whole text. A second separator stays in the fraction and is
    // refused there: "1.2.3" leaves "2.3".
    const std::string_view whole = std::string_view(text).substr(0, dot);
    const std::string_view fraction = dot == std::string::npos ? std::string_view() : std::string_view(text).substr(dot + 1);
    const auto all_digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), text::is_ascii_digit); };
    if (whole.empty() || !all_digits(whole) || fraction.size() > 2 || !all_digits(fraction))
        return io_other("montant mensuel invalide");
    const auto units = text::parse_u64(whole);
    if (!units) return io_other("montant mensuel invalide");
    // One decimal counts as tenths: 12.5 is 1250, 12.05 is 1205.
    std::uint64_t cents = 0;
    if (!fraction.empty()) cents = *text::parse_u64(fraction) * (fraction.size() == 1 ? 10 : 1);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Dividing first keeps the product from wrapping. The largest whole part, 184467440737095516,
    // leaves room for 15 cents; with 16 it is refused.
    if (*units > kMax / 100 || *units * 100 > kMax - cents) return io_other("montant mensuel trop élevé");
    return *units * 100 + cents;
}

}  // namespace vorlane
