/*
 * Runs a consultation on an Ollama model in two steps: inject carries out the whole generation and
 * parks the finished result in the handle, then collect hands that result over once. The handle
 * made by attach holds the client and the pending slot, so the answer lives there and not in the
 * provider. Both steps validate the nonce first, and collect accepts only the one inject stored.
 * Build requests are turned down by preflight and inject alike.
 */
#include "pilot/ollama_provider.hpp"

#include "support/text.hpp"

namespace vorlane::provider {

namespace {

std::unexpected<ProviderError> failed(std::string message, ProviderState state = ProviderState::Failed) {
    return std::unexpected(ProviderError{std::move(message), state});
}

ProviderCollectResult measured(const ollama::Metered& generated) {
    return ProviderCollectResult{generated.prompt_tokens,
                                 generated.generated_tokens,
                                 std::nullopt,
                                 "compteurs fournis par Ollama",
                                 TokenAccounting::Measured,
                                 std::string(text::trim(generated.response))};
}

}  // namespace

ProviderResult<OllamaHandle> OllamaProvider::attach() const {
    return OllamaHandle{std::nullopt, ollama::Ollama::make(model), std::nullopt};
}

ProviderResult<ProviderPreflight> OllamaProvider::preflight(RequestKind kind) const {
    // A build request gets a returned preflight whose state is Failed, while an unavailable model
    // comes back as an error, so a caller has to look at both.
    if (kind == RequestKind::Build)
        return ProviderPreflight{"Ollama direct n'expose que la consultation", true, false, ProviderState::Failed};
    if (auto available = ollama::Ollama::make(model).ensure_available(); !available)
        return failed(available.error());
    return ProviderPreflight{"runtime et modèle Ollama prêts", true, false, ProviderState::Ready};
}

ProviderResult<void> OllamaProvider::inject(OllamaHandle& handle, const InjectRequest& request) const {
    if (auto valid = validate_nonce(request.nonce); !valid) return std::unexpected(valid.error());
    if (request.kind == RequestKind::Build) return failed("construction Ollama directe non supportée");
    // Cleared before generating, so that a failed generation leaves nothing to collect, not even
    // the answer of an earlier inject.
    handle.pending.reset();
    handle.cancel_file = request.cancel_file;

    auto failure = [&](const std::string& message) {
        return failed(message, state_from_error(message, request.cancel_file));
    };
    // Controlled or not, the generation ends by the request's deadline.
    const clock::Deadline deadline = request.deadline.value_or(clock::deadline_after(request.limit));
    ProviderCollectResult result;
    if (request.controlled) {
        auto generated = handle.client.generate_metered_controlled(request.prompt, request.system, deadline,
                                                                   request.cancel_file);
        if (!generated) return failure(generated.error());
        result = measured(*generated);
    } else {
        auto generated = handle.client.generate_preferring_counts(request.prompt, request.system, deadline);
        if (!generated) return failure(generated.error().plain);
        if (generated->metered) {
            result = measured(*generated->metered);
        } else {
            // Servers that give no counts still answer: count characters instead.
            const std::string& plain = generated->response;
            // The division rounds down: 10 characters count as 2 tokens, 3 as 0. Characters are
            // counted before the trim, so surrounding blanks weigh in.
            result = ProviderCollectResult{std::nullopt,
                                           std::nullopt,
                                           text::char_count(plain) / 4,
                                           "estimation historique caractères/4",
                                           TokenAccounting::Estimated,
                                           std::string(text::trim(plain))};
        }
    }
    handle.pending.emplace(request.nonce, std::move(result));
    return {};
}

ProviderResult<ProviderCollectResult> OllamaProvider::collect(OllamaHandle& handle,
                                                              const CollectRequest& request) const {
    if (auto valid = validate_nonce(request.nonce); !valid) return std::unexpected(valid.error());
    if (!handle.pending) return failed("aucune réponse Ollama à collecter");
    // A mismatch leaves the pending answer in place, so the right nonce can still collect it.
    if (handle.pending->first != request.nonce) return failed("réponse Ollama liée à un autre run_nonce");
    ProviderCollectResult result = std::move(handle.pending->second);
    // Moving the result out does not empty the optional: without this reset, a second collect
    // would return a moved-from result instead of an error.
    handle.pending.reset();
    return result;
}

}  // namespace vorlane::provider
