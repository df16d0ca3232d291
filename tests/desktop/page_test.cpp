// The embedded page: built, compressed, hashed, and served under its policy.
#include "page.hpp"

#include <gtest/gtest.h>

#include "app_context.hpp"

namespace vorlane::desktop {
namespace {

TEST(EmbeddedPage, DecompressesToOneFrenchPageWhoseScriptHasTheRecordedHash) {
    const auto html = index_html();
    ASSERT_TRUE(html) << html.error();
    EXPECT_TRUE(html->starts_with("<!doctype html>"));
    EXPECT_NE(html->find("<html lang=\"fr\">"), std::string::npos);
    EXPECT_NE(html->find("<title>Vorlane - orchestre d'IA</title>"), std::string::npos);
    // The page still holds the placeholder here; serve() puts a new nonce in its place on each
    // load.
    EXPECT_NE(html->find(std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) + "\">"),
              std::string::npos);
    const auto script = inline_script(*html);
    ASSERT_TRUE(script);
    // The hash covers the text between the tags, line breaks included.
    EXPECT_TRUE(script->starts_with("\n"));
    EXPECT_TRUE(script->ends_with("\n"));
    // The recorded hash must match one computed afresh from the page's own script, since a browser
    // runs an inline script under a hash source only when its text matches exactly.
    EXPECT_EQ(index_script_hash(), script_hash_source(*script));
}

TEST(EmbeddedPage, HashesTheScriptAsStandardBase64OfItsSha256) {
    // SHA-256 of the empty text and of "abc", in standard Base64.
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // One space before the line break is enough to change the source: the text is hashed as it
    // stands, with no trimming.
    EXPECT_NE(script_hash_source("alert(1)\n"), script_hash_source("alert(1) \n"));
}

TEST(EmbeddedPage, FindsExactlyOneInlineScript) {
    EXPECT_EQ(inline_script("<p><script>\nx()\n</script></p>"), std::optional<std::string_view>("\nx()\n"));
    EXPECT_FALSE(inline_script("<p>rien</p>"));
    // Two scripts give no result rather than the first one, as a single hash could cover only one
    // of them. A script with a src counts towards the two as well.
    EXPECT_FALSE(inline_script("<script>a</script><script>b</script>"));
    EXPECT_FALSE(inline_script("<script src=\"x.js\"></script><script>b</script>"));
    EXPECT_FALSE(inline_script("<script>sans fin"));
}

TEST(EmbeddedPage, EachLoadGetsAFreshStyleNonceInThePageAndThePolicy) {
    const std::string configured = build_app_context().content_security_policy;
    const auto first = serve("/index.html", configured);
    const auto second = serve("/", configured);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->html.find(kStyleNoncePlaceholder), std::string::npos);
    // 14 is the length of `<style nonce="`, so the text taken runs from just after the opening
    // quote to the closing one. The tag must be present for that offset to mean anything.
    const auto nonce_of = [](const std::string& html) {
        const auto at = html.find("<style nonce=\"") + 14;
        return html.substr(at, html.find('"', at) - at);
    };
    const std::string n1 = nonce_of(first->html);
    const std::string n2 = nonce_of(second->html);
    EXPECT_EQ(n1.size(), 32u);
    EXPECT_NE(n1, n2);
    const std::string hash(index_script_hash());
    // The nonce and the hash join the end of their directives and the other sources stay in place.
    // Browsers that understand nonces and hashes ignore 'unsafe-inline' beside them.
    EXPECT_EQ(first->policy, "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + n1 +
                                 "'; script-src 'self' 'unsafe-inline' " + hash +
                                 "; img-src 'self' data:; font-src 'self' data:");
    const auto missing = serve("/autre.js", configured);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "ressource introuvable : /autre.js");
}

// An added directive holds only its nonce or hash: the 'self' of default-src is not copied into
// it.
TEST(EmbeddedPage, APolicyWithoutTheDirectivesGainsThem) {
    EXPECT_EQ(served_policy("default-src 'self'", "n", "'sha256-h'"),
              "default-src 'self'; style-src 'nonce-n'; script-src 'sha256-h'");
}

}  // namespace
}  // namespace vorlane::desktop
