// The loopback HTTP server: reading one request as its bytes arrive, the
// Host/Origin rule, form decoding, and what one client can cost.
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <vector>

#include <sys/socket.h>

#include "support/cockpit_client.hpp"
#include "support/http_server.hpp"

namespace vorlane {
namespace {

using server::Limits;
using server::Request;
using server::RequestReader;
using State = RequestReader::State;
using namespace testing;

Limits small_limits() {
    Limits l;
    l.max_line = 64;
    l.max_head = 160;
    l.max_body = 16;
    return l;
}

struct Read {
    State state;
    Request request;
};

// Feeds the bytes in pieces of `step` bytes, then the end of the stream when
// `close`; with `straight`, the body's bytes come through receive_body, as
// the server reads them from the socket.
Read read_request(std::string_view bytes, std::size_t step, bool close, bool straight) {
    RequestReader reader(small_limits());
    State state = State::More;
    for (std::size_t at = 0; at < bytes.size() && state == State::More;) {
        const std::string_view piece = bytes.substr(at, step);
        if (straight && reader.in_body()) {
            std::size_t received = 0;
            state = reader.receive_body(
                [&](char* to, std::size_t room) {
                    const std::size_t n = std::min(room, piece.size());
                    std::copy_n(piece.data(), n, to);
                    return n;
                },
                received);
            EXPECT_GT(received, 0u);
            at += received;
        } else {
            state = reader.feed(piece);
            at += step;
        }
    }
    if (close) state = reader.finish();
    return {state, reader.take()};
}

TEST(HttpRequestReader, ReadsTheSameWhateverPiecesTheBytesComeIn) {
    const struct Case {
        std::string bytes;
        bool close;
        State state;
        std::string method, path, body;
        std::vector<std::string> hosts = {}, origins = {};
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a:1\r\n\r\n", false, State::Done, "GET", "/", "", {"a:1"}},
        {"POST /api/send HTTP/1.1\r\ncontent-LENGTH: +5\r\n\r\nhelloEXTRA", false, State::Done, "POST", "/api/send",
         "hello"},
        // Bare "\n" line ends; blanks around the value are trimmed; a later length replaces an earlier one.
        {"POST /x\nContent-Length: 99\nContent-Length:  3 \n\nabc", false, State::Done, "POST", "/x", "abc"},
        // Any other length is refused, as soon as its line is read.
        {"POST /x\r\nContent-Length: 3x\r\n\r\nabc", false, State::UnreadableLength, "POST", "/x", ""},
        {"POST /x\r\nContent-Length: -3\r\n", false, State::UnreadableLength, "POST", "/x", ""},
        {"POST /x\r\nContent-Length: \r\n\r\n", false, State::UnreadableLength, "POST", "/x", ""},
        {"POST /x\r\nContent-Length: 99999999999999999999999\r\n", false, State::UnreadableLength, "POST", "/x", ""},
        // A body of unknown length is not read as an empty one.
        {"POST /x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, State::LengthRequired,
         "POST", "/x", ""},
        {"POST /x\r\ntransfer-encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", false, State::LengthRequired,
         "POST", "/x", ""},
        {"POST /x\r\n\r\nabc", false, State::LengthRequired, "POST", "/x", ""},
        {"POST /x", true, State::LengthRequired, "POST", "/x", ""},
        {"POST /x\r\nContent-Length: 0\r\n\r\n", false, State::Done, "POST", "/x", ""},
        // A body that is not UTF-8 is decoded with U+FFFD.
        {"POST /x\r\nContent-Length: 2\r\n\r\n\xffz", false, State::Done, "POST", "/x", "\xEF\xBF\xBDz"},
        {"\r\n\r\n", false, State::Done, "", "/", ""},
        {"GET\r\n\r\n", false, State::Done, "GET", "/", ""},
        {"GET  /a  b c\r\nHOST:  127.0.0.1:8770 \r\nOrigin: http://x\r\nHost: b\r\n\r\n", false, State::Done, "GET",
         "/a", "", {"127.0.0.1:8770", "b"}, {"http://x"}},
        // The end of the stream ends the head, even inside a line.
        {"GET /page HTTP/1.1\r\nHost: a", true, State::Done, "GET", "/page", "", {"a"}},
        {"GET /", true, State::Done, "GET", "/", ""},
        // Only a connection that sent nothing goes without an answer.
        {"", true, State::Drop, "", "", ""},
        // A body shorter than declared.
        {"POST /x\r\nContent-Length: 9\r\n\r\nabc", true, State::Incomplete, "POST", "/x", ""},
        {"POST /x\r\nContent-Length: 9", true, State::Incomplete, "POST", "/x", ""},
        {"GET /\r\nX: \xff\r\n\r\n", false, State::NotText, "GET", "/", ""},
        {"GET /\xc3\r\n\r\n", false, State::NotText, "", "", ""},
        {"GET /" + std::string(100, 'a') + "\r\n\r\n", false, State::HeadTooLarge, "", "", ""},
        {"GET /" + std::string(100, 'a'), false, State::HeadTooLarge, "", "", ""},
        // Lines within their limit that add up to more than the head's.
        {"GET /\r\n" + std::string(58, 'a') + "\r\n" + std::string(58, 'b') + "\r\n" + std::string(58, 'c') +
             "\r\n\r\n",
         false, State::HeadTooLarge, "", "", ""},
        // The body limit is known from the head: no byte of the body is waited for.
        {"POST /x\r\nContent-Length: 17\r\n\r\n", false, State::BodyTooLarge, "POST", "/x", ""},
        {"POST /x\r\nContent-Length: 16\r\n\r\n", false, State::More, "POST", "/x", ""},
    };
    for (const Case& c : cases) {
        for (const bool straight : {false, true})
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.bytes.size() + 1}) {
            const Read got = read_request(c.bytes, step, c.close, straight);
            SCOPED_TRACE(::testing::Message() << "bytes " << ::testing::PrintToString(c.bytes) << ", step " << step
                                              << (straight ? ", body straight from the socket" : ""));
            EXPECT_EQ(got.state, c.state);
            if (c.state != State::Done) continue;
            EXPECT_EQ(got.request.method, c.method);
            EXPECT_EQ(got.request.path, c.path);
            EXPECT_EQ(got.request.body, c.body);
            EXPECT_EQ(got.request.hosts, c.hosts);
            EXPECT_EQ(got.request.origins, c.origins);
        }
    }
}

TEST(HttpRequestReader, ABodyHoldsItsDeclaredLengthOfTheBudgetUntilItsRequestIsDoneWith) {
    server::BodyBudget budget(20);
    const Limits limits = small_limits();
    RequestReader first(limits, &budget), second(limits, &budget), third(limits, &budget), get(limits, &budget);
    // Counted from the head, before the body's bytes come.
    EXPECT_EQ(first.feed("POST /x\r\nContent-Length: 12\r\n\r\nab"), State::More);
    EXPECT_EQ(budget.held(), 12u);
    EXPECT_EQ(second.feed("POST /x\r\nContent-Length: 9\r\n\r\n"), State::Busy);
    EXPECT_EQ(get.feed("GET / HTTP/1.1\r\n\r\n"), State::Done);  // no body, no share
    EXPECT_EQ(third.feed("POST /x\r\nContent-Length: 8\r\n\r\n"), State::More);
    EXPECT_EQ(budget.held(), 20u);
    {
        RequestReader abandoned(limits, &budget);
        EXPECT_EQ(abandoned.feed("POST /x\r\nContent-Length: 1\r\n\r\n"), State::Busy);
    }
    // A complete request carries its share on; the bytes are back when it goes.
    EXPECT_EQ(first.feed("cdefghijkl"), State::Done);
    EXPECT_EQ(first.take().body, "abcdefghijkl");
    auto share = first.take_share();
    ASSERT_TRUE(share);
    EXPECT_EQ(budget.held(), 20u);
    share.reset();
    EXPECT_EQ(budget.held(), 8u);
    // So is the share of a body that never came whole.
    {
        RequestReader cut(limits, &budget);
        EXPECT_EQ(cut.feed("POST /x\r\nContent-Length: 12\r\n\r\nabc"), State::More);
        EXPECT_EQ(budget.held(), 20u);
        EXPECT_EQ(cut.finish(), State::Incomplete);
    }
    EXPECT_EQ(budget.held(), 8u);
}

TEST(HttpResponse, HeadIsExact) {
    EXPECT_EQ(server::render({"404 Not Found", "text/plain", "not found"}),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n"
              "Cache-Control: no-store\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
              "X-Frame-Options: DENY\r\n\r\nnot found");
    // The length counts bytes.
    EXPECT_TRUE(server::render({"200 OK", "application/json", "é"}).find("Content-Length: 2\r\n") != std::string::npos);
}

TEST(HttpForm, DecodesLikeABrowserForm) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a%2Bb+c", "a+b c"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"},
        {"%C3%A9", "é"},      {"%FF", "\xEF\xBF\xBD"}, {"%41%4a%4A", "AJJ"}, {"%%41", "%A"},
    };
    for (const auto& c : cases) EXPECT_EQ(server::pct_decode(c.in), c.out) << c.in;

    const auto fields = server::parse_form("to=codex&&subject&body=a%3Db=c&to=grok&=x");
    EXPECT_EQ(fields, (std::map<std::string, std::string>{{"to", "grok"}, {"subject", ""}, {"body", "a=b=c"}, {"", "x"}}));
    // Asked for some keys, a form keeps those alone, decoded keys compared.
    static constexpr std::string_view kKept[] = {"to", "body"};
    EXPECT_EQ(server::parse_form("t%6F=codex&x=1&body=b&y&to=grok", kKept),
              (std::map<std::string, std::string>{{"to", "grok"}, {"body", "b"}}));
}

TEST(HttpLocalRequest, OnlyPagesOfThisServerPass) {
    const struct {
        std::vector<std::string> hosts, origins;
        std::uint16_t port;
        bool local;
    } cases[] = {
        {{"127.0.0.1:8770"}, {}, 8770, true},
        {{"LocalHost:8770"}, {"HTTP://127.0.0.1:8770"}, 8770, true},
        {{"localhost:8770"}, {"http://localhost:8770"}, 8770, true},
        {{"localhost"}, {"http://localhost"}, 80, true},
        {{}, {}, 8770, false},
        {{"127.0.0.1:8770", "127.0.0.1:8770"}, {}, 8770, false},
        {{"127.0.0.1"}, {}, 8770, false},
        {{"127.0.0.1:8771"}, {}, 8770, false},
        {{"127.0.0.1:08770"}, {}, 8770, false},
        {{"evil.example:8770"}, {}, 8770, false},
        {{"localhost.:8770"}, {}, 8770, false},
        {{"127.0.0.2:8770"}, {}, 8770, false},
        {{"[::1]:8770"}, {}, 8770, false},
        {{"127.0.0.1:8770"}, {"http://evil.example"}, 8770, false},
        {{"127.0.0.1:8770"}, {"null"}, 8770, false},
        {{"127.0.0.1:8770"}, {"https://127.0.0.1:8770"}, 8770, false},
        {{"127.0.0.1:8770"}, {"http://127.0.0.1:8770/"}, 8770, false},
        {{"127.0.0.1:8770"}, {"http://127.0.0.1:8770", "http://127.0.0.1:8770"}, 8770, false},
        {{"127.0.0.1:8770"}, {"http://127.0.0.1:9999"}, 8770, false},
    };
    for (const auto& c : cases) {
        Request r;
        r.hosts = c.hosts;
        r.origins = c.origins;
        EXPECT_EQ(server::is_local_request(r, c.port), c.local)
            << ::testing::PrintToString(c.hosts) << " " << ::testing::PrintToString(c.origins);
    }
}

server::Handler answer_ok() {
    return [](const Request&) { return server::Response{"200 OK", "text/plain", "ok"}; };
}

TEST(HttpServer, RequestsOverTheWorkerCapAreRefusedNotQueued) {
    Limits limits;
    limits.max_workers = 1;
    std::latch entered(1), release(1);
    LoopbackServer server(
        [&](int) -> server::Handler {
            return [&](const Request& r) -> std::optional<server::Response> {
                if (r.path == "/hold") {
                    entered.count_down();
                    release.wait();
                }
                return server::Response{"200 OK", "text/plain", "ok"};
            };
        },
        limits);
    const tcp::Socket held = connect_loopback(server.port());
    ASSERT_TRUE(tcp::write_all(held, get_request(server.port(), "/hold")));
    entered.wait();
    const auto refused = parse_reply(round_trip(server.port(), get_request(server.port(), "/")));
    EXPECT_EQ(refused.status, "503 Service Unavailable");
    EXPECT_EQ(refused.body, "serveur occupé, réessayez");
    release.count_down();
    // The held worker is released once its client has read its whole
    // answer: its slot is freed before its connection closes.
    EXPECT_EQ(parse_reply(read_to_end(held)).status, "200 OK");
    EXPECT_EQ(parse_reply(round_trip(server.port(), get_request(server.port(), "/"))).body, "ok");
}

// Slow uploads hold a bounded number of bytes: a body past the budget is
// answered at once, requests without a body are still served, and the bytes
// are free again once a body's request is answered.
TEST(HttpServer, BodiesPastTheirBudgetAreRefusedAtOnceAndFitAgainOnceAnswered) {
    Limits limits;
    limits.max_body = 10;
    limits.max_bodies = 16;
    LoopbackServer server(
        [](int) -> server::Handler {
            return [](const Request& r) { return server::Response{"200 OK", "text/plain", "reçu " + r.body}; };
        },
        limits);
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    const tcp::Socket slow = connect_loopback(server.port());
    ASSERT_TRUE(tcp::write_all(slow, head + "abc"));
    const auto refused = parse_reply(round_trip(server.port(), head));
    EXPECT_EQ(refused.status, "503 Service Unavailable");
    EXPECT_EQ(refused.body, "serveur occupé, réessayez");
    EXPECT_EQ(parse_reply(round_trip(server.port(), get_request(server.port(), "/"))).body, "reçu ");
    EXPECT_EQ(parse_reply(round_trip(server.port(), "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nsix...")).body,
              "reçu six...");
    ASSERT_TRUE(tcp::write_all(slow, "defghij"));
    EXPECT_EQ(parse_reply(read_to_end(slow)).body, "reçu abcdefghij");
    EXPECT_EQ(parse_reply(round_trip(server.port(), head + "0123456789")).body, "reçu 0123456789");
}

TEST(HttpServer, TheOldestSilentConnectionIsAnsweredBusyToMakeRoomForANewOne) {
    Limits limits;
    limits.max_waiting = 2;
    LoopbackServer server([](int) { return answer_ok(); }, limits);
    const tcp::Socket first = connect_loopback(server.port());
    const tcp::Socket second = connect_loopback(server.port());
    const tcp::Socket third = connect_loopback(server.port());
    // The first one is told, not closed without a word; the newest is served.
    const auto refused = parse_reply(read_to_end(first));
    EXPECT_EQ(refused.status, "503 Service Unavailable");
    EXPECT_EQ(refused.body, "serveur occupé, réessayez");
    ASSERT_TRUE(tcp::write_all(third, get_request(server.port(), "/")));
    EXPECT_EQ(parse_reply(read_to_end(third)).status, "200 OK");
    ASSERT_TRUE(tcp::write_all(second, get_request(server.port(), "/")));
    EXPECT_EQ(parse_reply(read_to_end(second)).status, "200 OK");
}

TEST(HttpServer, ARefusalOverTheWorkerCapIsStillSent) {
    Limits limits;
    limits.max_workers = 1;
    limits.max_body = 4;
    std::latch entered(1), release(1);
    LoopbackServer server(
        [&](int) -> server::Handler {
            return [&](const Request&) -> std::optional<server::Response> {
                entered.count_down();
                release.wait();
                return server::Response{"200 OK", "text/plain", "ok"};
            };
        },
        limits);
    const tcp::Socket held = connect_loopback(server.port());
    ASSERT_TRUE(tcp::write_all(held, get_request(server.port(), "/")));
    entered.wait();
    const auto refused = parse_reply(round_trip(server.port(), "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n"));
    EXPECT_EQ(refused.status, "413 Payload Too Large");
    release.count_down();
    EXPECT_EQ(parse_reply(read_to_end(held)).status, "200 OK");
}

// At the read limit a request begun but not complete is told so; a
// connection that sent nothing is closed without a word.
TEST(HttpServer, ASlowClientIsCutOffAtTheReadLimitWhileOthersAreServed) {
    Limits limits;
    // Long enough that the test's own clients, each writing right after its
    // connect, are not cut off on a busy machine before they begin.
    limits.read_time = std::chrono::seconds(2);
    LoopbackServer server([](int) { return answer_ok(); }, limits);
    const tcp::Socket partial_head = connect_loopback(server.port());
    ASSERT_TRUE(tcp::write_all(partial_head, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const tcp::Socket short_body = connect_loopback(server.port());
    ASSERT_TRUE(tcp::write_all(short_body, "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"));
    const tcp::Socket silent = connect_loopback(server.port());
    EXPECT_EQ(parse_reply(round_trip(server.port(), get_request(server.port(), "/"))).status, "200 OK");
    for (const tcp::Socket* slow : {&partial_head, &short_body}) {
        const auto late = parse_reply(read_to_end(*slow));
        EXPECT_EQ(late.status, "408 Request Timeout");
        EXPECT_EQ(late.body, "requête incomplète : délai de lecture dépassé, la requête n'est pas arrivée entière");
    }
    EXPECT_EQ(read_to_end(silent), "");
}

// A client that reads its answer slowly holds neither a worker nor the
// others: the answer goes on in the background within its time limit, and
// is cut at that limit.
TEST(HttpServer, SlowReadersHoldNoWorker) {
    Limits limits;
    limits.max_workers = 2;
    // Only a hang outlasts it: the slow answer is read whole at the end.
    limits.write_time = 2 * kHangLimit;
    const std::string big(16u << 20, 'z');
    LoopbackServer server(
        [&](int) -> server::Handler {
            return [&](const Request& r) {
                return server::Response{"200 OK", "text/plain", r.path == "/big" ? big : std::string("ok")};
            };
        },
        limits);
    // Four clients ask for an answer far larger than the socket buffers and read none of it.
    std::vector<tcp::Socket> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(connect_loopback(server.port()));
        ASSERT_TRUE(tcp::write_all(slow.back(), get_request(server.port(), "/big")));
    }
    // Each is handed on as soon as its socket is full: a next request soon
    // finds a worker, long before any slow answer could end.
    const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
        const auto reply = parse_reply(round_trip(server.port(), get_request(server.port(), "/")));
        if (reply.status == "200 OK") {
            EXPECT_EQ(reply.body, "ok");
            break;
        }
        ASSERT_EQ(reply.status, "503 Service Unavailable");  // a worker still filling its socket
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "every worker still held by a slow reader";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What a slow client reads in the end is the whole answer.
    const auto whole = parse_reply(read_to_end(slow.front()));
    EXPECT_EQ(whole.status, "200 OK");
    EXPECT_EQ(whole.body.size(), big.size());
}

TEST(HttpServer, NoAnswerClosesTheConnection) {
    LoopbackServer server([](int) -> server::Handler { return [](const Request&) { return std::nullopt; }; });
    EXPECT_EQ(round_trip(server.port(), get_request(server.port(), "/")), "");
}

}  // namespace
}  // namespace vorlane
