/*
 * Checks the shape of a run nonce and sorts an error text into a provider state. The sorting looks
 * at the cancel file before the words, so a run asked to stop is reported as cancelled whatever
 * its error says.
 */
#include "pilot/provider.hpp"

#include "pilot/pilot_config.hpp"
#include "support/text.hpp"

namespace vorlane::provider {

ProviderResult<void> validate_nonce(std::string_view nonce) {
    bool valid = !nonce.empty() && nonce.size() <= 96;
    for (char c : nonce) valid = valid && (text::is_ascii_alnum(c) || c == '_' || c == '-');
    if (!valid) return std::unexpected(ProviderError{"run_nonce provider invalide", ProviderState::Failed});
    return {};
}

ProviderState state_from_error(std::string_view message, const std::optional<std::filesystem::path>& cancel_file) {
    if (pilot::cancelled(cancel_file)) return ProviderState::Cancelled;
    const std::string lowered = text::ascii_lower(message);
    // Tested before the timeout words, so a text holding both, such as "annulé après timeout",
    // counts as cancelled.
    if (text::contains(lowered, "annul")) return ProviderState::Cancelled;
    if (text::contains(lowered, "délai") || text::contains(lowered, "timeout") || text::contains(lowered, "timed out"))
        return ProviderState::TimedOut;
    return ProviderState::Failed;
}

}  // namespace vorlane::provider
