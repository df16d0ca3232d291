#pragma once
// The client of the local model server (Ollama). One HTTP/1.1 request per
// connection over a plain TCP socket, the whole reply read until the server
// closes, request bodies written as text and reply fields picked out of the
// reply text by substring search. Nothing is thrown and nothing is retried.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.hpp"
#include "support/result.hpp"

namespace vorlane::ollama {

// Texts that callers recognise by their fragments "annul" and "délai".
inline constexpr std::string_view CANCELLED = "mission annulée";
inline constexpr std::string_view TIMED_OUT = "délai Ollama atteint";
// The server stopped before the end of its reply: a transfer shorter than it
// announced, or a generation's JSON that ends before its close.
inline constexpr std::string_view CUT_SHORT = "réponse Ollama tronquée";

inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1:11434";
inline constexpr std::chrono::seconds GENERATE_LIMIT{180};
inline constexpr std::chrono::seconds SHOW_LIMIT{8};
inline constexpr std::chrono::seconds CONNECT_LIMIT{5};
// The longest that one read or one write of the exchange waits before the
// cancel file and the deadline are looked at again.
inline constexpr std::chrono::milliseconds READ_STEP{500};
// Non-streamed replies are small; a server that sends more than this is not
// answering one of our requests.
inline constexpr std::size_t MAX_REPLY_BYTES = 32u << 20;

// A generation with the server's token counts.
struct Metered {
    std::string response;
    std::uint64_t prompt_tokens = 0;     // "prompt_eval_count"
    std::uint64_t generated_tokens = 0;  // "eval_count"
};

// A generation that prefers the server's counts.
struct CountedReply {
    std::string response;
    std::optional<Metered> metered;  // absent when the plain retry answered
};
// Why both the metered generation and its plain retry failed.
struct RetryFailure {
    std::string plain;
    std::string metered;
};

// Every operation has a deadline on the clock seam (support/clock.hpp) that
// bounds the whole exchange: connecting, writing the request and each read,
// which waits only for the time left. A call whose deadline has come sends
// nothing and fails with TIMED_OUT.
using clock::Deadline;

struct Ollama {
    std::string host;   // "host:port" exactly as configured
    std::string model;  // the model tag of every request

    // OLLAMA_HOST when set and valid UTF-8 (verbatim), else "127.0.0.1:11434".
    static Ollama make(std::string model);

    // The response text; 180 s, or by the caller's deadline.
    Result<std::string> generate(std::string_view prompt, std::string_view system) const;
    Result<std::string> generate(std::string_view prompt, std::string_view system, Deadline deadline) const;
    // The response and both token counts; 180 s, or by the caller's deadline.
    Result<Metered> generate_metered(std::string_view prompt, std::string_view system) const;
    Result<Metered> generate_metered(std::string_view prompt, std::string_view system, Deadline deadline) const;
    // generate_metered; when it fails (a server without counts, or any error),
    // one plain generate with the same texts. Both share the one deadline: a
    // metered call that used it all up leaves the retry nothing to wait for.
    std::expected<CountedReply, RetryFailure> generate_preferring_counts(std::string_view prompt,
                                                                         std::string_view system,
                                                                         Deadline deadline) const;
    // As generate_metered, by the caller's deadline, ended by the cancel file.
    Result<Metered> generate_metered_controlled(std::string_view prompt, std::string_view system, Deadline deadline,
                                                const std::optional<std::filesystem::path>& cancel_file) const;
    // Asks the server about the model; its "error" text when it has one; 8 s.
    Result<void> ensure_available() const;

    // One exchange: the reply body, or a transport error's display text.
    Result<std::string> post_controlled(std::string_view path, std::string_view body, Deadline deadline,
                                        const std::optional<std::filesystem::path>& cancel_file) const;
};

// Splits the reply at its first CR LF CR LF and returns the body (decoded when
// the head announces chunked transfer), invalid UTF-8 replaced. A body
// shorter than its "Content-Length", or chunks that stop before the last
// one, fail with CUT_SHORT and what was missing.
Result<std::string> parse_http_response(std::string_view reply);

// Chunked transfer decoding that never fails: it stops at the first size line
// it cannot read, at the zero-size chunk, or at the end of the bytes.
std::string decode_chunked(std::string_view body);

// The value of the first string field named `key`, escapes decoded.
std::optional<std::string> extract_json_string(std::string_view text, std::string_view key);
// The leading digits of the first field named `key`, as an unsigned 64-bit number.
std::optional<std::uint64_t> extract_json_number(std::string_view text, std::string_view key);

}  // namespace vorlane::ollama
