/*
 * Checks the text form of a project record and its way to disk and back. Values are escaped and
 * rendered as one key=value line each, then parsed, which also validates them, so a record that
 * reads back has passed the same checks as one about to be saved. The validation table changes one
 * field at a time in a profile known to be good. The saving tests then go through real files,
 * including a write that fails and a writer killed midway, where the registry must still find a
 * complete record. Error texts are compared exactly, so rewording a message breaks these tests.
 */
#include "workspace/projects.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/outcome.hpp"
#include "workspace/writer_faults.hpp"

namespace vorlane::projects {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::outcome;
using vorlane::testing::TempDir;
using vorlane::testing::TempWorkspace;

// Separates the items of a list value. It is joined on as a string of its own because a
// hexadecimal escape takes in every hex digit after it: "\x1fcodex" would be read as the escape
// 1fc.
const std::string kSep = "\x1f";

// Replaces the first occurrence only. The text must contain it: otherwise find gives npos and
// std::string::replace throws out_of_range.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

class ProjectFile : public ::testing::Test {
protected:
    // Must outlive each parse and validation, since both refuse a local path whose folder does not
    // exist.
    TempDir dir_;
    std::string folder() const { return dir_.path().string(); }

    // A valid file whose lines can be replaced or added to.
    std::string file(const std::string& extra = "", const std::string& notes = "") const {
        // The extra lines come last, so a key repeated there overrides the one above. Notes are
        // inserted as given and must already be escaped.
        return "schema=vorlane-project-v1\nid=demo\nname=Demo\nkind=app\nlocal_path=" + folder() +
               "\nrepository=\nremote_alias=\nremote_path=\nallowed_paths=src/" + kSep +
               "README.md\ngates=cargo test\npreferred_agents=zudar" + kSep + "codex\nnotes=" + notes + "\n" + extra;
    }

    // The same record as the one file() writes, built in memory. It must pass validation
    // unchanged, or the failures in the table below would not come from the field each case
    // alters.
    ProjectProfile valid() const {
        ProjectProfile p;
        p.id = "demo";
        p.name = "Demo";
        p.kind = "app";
        p.local_path = folder();
        p.allowed_paths = {"src/", "README.md"};
        p.gates = {"cargo test"};
        p.preferred_agents = {"zudar", "codex"};
        return p;
    }
};

TEST(ProjectEscape, UnescapeReadsEachEscapeAndKeepsUnknownOnes) {
    // Reading goes from left to right and consumes each pair once. Two backslashes and an n give a
    // backslash and an n. Replacing every backslash-n pair first would find a line feed there
    // instead. A lone backslash at the end, or before an unknown letter, is kept.
    const std::pair<std::string, std::string> cases[] = {
        {"a\\eb", "a=b"},
        {"one\\ntwo", "one\ntwo"},
        {"back\\\\slash", "back\\slash"},
        {"keep \\q as is", "keep \\q as is"},
        {"trailing\\", "trailing\\"},
        {"\\\\n", "\\n"},
        {"cr\rstays", "cr\rstays"},
        {"", ""},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(unescape(raw), want) << raw;
}

TEST(ProjectEscape, EscapeRoundTripsThroughUnescape) {
    // The second value already looks like an escape, and the third ends in a backslash. Both come
    // back intact only because the backslash is itself escaped. Carriage return and the list
    // separator must survive the trip too.
    for (const std::string v : {"a=b\\c\nd", "\\n", "x\\", "=\\e", "\r\x1f"})
        EXPECT_EQ(unescape(escape(v)), v) << v;
    EXPECT_EQ(escape("a\\b\nc=d"), "a\\\\b\\nc\\ed");
}

TEST_F(ProjectFile, ReadsAValidFile) {
    // The doubled backslash puts the two characters \n in the file, which parsing turns into a
    // real line feed in the notes.
    auto p = parse(file("", "ligne un\\nligne deux"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->id, "demo");
    EXPECT_EQ(p->local_path, folder());
    EXPECT_EQ(p->allowed_paths, (std::vector<std::string>{"src/", "README.md"}));
    EXPECT_EQ(p->gates, (std::vector<std::string>{"cargo test"}));
    EXPECT_EQ(p->preferred_agents, (std::vector<std::string>{"zudar", "codex"}));
    EXPECT_EQ(p->notes, "ligne un\nligne deux");
    EXPECT_TRUE(p->configured);
}

TEST_F(ProjectFile, ReadingRulesOfLinesKeysAndLists) {
    const std::string body = file();
    // Drops the first line, which is the schema, so that cases can leave it out, change it or put
    // it last.
    const std::string without_schema = body.substr(body.find('\n') + 1);
    std::string crlf;
    // Gives every line a carriage return. The crlf case then requires the same rendering as the
    // plain text, so no value may keep one at its end.
    for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

    struct Case {
        std::string name;
        std::string text;
        std::function<void(const ProjectProfile&)> check;  // null: the error below
        std::string error;
    };
    // The schema is required but may stand on any line. With "id = demo" no id is read at all, so
    // the error ends after its colon with nothing to name. Empty items in a list are dropped:
    // "src", two separators and "docs" give two paths. A missing kind reads as "other", while a
    // wrong one is an error.
    const Case cases[] = {
        {"no schema", without_schema, nullptr, "schéma de fiche projet incompatible"},
        {"other schema", "schema=vorlane-project-v2\n" + without_schema, nullptr,
         "schéma de fiche projet incompatible"},
        {"empty text", "", nullptr, "schéma de fiche projet incompatible"},
        {"schema last", without_schema + "schema=vorlane-project-v1", [](const auto& p) { EXPECT_EQ(p.id, "demo"); },
         ""},
        {"crlf", crlf, [&](const auto& p) { EXPECT_EQ(render(p), render(*parse(body))); }, ""},
        {"blanks around = make an unknown key", replace(body, "\nid=demo\n", "\nid = demo\n"), nullptr,
         "identifiant invalide : "},
        {"second id wins", body + "id=autre\n", [](const auto& p) { EXPECT_EQ(p.id, "autre"); }, ""},
        {"escaped name", body + "name=a\\eb\n", [](const auto& p) { EXPECT_EQ(p.name, "a=b"); }, ""},
        {"double separator", body + "allowed_paths=src" + kSep + kSep + "docs\n",
         [](const auto& p) { EXPECT_EQ(p.allowed_paths, (std::vector<std::string>{"src", "docs"})); }, ""},
        {"empty list", body + "allowed_paths=\n", [](const auto& p) { EXPECT_TRUE(p.allowed_paths.empty()); }, ""},
        {"line without = ignored", body + "juste du texte\n", [](const auto& p) { EXPECT_EQ(p.name, "Demo"); }, ""},
        {"missing kind", "schema=vorlane-project-v1\nid=x\nname=X\nlocal_path=" + folder() + "\n",
         [](const auto& p) { EXPECT_EQ(p.kind, "other"); }, ""},
        {"capital kind", body + "kind=App\n", nullptr, "type de projet invalide"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.text);
        if (c.check) {
            ASSERT_TRUE(p) << c.name << " : " << p.error();
            c.check(*p);
        } else {
            EXPECT_EQ(outcome(p), c.error) << c.name;
        }
    }
}

TEST_F(ProjectFile, ValidationRunsItsChecksInOrder) {
    // A link to a folder is accepted as a local path, which shows that the check follows links.
    const fs::path link = dir_ / "lien";
    fs::create_directory_symlink(dir_.path(), link);
    struct Case {
        std::string name;
        std::function<void(ProjectProfile&)> change;
        std::string error;  // empty: valid
    };
    const Case cases[] = {
        {"valid", [](auto&) {}, ""},
        {"id of 80", [](auto& p) { p.id = std::string(80, 'a'); }, ""},
        {"id of 81", [](auto& p) { p.id = std::string(81, 'a'); }, "identifiant invalide : " + std::string(81, 'a')},
        {"id with blank", [](auto& p) { p.id = "a b"; }, "identifiant invalide : a b"},
        {"id non ascii", [](auto& p) { p.id = "projé"; }, "identifiant invalide : projé"},
        {"blank name", [](auto& p) { p.name = " \t\u00a0"; }, "nom de projet vide"},
        {"research kind", [](auto& p) { p.kind = "research"; }, ""},
        {"unknown kind", [](auto& p) { p.kind = "web"; }, "type de projet invalide"},
        {"relative local path", [](auto& p) { p.local_path = "projets/demo"; },
         "le chemin local doit désigner un dossier absolu existant"},
        {"missing local folder", [&](auto& p) { p.local_path = (dir_ / "absent").string(); },
         "le chemin local doit désigner un dossier absolu existant"},
        {"symlinked local folder", [&](auto& p) { p.local_path = link.string(); }, ""},
        {"plain alias", [](auto& p) { p.remote_alias = "atelier"; }, ""},
        {"alias with user", [](auto& p) { p.remote_alias = "moi@atelier"; },
         "l'alias distant ne doit contenir ni hôte, ni chemin, ni identifiant"},
        {"alias with path", [](auto& p) { p.remote_alias = "atelier/x"; },
         "l'alias distant ne doit contenir ni hôte, ni chemin, ni identifiant"},
        {"alias with colon", [](auto& p) { p.remote_alias = "::1"; },
         "l'alias distant ne doit contenir ni hôte, ni chemin, ni identifiant"},
        {"alias with backslash", [](auto& p) { p.remote_alias = "a\\b"; },
         "l'alias distant ne doit contenir ni hôte, ni chemin, ni identifiant"},
        {"ipv4 alias", [](auto& p) { p.remote_alias = "192.168.1.20"; },
         "une fiche stocke un alias SSH logique, jamais une adresse IP"},
        {"relative remote path", [](auto& p) { p.remote_path = "srv/demo"; }, "chemin distant invalide"},
        {"remote path with line feed", [](auto& p) { p.remote_path = "/srv\n"; }, "chemin distant invalide"},
        {"absolute remote path", [](auto& p) { p.remote_path = "/srv/demo"; }, ""},
        {"climbing allowed path", [](auto& p) { p.allowed_paths = {"src/../.."}; },
         "chemin autorisé invalide : src/../.."},
        {"absolute allowed path", [](auto& p) { p.allowed_paths = {"/etc"}; }, "chemin autorisé invalide : /etc"},
        {"empty allowed path", [](auto& p) { p.allowed_paths = {""}; }, "chemin autorisé invalide : "},
        {"dot allowed path", [](auto& p) { p.allowed_paths = {"./src", "a/./b/"}; }, ""},
        {"env file in capitals", [](auto& p) { p.allowed_paths = {".ENV.local"}; },
         "chemin secret interdit dans le périmètre : .ENV.local"},
        {"secrets folder", [](auto& p) { p.allowed_paths = {"config/Secrets/"}; },
         "chemin secret interdit dans le périmètre : config/Secrets/"},
        {"pem file", [](auto& p) { p.allowed_paths = {"certs/site.pem"}; },
         "chemin secret interdit dans le périmètre : certs/site.pem"},
        {"nested env file", [](auto& p) { p.allowed_paths = {"app/.env"}; }, ""},
        {"climbing before secret", [](auto& p) { p.allowed_paths = {"../.env"}; },
         "chemin autorisé invalide : ../.env"},
        {"gate refused by firewall", [](auto& p) { p.gates = {"git checkout main"}; },
         "gate refusé par le pare-feu : changement de branche/reset git"},
        {"unknown gate tool", [](auto& p) { p.gates = {"gcc x.c"}; }, "exécutable de gate non autorisé"},
        {"bad agent id", [](auto& p) { p.preferred_agents = {"zudar", "mon agent"}; },
         "identifiant invalide : mon agent"},
        {"bearer in notes", [](auto& p) { p.notes = "jeton BEARER abc"; },
         "une fiche projet ne peut pas contenir de secret ou de jeton"},
        {"bearer at the end", [](auto& p) { p.notes = "mode bearer"; }, ""},
        {"password in repository", [](auto& p) { p.repository = "https://x/?password=1"; },
         "une fiche projet ne peut pas contenir de secret ou de jeton"},
        {"vendor key in name", [](auto& p) { p.name = "Demo sk-abc123"; },
         "une fiche projet ne peut pas contenir de secret ou de jeton"},
        {"token in gate", [](auto& p) { p.gates = {"make TOKEN=ghp_abc"}; },
         "gate refusé par le pare-feu : secret / token"},
        {"words ending in the key prefix", [](auto& p) { p.notes = "task-runner, risk-log, desk-app"; }, ""},
        {"id is not searched", [](auto& p) { p.id = "sk-demo"; }, ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that no change carries over to the next.
        ProjectProfile p = valid();
        c.change(p);
        // A validation that succeeds gives an empty text, which is why the valid cases expect "".
        EXPECT_EQ(outcome(p.validate()), c.error) << c.name;
    }
}

TEST_F(ProjectFile, RenderWritesTwelveEscapedLinesThatReadBack) {
    ProjectProfile p = valid();
    // Holds the three characters that are escaped. Left raw, the line feed would end the value and
    // turn "c\d" into a line of its own.
    p.notes = "a=b\nc\\d";
    // Not written to the file: parsing sets it on every record it reads, so the expected text has
    // no line for it.
    p.configured = true;
    const std::string text = render(p);
    EXPECT_EQ(text, "schema=vorlane-project-v1\nid=demo\nname=Demo\nkind=app\nlocal_path=" + folder() +
                        "\nrepository=\nremote_alias=\nremote_path=\nallowed_paths=src/" + kSep +
                        "README.md\ngates=cargo test\npreferred_agents=zudar" + kSep +
                        "codex\nnotes=a\\eb\\nc\\\\d\n");
    auto back = parse(text);
    ASSERT_TRUE(back) << back.error();
    // Comparing the two renderings covers all the written fields at once, without an equality
    // operator on the profile.
    EXPECT_EQ(render(*back), text);
}

class ProjectSave : public TempWorkspace {
protected:
    // The project's own folder, apart from the workspace, so that the projects folder holds only
    // what saving puts there.
    TempDir project_;
    ProjectProfile profile(const std::string& notes) const {
        ProjectProfile p;
        p.id = "demo";
        p.name = "Demo";
        p.kind = "rust";
        p.local_path = project_.path().string();
        p.notes = notes;
        return p;
    }
    config::Workspace ws() const { return config::Workspace{root()}; }
};

TEST_F(ProjectSave, WritesARecordThatTheRegistryFinds) {
    auto path = save(ws(), profile("première"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, root() / "projects" / "demo.project");
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto found = find(ws(), "demo");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->configured);
    EXPECT_EQ(found->notes, "première");
    // Exactly one entry: neither a temporary file nor the registry's lock folder is left beside
    // the record.
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "projects"), fs::directory_iterator()), 1);
}

TEST_F(ProjectSave, AFailedSaveLeavesThePreviousFile) {
    ASSERT_TRUE(save(ws(), profile("première")));
    // Refused by validation, which therefore has to run before the existing file is touched.
    ProjectProfile bad = profile("password=1");
    EXPECT_EQ(save(ws(), bad).error(), "une fiche projet ne peut pas contenir de secret ou de jeton");
    EXPECT_EQ(find(ws(), "demo")->notes, "première");
    // The schema line alone is 25 characters, more than the limit of 16, so the new record cannot
    // be written whole. The save must report the failure and leave the first version in place.
    EXPECT_FALSE(vorlane::testing::write_with_file_size_limit(
        16, [&] { return bool(save(ws(), profile("seconde"))); }));
    EXPECT_EQ(find(ws(), "demo")->notes, "première");
    EXPECT_EQ(configured_file_health(ws()), (std::pair<std::size_t, std::size_t>{1, 1}));
}

TEST_F(ProjectSave, AKilledWriterLeavesTheOldOrTheNewFile) {
    ASSERT_TRUE(save(ws(), profile("version 0")));
    // A temporary file abandoned by an earlier crash is not a project file.
    vorlane::testing::write_file(root() / "projects" / ".demo.project.1.2.tmp", "schema=vorlane-project-v1\nid=de");
    // Makes the record several thousand bytes long, so that a write cut short would give notes
    // that differ from every complete version.
    const std::string long_notes(8000, 'n');
    // The leading 0 or 1 alternates with the writer's counter, so that successive saves have
    // different contents and a mix of two versions could not pass for either.
    vorlane::testing::interrupt_writer(
        12, [&](unsigned i) { (void)save(ws(), profile(std::to_string(i % 2) + long_notes)); },
        [&] {
            auto found = find(ws(), "demo");
            // A fatal assertion inside a lambda returns from the lambda only. It protects the
            // dereferences below but does not end the test itself.
            ASSERT_TRUE(found) << "fiche projet introuvable";
            EXPECT_TRUE(found->notes == "version 0" || found->notes == "0" + long_notes ||
                        found->notes == "1" + long_notes);
        });
    // One file counted and one usable: the abandoned temporary file planted above must not enter
    // either number, nor may any left by the interrupted writers.
    EXPECT_EQ(configured_file_health(ws()), (std::pair<std::size_t, std::size_t>{1, 1}));
}

}  // namespace
}  // namespace vorlane::projects
