/*
 * Pins the texts a mission leaves behind: its id, its task key, the time stamp read back from a
 * reply's file name, and the journal in Markdown and TSV. Ids differ from call to call while task
 * keys depend on the task text alone, which is what lets the TSV row stand for the same task
 * across missions.
 */
#include <gtest/gtest.h>

#include "missions/run_folder.hpp"

namespace vorlane::runner {
namespace {

TEST(MissionIds, FreshIdForEveryCallAndStableTaskKeys) {
    const std::string a = mission_id("même tâche"), b = mission_id("même tâche");
    EXPECT_NE(a, b);
    for (const auto& id : {a, b}) {
        // Guards the reads of id[0] and id[1] below.
        ASSERT_GE(id.size(), 2u);
        EXPECT_EQ(id[0], 'm');
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
        EXPECT_NE(id[1], '0') << id;  // no leading zeros
    }
    EXPECT_EQ(task_key(""), "cbf29ce484222325");  // the FNV-1a offset basis
    EXPECT_EQ(task_key("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(task_key("tâche"), task_key("tâche"));
    EXPECT_NE(task_key("tâche"), task_key("tâche "));
}

TEST(MissionIds, TimeStampOfABusReplyFileName) {
    // Zero means no usable stamp. The digits must fill the whole last part and fit in 64 bits:
    // "4a2" and twenty nines both give 0.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"/w/bus/TO-CHEF-mission-42.md", 42},
        {"+42.md", 42},
        {"TO-CHEF-re-m1f-1700000000123456789.md", 1700000000123456789u},
        {"TO-CHEF-mission-42.txt", 0},
        {"TO-CHEF-mission-.md", 0},
        {"TO-CHEF-mission-4a2.md", 0},
        {"TO-CHEF-mission-99999999999999999999.md", 0},
        {".md", 0},
        {"/", 0},
        {"TO-CHEF-\xff-7.md", 0},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(ts_from_path(path), want) << path;
}

TEST(MissionJournals, ExactBytesWithAndWithoutContributions) {
    const std::vector<Contribution> none;
    RunSummary empty{"m1", "tâche\nsur deux lignes", {"zudar", "qwen"}, &none, 0, 0, 0, "unknown"};
    EXPECT_EQ(journal_md(empty),
              "# Mission #m1\ntâche : tâche\nsur deux lignes\néquipe : zudar, qwen\n\n\nréponses : 0 · tokens mesurés "
              "localement ou estimés cloud : ~0 · délai moyen 0s\n");
    // The summary holds a pointer to this vector, so the vector must outlive it. The Markdown
    // total is cloud plus local tokens, 12 + 30 = 42; the TSV keeps them apart.
    const std::vector<Contribution> two = {{"qwen", "a", 3}, {"zudar", "b", 10}};
    RunSummary run{"m2", "t", {"zudar", "qwen"}, &two, 12, 30, 6, "true"};
    EXPECT_EQ(journal_md(run),
              "# Mission #m2\ntâche : t\néquipe : zudar, qwen\n\n- qwen : 3s\n- zudar : 10s\n\nréponses : 2 · tokens "
              "mesurés localement ou estimés cloud : ~42 · délai moyen 6s\n");
    EXPECT_EQ(journal_tsv(run), "arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\nzudar+qwen\t" +
                                    task_key("t") + "\t12\t30\t6\ttrue\n");
}

}  // namespace
}  // namespace vorlane::runner
