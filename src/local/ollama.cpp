#include "local/ollama.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/jstr.hpp"
#include "support/tcp.hpp"
#include "support/text.hpp"

namespace vorlane::ollama {

namespace {

using server::jstr;

std::string generate_body(const Ollama& client, std::string_view prompt, std::string_view system) {
    return fmt::format(R"({{"model":{},"prompt":{},"system":{},"stream":false}})", jstr(client.model), jstr(prompt),
                       jstr(system));
}

std::string show_body(const Ollama& client) { return fmt::format(R"({{"model":{}}})", jstr(client.model)); }

// Where the JSON object or array that starts `text` ends (just past its
// closing bracket), or none when the text ends first. Only the structure is
// followed, strings and their escapes included; the values are not checked.
std::optional<std::size_t> document_end(std::string_view text) {
    if (text.empty() || (text.front() != '{' && text.front() != '[')) return std::nullopt;
    std::size_t depth = 0;
    json::StringTracker strings;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!strings.outside(c)) continue;
        if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return i + 1;
    }
    return std::nullopt;
}

// Whether `line` is one whole JSON document and nothing else.
bool one_document(std::string_view line) {
    const auto end = document_end(line);
    return end && text::trim(line.substr(*end)).empty();
}

// Whether a generation's reply body is all the server promised: one whole
// JSON document, or a stream of JSON lines, each whole, the last one saying
// "done": true. A reply the server stopped sending half-way (a connection
// closed early, a server that fell over) is neither. A body that is not JSON
// at all is left to the callers' other checks.
bool whole_reply(std::string_view body) {
    const std::string_view trimmed = text::trim(body);
    if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return true;
    if (one_document(trimmed)) return true;
    std::string_view last;
    for (const std::string_view line : text::lines(trimmed)) {
        const std::string_view piece = text::trim(line);
        if (piece.empty()) continue;
        if (!one_document(piece)) return false;
        last = piece;
    }
    const auto done = last.find("\"done\"");
    if (done == std::string_view::npos) return false;
    std::string_view rest = text::trim_start(last.substr(done + 6));
    if (!rest.starts_with(':')) return false;
    return text::trim_start(rest.substr(1)).starts_with("true");
}

// The "response" text of a generation's reply: CUT_SHORT when the reply is
// not whole, `unreadable` when it has none.
Result<std::string> read_response(const std::string& body, const std::string& unreadable) {
    if (!whole_reply(body)) return fail(fmt::format("{} : le document JSON s'arrête avant sa fin", CUT_SHORT));
    auto response = extract_json_string(body, "response");
    if (!response) return fail(unreadable);
    return std::move(*response);
}

// The three counters of a metered reply, with the message for a reply without
// its "response" text.
Result<Metered> read_metered(const std::string& body, const std::string& unreadable) {
    auto response = read_response(body, unreadable);
    if (!response) return fail(response.error());
    const auto prompt_tokens = extract_json_number(body, "prompt_eval_count");
    if (!prompt_tokens) return fail("compteur Ollama absent : prompt_eval_count");
    const auto generated_tokens = extract_json_number(body, "eval_count");
    if (!generated_tokens) return fail("compteur Ollama absent : eval_count");
    return Metered{std::move(*response), *prompt_tokens, *generated_tokens};
}

std::string unreadable_excerpt(const std::string& body) { return "réponse illisible: " + text::take_chars(body, 160); }

}  // namespace

Ollama Ollama::make(std::string model) {
    const char* configured = std::getenv("OLLAMA_HOST");
    std::string host = configured && text::is_valid_utf8(configured) ? configured : std::string(DEFAULT_HOST);
    return Ollama{std::move(host), std::move(model)};
}

Result<std::string> Ollama::post_controlled(std::string_view path, std::string_view body, Deadline deadline,
                                            const std::optional<std::filesystem::path>& cancel_file) const {
    using std::chrono::nanoseconds;
    const auto timed_out = [] { return fail(std::string(TIMED_OUT)); };
    if (clock::time_left(deadline) == nanoseconds::zero()) return timed_out();
    auto addresses = tcp::resolve(host);
    if (!addresses) return fail(addresses.error());
    if (addresses->empty()) return fail("hôte Ollama introuvable");
    // A name such as localhost may resolve to ::1 first while the server only
    // listens on 127.0.0.1: every address is tried within the connect limit.
    auto socket = tcp::connect_any(*addresses, std::min<nanoseconds>(CONNECT_LIMIT, clock::time_left(deadline)));
    if (!socket) return clock::time_left(deadline) == nanoseconds::zero() ? timed_out() : fail(socket.error());
    // The deadline and the cancel file bound the whole exchange, the request
    // as much as its reply: a server that drains a large request slowly is
    // left between two steps of the write as a silent one is between two
    // reads. Each step waits READ_STEP at most, and never past the deadline.
    // The request's first bytes go out whatever the cancel file says: it is
    // looked at from the second step on, as before every read.
    nanoseconds step{};
    const auto next_step = [&](bool look_at_cancel) -> Result<void> {
        if (look_at_cancel && files::stop_requested(cancel_file)) return fail(std::string(CANCELLED));
        const nanoseconds left = clock::time_left(deadline);
        if (left == nanoseconds::zero()) return timed_out();
        if (const nanoseconds wanted = std::min<nanoseconds>(READ_STEP, left); wanted != step) {
            step = wanted;
            if (auto set = tcp::set_timeouts(*socket, step, step); !set) return fail(set.error());
        }
        return {};
    };

    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        path, host, body.size(), body);
    for (std::string_view unsent = request; !unsent.empty();) {
        if (auto go = next_step(step != nanoseconds::zero()); !go) return fail(go.error());
        auto sent = tcp::write_some(*socket, unsent);
        if (!sent) return clock::time_left(deadline) == nanoseconds::zero() ? timed_out() : fail(sent.error());
        if (*sent) unsent.remove_prefix(**sent);  // else the step ran out: look at the cancel file and the clock again
    }

    std::string reply;
    std::array<char, 8192> buffer;
    for (;;) {
        if (auto go = next_step(true); !go) return fail(go.error());
        auto got = tcp::read_some(*socket, buffer);
        if (!got) return fail(got.error());
        if (!*got) continue;  // the read step ran out: look at the cancel file and the clock again
        if (**got == 0) break;
        if (reply.size() + **got > MAX_REPLY_BYTES) return fail("réponse Ollama trop volumineuse");
        reply.append(buffer.data(), **got);
    }
    return parse_http_response(reply);
}

Result<std::string> Ollama::generate(std::string_view prompt, std::string_view system) const {
    return generate(prompt, system, clock::deadline_after(GENERATE_LIMIT));
}

Result<std::string> Ollama::generate(std::string_view prompt, std::string_view system, Deadline deadline) const {
    auto body = post_controlled("/api/generate", generate_body(*this, prompt, system), deadline, std::nullopt);
    if (!body) return fail(body.error());
    return read_response(*body, unreadable_excerpt(*body));
}

Result<Metered> Ollama::generate_metered(std::string_view prompt, std::string_view system) const {
    return generate_metered(prompt, system, clock::deadline_after(GENERATE_LIMIT));
}

Result<Metered> Ollama::generate_metered(std::string_view prompt, std::string_view system, Deadline deadline) const {
    auto body = post_controlled("/api/generate", generate_body(*this, prompt, system), deadline, std::nullopt);
    if (!body) return fail(body.error());
    return read_metered(*body, unreadable_excerpt(*body));
}

std::expected<CountedReply, RetryFailure> Ollama::generate_preferring_counts(std::string_view prompt,
                                                                             std::string_view system,
                                                                             Deadline deadline) const {
    auto metered = generate_metered(prompt, system, deadline);
    if (metered) return CountedReply{metered->response, std::move(*metered)};
    auto plain = generate(prompt, system, deadline);
    if (plain) return CountedReply{std::move(*plain), std::nullopt};
    return std::unexpected(RetryFailure{std::move(plain.error()), std::move(metered.error())});
}

Result<Metered> Ollama::generate_metered_controlled(std::string_view prompt, std::string_view system,
                                                    Deadline deadline,
                                                    const std::optional<std::filesystem::path>& cancel_file) const {
    auto body = post_controlled("/api/generate", generate_body(*this, prompt, system), deadline, cancel_file);
    if (!body) return fail(body.error());
    return read_metered(*body, "réponse Ollama illisible");
}

Result<void> Ollama::ensure_available() const {
    auto body = post_controlled("/api/show", show_body(*this), clock::deadline_after(SHOW_LIMIT), std::nullopt);
    if (!body) return fail(body.error());
    if (auto error = extract_json_string(*body, "error")) return fail(std::move(*error));
    if (text::trim(*body).empty()) return fail("réponse Ollama vide pendant le préflight");
    return {};
}

namespace {

// The chunks of a chunked body, decoded without an error of their own; `ended`
// tells whether the body came to its end (the zero-size chunk, or a size
// line that cannot be read, where decoding stops as at the end) rather than
// running out of bytes before it.
struct Chunks {
    std::string data;
    bool ended = false;
};

Chunks read_chunks(std::string_view body) {
    Chunks out;
    std::string_view rest = body;
    while (rest.size() >= 2) {
        const auto line_end = rest.find("\r\n");
        if (line_end == std::string_view::npos) break;
        const std::string size_line = text::decode_lossy(rest.substr(0, line_end));
        const auto size = text::parse_hex_u64(text::trim(size_line), true);
        if (!size || *size == 0) {
            out.ended = true;
            break;
        }
        const std::size_t data_start = line_end + 2;
        const std::size_t available = rest.size() - data_start;
        const std::size_t taken = *size < available ? static_cast<std::size_t>(*size) : available;
        out.data.append(rest.substr(data_start, taken));
        if (taken < *size) break;
        // The two bytes after the data are skipped whatever they are.
        const std::size_t skip = taken + 2 < available ? taken + 2 : available;
        rest = rest.substr(data_start + skip);
    }
    return out;
}

// The length the head announces ("content-length: N", the first such line),
// none without one that reads.
std::optional<std::uint64_t> announced_length(std::string_view lowered_head) {
    constexpr std::string_view NAME = "content-length:";
    for (const std::string_view line : text::lines(lowered_head))
        if (line.starts_with(NAME)) return text::parse_u64(text::trim(line.substr(NAME.size())));
    return std::nullopt;
}

}  // namespace

Result<std::string> parse_http_response(std::string_view reply) {
    const auto end_of_head = reply.find("\r\n\r\n");
    if (reply.size() < 4 || end_of_head == std::string_view::npos) return fail("réponse HTTP sans en-tête");
    const std::string head = text::ascii_lower(text::decode_lossy(reply.substr(0, end_of_head)));
    const std::string_view body = reply.substr(end_of_head + 4);
    // A transfer that ends before the end it announced is the server's
    // failure, whatever the part that came says.
    if (text::contains(head, "transfer-encoding: chunked")) {
        Chunks chunks = read_chunks(body);
        if (!chunks.ended) return fail(fmt::format("{} : transfert par morceaux interrompu", CUT_SHORT));
        return text::decode_lossy(chunks.data);
    }
    if (const auto length = announced_length(head); length && body.size() < *length)
        return fail(fmt::format("{} : {} octets reçus sur {} annoncés", CUT_SHORT, body.size(), *length));
    return text::decode_lossy(body);
}

std::string decode_chunked(std::string_view body) { return read_chunks(body).data; }

std::optional<std::string> extract_json_string(std::string_view text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    const auto at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    const auto open = text.find('"', at + quoted.size());
    if (open == std::string_view::npos) return std::nullopt;

    // Decode the characters after the opening quote once, so that "four
    // characters" below counts characters, not bytes.
    std::u32string chars;
    for (std::size_t pos = open + 1; pos < text.size();) chars.push_back(text::next_char(text, pos));

    std::string value;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == U'"') break;
        if (c != U'\\') {
            text::append_utf8(value, c);
            continue;
        }
        if (++i >= chars.size()) break;
        const char32_t e = chars[i];
        switch (e) {
            case U'n': value.push_back('\n'); break;
            case U'r': value.push_back('\r'); break;
            case U't': value.push_back('\t'); break;
            case U'u': {
                if (chars.size() - (i + 1) < 4) break;  // the u is dropped, what follows is read normally
                std::string digits;
                for (std::size_t k = 1; k <= 4; ++k) text::append_utf8(digits, chars[i + k]);
                i += 4;
                const auto code = text::parse_hex_u64(digits, true);
                // Surrogate halves and out-of-range values give nothing.
                if (code && *code <= 0x10FFFF && (*code < 0xD800 || *code > 0xDFFF))
                    text::append_utf8(value, static_cast<char32_t>(*code));
                break;
            }
            default: text::append_utf8(value, e);  // \" \/ \\ and any other letter stand for themselves
        }
    }
    return value;
}

std::optional<std::uint64_t> extract_json_number(std::string_view text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    const auto at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text::trim_start(text.substr(at + quoted.size()));
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    rest = text::trim_start(rest.substr(1));
    std::size_t digits = 0;
    while (digits < rest.size() && text::is_ascii_digit(rest[digits])) ++digits;
    return text::parse_u64(rest.substr(0, digits));
}

}  // namespace vorlane::ollama
