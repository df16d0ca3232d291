#pragma once
// Digests used across the system: SHA-256 for content and seals, FNV-1a-64
// for the program's own fingerprints, SipHash-1-3 for keyed hashing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::digest {

std::array<unsigned char, 32> sha256(std::string_view data);
// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

// A SHA-256 digest as records store it: white space trimmed at both ends,
// ASCII letters lower-cased, then exactly 64 characters of 0-9a-f; none otherwise.
std::optional<std::string> normalize_sha256_hex(std::string_view text);

// A digest of streamed content, fed block by block.
class StreamedDigest {
public:
    virtual ~StreamedDigest();
    StreamedDigest(const StreamedDigest&) = delete;
    StreamedDigest& operator=(const StreamedDigest&) = delete;
    void update(std::string_view data);
    std::string hex();  // finishes the digest

protected:
    // `algorithm` is the library's description of the digest.
    StreamedDigest(const void* algorithm, const char* name);

private:
    void* ctx_;
};

// Incremental SHA-256.
class Sha256 : public StreamedDigest {
public:
    Sha256();
};

// Incremental SHA-1, for what names content in SHA-1 Git repositories (not
// for anything that must resist forgery).
class Sha1 : public StreamedDigest {
public:
    Sha1();
};

std::uint64_t fnv1a64(std::string_view data);

// Incremental FNV-1a-64 for streamed content: start from kFnv1a64Offset and
// feed the blocks in order; the last value is the hash of their concatenation.
inline constexpr std::uint64_t kFnv1a64Offset = 0xcbf29ce484222325ull;
std::uint64_t fnv1a64_update(std::uint64_t state, std::string_view block);
// "fnv1a64:" followed by 16 lower-case hexadecimal digits.
std::string fnv1a64_text(std::string_view data);

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);
// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);

std::string hex(std::string_view bytes);
// The bytes of lower-case hexadecimal text; none for any other text.
std::optional<std::string> unhex(std::string_view text);

}  // namespace vorlane::digest
