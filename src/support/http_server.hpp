#pragma once
// A small HTTP/1.1 server for the loopback interface: one request per
// connection, every response closes it.
//
// What one client can cost is bounded. One thread polls every connection that
// is still sending its request and reads it without blocking, so a silent or
// slow client holds a socket, never a thread; the request line, the headers
// and the body have size limits, and the whole request must arrive within a
// time limit. The bodies held at once, by every connection together, have a
// limit in bytes too: a body is counted from its declared length as soon as
// its head is read, and one that would take the total past the limit is
// answered "503" at once, so that many slow uploads hold a bounded memory.
// Only a complete request is handed to a worker thread, and the workers are
// capped: a request over the cap is answered "503" at once, never queued. When too many connections are waiting for their request, the
// oldest of them is answered "503" to make room for the newcomer. No
// connection over a bound is closed without an answer: a refused one is sent
// its "503", then what it still sends is read and dropped for a moment, so
// that closing it does not reset the connection before the client reads it.
// A request still incomplete at the read limit is answered "408"; only a
// connection that sent nothing at all is closed without a word.
//
// A worker only builds the answer and sends what the socket takes at once:
// the rest is handed to the polling thread, which sends it as the client
// reads, within a time limit for the whole answer. A client that reads
// slowly holds its socket and its answer's bytes, never a worker.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/tcp.hpp"

namespace vorlane::server {

struct Limits {
    std::size_t max_line = 8192;        // the request line, and each header line
    std::size_t max_head = 32 * 1024;   // the request line and all headers together
    std::size_t max_body = 1024 * 1024;  // the declared body length
    std::size_t max_bodies = 64 * 1024 * 1024;  // the declared lengths of the bodies held at once, all together
    std::chrono::milliseconds read_time{10'000};  // from accept to the last byte of the request
    std::chrono::milliseconds write_time{10'000};  // from the answer's first byte to its last
    std::size_t max_workers = 32;   // requests answered at the same time
    std::size_t max_waiting = 256;  // connections still sending their request
    std::size_t max_closing = 256;  // refused connections read and dropped before they close
    std::size_t max_sending = 64;   // answers the client is still reading (the oldest is cut past it)
};

// What the server keeps of a request.
struct Request {
    std::string method;  // empty when the request line has no word
    std::string path;    // "/" when the request line has no second word
    std::vector<std::string> hosts;    // every Host header's value, trimmed, in order
    std::vector<std::string> origins;  // every Origin header's value, trimmed, in order
    std::string body;    // the declared length of bytes, decoded as UTF-8 (U+FFFD for invalid sequences)
};

struct Response {
    std::string status;        // "200 OK"
    std::string content_type;  // "text/plain"
    std::string body;
};

// The response's bytes: the head "HTTP/1.1 {status}", Content-Type,
// Content-Length, "Connection: close", "Cache-Control: no-store", then
// "Content-Security-Policy: frame-ancestors 'none'" and "X-Frame-Options:
// DENY" (no page of another site may frame these pages and lure a click on
// them), then the body.
std::string render(const Response& response);

// The bytes of request bodies held at once, shared by every connection of a
// server: a body takes its share before its first byte is kept and gives it
// back when its request is done with. Thread-safe.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // A share of the budget, given back when it ends; it must end before its
    // budget does.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Share& operator=(Share&& other) noexcept;
        ~Share() { give_back(); }
        void give_back();

    private:
        friend class BodyBudget;
        Share(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        BodyBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // A share of `bytes`, or none when it would take the bytes held past the limit.
    std::optional<Share> take(std::size_t bytes);
    std::size_t held() const { return held_.load(); }

private:
    std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// Reads one request from the bytes as they arrive.
//
// Lines end at "\n" (a "\r" before it is dropped with the other blanks); the
// head ends at an empty line or at the end of the stream. A header line that
// starts with "content-length:" (ASCII case ignored) gives the body length:
// the rest of the line, trimmed, as an unsigned decimal number with an
// optional "+"; a later one replaces an earlier one. Any other value (a
// negative or unreadable length) is refused as UnreadableLength. A body whose length
// is not declared is not read: a "transfer-encoding:" header (a chunked body)
// or a POST without a length is refused as LengthRequired. A request line or
// header line that is not valid UTF-8 is refused as NotText, a stream that
// ends inside the body as Incomplete; only a stream that ends before its
// first byte drops the connection without an answer. Given a budget, a body
// is read only once it has its share of it (Busy otherwise).
//
// The body is kept in one buffer the size of its declared length, filled
// straight from the socket by receive_body, and handed on without a copy
// when it is valid UTF-8.
class RequestReader {
public:
    enum class State {
        More,          // the request is not complete yet
        Done,          // take() gives the request
        Drop,          // nothing was sent: close the connection without an answer
        HeadTooLarge,  // a line or the whole head exceeds its limit
        BodyTooLarge,  // the declared body length exceeds its limit
        Busy,          // the body would take the bodies held at once past their limit
        UnreadableLength,     // the declared body length is not a number
        LengthRequired,  // a body without a declared length
        NotText,         // a request line or header line that is not UTF-8
        Incomplete,      // the stream ended inside the body
    };

    explicit RequestReader(const Limits& limits, BodyBudget* budget = nullptr) : limits_(limits), budget_(budget) {}

    // Takes the next bytes received; once the state is not More, further
    // bytes are ignored.
    State feed(std::string_view bytes);
    // Whether the head is read and the body still awaits bytes: they may
    // then come through receive_body.
    bool in_body() const { return state_ == State::More && in_body_; }
    // Receives the next bytes of the body straight into it: `receive(to,
    // room)` writes at most `room` bytes at `to` and returns how many (0
    // when none came). Returns the state and sets `received` to that count.
    template <class Receive>
    State receive_body(Receive&& receive, std::size_t& received);
    // The peer closed its side: what was received is all there is. A
    // connection that sent nothing at all is dropped.
    State finish();
    State state() const { return state_; }
    // Whether any byte has been received.
    bool started() const { return received_; }
    Request take() { return std::move(request_); }
    // The share of the budget that the body took (none without a budget or a body).
    std::optional<BodyBudget::Share> take_share() { return std::move(share_); }

private:
    State line(std::string_view text);
    State end_of_head();
    State body_bytes(std::string_view bytes);
    State body_complete();

    Limits limits_;
    BodyBudget* budget_ = nullptr;
    std::optional<BodyBudget::Share> share_;
    State state_ = State::More;
    bool in_body_ = false;
    bool have_request_line_ = false;
    bool received_ = false;
    bool has_length_ = false;
    bool has_encoding_ = false;
    std::size_t head_bytes_ = 0;
    std::uint64_t content_length_ = 0;
    std::string pending_;  // the head received so far, its unfinished line last
    std::string body_;     // the body received so far, its whole length reserved
    Request request_;
};

template <class Receive>
RequestReader::State RequestReader::receive_body(Receive&& receive, std::size_t& received) {
    received = 0;
    if (!in_body()) return state_;
    const std::size_t have = body_.size();
    const std::size_t room = static_cast<std::size_t>(content_length_) - have;
    // The capacity is already the whole length: no reallocation, no copy.
    body_.resize_and_overwrite(have + room, [&](char* data, std::size_t) {
        received = std::min(room, static_cast<std::size_t>(receive(data + have, room)));
        return have + received;
    });
    if (received > 0) received_ = true;
    if (body_.size() < content_length_) return state_;
    return state_ = body_complete();
}

// Form decoding: "+" as a blank, "%" and two hexadecimal digits as the byte
// they encode (any other "%" stays), the bytes then read as UTF-8 with U+FFFD
// for invalid sequences.
std::string pct_decode(std::string_view text);

// The fields of a form-encoded body: split at "&" (empty pieces skipped), each
// piece cut at its first "=" (no "=": an empty value), key and value decoded;
// a later field of the same key replaces the earlier one. With `keep`, only
// those keys are decoded and kept: a body of many small fields then costs
// no more than the fields asked for, however many it holds.
std::map<std::string, std::string> parse_form(std::string_view body, std::span<const std::string_view> keep = {});

// True when `authority` (a Host header value, or an Origin without its
// "http://") is 127.0.0.1 or localhost (ASCII case ignored) with exactly the
// given port; the port may be left out only when it is 80.
bool is_local_authority(std::string_view authority, std::uint16_t port);

// The rule that keeps web pages of other sites away from a loopback server:
// exactly one Host header, naming 127.0.0.1 or localhost with the served
// port, and no Origin header or exactly one "http://" origin of that same
// kind. A page of another site that posts a form carries its own Origin, and
// a name rebound to 127.0.0.1 still carries its own Host.
bool is_local_request(const Request& request, std::uint16_t port);

// The answer to a request; nothing closes the connection without an answer.
using Handler = std::function<std::optional<Response>(const Request&)>;

struct ServerHooks {
    Handler handle;
    // Told about each failure to accept a connection; the server goes on.
    std::function<void(const std::string&)> accept_failed;
};

// Serves connections of the listening socket (made by tcp::listen) until
// `stop` is requested, then waits for the requests being answered and
// returns. Fails only when the sockets can no longer be watched.
Result<void> run(const tcp::Socket& listener, const Limits& limits, const ServerHooks& hooks,
                 std::stop_token stop = {});

}  // namespace vorlane::server
