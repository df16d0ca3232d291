// The local model client against the stand-in server on loopback.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <system_error>
#include <thread>

#include <sys/socket.h>

#include <fmt/format.h>

#include "local/ollama.hpp"
#include "support/system_error.hpp"
#include "support/clock.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/tcp.hpp"

namespace {

using namespace vorlane;
using namespace vorlane::testing;
using nlohmann::json;
using ollama::Ollama;
using namespace std::chrono_literals;

// Tests steer the client through OLLAMA_HOST, so the variable has to be set before Ollama::make
// runs; the host it found is then kept in the client.
class OllamaClient : public TempWorkspace {
protected:
    // A client of the stand-in server for `model`.
    Ollama client(OllamaStub& stub, const std::string& model = "qwen") {
        env_.set("OLLAMA_HOST", stub.host());
        return Ollama::make(model);
    }
};

// Builds the whole request, headers in their fixed order, for comparison as one string.
// Content-Length counts bytes, not characters: an "à" in the body adds two.
std::string expected_request(const std::string& path, const std::string& host, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(OllamaClient, HostComesFromTheEnvironmentVerbatim) {
    // Nothing is set at this point, so the default address is expected.
    EXPECT_EQ(Ollama::make("phi3:mini").host, "127.0.0.1:11434");
    EXPECT_EQ(Ollama::make("phi3:mini").model, "phi3:mini");
    // The blanks at both ends must survive: the value is not trimmed.
    env_.set("OLLAMA_HOST", " gpu-box:11434 ");
    EXPECT_EQ(Ollama::make("m").host, " gpu-box:11434 ");
    // The byte E9 opens a three-byte UTF-8 sequence that ":" cannot continue. A value that is not
    // valid UTF-8 gives the default address, not a repaired name.
    env_.set("OLLAMA_HOST", "caf\xe9:1");
    EXPECT_EQ(Ollama::make("m").host, "127.0.0.1:11434");
}

TEST_F(OllamaClient, SendsExactlyTheRequestBytes) {
    OllamaStub stub;
    auto c = client(stub, "qwen2.5:latest");
    // The prompt gathers what JSON must escape: quotes, line end, tab, a control byte and a
    // backslash. The "à" must stay as its raw UTF-8 bytes.
    auto answer = c.generate("Dis \"bonjour\"\n\tà\x01 C:\\tmp", "Sois bref.");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(c.ensure_available());

    const auto requests = stub.wait_for_requests(2);
    // An ASSERT and not an EXPECT, because the lines below index the vector.
    ASSERT_EQ(requests.size(), 2u);
    // The body is compared as text, so the order of the keys counts too: model, prompt, system,
    // stream.
    EXPECT_EQ(requests[0],
              expected_request("/api/generate", stub.host(),
                               R"({"model":"qwen2.5:latest","prompt":"Dis \"bonjour\"\n\tà\u0001 C:\\tmp",)"
                               R"("system":"Sois bref.","stream":false})"));
    EXPECT_EQ(requests[1], expected_request("/api/show", stub.host(), R"({"model":"qwen2.5:latest"})"));
}

TEST_F(OllamaClient, HostHeaderIsTheConfiguredName) {
    OllamaStub stub;
    // A name in place of a numeric address: a Host header rebuilt from the resolved address would
    // differ from it.
    const std::string host = "localhost:" + std::to_string(stub.port());
    env_.set("OLLAMA_HOST", host);
    ASSERT_TRUE(Ollama::make("m").ensure_available());
    const auto requests = stub.wait_for_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], expected_request("/api/show", host, R"({"model":"m"})"));
}

TEST_F(OllamaClient, ReturnsTheAnswerAndTheServersCounts) {
    OllamaStub stub;
    auto c = client(stub);
    auto plain = c.generate("salut", "");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "bonjour de qwen");

    auto metered = c.generate_metered("salut", "");
    ASSERT_TRUE(metered) << metered.error();
    EXPECT_EQ(metered->response, "bonjour de qwen");
    EXPECT_EQ(metered->prompt_tokens, 11u);
    EXPECT_EQ(metered->generated_tokens, 7u);

    // Pieces of 3 cut through the field names and the text, so the chunks must be joined before
    // any field is looked for. The fractional eval_count of 12.7 is expected back as 12.
    stub.set_replies({rule(R"({"chunked":true,"chunk_size":3,
        "json":{"response":"réponse découpée","prompt_eval_count":4,"eval_count":12.7}})")});
    auto chunked = c.generate_metered_controlled("salut", "", clock::deadline_after(10s), std::nullopt);
    ASSERT_TRUE(chunked) << chunked.error();
    EXPECT_EQ(chunked->response, "réponse découpée");
    EXPECT_EQ(chunked->prompt_tokens, 4u);
    EXPECT_EQ(chunked->generated_tokens, 12u);
}

TEST_F(OllamaClient, ReplyErrorsKeepTheirTexts) {
    // The source is 9 ASCII characters, 200 "é" and a closing part. The expected excerpt keeps 160
    // characters: the 9, then 151 "é", which makes 311 bytes. A cut at 160 bytes would give a
    // shorter text.
    std::string excerpt_source = "{\"note\":\"";
    for (int i = 0; i < 200; ++i) excerpt_source += "é";
    excerpt_source += "\"}";
    std::string excerpt = "{\"note\":\"";
    for (int i = 0; i < 160 - 9; ++i) excerpt += "é";
    // The document stops inside the response string. Reading that field alone would hand back half
    // a function as if it were the answer, since an unclosed string is read up to the end of the
    // text.
    const std::string cut = R"({"model":"qwen","response":"```rust\npub fn add(a: i32, b: i32) -> i)";
    const std::string short_by_length = fmt::format("réponse Ollama tronquée : {} octets reçus sur 5000 annoncés", cut.size());
    const std::string short_chunks = "réponse Ollama tronquée : transfert par morceaux interrompu";
    const std::string short_document = "réponse Ollama tronquée : le document JSON s'arrête avant sa fin";

    const struct {
        std::string name;
        json rule;
        // Expected error texts of generate, generate_metered, generate_metered_controlled and
        // ensure_available, in that order; an empty string means success. The columns differ on
        // purpose: a reply without counters satisfies the plain call but not the metered ones, the
        // controlled call reports an unreadable reply without quoting it, and the preflight
        // accepts a document that stops early when the transfer itself gave no sign of a cut.
        std::string plain, metered, controlled, show;
    } cases[] = {
        {"unknown model",
         rule(R"({"status":"404 Not Found","json":{"error":"model 'qwen' not found"}})"),
         R"(réponse illisible: {"error": "model 'qwen' not found"})",
         R"(réponse illisible: {"error": "model 'qwen' not found"})",
         "réponse Ollama illisible",
         "model 'qwen' not found"},
        {"no counters",
         rule(R"({"json":{"response":"ok"}})"),
         "",
         "compteur Ollama absent : prompt_eval_count",
         "compteur Ollama absent : prompt_eval_count",
         ""},
        {"negative eval_count",
         rule(R"({"json":{"response":"ok","prompt_eval_count":3,"eval_count":-1}})"),
         "",
         "compteur Ollama absent : eval_count",
         "compteur Ollama absent : eval_count",
         ""},
        {"blank body", rule(R"({"body":" \n "})"), "réponse illisible:  \n ", "réponse illisible:  \n ",
         "réponse Ollama illisible", "réponse Ollama vide pendant le préflight"},
        {"excerpt counts characters", json{{"body", excerpt_source}}, "réponse illisible: " + excerpt,
         "réponse illisible: " + excerpt, "réponse Ollama illisible", ""},
        {"no head", rule(R"({"raw":"pas de HTTP ici"})"), "réponse HTTP sans en-tête", "réponse HTTP sans en-tête",
         "réponse HTTP sans en-tête", "réponse HTTP sans en-tête"},
        {"closed without a word", rule(R"({"close_early":true})"), "réponse HTTP sans en-tête",
         "réponse HTTP sans en-tête", "réponse HTTP sans en-tête", "réponse HTTP sans en-tête"},
        // The server closes before the end it announced or its protocol
        // promises: the part that came is no answer.
        {"shorter than announced", json{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + cut}},
         short_by_length, short_by_length, short_by_length, short_by_length},
        {"chunks stop before the last one",
         json{{"raw", fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n", cut.size(), cut)}},
         short_chunks, short_chunks, short_chunks, short_chunks},
        {"closed before the document's end, no length announced",
         json{{"raw", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + cut}}, short_document, short_document,
         short_document, ""},
        {"a stream without its done",
         json{{"body", "{\"response\":\"fn \",\"done\":false}\n{\"response\":\"add\",\"done\":false}\n"}},
         short_document, short_document, short_document, ""},
    };
    OllamaStub stub;
    auto c = client(stub);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Replaces the rule of the previous case; this one then answers all four calls below.
        stub.set_replies({tc.rule});
        auto plain = c.generate("p", "s");
        // Success is turned into an empty string, so one comparison covers both outcomes and a
        // failure prints the text received.
        EXPECT_EQ(plain ? std::string() : plain.error(), tc.plain);
        auto metered = c.generate_metered("p", "s");
        EXPECT_EQ(metered ? std::string() : metered.error(), tc.metered);
        auto controlled = c.generate_metered_controlled("p", "s", clock::deadline_after(10s), std::nullopt);
        EXPECT_EQ(controlled ? std::string() : controlled.error(), tc.controlled);
        auto show = c.ensure_available();
        EXPECT_EQ(show ? std::string() : show.error(), tc.show);
    }
}

TEST_F(OllamaClient, ShowGivesUpAfterEightSeconds) {
    OllamaStub stub;
    // ensure_available takes no deadline from its caller, so against a silent server the client's
    // own limit has to end the call. The test therefore lasts as long as that limit.
    stub.set_replies({rule(R"({"path":"/api/show","silent":true})")});
    auto c = client(stub);
    auto r = c.ensure_available();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "délai Ollama atteint");
}

TEST_F(OllamaClient, GenerationStopsAtTheCallersLimit) {
    // A server that never answers, and one that answers but keeps the connection open.
    for (const char* how : {R"({"silent":true})", R"({"hold":true})"}) {
        SCOPED_TRACE(how);
        OllamaStub stub;
        stub.set_replies({rule(how)});
        auto c = client(stub);
        // No clock is held here, so the 1200 ms really pass. In the second case an answer has
        // arrived, yet the call still fails: the client reads until the connection closes.
        auto r = c.generate_metered_controlled("p", "s", clock::deadline_after(1200ms), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "délai Ollama atteint");
    }
}

// A request larger than the server takes at once (a large mission's task),
// which the server drains a little at a time: the caller's deadline and its
// cancel file end the writing of the request itself, not only the wait for
// the reply that follows it.
TEST_F(OllamaClient, TheDeadlineAndTheCancelFileEndTheWritingOfALargeRequest) {
    // The server takes at most 16 KiB per turn and sleeps 10 ms between turns. The first 1 MiB
    // thus needs at least 64 reads, over half a second, and the full 32 MiB at least 2048, over 20
    // seconds, which leaves ample room to see whether the client stopped early.
    constexpr std::size_t kPromptBytes = 32u << 20;
    constexpr std::size_t kDrainedBeforeTheEnd = 1u << 20;
    const std::string prompt(kPromptBytes, 'a');
    auto listener = tcp::listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error();
    // A small receive buffer, so that what the server has not read stays
    // with the client rather than in the server's memory.
    const int small = 64 * 1024;
    // Set on the listener before any client connects, so that the accepted connection starts out
    // with it.
    ASSERT_EQ(::setsockopt(listener->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const auto address = tcp::local_address(*listener);
    ASSERT_TRUE(address) << address.error();
    env_.set("OLLAMA_HOST", address->text());
    const Ollama c = Ollama::make("qwen");
    const fs::path stop = root() / "stop";

    const struct {
        const char* what;
        bool by_cancel;
        std::string error;
    } cases[] = {
        {"the deadline comes", false, "délai Ollama atteint"},
        {"the cancel file appears", true, "mission annulée"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // With the clock held, the one-minute deadline below comes when the server thread advances
        // it, not through a slow machine.
        clock::Override at(message::now_stamp());
        std::atomic<std::size_t> drained{0};
        std::atomic<bool> call_over{false};
        std::jthread server([&] {
            std::optional<tcp::Socket> connection;
            // Polls so that call_over can end the thread even if the client never connects.
            while (!connection && !call_over) {
                auto taken = tcp::accept(*listener);
                if (taken && *taken) connection = std::move(**taken);
                else std::this_thread::sleep_for(1ms);
            }
            // The 10 ms timeouts keep a read from blocking for long, so the loop gets back to
            // checking call_over.
            if (!connection || !tcp::set_blocking(*connection, true) ||
                !tcp::set_timeouts(*connection, 10ms, 10ms))
                return;
            std::array<char, 16384> buffer;
            bool ended = false;
            while (!call_over) {
                auto got = tcp::read_some(*connection, buffer);
                // An error or a read of zero bytes, the peer's close, ends the thread. A result
                // without a count means nothing came in time, and the loop goes on.
                if (!got || (*got && **got == 0)) return;
                if (*got) drained += **got;
                // Acts once, when 1 MiB has been read and the client is surely still writing.
                // Without the flag, later turns would advance the clock or write the file again.
                if (!ended && drained >= kDrainedBeforeTheEnd) {
                    ended = true;
                    if (tc.by_cancel) write_file(stop, "");
                    else at.advance(2min);
                }
                std::this_thread::sleep_for(10ms);  // a server that takes its time
            }
        });
        // One cause per case: with the cancel file the clock stands still, and with the deadline
        // no file is given.
        auto r = c.generate_metered_controlled(prompt, "", clock::deadline_after(1min),
                                               tc.by_cancel ? std::optional<fs::path>(stop) : std::nullopt);
        // Sampled before the join, because the server may go on draining bytes already in flight
        // after the call has returned.
        const std::size_t drained_by_then = drained;
        call_over = true;
        // Joined before the file is removed below, so the thread cannot create it again for the
        // next case.
        server.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), tc.error);
        EXPECT_GE(drained_by_then, kDrainedBeforeTheEnd);
        EXPECT_LT(drained_by_then, kPromptBytes / 2) << "the request was written on past the end of the call";
        // In the deadline case there is no such file, and remove then just returns false.
        fs::remove(stop);
    }
}

TEST_F(OllamaClient, AMeteredCallAndItsPlainRetryShareOneDeadline) {
    OllamaStub stub;
    stub.set_replies({rule(R"({"silent":true})")});
    auto c = client(stub);
    // Held from the start, so a deadline of 0 s has already come when generate looks at it.
    clock::Override at(message::now_stamp());

    // A deadline that has come sends nothing.
    auto late = c.generate("p", "s", clock::deadline_after(0s));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "délai Ollama atteint");
    EXPECT_TRUE(stub.requests().empty());

    // The metered call waits until the clock reaches the deadline; the
    // retry then finds nothing left to wait for and sends nothing.
    ClockStepPerRequest jump(stub, at, ollama::GENERATE_LIMIT);
    // Measured on the real steady clock, which the held one does not affect.
    const auto started = std::chrono::steady_clock::now();
    auto r = c.generate_preferring_counts("p", "s", clock::deadline_after(ollama::GENERATE_LIMIT));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().metered, "délai Ollama atteint");
    EXPECT_EQ(r.error().plain, "délai Ollama atteint");
    // One request in all: the metered call's. Neither the late call nor the plain retry sent any.
    EXPECT_EQ(stub.requests().size(), 1u);
    // Ended by the held clock, not by the machine's: far from the 180 s a
    // wait on the real clock would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, ollama::GENERATE_LIMIT / 2);
}

TEST_F(OllamaClient, SlowButCompleteAnswerIsRead) {
    OllamaStub stub;
    // The delay is well inside the limit, so waiting for a slow reply must not be taken for a
    // hang.
    stub.set_replies({rule(R"({"delay":1.2})")});
    // A limit only a hang reaches: the answer is read whatever the machine's load.
    auto r = client(stub).generate_metered_controlled("p", "s", clock::deadline_after(kHangLimit), std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->response, "bonjour de qwen");
}

TEST_F(OllamaClient, StopFileEndsTheWait) {
    OllamaStub stub;
    stub.set_replies({rule(R"({"silent":true})")});
    auto c = client(stub);
    const fs::path stop = root() / "stop";
    std::thread stopper([&] {
        // Waits for the request first, so that the file appears while the client is waiting for
        // its reply and not before the call.
        stub.wait_for_requests(1);
        std::this_thread::sleep_for(300ms);
        write_file(stop, "");
    });
    auto r = c.generate_metered_controlled("p", "s", clock::deadline_after(60s), stop);
    // Joined before the ASSERT, which may return: destroying a joinable std::thread terminates the
    // program.
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "mission annulée");
}

TEST_F(OllamaClient, StopFileThatAlreadyExistsStillLetsTheRequestGo) {
    OllamaStub stub;
    auto c = client(stub);
    const fs::path stop = root() / "stop-link";
    write_file(root() / "stop-target", "");
    // The stop path is a link, so its existence must be judged by its target.
    fs::create_symlink(root() / "stop-target", stop);
    auto r = c.generate_metered_controlled("p", "s", clock::deadline_after(60s), stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "mission annulée");
    // The call was cancelled, yet its request reached the server: the file is looked at after
    // sending.
    EXPECT_EQ(stub.wait_for_requests(1).size(), 1u);

    // A link to nothing is no stop file.
    fs::remove(root() / "stop-target");
    auto going = c.generate_metered_controlled("p", "s", clock::deadline_after(60s), stop);
    EXPECT_TRUE(going) << going.error();
}

TEST_F(OllamaClient, AddressFailuresPassTheSystemsText) {
    RefusingPort closed;
    env_.set("OLLAMA_HOST", closed.host());
    auto refused = Ollama::make("m").generate("p", "s");
    ASSERT_FALSE(refused);
    // Compared with the system's own text for the code, as the wording depends on the platform.
    EXPECT_EQ(refused.error(), syserr::text(ECONNREFUSED));
    auto preflight = Ollama::make("m").ensure_available();
    ASSERT_FALSE(preflight);
    EXPECT_EQ(preflight.error(), syserr::text(ECONNREFUSED));

    // A missing port fails at resolution, before any connection. (A scheme
    // written in front fails there too, but only after asking the resolver,
    // which may reach beyond loopback: not tried here.)
    OllamaStub stub;
    // The second host starts with the stub's real port, so a parser that stopped at the "x" would
    // connect and leave a request behind.
    for (const std::string& host : {std::string("127.0.0.1"), "127.0.0.1:" + std::to_string(stub.port()) + "x"}) {
        env_.set("OLLAMA_HOST", host);
        auto r = Ollama::make("m").generate("p", "s");
        ASSERT_FALSE(r) << host;
        // Resolver messages vary between systems, so the test asks just for some text.
        EXPECT_FALSE(r.error().empty());
    }
    EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
