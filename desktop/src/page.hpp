#pragma once
// The one embedded page ("/index.html"): kept Brotli-compressed in the
// program with the hash of its one inline script, and served with a fresh
// style nonce at every load under the content-security policy.

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/text.hpp"

namespace vorlane::desktop {

inline constexpr std::string_view kPagePath = "/index.html";
// What the page's style element carries as its nonce attribute.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VORLANE_STYLE_NONCE__";

// The text between the page's one <script> opening tag and its closing tag,
// line breaks included; none unless there is exactly one script element.
std::optional<std::string_view> inline_script(std::string_view html);
template <text::TemporaryString S>
std::optional<std::string_view> inline_script(S&&) = delete;

// "'sha256-" + standard Base64 of the SHA-256 of the script text + "'".
std::string script_hash_source(std::string_view script);

// The decompressed page as it was built.
Result<std::string> index_html();
// The hash source of the built page's script.
std::string_view index_script_hash();

// The configured policy with "'nonce-{nonce}'" added to style-src and the
// script hash added to script-src (each directive created when missing).
std::string served_policy(std::string_view configured, std::string_view style_nonce,
                          std::string_view script_hash);

struct ServedPage {
    std::string html;    // every style-nonce placeholder replaced
    std::string policy;  // the Content-Security-Policy of this load
};

// Serves a path of the page's origin: "/" and "/index.html" are the page,
// anything else is "ressource introuvable : {path}".
Result<ServedPage> serve(std::string_view path, std::string_view configured_policy);

}  // namespace vorlane::desktop
