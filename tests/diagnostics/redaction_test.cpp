/*
 * Checks how free text is cleaned for diagnostics: sanitize_message collapses blanks, swaps
 * secrets, paths, addresses and the like for placeholders and caps the length, while
 * clean_id_chars strips a string down to identifier characters. Replacement works word by word, so
 * punctuation stuck to a word can decide whether it is replaced. Both are called directly on
 * strings, with no journal or workspace.
 */
#include <gtest/gtest.h>

#include "diagnostics/redaction.hpp"

namespace vorlane::diagnostics {
namespace {

TEST(Redaction, Table) {
    // A bare key word takes the next word with it, so "Token abc" gives two placeholders, while
    // "token=abc" is a single word and leaves "suite" alone. A path consumes the rest of the
    // message.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"  \t\n ", ""},
        {"un\tdeux\ntrois", "un deux trois"},
        {"Token abc suite", "<redacted> <redacted> suite"},
        {"PASSWORD abc suite", "<redacted> <redacted> suite"},
        {"token=abc suite", "<redacted> suite"},
        {"secret: valeur suite", "<redacted> valeur suite"},
        {"api_key= valeur", "<redacted> valeur"},
        {"Authorization: Bearer xyz fin", "<redacted> <redacted> <redacted> fin"},
        {"fin cookie", "fin <redacted>"},
        {"tokens passent token_id aussi", "tokens passent token_id aussi"},
        {"voir /home/u/x puis tout", "voir <path>"},
        {"a b /etc/passwd c d", "a b <path>"},
        {"(\"/tmp/x\") suite", "<path>"},
        {"C:\\Users\\x reste", "<path>"},
        {"\\\\serveur\\part", "<path>"},
        {"file:///x", "<path>"},
        {"/", "<path>"},
        {"C:\\ seul", "C:\\ seul"},
        {"HTTPS://exemple.org/x", "<url>"},
        {"(https://exemple.org)", "(https://exemple.org)"},
        {"hôte 10.0.0.1, ok", "hôte <ip> ok"},
        {"(192.168.1.20)", "<ip>"},
        {"10.0.0.1:8080", "10.0.0.1:8080"},
        {"01.2.3.4", "01.2.3.4"},
        {"::1 fe80::1", "<ip> <ip>"},
        {"a@b.c", "<email>"},
        {"x.y@z", "<email>"},
        {"%12 % %3,", "<tmux> <tmux> %3,"},
        {"Mot Accentué", "Mot Accentué"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_message(c.in), c.out) << c.in;
}

TEST(Redaction, CapsAt360CharactersAndIsStable) {
    std::string text;
    while (text.size() < 500) text += "mot ";
    // The cut falls right after the 90th "mot " and keeps its blank; trimming after the cut would
    // give 359.
    const std::string once = sanitize_message(text);
    EXPECT_EQ(once.size(), 360u);
    const std::string accented = sanitize_message(std::string(200, 'a') + " " + std::string(400, 'b') + "é");
    EXPECT_EQ(accented.size(), 360u);
    // Placeholders must survive a second pass unchanged.
    const std::string sample = "Token abc (https://x.y) 1.2.3.4 %3 a@b.c reste";
    EXPECT_EQ(sanitize_message(sanitize_message(sample)), sanitize_message(sample));
}

TEST(IdentifierCleaning, KeepsOnlyIdCharactersUpToTheLimit) {
    EXPECT_EQ(clean_id_chars(" plan run!", 120), "planrun");
    EXPECT_EQ(clean_id_chars("éé-a_b.c:d/e", 120), "-a_b.c:de");
    EXPECT_EQ(clean_id_chars(std::string(150, 'x'), 120), std::string(120, 'x'));
    // The limit counts kept characters: cutting the input first would give just "a".
    EXPECT_EQ(clean_id_chars("a b c d", 2), "ab");
}

}  // namespace
}  // namespace vorlane::diagnostics
