// Bus messages: slugs, file names, the rendered text and reading it back.
#include <gtest/gtest.h>

#include "workspace/message.hpp"

namespace vorlane::message {
namespace {

// The slug is trimmed of edge dashes before it is cut to 40 characters. Three blanks and 45 b's
// give 40 b's, where cutting first would keep three dashes and only 37 b's. Nothing is trimmed
// after the cut, so 39 c's, a blank and a d end in a dash. Non-ASCII letters are dropped, not
// transliterated: "Hé ça" gives "h-a". A subject with nothing left becomes "msg".
TEST(MessageSlug, KeepsAsciiWordsJoinedByDashes) {
    const struct {
        std::string subject, slug;
    } cases[] = {
        {"Revue: Du Code!", "revue-du-code"},
        {"!!! ???", "msg"},
        {"éàü", "msg"},
        {"", "msg"},
        {"a  b", "a--b"},  // runs of dashes stay
        {"-_x_-", "x"},
        {"   abc", "abc"},
        {"mission#42", "mission42"},
        {"Hé ça", "h-a"},
        {std::string(60, 'a'), std::string(40, 'a')},
        {"   " + std::string(45, 'b'), std::string(40, 'b')},  // leading dashes go before the cut
        {std::string(39, 'c') + " d", std::string(39, 'c') + "-"},  // the cut may end in a dash
    };
    for (const auto& c : cases) EXPECT_EQ(slug(c.subject), c.slug) << c.subject;
}

// The id, 42 here, appears nowhere in the text. A subject that itself starts with "Sujet: " is
// written as it stands, after the label.
TEST(MessageRender, IsTheExactFileText) {
    Message m{"zudar", "Sujet: ici", "1700000000", "corps\nsur deux lignes", "codex", 42};
    EXPECT_EQ(m.render(),
              "De: zudar   Pour: codex   Date(unix): 1700000000\nSujet: Sujet: ici\n\n---\n\ncorps\nsur deux lignes\n");
    // Without a recipient the header names TOUS, and the rest of the text stays the same.
    m.to.reset();
    EXPECT_EQ(m.render(), "De: zudar   Pour: TOUS   Date(unix): 1700000000\nSujet: Sujet: ici\n\n---\n\ncorps\nsur deux lignes\n");
}

TEST(MessageFilename, DirectInCapitalsBroadcastGlobal) {
    Message m{"zudar", "Revue du code", "1", "", "qwen@proj", 1234};
    EXPECT_EQ(m.filename(), "TO-QWEN@PROJ-revue-du-code-1234.md");
    // Capitals follow the Unicode rule where one letter may become two: "straße" gives STRASSE, so
    // the name can outgrow the recipient.
    m.to = "straße";
    EXPECT_EQ(m.filename(), "TO-STRASSE-revue-du-code-1234.md");
    m.to.reset();
    EXPECT_EQ(m.filename(), "GLOBAL-revue-du-code-1234.md");
}

TEST(MessageMake, DatesNowWithIncreasingIds) {
    // Read first, so that a's date can only equal it or come later. Ids must differ even for two
    // messages made within one second.
    const auto before = now_stamp();
    const auto a = Message::make("zudar", "codex", "s", "b");
    const auto b = Message::make("zudar", std::nullopt, "s", "b");
    EXPECT_GT(b.id, a.id);
    EXPECT_GE(std::stoull(a.date), before);
    EXPECT_EQ(a.to, std::optional<std::string>("codex"));
    EXPECT_FALSE(b.to.has_value());
}

// A text without the full separator is all body, with sender and subject left empty. Labels need
// the blank after their colon, so "De:a" is not read. Where the separator comes twice, the body is
// what follows the second one.
TEST(MessageParse, ReadsSenderSubjectAndBody) {
    const struct {
        std::string text, from, subject, body;
    } cases[] = {
        {Message{"chef", "mission#7", "1", "  fais ceci \n", "qwen", 1}.render(), "chef", "mission#7", "fais ceci"},
        {"juste du texte\n", "", "", "juste du texte"},
        {"De: a   Pour: b\nSujet: s\n--- x", "", "", "De: a   Pour: b\nSujet: s\n--- x"},  // separator needs its line feeds
        {"De: a\r\nSujet: s\r\n\n---\n\n---\n\ncorps", "a", "s", "corps"},
        {"De: a\nDe: b   Pour: c\nSujet: un\nSujet:  deux \n\n---\n\nx", "a", "un", "x"},  // the first of each counts
        {"De:a\nSujet:s\n\n---\n\nx", "", "", "x"},
    };
    for (const auto& c : cases) {
        const auto p = parse(c.text);
        EXPECT_EQ(p.from, c.from) << c.text;
        EXPECT_EQ(p.subject, c.subject) << c.text;
        EXPECT_EQ(p.body, c.body) << c.text;
    }
}

TEST(MessageAddressedTo, TheRecipientOfTheFirstLine) {
    const std::string m = Message{"chef", "mission", "1", "b", "Zudar", 1}.render();
    EXPECT_TRUE(addressed_to(m, "zudar"));
    EXPECT_TRUE(addressed_to(m, "ZUDAR"));
    EXPECT_FALSE(addressed_to(m, "zuda"));
    EXPECT_FALSE(addressed_to(m, "chef"));
    EXPECT_FALSE(addressed_to("juste du texte", "zudar"));
    EXPECT_FALSE(addressed_to("De: a   Pour: zudar\n", "zudar"));  // no date: not our first line
    // The sender's name holds a false "Pour: b". The real recipient is still found, so the first
    // such mark on the line must not be trusted.
    EXPECT_TRUE(addressed_to(Message{"a   Pour: b", "s", "1", "", "zudar", 1}.render(), "zudar"));
}

}  // namespace
}  // namespace vorlane::message
