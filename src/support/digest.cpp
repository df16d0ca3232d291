/*
 * Computes SHA-256 and SHA-1 through OpenSSL, and FNV-1a-64 and SipHash by hand, with the
 * hexadecimal conversions between raw digests and text. Whole buffers go through one-shot
 * functions; streamed content goes through a StreamedDigest object, which is built, fed with
 * update in order, and read once with hex. The one-shot SHA-256 shares its algorithm across the
 * process but keeps a context per thread, so concurrent calls do not touch each other's state.
 */
#include "support/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

#include "support/text.hpp"

namespace vorlane::digest {

std::array<unsigned char, 32> sha256(std::string_view data) {
    // The algorithm is fetched from the library's providers once, and each
    // thread keeps one context: readers hash thousands of short records, and
    // a fetch and a context for each would cost more than the hashing.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Ties the context to the thread's lifetime: it is freed when the thread ends.
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local const Context context;
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    // Initialising resets the context, so nothing of this thread's previous hash carries over.
    // When the algorithm or the context is null, or a step fails, the one-shot call below is used
    // instead.
    if (algorithm && context.ctx && EVP_DigestInit_ex2(context.ctx, algorithm, nullptr) == 1 &&
        EVP_DigestUpdate(context.ctx, data.data(), data.size()) == 1 &&
        EVP_DigestFinal_ex(context.ctx, out.data(), &len) == 1)
        return out;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are read as unsigned: a negative char would shift to a negative index into the
    // table. 0xAF gives 10 and 15, hence "af".
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // An upper-case digit gives -1 and refuses the whole text. "4a" gives 4 * 16 + 10 = 74.
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::optional<std::string> normalize_sha256_hex(std::string_view text_in) {
    std::string out = text::ascii_lower(text::trim(text_in));
    if (out.size() != 64) return std::nullopt;
    for (char c : out)
        if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return out;
}

std::string sha256_hex(std::string_view data) {
    const auto d = sha256(data);
    return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// A constructor that throws never runs its own destructor, so the context is released here before
// the exception leaves. Freeing a null context does nothing.
StreamedDigest::StreamedDigest(const void* algorithm, const char* name) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD*>(algorithm), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::runtime_error(std::string(name) + " indisponible");
    }
}
StreamedDigest::~StreamedDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void StreamedDigest::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Finalising ends the computation, so call this once and feed nothing afterwards. The length comes
// from the library: 32 bytes for SHA-256, 20 for SHA-1, hence 64 or 40 characters.
std::string StreamedDigest::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
    return digest::hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

Sha256::Sha256() : StreamedDigest(EVP_sha256(), "SHA-256") {}
Sha1::Sha1() : StreamedDigest(EVP_sha1(), "SHA-1") {}

// The XOR comes before the multiplication, which wraps modulo 2^64. An empty block returns the
// state unchanged.
std::uint64_t fnv1a64_update(std::uint64_t state, std::string_view block) {
    for (unsigned char b : block) {
        state ^= b;
        state *= 0x100000001b3ull;
    }
    return state;
}

std::uint64_t fnv1a64(std::string_view data) { return fnv1a64_update(kFnv1a64Offset, data); }

std::string fnv1a64_text(std::string_view data) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "fnv1a64:%016llx", static_cast<unsigned long long>(fnv1a64(data)));
    return buf;
}

namespace {
// `b` must stay between 1 and 63, since shifting a 64-bit value by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void sipround(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    return siphash(1, 3, k0, k1, data);
}

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    std::uint64_t v0 = 0x736f6d6570736575ull ^ k0;
    std::uint64_t v1 = 0x646f72616e646f6dull ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ull ^ k0;
    std::uint64_t v3 = 0x7465646279746573ull ^ k1;
    const std::size_t n = data.size();
    const std::size_t whole = n - (n % 8);
    auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])); };
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Bytes are assembled lowest first, so the result is the same whatever the machine's byte
        // order.
        for (int j = 0; j < 8; ++j) m |= byte(i + j) << (8 * j);
        v3 ^= m;
        for (int r = 0; r < c_rounds; ++r) sipround(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below. For 10 bytes, `whole` is 8, and bytes 8 and 9 fill the two lowest places under a top
    // byte of 10.
    std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t j = 0; j < n % 8; ++j) b |= byte(whole + j) << (8 * j);
    v3 ^= b;
    for (int r = 0; r < c_rounds; ++r) sipround(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < d_rounds; ++r) sipround(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace vorlane::digest
