// The file bus: publishing, inboxes, read markers and watching.
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "workspace/bus.hpp"

namespace vorlane::bus {
namespace {

using vorlane::testing::read_file;
using vorlane::testing::write_file;

class BusTest : public vorlane::testing::TempWorkspace {
protected:
    Bus open() {
        auto bus = Bus::make(config::Workspace::resolve());
        EXPECT_TRUE(bus.has_value());
        return *bus;
    }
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
    EXPECT_TRUE(name.starts_with("TO-ZUDAR-revue-du-code-")) << name;
    EXPECT_TRUE(name.ends_with(".md"));
    const std::string text = read_file(*path);
    EXPECT_TRUE(text.starts_with("De: chef   Pour: zudar   Date(unix): ")) << text;
    EXPECT_TRUE(text.ends_with("\nSujet: Revue: Du Code!\n\n---\n\nà toi\n")) << text;
    // Nothing but the message is left in the folder.
    std::size_t entries = 0;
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
    EXPECT_TRUE(bus.inbox("tous")->empty());
}

TEST_F(BusTest, InboxListsUnreadMessagesInPathOrder) {
    const Bus bus = open();
    const auto b = send(bus, "zudar", "beta");
    const auto a = send(bus, "Zudar", "alpha");  // same inbox, sorted by slug before id
    send(bus, "codex", "autre");
    EXPECT_EQ(*bus.inbox("ZUDAR"), (std::vector<fs::path>{a, b}));
    EXPECT_EQ(*bus.inbox("zUdAr"), (std::vector<fs::path>{a, b}));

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
    EXPECT_TRUE(bus.inbox("zudar")->empty());
}

TEST_F(BusTest, InboxOfAPrefixNameAlsoListsTheLongerName) {
    const Bus bus = open();
    const auto longer = send(bus, "qwen-b", "s");
    EXPECT_EQ(*bus.inbox("qwen"), (std::vector<fs::path>{longer}));
    EXPECT_EQ(*bus.inbox("qwen-b"), (std::vector<fs::path>{longer}));
}

TEST_F(BusTest, InboxFailsWhenTheFolderCannotBeRead) {
    const Bus bus{root()};  // never made: no folder
    EXPECT_FALSE(bus.inbox("zudar").has_value());
}

TEST_F(BusTest, SendRefusesNamesThatLeaveTheBusFolder) {
    const Bus bus = open();
    for (const std::string bad : {"../evil", "a/b", "/tmp/x", "", "a\nb"}) {
        const auto r = bus.send("zudar", bad, "s", "b");
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), std::make_error_code(std::errc::invalid_argument));
    }
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root())) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);
}

// A sleeper that records each pause and can act during it.
struct FakeSleep {
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void()> during = [] {};
    Sleeper fn() {
        return [this](std::chrono::milliseconds d) {
            pauses.push_back(d);
            during();
        };
    }
};

TEST_F(BusTest, WatchReturnsTheFirstNewMessageOnly) {
    const Bus bus = open();
    send(bus, "zudar", "deja-la");
    FakeSleep sleep;
    fs::path arrived;
    sleep.during = [&] {
        if (sleep.pauses.size() == 2) arrived = send(bus, "zudar", "nouveau");
    };
    const auto r = bus.watch("zudar", std::chrono::milliseconds(100), std::chrono::seconds(10), sleep.fn());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::optional<fs::path>(arrived));
    EXPECT_EQ(sleep.pauses.size(), 2u);
}

TEST_F(BusTest, WatchLooksOnceMoreWhenThePausesReachTheLimit) {
    const Bus bus = open();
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
        EXPECT_FALSE(r->has_value());
        EXPECT_EQ(sleep.pauses.size(), c.pauses) << c.limit.count();
    }
}

TEST_F(BusTest, WatchFailsWhenTheInboxCannotBeRead) {
    const Bus bus{root()};
    FakeSleep sleep;
    EXPECT_FALSE(bus.watch("zudar", std::chrono::milliseconds(1), std::chrono::milliseconds(1), sleep.fn()));
}

}  // namespace
}  // namespace vorlane::bus
