#include <gtest/gtest.h>

#include "diagnostics/redaction.hpp"

namespace vorlane::diagnostics {
namespace {

TEST(Redaction, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"  \t\n ", ""},
        {"un\tdeux\ntrois", "un deux trois"},
        {"Token abc suite", "<redacted> <redacted> suite"},
        {"PASSWORD abc suite", "<redacted> <redacted> suite"},
        {"token=abc suite", "<redacted> suite"},
        {"secret: valeur suite", "<redacted> <redacted> suite"},
        {"api_key= valeur", "<redacted> <redacted>"},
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

// Every way a credential is commonly written loses its value; the words
// around it, and ordinary words that merely resemble one, stay.
TEST(Redaction, RemovesTheValueOfEveryCredentialForm) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"avant password: hunter2 après", "avant <redacted> <redacted> après"},
        {"avant Password : hunter2 après", "avant <redacted> : <redacted> après"},
        {"TOKEN: abc123 après", "<redacted> <redacted> après"},
        {"Api_Key: abc123 après", "<redacted> <redacted> après"},
        {"SECRET: s3cr3t après", "<redacted> <redacted> après"},
        {"password=hunter2 après", "<redacted> après"},
        {"token:abc après", "<redacted> après"},
        {"password hunter2 après", "<redacted> <redacted> après"},
        {"{\"password\": \"hunter2\", \"user\": \"bob\"}", "<redacted> <redacted> \"user\": \"bob\"}"},
        {"{\"password\": \"deux mots\", \"n\": 1}", "<redacted> <redacted> <redacted> \"n\": 1}"},
        {"{\"api_key\":\"abc\"} fin", "<redacted> fin"},
        {"le mot de passe : hunter2 refusé", "le mot de <redacted> : <redacted> refusé"},
        {"Mot de passe: hunter2 refusé", "Mot de <redacted> <redacted> refusé"},
        {"OPENAI_API_KEY=sk-abc après", "<redacted> après"},
        {"GITHUB_TOKEN: ghx après", "<redacted> <redacted> après"},
        {"x-api-key: abc après", "<redacted> <redacted> après"},
        {"Authorization: Bearer abc.def après", "<redacted> <redacted> <redacted> après"},
        {"clé sk-abcdefghijklmnop1234 ici", "clé <redacted> ici"},
        {"clé sk-proj-ABCDEFGHIJKLMNOPQRSTUV123456 ici", "clé <redacted> ici"},
        {"clé sk-ant-api03-abcdefghijklmnopqrstu ici", "clé <redacted> ici"},
        {"clé \"ghp_abcdefghijklmnopqrstuvwxyz0123456789\", ici", "clé <redacted> ici"},
        {"clé xoxb-123456789012-abcdefABCDEF ici", "clé <redacted> ici"},
        {"aws AKIAIOSFODNN7EXAMPLE ici", "aws <redacted> ici"},
        {"clé AIzaSyA1234567890abcdefghijklmnopqrstuv ici", "clé <redacted> ici"},
        {"cle=sk-abcdefghijklmnop1234 ici", "<redacted> ici"},
        // Ordinary words stay.
        {"passe le mot de la fin", "passe le mot de la fin"},
        {"il se passe : rien", "il se passe : rien"},
        {"key monkey=1 token_count=3 tokens sk-learn ask-me AKIA AKIAshort", "key monkey=1 token_count=3 tokens sk-learn ask-me AKIA AKIAshort"},
        {"disk skipped: 3 tasks", "disk skipped: 3 tasks"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_message(c.in), c.out) << c.in;
        EXPECT_EQ(sanitize_message(sanitize_message(c.in)), sanitize_message(c.in)) << c.in;
    }
    const std::string from_server =
        "{\"error\":\"upstream refused password: hunter2secret key sk-proj-ABCDEFGHIJKLMNOPQRSTUV123456 aws "
        "AKIAIOSFODNN7EXAMPLE secret: s3cr3tvalue99\"}";
    EXPECT_EQ(sanitize_message(from_server),
              "{\"error\":\"upstream refused <redacted> <redacted> key <redacted> aws <redacted> <redacted> <redacted>");
}

TEST(Redaction, CapsAt360CharactersAndIsStable) {
    std::string text;
    while (text.size() < 500) text += "mot ";
    const std::string once = sanitize_message(text);
    EXPECT_EQ(once.size(), 360u);
    const std::string accented = sanitize_message(std::string(200, 'a') + " " + std::string(400, 'b') + "é");
    EXPECT_EQ(accented.size(), 360u);
    const std::string sample = "Token abc (https://x.y) 1.2.3.4 %3 a@b.c reste";
    EXPECT_EQ(sanitize_message(sanitize_message(sample)), sanitize_message(sample));
}

TEST(IdentifierCleaning, KeepsOnlyIdCharactersUpToTheLimit) {
    EXPECT_EQ(clean_id_chars(" plan run!", 120), "planrun");
    EXPECT_EQ(clean_id_chars("éé-a_b.c:d/e", 120), "-a_b.c:de");
    EXPECT_EQ(clean_id_chars(std::string(150, 'x'), 120), std::string(120, 'x'));
    EXPECT_EQ(clean_id_chars("a b c d", 2), "ab");
}

}  // namespace
}  // namespace vorlane::diagnostics
