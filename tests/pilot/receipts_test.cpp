/*
 * Checks how pilot receipts are written to and read back from the pilot/receipts folder of a
 * workspace. The writing tests pass a config and a small hand-built report to persist_receipt,
 * then compare the raw text of the file it returns. The listing tests skip the writer and lay down
 * receipt files by hand, so list_receipts also meets input that persist_receipt would not produce.
 * Each test works in its own TempDir, so no receipts carry over between them.
 */
#include "pilot/receipts.hpp"

#include <gtest/gtest.h>

#include "pilot/pilot_fixtures.hpp"
#include "support/fixtures.hpp"
#include "support/clock.hpp"

namespace vorlane::pilot {
namespace {

namespace fs = std::filesystem;
using vorlane::testing::read_file;
using vorlane::testing::TempDir;
using vorlane::testing::write_file;

PilotReport report_of(std::string run_id, StopReason reason, std::uint32_t turns, std::uint32_t gate_runs) {
    return PilotReport{std::move(reason), std::move(run_id), std::nullopt, turns, gate_runs};
}

TEST(Receipts, PersistWritesTheEightLines) {
    TempDir ws;
    const fs::path project = ws.path() / "demo";
    PilotConfig config = testing::valid_config(project);
    const auto before = message::now_stamp();
    auto path = persist_receipt(ws.path(), config,
                                report_of("p42", StopReason::firewall({"pare-feu : commande shell"}), 2, 3));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, ws.path() / "pilot" / "receipts" / "p42.receipt");
    const std::string text = read_file(*path);
    // The expected text stops at finished_at= because the time differs on each run; the digits
    // after it are parsed and must fall between stamps taken before and after the call.
    const std::string head = "run_id=p42\nagent=codex\nproject=demo\nreason=firewall\nsuccess=false\nturns=2\n"
                             "gate_runs=3\nfinished_at=";
    ASSERT_TRUE(text.starts_with(head)) << text;
    ASSERT_TRUE(text.ends_with("\n"));
    const auto finished = std::stoull(text.substr(head.size()));
    EXPECT_GE(finished, before);
    EXPECT_LE(finished, message::now_stamp());

    // A later run with the same id replaces the receipt; only the receipt is left.
    ASSERT_TRUE(persist_receipt(ws.path(), config, report_of("p42", StopReason::of(StopReason::Kind::Green), 1, 2)));
    EXPECT_TRUE(read_file(*path).starts_with("run_id=p42\nagent=codex\nproject=demo\nreason=green\nsuccess=true\n"));
    EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1);
}

TEST(Receipts, ProjectAndAgentValuesStayOnTheirLine) {
    TempDir ws;
    // The folder name is 99 letters plus an accented one, and just the first 80 letters may reach
    // the receipt.
    PilotConfig config = testing::valid_config(ws.path() / (std::string(99, 'a') + "é"));
    // Each line break character must become one space, giving "co dex ", or the rest of the agent
    // name would start a line of its own.
    config.passport.agent = "co\ndex\r";
    auto path = persist_receipt(ws.path(), config, report_of("p1", StopReason::of(StopReason::Kind::MaxTurns), 5, 6));
    ASSERT_TRUE(path) << path.error();
    const std::string text = read_file(*path);
    EXPECT_NE(text.find("\nagent=co dex \nproject=" + std::string(80, 'a') + "\n"), std::string::npos) << text;

    // A root path has no last component to use as a name, so the receipt falls back to the word
    // project.
    config.project_dir = "/";
    path = persist_receipt(ws.path(), config, report_of("p2", StopReason::of(StopReason::Kind::Green), 1, 2));
    ASSERT_TRUE(path);
    EXPECT_NE(read_file(*path).find("\nproject=project\n"), std::string::npos);
}

TEST(Receipts, PersistFailsWhenTheFolderCannotBeMade) {
    TempDir ws;
    // A regular file named pilot blocks the creation of pilot/receipts beneath it.
    write_file(ws.path() / "pilot", "pas un dossier");
    auto r = persist_receipt(ws.path(), testing::valid_config(ws.path()),
                             report_of("p1", StopReason::of(StopReason::Kind::Green), 1, 2));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("création reçus : ")) << r.error();
}

TEST(Receipts, ListReadsLeniently) {
    TempDir ws;
    const fs::path dir = ws.path() / "pilot" / "receipts";
    EXPECT_TRUE(list_receipts(ws.path(), 10).empty());  // no folder yet
    write_file(dir / "a.receipt", "turns=3\r\nrun_id=a\r\nextra=1\r\nsuccess=true\r\nfinished_at=+200\r\n"
                                  "gate_runs=4\r\nreason=green\r\nagent=codex\r\nproject=demo\r\n");
    // Bad values cost the field, not the receipt: trois is no number, 99999999999 exceeds the
    // 32-bit maximum of 4294967295, and True is not true. The key "turns " with its space is not
    // turns, otherwise 9 would show up.
    write_file(dir / "b.receipt", "run_id=b\nturns=trois\nturns =9\ngate_runs=99999999999\nsuccess=True\n");
    write_file(dir / "c.receipt", "run_id=c\nfinished_at=300\n");
    // Without a run_id the receipt is dropped, though its time of 400 would have put it first.
    write_file(dir / "d.receipt", "agent=codex\nfinished_at=400\n");
    write_file(dir / "e.tmp", "run_id=e\nfinished_at=500\n");
    write_file(dir / "f.txt", "run_id=f\nfinished_at=500\n");
    // The byte 0xff is never valid in UTF-8, and here the whole receipt is left out instead of its
    // time reading as 0.
    write_file(dir / "g.receipt", "run_id=g\nfinished_at=\xff\n");

    const auto all = list_receipts(ws.path(), 10);
    // Newest first: c at 300, a at 200, then b, whose missing time counts as 0.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].run_id, "c");
    EXPECT_EQ(all[0].finished_at, 300u);
    const PilotReceipt& a = all[1];
    EXPECT_EQ(a.run_id, "a");
    EXPECT_EQ(a.agent, "codex");
    EXPECT_EQ(a.project, "demo");
    EXPECT_EQ(a.reason, "green");
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.turns, 3u);
    EXPECT_EQ(a.gate_runs, 4u);
    EXPECT_EQ(a.finished_at, 200u);
    const PilotReceipt& b = all[2];
    EXPECT_EQ(b.run_id, "b");
    EXPECT_FALSE(b.success);
    EXPECT_EQ(b.turns, 0u);
    EXPECT_EQ(b.gate_runs, 0u);
    EXPECT_EQ(b.finished_at, 0u);

    EXPECT_EQ(list_receipts(ws.path(), 1).size(), 1u);
    // A limit of 0 means no receipts, not unlimited.
    EXPECT_TRUE(list_receipts(ws.path(), 0).empty());
}

TEST(Receipts, EqualTimesKeepTheFolderOrder) {
    TempDir ws;
    const fs::path dir = ws.path() / "pilot" / "receipts";
    for (const char* id : {"r1", "r2", "r3", "r4"})
        write_file(dir / (std::string(id) + ".receipt"), "run_id=" + std::string(id) + "\nfinished_at=7\n");
    std::vector<std::string> listed;
    // Directory iteration order is unspecified, so the expected order is read from the folder
    // instead of assumed to be r1 to r4. With all times equal to 7, sorting must leave that order
    // untouched.
    for (const auto& e : fs::directory_iterator(dir)) listed.push_back(e.path().stem().string());
    std::vector<std::string> read;
    for (const auto& r : list_receipts(ws.path(), 10)) read.push_back(r.run_id);
    EXPECT_EQ(read, listed);
}

}  // namespace
}  // namespace vorlane::pilot
