// The parts of the page's handling that the build's page tool shares with
// the program: finding the inline script and naming its hash.
#include <openssl/evp.h>

#include "page.hpp"

namespace vorlane::desktop {

std::optional<std::string_view> inline_script(std::string_view html) {
    constexpr std::string_view open = "<script>";
    constexpr std::string_view close = "</script>";
    const auto start = html.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const auto body = start + open.size();
    const auto end = html.find(close, body);
    if (end == std::string_view::npos) return std::nullopt;
    if (html.find("<script", end) != std::string_view::npos) return std::nullopt;
    if (html.substr(0, start).find("<script") != std::string_view::npos) return std::nullopt;
    return html.substr(body, end - body);
}

std::string script_hash_source(std::string_view script) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
    std::string base64(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

}  // namespace vorlane::desktop
