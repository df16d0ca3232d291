/*
 * Pins down the JSON, digest and random helpers by their exact results. The parsing tests set a
 * strict reader, which refuses duplicate keys and numbers beyond a double, against a bounded one
 * that lets both through; the writer tests compare output byte for byte. Digests are checked
 * against fixed values first, and the streamed or chained forms are then held to the same results.
 * The field reader test runs many small readers over one parsed object, with shared output
 * variables.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "support/digest.hpp"
#include "support/json.hpp"
#include "support/random.hpp"

namespace vorlane {
namespace {

TEST(StrictJson, RefusesWhatLenientParsersAccept) {
    // The nested duplicates repeat an equal value, so the key alone is enough for refusal, at
    // whatever depth it stands.
    for (const char* bad : {
             R"({"a":1,"a":2})",
             R"({"o":{"k":1,"k":1}})",
             R"([{"x":1,"x":1}])",
             R"({"a":1} x)",
             R"({"a":1}{"b":2})",
             "",
             "{\"a\":\"\xFF\"}",
             R"({"a":1,})",
             // A stored record with a number no double holds was not written by this program.
             R"({"a":1e400})",
         }) {
        EXPECT_FALSE(json::parse_strict(bad)) << bad;
    }
    // Blanks and a line feed around the value are allowed, unlike the trailing text refused above.
    auto ok = json::parse_strict(" {\"a\":[1,{\"b\":null}],\"c\":\"\xC3\xA9\"}\n ");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE((*ok)["a"][1]["b"].is_null());
    // The key b exists only inside the array's object and must not show up at the top level.
    EXPECT_FALSE(ok->contains("b"));
    // The same key in two different objects is fine.
    EXPECT_TRUE(json::parse_strict(R"({"a":{"k":1},"b":{"k":2}})"));
}

// A peer's message with a number no double holds is read, the number as the
// infinity of its sign; the rest of the reading is as strict as ever.
TEST(BoundedJson, ReadsNumbersPastADoubleAsInfinite) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // 309 nines are just under 1e309, above the largest double (about 1.8e308), so size must be
    // noticed without any exponent being written.
    const std::string nines(309, '9');
    // The string case puts 1e400 behind an escaped quote: digits inside a string must come back
    // untouched. The two long decimals lie on either side of the rounding limit, ...158e308 going
    // down to the largest double and ...159e308 up to infinity. A repeated key is accepted here
    // and its last value kept.
    const struct {
        std::string text;
        // Empty when the text must be refused.
        std::optional<json::Json> value;
    } cases[] = {
        {"[1e400,-1E+400,1e-400,-" + nines + "," + nines + ".5e1]", json::Json::array({inf, -inf, 0.0, -inf, inf})},
        {R"({"s":"1e400\"1e400","n":[1e400]})", json::Json{{"s", "1e400\"1e400"}, {"n", {inf}}}},
        {"1.7976931348623158e308", std::numeric_limits<double>::max()},
        {"1.7976931348623159e308", inf},
        {R"({"a":1e400,"a":2})", json::Json{{"a", 2}}},
        {"\xEF\xBB\xBF[1e400]", std::nullopt},
        {std::string("[1e400]\0", 8), std::nullopt},
        {"[1e400", std::nullopt},
        {"[1e400 1]", std::nullopt},
        {"[1e400.5]", std::nullopt},
        {"[-01e400]", std::nullopt},
        {"[1e400,\"1e400]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse_bounded(c.text), c.value) << c.text;
    // Too small for a double is no fault: the nearest double, still a fraction.
    EXPECT_TRUE(json::parse_bounded("1e-400")->is_number_float());
}

TEST(StrictJson, IntegerWidths) {
    auto v = [](const char* t) { return *json::parse_strict(t); };
    EXPECT_EQ(json::as_u64(v("18446744073709551615")), 18446744073709551615ull);
    EXPECT_FALSE(json::as_u64(v("-1")));
    // 1.0 and 1e3 are whole in value but written as floating-point numbers, and the written form
    // decides.
    EXPECT_FALSE(json::as_u64(v("1.0")));
    EXPECT_FALSE(json::as_u64(v("1e3")));
    EXPECT_FALSE(json::as_u64(v("\"1\"")));
    EXPECT_EQ(json::as_u32(v("4294967295")), 4294967295u);
    // 4294967296 is 2^32, one past the widest value; it must be refused, not wrapped to 0.
    EXPECT_FALSE(json::as_u32(v("4294967296")));
    EXPECT_EQ(json::as_u16(v("65535")), 65535u);
    EXPECT_FALSE(json::as_u16(v("65536")));
    EXPECT_EQ(json::as_i64(v("-5")), -5);
}

TEST(JsonWriters, CompactPrettyAndOrder) {
    // Keeps keys in insertion order, so z stays ahead of a; the plain Json further down sorts
    // them.
    json::OrderedJson o;
    o["z"] = 1;
    o["a"] = "é";
    EXPECT_EQ(json::dump_compact(o), R"({"z":1,"a":"é"})");
    EXPECT_EQ(json::dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": \"é\"\n}");
    json::Json sorted = {{"z", 1}, {"a", 2}};
    EXPECT_EQ(json::dump_compact(sorted), R"({"a":2,"z":1})");
    // Invalid UTF-8 never throws; it is written replaced.
    EXPECT_EQ(json::quote("a\xFF"), "\"a\xEF\xBF\xBD\"");
    EXPECT_EQ(json::quote("l\"\n\x01"), R"("l\"\n\u0001")");
    // The strict writer refuses what the others replace, and otherwise writes the same bytes.
    EXPECT_EQ(json::dump_compact_strict(o), json::dump_compact(o));
    // The slash and é pass through unescaped; only the control characters are escaped.
    EXPECT_EQ(json::dump_compact_strict(json::Json("/é\b\x1f")), R"("/é\b\u001f")");
    auto refused = json::dump_compact_strict(json::Json({{"k", "a\xFF"}}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("invalid UTF-8"), std::string::npos) << refused.error();
}

TEST(Digests, PublishedVectors) {
    EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes plus at least 9 of padding and length exceed one 64-byte block, so a second
    // block is hashed.
    EXPECT_EQ(digest::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Where the input is cut between updates must not change the digest.
    digest::Sha256 streamed;
    streamed.update("ab");
    streamed.update("c");
    EXPECT_EQ(streamed.hex(), digest::sha256_hex("abc"));
    digest::Sha1 sha1;
    sha1.update("ab");
    sha1.update("c");
    EXPECT_EQ(sha1.hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");

    EXPECT_EQ(digest::fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(digest::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(digest::fnv1a64("foobar"), 0x85944171f73967e8ull);
    EXPECT_EQ(digest::fnv1a64_text(""), "fnv1a64:cbf29ce484222325");
    // The running state is the hash itself, so hashing foo and continuing with bar equals hashing
    // foobar.
    EXPECT_EQ(digest::fnv1a64_update(digest::fnv1a64_update(digest::kFnv1a64Offset, "foo"), "bar"),
              digest::fnv1a64("foobar"));
}

TEST(Digests, SipHashRoundsAgainstTheReferenceVector) {
    // Key 00..0f and message 00..0e from the SipHash paper; 2-4 rounds.
    std::string key, msg;
    for (int i = 0; i < 16; ++i) key.push_back(static_cast<char>(i));
    for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
    std::uint64_t k0 = 0, k1 = 0;
    for (int i = 0; i < 8; ++i) {
        // Key bytes are taken little-endian, byte i landing at bit 8*i, which makes k0
        // 0x0706050403020100. The cast through unsigned char keeps a byte of 0x80 or more from
        // being sign-extended over the higher bits.
        k0 |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (8 * i);
        k1 |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[8 + i])) << (8 * i);
    }
    EXPECT_EQ(digest::siphash(2, 4, k0, k1, msg), 0xa129ca6149be45e5ull);
    EXPECT_EQ(digest::siphash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ull);
    // The general function has just been checked at 2-4 rounds, so it serves as the reference for
    // 1-3; the next line makes sure the round counts matter.
    EXPECT_EQ(digest::siphash13(k0, k1, msg), digest::siphash(1, 3, k0, k1, msg));
    EXPECT_NE(digest::siphash13(k0, k1, msg), digest::siphash(2, 4, k0, k1, msg));
}

TEST(FieldReader, ReadsTypedFieldsAndFailsOnTheFirstMismatch) {
    // n is 2^32, the smallest value that fits 64 bits but not 32, so the same field serves as a
    // good count here and as a too wide one below.
    auto v = json::parse_strict(
        R"({"s":"x","n":4294967296,"m":7,"b":true,"o":null,"l":["a","b"],"extra":1})");
    ASSERT_TRUE(v);
    std::string s;
    std::uint64_t n = 0;
    std::uint32_t m = 0;
    bool b = false;
    // Filled beforehand so that the reader has to clear them: a null field and a missing one both
    // end up empty.
    std::optional<std::string> o = "before", absent = "before";
    std::optional<std::uint64_t> on, onull = 1, onone = 1;
    std::vector<std::string> l;
    json::FieldReader r(*v);
    r.text("s", s).u64("n", n).u32("m", m).flag("b", b).optional_text("o", o).optional_text("none", absent).text_list(
        "l", l);
    r.optional_u64("n", on).optional_u64("o", onull).optional_u64("none", onone);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(s, "x");
    EXPECT_EQ(n, 4294967296u);
    EXPECT_EQ(m, 7u);
    EXPECT_TRUE(b);
    EXPECT_FALSE(o);
    EXPECT_FALSE(absent);
    EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(on, 4294967296u);
    EXPECT_FALSE(onull);
    EXPECT_FALSE(onone);
    // A key that was not read is no failure and can still be asked for.
    EXPECT_TRUE(r.has("extra"));

    struct Case {
        const char* name;
        std::function<void(json::FieldReader&)> read;
    };
    std::uint32_t u32 = 0;
    std::uint16_t u16 = 0;
    // Shows that a 16-bit read works on m, so the refusal of n below comes from its width.
    EXPECT_TRUE(json::FieldReader(*v).u16("m", u16).ok());
    EXPECT_EQ(u16, 7u);
    const std::vector<Case> refused = {
        {"missing key", [&](json::FieldReader& f) { f.text("missing", s); }},
        {"null where a text is required", [&](json::FieldReader& f) { f.text("o", s); }},
        {"wider than 32 bits", [&](json::FieldReader& f) { f.u32("n", u32); }},
        {"wider than 16 bits", [&](json::FieldReader& f) { f.u16("n", u16); }},
        {"number where a flag is expected", [&](json::FieldReader& f) { f.flag("m", b); }},
        {"text where a list is expected", [&](json::FieldReader& f) { f.text_list("s", l); }},
        {"number where an optional text is expected", [&](json::FieldReader& f) { f.optional_text("m", o); }},
        {"text where an optional count is expected", [&](json::FieldReader& f) { f.optional_u64("s", on); }},
    };
    for (const auto& c : refused) {
        // A fresh reader for each case, so that no earlier failure decides the result.
        json::FieldReader f(*v);
        c.read(f);
        EXPECT_FALSE(f.ok()) << c.name;
    }
    // [1] is valid JSON but not an object; the reader must report that through ok() like a bad
    // field.
    for (const char* text : {R"({"l":["a",1]})", R"({"n":-1})", R"({"n":1.0})", R"([1])"}) {
        auto w = json::parse_strict(text);
        ASSERT_TRUE(w) << text;
        json::FieldReader f(*w);
        f.text_list("l", l).u64("n", n);
        EXPECT_FALSE(f.ok()) << text;
    }
}

TEST(NormalizeSha256Hex, TrimsLowersAndChecksTheShape) {
    const std::string hex64(64, 'a');
    EXPECT_EQ(digest::normalize_sha256_hex("  " + std::string(64, 'A') + "\t"), hex64);
    EXPECT_EQ(digest::normalize_sha256_hex(digest::sha256_hex("x")), digest::sha256_hex("x"));
    // The last two 64-character shapes fail on content alone: one ends in g, which is no hex
    // digit, and the other has a blank inside, where trimming does not reach.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string(32, 'a') + " " + std::string(31, 'a'), std::string()})
        EXPECT_FALSE(digest::normalize_sha256_hex(bad)) << bad;
}

TEST(Random, BytesAreFreshAndSized) {
    EXPECT_EQ(random::bytes(0).size(), 0u);
    EXPECT_EQ(random::hex(16).size(), 32u);
    // Two draws of 16 bytes agree by chance once in 2^128, so an equal pair means the source
    // repeats itself.
    EXPECT_NE(random::hex(16), random::hex(16));
}

}  // namespace
}  // namespace vorlane
