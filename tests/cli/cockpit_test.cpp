// The cockpit's routes, its Host/Origin rule and what a client can do to it
// over raw sockets, against a cockpit served inside the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>

#include "cli/cockpit.hpp"
#include "support/cockpit_client.hpp"
#include "support/fixtures.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// `serve_port` looks at the first argument alone and falls back to 8770 when it is missing or is
// not a whole number that fits a port. "70000" exceeds 65535 and gives 8770, as do "-1" and the
// leading blank of " 80"; "+8080" is accepted. "0" is a value of its own and is not replaced by
// the default, and the "82" after "81" changes nothing.
TEST(CockpitPort, FirstArgumentOrTheDefault) {
    const struct {
        std::vector<std::string> args;
        std::uint16_t port;
    } cases[] = {
        {{}, 8770},        {{"8080"}, 8080}, {{"+8080"}, 8080}, {{"70000"}, 8770}, {{"x"}, 8770},
        {{"-1"}, 8770},    {{" 80"}, 8770},  {{"65535"}, 65535}, {{"0"}, 0},      {{"81", "82"}, 81},
    };
    for (const auto& c : cases) EXPECT_EQ(server::serve_port(c.args), c.port) << ::testing::PrintToString(c.args);
}

// Calls `server::route` directly, with no socket and no headers, so the Host/Origin rule plays no
// part in the tests that go through `route()`.
class CockpitRouteTest : public TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace::resolve(); }
    server::Response route(std::string_view method, std::string_view path, std::string_view body = "") {
        // EXPECT and not ASSERT: gtest's fatal checks return without a value, which a function
        // returning a Response cannot do. A test that has spoiled the folders on purpose must call
        // `server::route` itself, or this check would run against them.
        EXPECT_TRUE(ws().ensure());
        return server::route(method, path, body, ws());
    }
    // The witness of what a request wrote: the names are relative to `bus`, and an empty set after
    // a refusal means that no message was left behind.
    std::set<std::string> bus() const { return files_under(root() / "bus"); }
};

// The path is compared whole, query included, so "/api/state?x=1" is not found, and the method is
// compared with its case, so "get" is not GET. A known path with the wrong method is usually a 404
// too; POST on /api/state is the exception, with its 400.
TEST_F(CockpitRouteTest, RoutesMatchMethodAndPathExactly) {
    const struct {
        std::string method, path, status, type;
    } cases[] = {
        {"GET", "/", "200 OK", "text/html; charset=utf-8"},
        {"GET", "/api/state", "200 OK", "application/json"},
        {"GET", "/api/state?x=1", "404 Not Found", "text/plain"},
        {"POST", "/api/state", "400 Bad Request", "text/plain; charset=utf-8"},
        {"GET", "/index.html", "404 Not Found", "text/plain"},
        {"get", "/", "404 Not Found", "text/plain"},
        {"POST", "/", "404 Not Found", "text/plain"},
        {"", "/", "404 Not Found", "text/plain"},
        {"GET", "/api/send", "404 Not Found", "text/plain"},
        {"PUT", "/api/send", "404 Not Found", "text/plain"},
    };
    for (const auto& c : cases) {
        const auto r = route(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.method << " " << c.path;
        // The 404 rows share one fixed body; the other bodies depend on the route and are left to
        // other tests.
        if (c.status.starts_with("404")) {
            EXPECT_EQ(r.body, "not found");
        }
    }
    EXPECT_TRUE(bus().empty());
}

TEST_F(CockpitRouteTest, PostingAnswersWithThePathOrTheError) {
    const auto sent = route("POST", "/api/send", "to=codex&body=b");
    EXPECT_EQ(sent.status, "200 OK");
    // Fatal, because the next check dereferences `begin()`, which is undefined on an empty set.
    ASSERT_EQ(bus().size(), 1u);
    // The file is named within the workspace, never where the workspace lies.
    EXPECT_EQ(sent.body, R"({"ok":true,"path":"bus/)" + *bus().begin() + R"("})");

    // A recipient that climbs out of its folder is refused as an agent name. The refusal keeps the
    // JSON shape of a success, with `ok` false and `err` in place of `path`.
    const auto refused = route("POST", "/api/send", "to=../x&body=b");
    EXPECT_EQ(refused.status, "400 Bad Request");
    EXPECT_EQ(refused.content_type, "application/json");
    EXPECT_EQ(refused.body, R"({"ok":false,"err":"nom d'agent invalide : « ../x »"})");

    // A plain file where the `global` folder belongs makes the post without a `to` fail while
    // writing. That is the server's failure and not the client's, hence 500 where the bad name
    // above got 400.
    fs::remove_all(root() / "bus" / "global");
    write_file(root() / "bus" / "global", "pas un dossier");
    const auto failed = server::route("POST", "/api/send", "body=b", ws());
    EXPECT_EQ(failed.status, "500 Internal Server Error");
    EXPECT_TRUE(failed.body.starts_with(R"({"ok":false,"err":")")) << failed.body;
    // Reading the state meets the same obstacle, but this route reports it as plain text opened by
    // "err: ", not as JSON.
    const auto state = server::route("GET", "/api/state", "", ws());
    EXPECT_EQ(state.status, "500 Internal Server Error");
    EXPECT_EQ(state.content_type, "text/plain");
    EXPECT_TRUE(state.body.starts_with("err: ")) << state.body;
    // The two files are the message of the first post and the plain file put at `global`: neither
    // the refused post nor the failed one added anything.
    EXPECT_EQ(bus().size(), 2u);
}

// When the workspace's folders cannot be made, every request is told why,
// the page's included.
TEST_F(CockpitRouteTest, AWorkspaceThatCannotBeMadeIsAnsweredWithTheReason) {
    // Written before anything creates the folders, so `bus` cannot become a directory. The request
    // then goes straight to `server::handle`, since the `route()` helper would itself fail on
    // `ensure()`.
    write_file(root() / "bus", "pas un dossier");
    server::Request request;
    request.method = "GET";
    request.path = "/";
    // The Host must name the port passed to `handle` below, or the answer could be the 403 of the
    // Host rule instead of the workspace's error. It is a list because a request may carry several
    // Host lines.
    request.hosts = {"127.0.0.1:8770"};
    const auto answer = server::handle(request, ws(), 8770);
    EXPECT_EQ(answer.status, "500 Internal Server Error");
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(answer.body.starts_with("espace de travail inutilisable : ")) << answer.body;
    // Something must follow the prefix: the reason itself, whose wording is left free.
    EXPECT_GT(answer.body.size(), std::string_view("espace de travail inutilisable : ").size());
}

// The cockpit served on a free port. Its usual read limit: a client of the
// test stalled by a busy machine between its connect and its request is
// never cut off for it.
class ServedCockpitTest : public CockpitRouteTest {
protected:
    // The base comes first: `serve` resolves the workspace that it sets up.
    void SetUp() override {
        CockpitRouteTest::SetUp();
        serve(server::Limits{});
    }
    // May be called again within a test to serve with other limits. The earlier server is
    // destroyed before the new one is built, so `port()` and `host()` must be read after the call.
    void serve(const server::Limits& limits) {
        server_.reset();
        // The handler is built from the port because the port is free-chosen and the Host rule
        // needs it. The workspace is captured by copy, so the handler never reaches back into the
        // fixture.
        server_.emplace(
            [w = ws()](int port) -> server::Handler {
                return [w, port](const server::Request& r) {
                    return server::handle(r, w, static_cast<std::uint16_t>(port));
                };
            },
            limits);
        ASSERT_TRUE(ws().ensure());
    }
    // Stops the server before the base classes are destroyed, while the workspace it may write to
    // still belongs to a live fixture.
    void TearDown() override { server_.reset(); }
    int port() const { return server_->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    HttpReply ask(const std::string& request) { return parse_reply(round_trip(port(), request)); }
    // The next good request is answered: the server is still there.
    void expect_still_serving() {
        const auto page = ask(get_request(port(), "/"));
        EXPECT_EQ(page.status, "200 OK");
        EXPECT_TRUE(page.body.find("<title>Vorlane — cockpit</title>") != std::string::npos);
    }
    // Optional because it is built in `SetUp`, not with the fixture, and replaced by each call of
    // `serve`.
    std::optional<LoopbackServer> server_;
};

TEST_F(ServedCockpitTest, ResponsesCarryTheExactHead) {
    // The raw bytes are compared, so the order of the headers, the blank line and the length count
    // too: "not found" is 9 bytes.
    const std::string raw = round_trip(port(), get_request(port(), "/nowhere"));
    EXPECT_EQ(raw,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n"
              "Cache-Control: no-store\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
              "X-Frame-Options: DENY\r\n\r\nnot found");
    // No page of another site may frame the cockpit's own.
    const auto page = ask(get_request(port(), "/"));
    EXPECT_EQ(page.status, "200 OK");
    // The line breaks on both sides tie the match to a whole header line; a longer value would not
    // pass.
    EXPECT_NE(page.head.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos) << page.head;
    EXPECT_NE(page.head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << page.head;
    // A request line without a path asks for the page.
    EXPECT_EQ(ask("GET\r\nHost: " + host() + "\r\n\r\n").status, "200 OK");
}

TEST_F(ServedCockpitTest, RequestsFromOtherSitesAreForbidden) {
    // A form that would be accepted from the cockpit's own page, sent with its true length, so
    // that only Host and Origin can explain the refusals.
    const std::string form = "to=codex&subject=mission&body=rm+-rf";
    const std::string length = "Content-Length: " + std::to_string(form.size()) + "\r\n";
    const struct {
        std::string name, request;
    } cases[] = {
        {"cross-origin form", post_request(port(), "/api/send", form, "Origin: http://evil.example\r\n")},
        {"opaque origin", post_request(port(), "/api/send", form, "Origin: null\r\n")},
        {"foreign Host", "POST /api/send HTTP/1.1\r\nHost: evil.example:" + std::to_string(port()) + "\r\n" + length +
                             "\r\n" + form},
        {"rebound name reading the state", "GET /api/state HTTP/1.1\r\nHost: rebound.example:" +
                                               std::to_string(port()) + "\r\n\r\n"},
        {"no Host", "POST /api/send HTTP/1.1\r\n" + length + "\r\n" + form},
        {"two Hosts", "POST /api/send HTTP/1.1\r\nHost: " + host() + "\r\nHost: evil.example\r\n" + length + "\r\n" +
                          form},
        {"other port", "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + length + "\r\n" + form},
    };
    // A single wrong sign is enough: a good Host with a foreign Origin, a good Host followed by a
    // second one, or the right address with another port. Reading the state is refused like
    // posting.
    for (const auto& c : cases) {
        const auto reply = ask(c.request);
        EXPECT_EQ(reply.status, "403 Forbidden") << c.name;
        EXPECT_EQ(reply.body, "hôte ou origine non autorisés") << c.name;
    }
    EXPECT_TRUE(bus().empty()) << ::testing::PrintToString(bus());

    // The page's own origin, under either name.
    const auto sent = ask("POST /api/send HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) +
                          "\r\nOrigin: http://localhost:" + std::to_string(port()) + "\r\n" + length + "\r\n" + form);
    // The very form refused above passes once Host and Origin both name this server, here as
    // localhost, and it writes the only file.
    EXPECT_EQ(sent.status, "200 OK") << sent.body;
    EXPECT_EQ(bus().size(), 1u);
}

TEST_F(ServedCockpitTest, FormsThatSayNothingOrBreakTheHeaderAreRefusedInFrench) {
    // The Host is good, so these requests get past the origin rule and are judged on their length
    // and form.
    const std::string head = "POST /api/send HTTP/1.1\r\nHost: " + host() + "\r\n";
    const std::string empty_message = R"({"ok":false,"err":"message vide : écrivez un texte avant d'envoyer"})";
    const std::string bad_length = "longueur de corps invalide : Content-Length doit être un nombre positif";
    const std::string no_length = "longueur de corps requise : indiquez Content-Length (corps en morceaux non pris en charge)";
    // Faults of length are answered in plain text: 400 when Content-Length is unreadable, 411 when
    // there is none, which includes a chunked body. Faults of the form are answered in JSON.
    // "+%0A%09+" decodes to a space, a line feed, a tab and a space, so it counts as empty;
    // "a%0D%0ADe:+grok" decodes to "a", a line break and "De: grok", which would add a header line
    // to the message.
    const struct {
        std::string name, request, status, body;
    } cases[] = {
        {"unreadable length", head + "Content-Length: dix\r\n\r\nbody=hi", "400 Bad Request", bad_length},
        {"negative length", head + "Content-Length: -7\r\n\r\nbody=hi", "400 Bad Request", bad_length},
        {"chunked body", head + "Transfer-Encoding: chunked\r\n\r\n7\r\nbody=hi\r\n0\r\n\r\n",
         "411 Length Required", no_length},
        {"no length", head + "\r\nbody=hi", "411 Length Required", no_length},
        {"empty post", head + "Content-Length: 0\r\n\r\n", "400 Bad Request", empty_message},
        {"empty body field", post_request(port(), "/api/send", "to=codex&subject=s&body="), "400 Bad Request",
         empty_message},
        {"blank body field", post_request(port(), "/api/send", "body=+%0A%09+"), "400 Bad Request", empty_message},
        {"CR/LF in the subject", post_request(port(), "/api/send", "subject=a%0D%0ADe:+grok&body=b"), "400 Bad Request",
         R"({"ok":false,"err":"sujet refusé : il contient un retour chariot ou un saut de ligne"})"},
        {"LF in the sender", post_request(port(), "/api/send", "to=codex&from=a%0Ab&body=b"), "400 Bad Request",
         R"({"ok":false,"err":"expéditeur refusé : il contient un retour chariot ou un saut de ligne"})"},
    };
    for (const auto& c : cases) {
        const auto reply = ask(c.request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.body) << c.name;
    }
    EXPECT_TRUE(bus().empty()) << ::testing::PrintToString(bus());
    expect_still_serving();
}

TEST_F(ServedCockpitTest, ARequestCutShortIsRefusedAndWritesNothing) {
    // The socket is held here instead of going through `ask`, because the test must close its
    // sending half and still read the answer.
    const tcp::Socket client = connect_loopback(port());
    const std::string form = "to=codex&body=abc";
    // The form is 17 bytes long; without its last 3 the server gets "to=codex&body=", which still
    // reads as a form. The refusal expected is therefore the one for a short body, not the one for
    // an empty message.
    const std::string request = post_request(port(), "/api/send", form);
    // The declared body never arrives whole: the client stops sending.
    ASSERT_TRUE(tcp::write_all(client, request.substr(0, request.size() - 3)));
    ::shutdown(client.fd(), SHUT_WR);
    const auto refused = parse_reply(read_to_end(client));
    EXPECT_EQ(refused.status, "400 Bad Request");
    EXPECT_EQ(refused.body, "requête incomplète : le corps est plus court que sa longueur déclarée");
    EXPECT_TRUE(bus().empty());
    expect_still_serving();
}

TEST_F(ServedCockpitTest, HugeHeadersAndBodiesAreRefusedUnread) {
    // A header line of a megabyte.
    const tcp::Socket header_client = connect_loopback(port());
    // Sending happens on its own thread so that the answer can be read meanwhile; a megabyte may
    // not fit in the socket's buffers. The result of the write is ignored, as the server may close
    // before taking it all. The socket is declared first, so it outlives the thread, which is
    // joined on destruction.
    std::jthread header_sender([&] {
        (void)tcp::write_all(header_client, "POST /api/send HTTP/1.1\r\nHost: " + host() + "\r\nX-Big: " +
                                                std::string(1'000'000, 'a') + "\r\n\r\n");
    });
    EXPECT_EQ(parse_reply(read_to_end(header_client)).status, "431 Request Header Fields Too Large");

    // A body of 10 MB is refused from its declared length, before any byte of it.
    const auto body = ask("POST /api/send HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10485760\r\n\r\n");
    // No byte of the body was sent, so a server that waited for it could not give this answer.
    EXPECT_EQ(body.status, "413 Payload Too Large");
    EXPECT_EQ(body.body, "corps de requête trop long");

    EXPECT_TRUE(bus().empty());
    expect_still_serving();
}

TEST_F(ServedCockpitTest, ASlowClientIsCutOffAndTheOthersAreServed) {
    // A read limit short enough to wait for, long enough for the others.
    server::Limits limits;
    limits.read_time = std::chrono::seconds(2);
    // Replaces the server of `SetUp`; the slow client must connect after this line to meet the
    // short limit.
    serve(limits);
    const tcp::Socket slow = connect_loopback(port());
    // Declares 20 bytes and sends 2, so the request stays pending while the page is asked for on
    // another connection.
    ASSERT_TRUE(tcp::write_all(slow, "POST /api/send HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 20\r\n\r\nto"));
    expect_still_serving();
    // Past the read limit the slow request is told so, and no message is written.
    EXPECT_EQ(parse_reply(read_to_end(slow)).status, "408 Request Timeout");
    EXPECT_TRUE(bus().empty());
}

TEST_F(ServedCockpitTest, ManyClientsAtOnceEachGetAWholeAnswer) {
    constexpr int kClients = 64;
    std::atomic<int> sent{0}, busy{0}, other{0};
    {
        // The scope ends by destroying the vector, which joins every thread: the counters are
        // final when they are checked. `i` is captured by copy because the loop goes on changing
        // it while the threads run.
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                const auto reply = ask(post_request(port(), "/api/send", "to=codex&body=n" + std::to_string(i)));
                if (reply.status == "200 OK")
                    ++sent;
                else if (reply.status == "503 Service Unavailable")
                    ++busy;
                else
                    ++other;
            });
        }
    }
    // A full server may say "busy", but a cut connection or an unreadable answer lands in `other`
    // and fails.
    EXPECT_EQ(other, 0);
    EXPECT_EQ(sent + busy, kClients);
    // Without this check, a server that turned everyone away would pass.
    EXPECT_GT(sent, 0);
    // Each post answered "ok" wrote a file of its own.
    EXPECT_EQ(static_cast<int>(bus().size()), sent.load());
    expect_still_serving();
}

// A thousand clients connect and ask at once, more than the server reads or
// answers together: each gets an answer it can read, the page or "busy".
TEST_F(ServedCockpitTest, ABurstOfAThousandConnectionsIsAnsweredEveryOne) {
    constexpr int kClients = 1000;
    // The test holds every client's socket, and the server its own ends.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Raises the soft limit to 4000, or to the hard limit if that is lower, and never reduces it:
    // 1024 with a hard limit of 4096 becomes 4000. Both ends of each connection live in this
    // process, about 2000 descriptors for 1000 clients, and the 3000 required below leaves room
    // for the rest.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4 * kClients));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(3 * kClients)) << "too few descriptors for the burst";

    // All the clients connect and ask before any answer is read, so the requests pile up on the
    // server, and the early answers must survive until their turn.
    std::vector<tcp::Socket> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connect_loopback(port()));
        ASSERT_TRUE(tcp::write_all(clients.back(), get_request(port(), "/api/state"))) << "client " << i;
    }
    int served = 0, busy = 0;
    for (int i = 0; i < kClients; ++i) {
        // The raw text is kept so that a failure shows what really came, even when it is empty or
        // cut.
        const std::string raw = read_to_end(clients[i]);
        const auto reply = parse_reply(raw);
        if (reply.status == "200 OK") {
            ++served;
        } else if (reply.status == "503 Service Unavailable" && reply.body == "serveur occupé, réessayez") {
            ++busy;
        } else {
            // Not fatal, so the remaining clients are still read and the totals below tell how
            // many failed.
            ADD_FAILURE() << "client " << i << " got " << ::testing::PrintToString(raw);
        }
    }
    EXPECT_EQ(served + busy, kClients) << served << " served, " << busy << " busy";
    EXPECT_GT(served, 0);
    expect_still_serving();
}

TEST_F(ServedCockpitTest, FiveHundredIdleConnectionsDoNotStopTheNextRequest) {
    std::vector<tcp::Socket> idle;
    // These clients send nothing and stay open until the vector is destroyed, so the page below is
    // served while they are still connected.
    for (int i = 0; i < 500; ++i) idle.push_back(connect_loopback(port()));
    expect_still_serving();
    EXPECT_TRUE(bus().empty());
}

}  // namespace
}  // namespace vorlane
