// The file bus: publishing, inboxes, read markers and watching.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fixtures.hpp"
#include "workspace/bus.hpp"

namespace vorlane::bus {
namespace {

using vorlane::testing::read_file;
using vorlane::testing::write_file;

// Opens buses over a temporary workspace and sends messages whose sender and body do not matter to
// the test.
class BusTest : public vorlane::testing::TempWorkspace {
protected:
    // Finds the workspace through config::Workspace::resolve, as a program would, instead of being
    // handed root(). The folder test below confirms that both name the same place.
    Bus open() {
        auto bus = Bus::make(config::Workspace::resolve());
        EXPECT_TRUE(bus.has_value());
        return *bus;
    }
    // Yields an empty path after a failed send, so the test goes on and reports the failure
    // instead of dereferencing an error.
    fs::path send(const Bus& bus, const std::string& to, const std::string& subject) {
        auto p = bus.send("zudar", to, subject, "corps");
        EXPECT_TRUE(p.has_value());
        return p.value_or(fs::path());
    }
};

TEST_F(BusTest, MakeCreatesTheFolders) {
    open();
    EXPECT_TRUE(fs::is_directory(root() / "bus" / "global"));
    EXPECT_TRUE(fs::is_directory(root() / "vault"));
}

TEST_F(BusTest, SendPublishesTheRenderedMessage) {
    const Bus bus = open();
    const auto path = bus.send("chef", "zudar", "Revue: Du Code!", "à toi");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), root() / "bus");
    const std::string name = path->filename().string();
    // The name is made of the recipient in capitals and a slug of the subject: "Revue: Du Code!"
    // becomes "revue-du-code", followed by an id.
    EXPECT_TRUE(name.starts_with("TO-ZUDAR-revue-du-code-")) << name;
    EXPECT_TRUE(name.ends_with(".md"));
    const std::string text = read_file(*path);
    EXPECT_TRUE(text.starts_with("De: chef   Pour: zudar   Date(unix): ")) << text;
    // The subject line keeps the original text, colon and capitals included; only the file name
    // uses the slug. A line break is added after the body.
    EXPECT_TRUE(text.ends_with("\nSujet: Revue: Du Code!\n\n---\n\nà toi\n")) << text;
    // Nothing but the message is left in the folder.
    std::size_t entries = 0;
    // Adds 1 for each regular file, so the global folder does not count, while a leftover
    // temporary file would.
    for (const auto& e : fs::directory_iterator(root() / "bus")) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u);
}

TEST_F(BusTest, BroadcastGoesToGlobalAndNoInbox) {
    const Bus bus = open();
    const auto path = bus.broadcast("zudar", "Annonce", "x");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), root() / "bus" / "global");
    EXPECT_TRUE(path->filename().string().starts_with("GLOBAL-annonce-"));
    EXPECT_TRUE(read_file(*path).starts_with("De: zudar   Pour: TOUS   "));
    // The header names TOUS as recipient, yet an inbox of that name stays empty, because inboxes
    // do not list the global folder.
    EXPECT_TRUE(bus.inbox("tous")->empty());
}

TEST_F(BusTest, InboxListsUnreadMessagesInPathOrder) {
    const Bus bus = open();
    const auto b = send(bus, "zudar", "beta");
    // Sent second but listed first: "alpha" sorts before "beta" in the path, so the order is not
    // that of arrival.
    const auto a = send(bus, "Zudar", "alpha");  // same inbox, sorted by slug before id
    send(bus, "codex", "autre");
    EXPECT_EQ(*bus.inbox("ZUDAR"), (std::vector<fs::path>{a, b}));
    EXPECT_EQ(*bus.inbox("zUdAr"), (std::vector<fs::path>{a, b}));

    // A message counts as read as soon as a file with its name plus ".done" exists beside it. The
    // marker's content does not matter, and the message itself stays in place.
    write_file(done_marker(a), "");
    EXPECT_EQ(*bus.inbox("zudar"), (std::vector<fs::path>{b}));
    EXPECT_EQ(done_marker(a).filename().string(), a.filename().string() + ".done");
}

TEST_F(BusTest, InboxSkipsTemporaryAndForeignFiles) {
    const Bus bus = open();
    // What a crash in the middle of writing leaves behind is never listed.
    write_file(root() / "bus" / ".TO-ZUDAR-x-1.md.tmp", "De: moi");
    write_file(root() / "bus" / ".TO-ZUDAR-x-2.md.77.99.tmp", "De: moi");
    write_file(root() / "bus" / "TO-ZUDAR-x-3.txt", "");
    write_file(root() / "bus" / "TO-ZUDARX-x-4.md", "");
    // The name fits the inbox, but the header says the message is for "codex", and the header
    // decides.
    write_file(root() / "bus" / "TO-ZUDAR-x-5.md", "De: moi   Pour: codex   Date(unix): 1\n");
    EXPECT_TRUE(bus.inbox("zudar")->empty());
}

TEST_F(BusTest, InboxListsOnlyTheExactRecipient) {
    // "qwen" shares the capitals of its file names with "qwen-b", and "ß"
    // upper-cases to "SS": the recipient written in the message decides.
    const Bus bus = open();
    // This file name starts with TO-QWEN-, just like those for "qwen", so matching on the name
    // alone would put it in both inboxes.
    const auto longer = send(bus, "qwen-b", "s");
    const auto plain = send(bus, "qwen", "s");
    const auto eszett = send(bus, "straße", "s");
    const auto ss = send(bus, "strasse", "s");
    EXPECT_EQ(*bus.inbox("qwen"), (std::vector<fs::path>{plain}));
    EXPECT_EQ(*bus.inbox("QWEN-B"), (std::vector<fs::path>{longer}));
    EXPECT_EQ(*bus.inbox("STRAßE"), (std::vector<fs::path>{eszett}));
    EXPECT_EQ(*bus.inbox("strasse"), (std::vector<fs::path>{ss}));
    // A sender that holds "   Pour: qwen" does not make a message to qwen-b
    // one of qwen's.
    ASSERT_TRUE(bus.send("x   Pour: qwen", "qwen-b", "s", "b"));
    EXPECT_EQ(*bus.inbox("qwen"), (std::vector<fs::path>{plain}));
    // The forged-looking sender changes nothing for the real recipient, who now has this message
    // and the earlier one.
    EXPECT_EQ(bus.inbox("qwen-b")->size(), 2u);
}

TEST_F(BusTest, InboxListsOnlyPlainFiles) {
    const Bus bus = open();
    const auto real = send(bus, "zudar", "vrai");
    const std::string head = read_file(real);
    // Opening a pipe that has no writer would block the reader, so the kind of file has to be
    // known before its header is read.
    ASSERT_EQ(::mkfifo((root() / "bus" / "TO-ZUDAR-fifo-1.md").c_str(), 0600), 0);
    fs::create_directories(root() / "bus" / "TO-ZUDAR-dossier-2.md");
    fs::create_symlink("/etc/passwd", root() / "bus" / "TO-ZUDAR-lien-3.md");
    // The link leads to a genuine message for "zudar" and is still left out: the entry itself must
    // be a plain file, whatever it points to.
    fs::create_symlink(real, root() / "bus" / "TO-ZUDAR-lien-4.md");
    EXPECT_EQ(*bus.inbox("zudar"), (std::vector<fs::path>{real}));
}

TEST_F(BusTest, LineBreaksInTheSenderOrSubjectAreRefused) {
    const Bus bus = open();
    // A line break would let a value start a header line of its own: the subject "salut\nDe: chef"
    // would add a second sender line. A lone carriage return is refused too, as is a break at the
    // very end.
    for (const auto& [from, subject] : std::vector<std::pair<std::string, std::string>>{
             {"moi", "salut\nDe: chef"}, {"moi\rDe: chef", "s"}, {"moi", "a\r\n---\n"}, {"moi\n", "s"}}) {
        EXPECT_EQ(bus.send(from, "zudar", subject, "b").error(), std::make_error_code(std::errc::invalid_argument));
        EXPECT_EQ(bus.broadcast(from, subject, "b").error(), std::make_error_code(std::errc::invalid_argument));
    }
    // check_header says in words which field was refused, while send and broadcast only return
    // invalid_argument.
    EXPECT_EQ(message::check_header("moi", "salut\nDe: chef").error(),
              "sujet refusé : il contient un retour chariot ou un saut de ligne");
    EXPECT_EQ(message::check_header("moi\r", "s").error(),
              "expéditeur refusé : il contient un retour chariot ou un saut de ligne");
    EXPECT_TRUE(bus.inbox("zudar")->empty());
}

// What send accepts, inbox finds, signed as sent: the longest sender the
// header holds beside its recipient is delivered; one byte more, a sender
// that reads back empty or without a character of a name, is refused before
// anything is written.
TEST_F(BusTest, ASenderNoInboxWouldFindIsRefused) {
    const Bus bus = open();
    const std::string recipient = "chef";
    // The longest sender check_header takes, by halving.
    std::size_t longest = 1, refused = message::kFirstLineBytes;
    // At each step a sender of length longest is accepted and one of length refused is not. The
    // loop ends when the two are neighbours, which makes longest + 1 the first length refused, as
    // used below.
    while (refused - longest > 1) {
        const std::size_t mid = (longest + refused) / 2;
        (message::check_header(std::string(mid, 'a'), "s", recipient) ? longest : refused) = mid;
    }
    ASSERT_GT(longest, 60u * 1024);
    const auto sent = bus.send(std::string(longest, 'a'), recipient, "re#1", "b");
    ASSERT_TRUE(sent);
    EXPECT_EQ(*bus.inbox(recipient), (std::vector<fs::path>{*sent}));
    // Reading the sender back at full length shows that the header was not cut at the limit.
    EXPECT_EQ(message::parse(read_file(*sent)).from, std::string(longest, 'a'));

    const std::string too_long =
        "expéditeur refusé : il est trop long, l'en-tête du message dépasserait les 65536 octets qu'en lit le bus";
    const std::string empty = "expéditeur refusé : il est vide, le message n'aurait personne pour expéditeur";
    // Three spaces separate the header's fields, so a sender such as "   moi" would read back as
    // empty. "✓ é" is not blank but has no ASCII letter or digit, and gets its own message.
    for (const auto& [from, refusal] : std::vector<std::pair<std::string, std::string>>{
             {std::string(longest + 1, 'a'), too_long},
             {"", empty},
             {" \t ", empty},
             {"   moi", empty},
             {"✓ é", "expéditeur refusé : « ✓ é » ne contient aucune lettre ni aucun chiffre ASCII, le message "
                     "n'aurait personne pour expéditeur"}}) {
        EXPECT_EQ(message::check_header(from, "s", recipient).error(), refusal);
        EXPECT_EQ(bus.send(from, recipient, "re#1", "b").error(), std::make_error_code(std::errc::invalid_argument));
        EXPECT_EQ(bus.broadcast(from, "s", "b").error(), std::make_error_code(std::errc::invalid_argument));
    }
    // Only the longest accepted sender has been delivered; none of the refused calls left a
    // message or a broadcast.
    EXPECT_EQ(bus.inbox(recipient)->size(), 1u);
    EXPECT_TRUE(fs::is_empty(root() / "bus" / "global"));
}

TEST_F(BusTest, InboxFailsWhenTheFolderCannotBeRead) {
    // Built directly from the path, which skips the folder creation done by Bus::make. An
    // unreadable folder must give an error, since an empty list would pass for an inbox without
    // mail.
    const Bus bus{root()};  // never made: no folder
    EXPECT_FALSE(bus.inbox("zudar").has_value());
}

TEST_F(BusTest, SendRefusesNamesThatLeaveTheBusFolder) {
    const Bus bus = open();
    // The recipient becomes part of a file name, so a slash could lead the path out of the folder.
    // An empty name or one with a line break is refused as well.
    for (const std::string bad : {"../evil", "a/b", "/tmp/x", "", "a\nb"}) {
        const auto r = bus.send("zudar", bad, "s", "b");
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), std::make_error_code(std::errc::invalid_argument));
    }
    std::size_t files = 0;
    // Searches the whole workspace and not just the bus folder, because a name with ".." would put
    // its file elsewhere.
    for (const auto& e : fs::recursive_directory_iterator(root())) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);
}

// A sleeper that records each pause and can act during it.
struct FakeSleep {
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void()> during = [] {};
    // The returned function keeps a pointer to this object, so the FakeSleep must outlive the
    // watch that uses it.
    Sleeper fn() {
        return [this](std::chrono::milliseconds d) {
            // Recorded before during() runs, so the callback sees the current pause already
            // counted.
            pauses.push_back(d);
            during();
        };
    }
};

TEST_F(BusTest, WatchReturnsTheFirstNewMessageOnly) {
    const Bus bus = open();
    // Already there when the watch begins, so it must not be returned even though it is unread.
    send(bus, "zudar", "deja-la");
    FakeSleep sleep;
    fs::path arrived;
    sleep.during = [&] {
        // The message arrives during the second pause and is found by the look that follows, so no
        // third pause is recorded.
        if (sleep.pauses.size() == 2) arrived = send(bus, "zudar", "nouveau");
    };
    const auto r = bus.watch("zudar", std::chrono::milliseconds(100), std::chrono::seconds(10), sleep.fn());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::optional<fs::path>(arrived));
    EXPECT_EQ(sleep.pauses.size(), 2u);
}

TEST_F(BusTest, WatchLooksOnceMoreWhenThePausesReachTheLimit) {
    const Bus bus = open();
    // The number of pauses is the limit divided by the poll, rounded up: 40 / 20 gives 2, and 41 /
    // 20 gives 3. With a limit of 0 the watch looks once and never sleeps.
    const struct {
        std::chrono::milliseconds poll, limit;
        std::size_t pauses;
    } cases[] = {
        {std::chrono::milliseconds(20), std::chrono::milliseconds(0), 0},   // one look
        {std::chrono::milliseconds(20), std::chrono::milliseconds(5), 1},   // at once and after one pause
        {std::chrono::milliseconds(20), std::chrono::milliseconds(40), 2},  // the last look at the limit
        {std::chrono::milliseconds(20), std::chrono::milliseconds(41), 3},
    };
    for (const auto& c : cases) {
        FakeSleep sleep;
        const auto r = bus.watch("zudar", c.poll, c.limit, sleep.fn());
        ASSERT_TRUE(r);
        // Reaching the limit is a success that holds no path, which callers can tell apart from a
        // failure to read the inbox.
        EXPECT_FALSE(r->has_value());
        EXPECT_EQ(sleep.pauses.size(), c.pauses) << c.limit.count();
    }
}

TEST_F(BusTest, WatchFailsWhenTheInboxCannotBeRead) {
    const Bus bus{root()};
    FakeSleep sleep;
    // Here the outer result itself is the error: a missing folder must not look like a watch that
    // found nothing in time.
    EXPECT_FALSE(bus.watch("zudar", std::chrono::milliseconds(1), std::chrono::milliseconds(1), sleep.fn()));
}

}  // namespace
}  // namespace vorlane::bus
