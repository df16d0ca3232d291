#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// Credentials however a server writes them: every sensitive key crossed with
// every notation and every kind of value, each inside every kind of
// surrounding text. The value never survives; the words around it do.
TEST(Redaction, NoCredentialSurvivesAnyKeyNotationOrSurrounding) {
    const std::vector<std::string> keys = {
        "password",      "Password",   "passwd",       "secret",          "token",        "api_key",
        "apiKey",        "x-api-key",  "X-Goog-Api-Key", "OPENAI_API_KEY", "GITHUB_TOKEN", "client_secret",
        "access_token",  "refresh-token", "sessionToken", "auth",          "Authorization", "Proxy-Authorization",
        "Cookie",        "session",    "credentials",  "private_key",     "db_password",  "spring.datasource.password",
        "X-Auth-Token",  "PHPSESSID"};
    // The part of each value that must go, and the value as written.
    struct Value {
        std::string secret, written;
        bool spaced;  // holds a space: only quoted notations keep it whole
    };
    const std::vector<Value> values = {
        {"hunter2", "hunter2", false},
        {"dXNlcjpwYXNzd29yZA", "Basic dXNlcjpwYXNzd29yZA==", true},
        {"Zm9vYmFyYmF6", "Bearer Zm9vYmFyYmF6", true},
        {"R2d2C3po", "Token R2d2C3po", true},
        {"s3cr3t-Valeur_9", "s3cr3t-Valeur_9", false},
        {"mot2passe", "mot2passe avec espace", true},
        {"eyJhbGciOiJIUzI1", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl", false},
    };
    using Notation = std::string (*)(const std::string& key, const std::string& value);
    const std::vector<std::pair<std::string, Notation>> notations = {
        {"k=v", [](const std::string& k, const std::string& v) { return k + "=" + v; }},
        {"k: v", [](const std::string& k, const std::string& v) { return k + ": " + v; }},
        {"k : v", [](const std::string& k, const std::string& v) { return k + " : " + v; }},
        {"k = v", [](const std::string& k, const std::string& v) { return k + " = " + v; }},
        {"--k=v", [](const std::string& k, const std::string& v) { return "--" + k + "=" + v; }},
        {"--k v", [](const std::string& k, const std::string& v) { return "--" + k + " " + v; }},
        {"json", [](const std::string& k, const std::string& v) { return "{\"" + k + "\":\"" + v + "\"}"; }},
        {"json spaced", [](const std::string& k, const std::string& v) { return "{\"" + k + "\": \"" + v + "\"}"; }},
        {"json nested", [](const std::string& k, const std::string& v) {
             return "{\"headers\":{\"" + k + "\":\"" + v + "\"}}";
         }},
        {"escaped json", [](const std::string& k, const std::string& v) {
             return "{\\\"" + k + "\\\":\\\"" + v + "\\\"}";
         }},
        {"escaped json spaced", [](const std::string& k, const std::string& v) {
             return "{\\\"" + k + "\\\": \\\"" + v + "\\\"}";
         }},
        {"single quotes", [](const std::string& k, const std::string& v) { return "{'" + k + "': '" + v + "'}"; }},
        {"yaml quoted", [](const std::string& k, const std::string& v) { return k + ": \"" + v + "\""; }},
        {"query", [](const std::string& k, const std::string& v) { return "endpoint?" + k + "=" + v + "&page=2"; }},
        {"cookie", [](const std::string& k, const std::string& v) { return "Cookie: " + k + "=" + v + "; theme=dark"; }},
    };
    const std::vector<std::pair<std::string, std::string>> surroundings = {
        {"avant ", " après"},
        {"{\"error\":\"avant ", " après\"}"},
        {"<p>avant ", " après</p>"},
        {"erreur 500 : avant\n", "\naprès"},
    };
    const auto quoted = [](const std::string& name) { return name.find("json") != std::string::npos ||
                                                             name == "single quotes" || name == "yaml quoted"; };
    for (const auto& key : keys)
        for (const auto& value : values)
            for (const auto& [name, notation] : notations) {
                if (value.spaced && value.written.find("avec") != std::string::npos && !quoted(name)) continue;
                for (const auto& [head, tail] : surroundings) {
                    const std::string in = head + notation(key, value.written) + tail;
                    const std::string out = sanitize_message(in);
                    EXPECT_EQ(out.find(value.secret), std::string::npos) << name << " : " << in << "\n→ " << out;
                    EXPECT_NE(out.find("avant"), std::string::npos) << in << "\n→ " << out;
                    EXPECT_NE(out.find("après"), std::string::npos) << in << "\n→ " << out;
                    EXPECT_EQ(sanitize_message(out), out) << in;
                }
            }
}

// Keys recognised by the shape providers give them, glued to whatever
// stands around them.
TEST(Redaction, KeyShapedTokensGoWhereverTheyStand) {
    const std::vector<std::string> keys = {
        "sk-abcdefghijklmnop1234",
        "sk-proj-ABCDEFGHIJKLMNOPQRSTUV123456",
        "sk-ant-api03-abcdefghijklmnopqrstu_VWXYZ",
        "ghp_abcdefghijklmnopqrstuvwxyz0123456789",
        "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz",
        "glpat-abcdefghij0123456789",
        "xoxb-123456789012-abcdefABCDEF",
        "AKIAIOSFODNN7EXAMPLE",
        "AIzaSyA1234567890abcdefghijklmnopqrstuv",
        "xai-abcdefghijklmnopqrstuvwxyz0123456789ABCD",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl",
    };
    const std::vector<std::pair<std::string, std::string>> glue = {
        {"", ""},           {"<p>Invalid API key ", "</p>"}, {"[\"", "\",\"autre\"]"}, {"key=", ";next"},
        {"(", ")"},         {"'", "'."},                     {"\"", "\","},             {"Bearer ", ""},
        {"<code>", "</code>"}, {"`", "`"},                   {"clé:", ""},              {"\\\"", "\\\""},
    };
    for (const auto& key : keys)
        for (const auto& [head, tail] : glue) {
            const std::string in = "avant " + head + key + tail + " après";
            const std::string out = sanitize_message(in);
            EXPECT_EQ(out.find(key.substr(0, 12)), std::string::npos) << in << "\n→ " << out;
            EXPECT_TRUE(out.starts_with("avant ") && out.ends_with(" après")) << in << "\n→ " << out;
        }
    const std::string both = "[\"" + keys[0] + "\",\"" + keys[3] + "\"]";
    EXPECT_EQ(sanitize_message(both), "<redacted>");
}

// The words of ordinary sentences, the names of facts about credentials and
// scheme words not followed by one stay as they were written.
TEST(Redaction, OrdinaryWordsStay) {
    for (const std::string text : {
             "tokens token_id max_tokens sk-learn ask-me task-abcdefghijklmnopqrstuv AKIA",
             "token_count=3 max_tokens=100 \"prompt_tokens\":12, token_type: bearer_like",
             "la session est ouverte, les secrets de fabrication",
             "Basic usage of the Digest computation",
             "authentification refusée par le serveur",
             "key monkey=1 passe le mot de la fin",
             "password_min_length=8 token_expires_at=12",
         })
        EXPECT_EQ(sanitize_message(text), text) << text;
}

TEST(Redaction, SchemeWordsHideTheCredentialAfterThem) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Authorization: Basic dXNlcjpw après", "<redacted> <redacted> <redacted> après"},
        {"Proxy-Authorization: Basic dXNlcjpw après", "<redacted> <redacted> <redacted> après"},
        {"refusé Basic dXNlcjpwYXNz après", "refusé Basic <redacted> après"},
        {"Authorization: Digest username=\"a\", nonce=\"b\", response=\"c\" après",
         "<redacted> <redacted> <redacted> <redacted> <redacted> après"},
        {"WWW-Authenticate: Negotiate YIIGhgYGKwYBBQUCoIIGejCCBnag après", "WWW-Authenticate: Negotiate <redacted> après"},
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
