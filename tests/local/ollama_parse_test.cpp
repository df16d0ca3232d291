#include <gtest/gtest.h>

#include "local/ollama.hpp"

namespace {

using namespace vorlane::ollama;

TEST(OllamaParse, SplitsHeadAndBody) {
    const struct {
        std::string reply;
        std::string body;
        std::optional<std::string> error = std::nullopt;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "{}"},
        {"HTTP/1.1 200 OK\r\n\r\n", ""},
        {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"x\"}", "{\"error\":\"x\"}"},
        {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
        // Without the space after the colon the body is taken raw, sizes included.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\n\r\n\xff", "\xEF\xBF\xBD"},
        {"HTTP/1.1 200 OK\r\n", "", "réponse HTTP sans en-tête"},
        {"abc", "", "réponse HTTP sans en-tête"},
        {"", "", "réponse HTTP sans en-tête"},
        // More than announced is read as it is; less is a transfer cut short.
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n{}", "{}"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n{\"response\":\"fn", "",
         "réponse Ollama tronquée : 15 octets reçus sur 5000 annoncés"},
        {"HTTP/1.1 200 OK\r\ncontent-length:3\r\n\r\n{}", "", "réponse Ollama tronquée : 2 octets reçus sur 3 annoncés"},
        {"HTTP/1.1 200 OK\r\nContent-Length: beaucoup\r\n\r\n{}", "{}"},
        // Chunks that stop before the zero-size one; a size line that does
        // not read still ends the body without an error.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "",
         "réponse Ollama tronquée : transfert par morceaux interrompu"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhell", "",
         "réponse Ollama tronquée : transfert par morceaux interrompu"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "",
         "réponse Ollama tronquée : transfert par morceaux interrompu"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n", "hello"},
    };
    for (const auto& c : cases) {
        auto r = parse_http_response(c.reply);
        if (c.error) {
            ASSERT_FALSE(r) << c.reply;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << c.reply;
            EXPECT_EQ(*r, c.body) << c.reply;
        }
    }
}

TEST(OllamaParse, DecodesChunksTolerantly) {
    const struct {
        std::string body, decoded;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"3\r\nbon\r\n4\r\njour\r\n0\r\n\r\n", "bonjour"},
        {" +A \r\n0123456789\r\n0\r\n", "0123456789"},
        {"5\r\nhello\r\nzz\r\nmore\r\n", "hello"},        // a size line that is not hexadecimal ends the body
        {"5;ext=1\r\nhello\r\n0\r\n\r\n", ""},             // so does a chunk extension
        {"5\r\nhelloXY3\r\nabc\r\n0\r\n", "helloabc"},     // the two bytes after the data are skipped unread
        {"8\r\nhell", "hell"},                             // a short chunk keeps what is there
        {"5\r\nhello", "hello"},
        {"5\r\nhello\r\n3", "hello"},                      // no line end: stop
        {"ffffffffffffffffff\r\nabc", ""},                 // overflow
        {"", ""},
        {"0\r\n\r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_chunked(c.body), c.decoded) << c.body;
}

TEST(OllamaParse, ReadsStringFields) {
    const struct {
        std::string text, key;
        std::optional<std::string> value;
    } cases[] = {
        {R"({"response":"bonjour"})", "response", "bonjour"},
        {R"({"response" :  "a\"b\\c\/d\ne\rf\tg"})", "response", "a\"b\\c/d\ne\rf\tg"},
        {R"({"response":"caf\u00e9"})", "response", "café"},
        {R"({"response":"x\ud83c\udfbby"})", "response", "xy"},   // surrogate halves are dropped
        {R"({"response":"\b\f"})", "response", "bf"},
        {R"({"response":"\u12)", "response", "12"},                 // fewer than four: the u is dropped
        {R"({"response":"\u12"})", "response", ""},                 // four follow, quote included: all skipped
        {R"({"response":"a\uzzzzb"})", "response", "ab"},           // not hexadecimal: skipped
        {R"({"response":"é non fermé)", "response", "é non fermé"},
        {R"({"response": 12, "x":"y"})", "response", "x"},         // the next quote is taken, whatever lies between
        {R"({"model":"m"})", "response", std::nullopt},
        {R"({"response":12})", "response", std::nullopt},
        {R"({"error":"model 'x' not found"})", "error", "model 'x' not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_json_string(c.text, c.key), c.value) << c.text;
}

TEST(OllamaParse, ReadsNumberFields) {
    const struct {
        std::string text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {R"({"eval_count":42})", 42},
        {R"({"eval_count" :	 7 ,)", 7},
        {R"({"eval_count":12.7})", 12},
        {R"({"eval_count":1e3})", 1},
        {R"({"eval_count":-3})", std::nullopt},
        {R"({"eval_count":"5"})", std::nullopt},
        {R"({"eval_count":null})", std::nullopt},
        {R"({"eval_count" 5})", std::nullopt},
        {R"({"eval_count":18446744073709551615})", 18446744073709551615ull},
        {R"({"eval_count":18446744073709551616})", std::nullopt},
        {R"({"prompt_eval_count":3})", std::nullopt},  // the key is matched with its quotes
    };
    for (const auto& c : cases) EXPECT_EQ(extract_json_number(c.text, "eval_count"), c.value) << c.text;
}

}  // namespace
