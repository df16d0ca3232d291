#include "pilot/pane_keys.hpp"

#include <gtest/gtest.h>

namespace vorlane::pilot {
namespace {

using namespace std::chrono_literals;

// A line of tmux's client listing tells who the client is, the second of
// its last key (that of its attaching counts: a person may type at once)
// and whether its keys go to the pane asked about.
TEST(ClientLine, TellsAClientsLastKeyAndWhereItsKeysGo) {
    struct Case {
        std::string name, line;
        std::optional<long long> key;
        bool at_pane;
    };
    const std::vector<Case> cases = {
        {"no key since it attached", "m|1000|1000|%3|/tmp/s/default|/dev/pts/4", 1000, true},
        {"a key in this pane", "m|1000|1500|%3|/tmp/s/default|/dev/pts/4", 1500, true},
        {"a key in another pane", "m|1000|1500|%7|/tmp/s/default|/dev/pts/4", 1500, false},
        {"an activity tmux did not tell", "m|1000||%3|/tmp/s/default|/dev/pts/4", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto client = client_line(c.line, "m", "%3");
        ASSERT_TRUE(client);
        EXPECT_EQ(client->at_pane, c.at_pane);
        ASSERT_EQ(client->key_second.has_value(), c.key.has_value());
        // Untold: a key now.
        if (c.key == 0) {
            EXPECT_GT(*client->key_second, 1500);
        } else if (c.key) {
            EXPECT_EQ(*client->key_second, *c.key);
        }
        EXPECT_EQ(client->who, "/tmp/s/default|/dev/pts/4|1000");
    }
    for (std::string_view other : {"m2|1000|1500|%3|/s|/dev/pts/4", "m|1000|1500|%3", "autre ligne", ""})
        EXPECT_FALSE(client_line(other, "m", "%3")) << other;
}

// Which keys count for a pane, look after look: a client's keys count when
// it stood at the pane at this look or the one before (it may have typed
// there, then left); keys pressed while it stood elsewhere at both do not.
// A client seen elsewhere with new keys, first or after too long, may have
// typed in the pane before it left: its keys count, told unsure.
TEST(PersonKeysInto, KeysCountForThePaneTheyMayHaveReached) {
    struct Seen {
        std::optional<long long> key;
        bool at_pane;
        std::chrono::seconds after;  // since the look before
    };
    struct Case {
        std::string name;
        std::vector<Seen> looks;
        std::optional<long long> second;
        bool unsure;
    };
    const std::vector<Case> cases = {
        {"no key since it attached", {{std::nullopt, false, 0s}, {std::nullopt, true, 1s}}, std::nullopt, false},
        {"typing at the pane", {{100, true, 0s}, {101, true, 1s}}, 101, false},
        {"typing in another pane", {{100, false, 0s}, {101, false, 1s}, {103, false, 1s}}, 100, true},
        {"first seen elsewhere with a key", {{100, false, 0s}}, 100, true},
        {"typed at the pane, then left", {{100, false, 0s}, {101, true, 1s}, {102, false, 1s}}, 102, false},
        {"came to the pane", {{100, false, 0s}, {102, true, 1s}}, 102, false},
        {"unchanged keys at the pane after it left", {{100, true, 0s}, {100, false, 1s}}, 100, false},
        {"seen elsewhere too long ago",
         {{100, false, 0s}, {110, false, CLIENT_SEEN_FRESH + 1s}}, 110, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A pane of its own per case: what earlier looks saw is per pane.
        const std::string pane = "%test-" + std::to_string(++n);
        auto at = std::chrono::steady_clock::now();
        PersonKeys keys;
        for (const Seen& s : c.looks) {
            at += s.after;
            keys = person_keys_into(pane, {ClientKeys{"/s|/dev/pts/4|1", s.key, s.at_pane}}, at);
        }
        EXPECT_EQ(keys.second, c.second);
        EXPECT_EQ(keys.unsure, c.unsure);
    }
}

// Two clients: the pane's last key is the latest of those that count, sure
// when any client counted for it stood at the pane.
TEST(PersonKeysInto, TheLatestKeyThatCountsOfEveryClient) {
    const auto now = std::chrono::steady_clock::now();
    const std::string pane = "%test-two";
    person_keys_into(pane, {{"a", 100, true}, {"b", std::nullopt, false}}, now);
    // b types elsewhere, later than a's key: a's still tells.
    const auto keys = person_keys_into(pane, {{"a", 100, true}, {"b", 105, false}}, now + 1s);
    EXPECT_EQ(keys.second, 100);
    EXPECT_FALSE(keys.unsure);
    // The same second, one client sure of it: sure.
    const std::string other = "%test-same";
    const auto same = person_keys_into(other, {{"a", 100, true}, {"b", 100, false}}, now);
    EXPECT_EQ(same.second, 100);
    EXPECT_FALSE(same.unsure);
}

// tmux tells whole seconds: a key in the same second as vorlane's own
// counts as after it; without a time of vorlane's own key, a person may
// have typed.
TEST(PersonKeySince, ThePanesKeysAtTheirWholeSecondGrain) {
    struct Case {
        std::string name;
        std::optional<long long> second;
        std::string own_key_at;
        bool person;
    };
    const std::vector<Case> cases = {
        {"no key", std::nullopt, "1500", false},
        {"no key, no time of vorlane's own", std::nullopt, "", true},
        {"a key before vorlane's", 1499, "1500", false},
        {"a key in vorlane's second", 1500, "1500", true},
        {"a key after vorlane's", 1501, "1500", true},
        // Once the client took the prompt, the time no longer tells whose a
        // draft is: only vorlane's own interrupt reads it (own_key_second).
        {"no key since a prompt the client took", std::nullopt, "taken:1500", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(person_key_since(PersonKeys{c.second, false}, c.own_key_at), c.person);
    }
}

}  // namespace
}  // namespace vorlane::pilot
