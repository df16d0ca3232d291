// The small helpers that the strict record readers share.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/json.hpp"

namespace vorlane {
namespace {

// One document serves both halves: a single chain reads a field of each kind, then each wrong read
// gets a reader of its own.
TEST(FieldReader, ReadsTypedFieldsAndFailsOnTheFirstMismatch) {
    // The value of n is 2^32, one more than 32 bits can hold, so the same field is a good u64
    // below and a refused u32 later.
    auto v = json::parse_strict(
        R"({"s":"x","n":4294967296,"m":7,"b":true,"o":null,"l":["a","b"],"extra":1})");
    ASSERT_TRUE(v);
    std::string s;
    std::uint64_t n = 0;
    std::uint32_t m = 0;
    bool b = false;
    // Both start with a value, so the checks show that a null and an absent key each clear the
    // target instead of leaving it alone.
    std::optional<std::string> o = "before", absent = "before";
    std::vector<std::string> l;
    json::FieldReader r(*v);
    r.text("s", s).u64("n", n).u32("m", m).flag("b", b).optional_text("o", o).optional_text("none", absent).text_list(
        "l", l);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(s, "x");
    EXPECT_EQ(n, 4294967296u);
    EXPECT_EQ(m, 7u);
    EXPECT_TRUE(b);
    EXPECT_FALSE(o);
    EXPECT_FALSE(absent);
    EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
    // A key that was not read does not spoil ok(), and has() still finds it.
    EXPECT_TRUE(r.has("extra"));

    struct Case {
        const char* name;
        std::function<void(json::FieldReader&)> read;
    };
    std::uint32_t u32 = 0;
    const std::vector<Case> refused = {
        {"missing key", [&](json::FieldReader& f) { f.text("missing", s); }},
        {"null where a text is required", [&](json::FieldReader& f) { f.text("o", s); }},
        {"wider than 32 bits", [&](json::FieldReader& f) { f.u32("n", u32); }},
        {"number where a flag is expected", [&](json::FieldReader& f) { f.flag("m", b); }},
        {"text where a list is expected", [&](json::FieldReader& f) { f.text_list("s", l); }},
        {"number where an optional text is expected", [&](json::FieldReader& f) { f.optional_text("m", o); }},
    };
    for (const auto& c : refused) {
        // A new reader for each case keeps one failure from counting for the next.
        json::FieldReader f(*v);
        c.read(f);
        EXPECT_FALSE(f.ok()) << c.name;
    }
    // The strict parser accepts these four texts, so the refusal has to come from the reader, even
    // when the root is an array.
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
    // A digest already in normal form comes back unchanged.
    EXPECT_EQ(digest::normalize_sha256_hex(digest::sha256_hex("x")), digest::sha256_hex("x"));
    // The fourth text has the right length, 32 + 1 + 31 = 64, but its blank is inside, where
    // trimming does not reach.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string(32, 'a') + " " + std::string(31, 'a'), std::string()})
        EXPECT_FALSE(digest::normalize_sha256_hex(bad)) << bad;
}

TEST(EntriesWithExtension, KeepsOnlyTheExactExtension) {
    testing::TempDir dir;
    for (const char* name : {"a.state", "b.state.bak", ".state", ".a.state.1.2.tmp", "c.STATE", "d.state"})
        testing::write_file(dir / name, "x");
    // A folder with the right extension is listed too, because the name decides and not the kind
    // of entry.
    std::filesystem::create_directories(dir / "e.state");
    auto found = files::entries_with_extension(dir.path(), ".state");
    ASSERT_TRUE(found);
    std::vector<std::string> names;
    for (const auto& p : *found) names.push_back(p.filename().string());
    // Sorted here so that the check does not depend on the order in which the entries were listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.state", "d.state", "e.state"}));
    // A missing folder is a failure, not an empty list.
    EXPECT_FALSE(files::entries_with_extension(dir / "missing", ".state"));
}

}  // namespace
}  // namespace vorlane
