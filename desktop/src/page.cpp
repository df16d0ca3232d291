/*
 * Unpacks the embedded page and pairs it with a content-security policy made for that one load.
 * `serve` checks the path, decompresses the page, draws a nonce, then writes it into both the HTML
 * and the policy. Nothing is kept between calls, so each load decompresses again.
 */
#include "page.hpp"

#include <brotli/decode.h>

#include <vector>

#include "support/random.hpp"
#include "support/text.hpp"

namespace vorlane::desktop::generated {
// Written by the build from desktop/page.
extern const unsigned char kIndexBrotli[];
extern const std::size_t kIndexBrotliSize;
extern const std::size_t kIndexSize;
extern const char kIndexScriptHash[];
}  // namespace vorlane::desktop::generated

namespace vorlane::desktop {

Result<std::string> index_html() {
    std::string out(generated::kIndexSize, '\0');
    // Holds the buffer's capacity going in and the number of bytes produced coming out, so a page
    // shorter than its built size is refused as well as a damaged one.
    std::size_t size = out.size();
    const auto status = BrotliDecoderDecompress(generated::kIndexBrotliSize, generated::kIndexBrotli, &size,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != out.size()) return fail("page embarquée illisible");
    return out;
}

std::string_view index_script_hash() { return generated::kIndexScriptHash; }

std::string served_policy(std::string_view configured, std::string_view style_nonce, std::string_view script_hash) {
    struct Directive {
        std::string name;
        std::string value;
    };
    std::vector<Directive> directives;
    for (const std::string& part : text::split(configured, ";")) {
        const std::string_view d = text::trim(part);
        if (d.empty()) continue;
        const auto space = d.find(' ');
        // A directive without a value has no space; `find` then gives npos and the whole text
        // becomes the name.
        directives.push_back({std::string(d.substr(0, space)), std::string(d)});
    }
    const auto add = [&](std::string_view name, const std::string& source) {
        for (Directive& d : directives)
            if (d.name == name) {
                d.value += " " + source;
                return;
            }
        directives.push_back({std::string(name), std::string(name) + " " + source});
    };
    // With nonce ab, "default-src 'self'; style-src 'self'" becomes "default-src 'self'; style-src
    // 'self' 'nonce-ab'", followed by a new script-src holding the hash.
    add("style-src", "'nonce-" + std::string(style_nonce) + "'");
    add("script-src", std::string(script_hash));
    std::string out;
    for (const Directive& d : directives) out += (out.empty() ? "" : "; ") + d.value;
    return out;
}

Result<ServedPage> serve(std::string_view path, std::string_view configured_policy) {
    if (path != "/" && path != kPagePath) return fail("ressource introuvable : " + text::decode_lossy(path));
    auto html = index_html();
    if (!html) return fail(std::move(html.error()));
    // The same nonce must reach the HTML and the policy, or the browser refuses the style. The
    // script's hash dates from the build, so the placeholder must not occur inside the script.
    const std::string nonce = random::hex(16);
    return ServedPage{text::replace_all(*html, kStyleNoncePlaceholder, nonce),
                      served_policy(configured_policy, nonce, index_script_hash())};
}

}  // namespace vorlane::desktop
