#include "diagnostics/journal.hpp"
#include "diagnostics/redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/text.hpp"
#include "support/json.hpp"
#include "support/race.hpp"
#include "workspace/interprocess_lock.hpp"
#include "support/clock.hpp"

namespace vorlane::diagnostics {
namespace {

namespace fs = std::filesystem;

class Journal : public testing::TempWorkspace {
protected:
    config::Workspace ws() const { return config::Workspace{root()}; }
    std::vector<std::string> lines_of(const fs::path& p) {
        std::vector<std::string> out;
        const std::string content = testing::read_file(p);
        for (auto l : text::lines(content)) out.emplace_back(l);
        return out;
    }
};

TEST_F(Journal, BuildingCleansEveryField) {
    auto e = DiagnosticEvent::make("  plan run! ", "WARNING", std::string(150, 'c') + "é", "token abc ok");
    EXPECT_EQ(e.schema, "vorlane-diagnostic-event-v1");
    EXPECT_TRUE(e.event_id.starts_with("e"));
    EXPECT_EQ(e.component, "planrun");
    EXPECT_EQ(e.level, "info");
    EXPECT_EQ(e.code, std::string(120, 'c'));
    EXPECT_EQ(e.message, "<redacted> <redacted> ok");
    EXPECT_EQ(DiagnosticEvent::make("ééé", "debug", "?!", "").component, "unknown");
    EXPECT_EQ(DiagnosticEvent::make("ééé", "debug", "?!", "").code, "unknown");
    EXPECT_EQ(DiagnosticEvent::make("c", "debug", "x", "").level, "debug");
    EXPECT_EQ(DiagnosticEvent::make("c", " error", "x", "").level, "info");

    auto b = DiagnosticEvent::make("c", "info", "x", "").with_run("r-1").with_task("t 1").with_state("  ");
    EXPECT_EQ(b.run_id, "r-1");
    EXPECT_EQ(b.task_id, "t1");
    EXPECT_FALSE(b.state);
    b = std::move(b).with_run(" ").with_task(std::nullopt);
    EXPECT_FALSE(b.run_id);
    EXPECT_FALSE(b.task_id);
}

TEST_F(Journal, RecordWritesOneCompactLineWithAllKeys) {
    auto e = DiagnosticEvent::make("pilot", "error", "gate_red", "échec vers /home/u/projet");
    e.deadline_at = 42;
    ASSERT_TRUE(record(ws(), std::move(e).with_agent("codex")));
    ASSERT_TRUE(record(ws(), DiagnosticEvent::make("pilot", "info", "x", "sans délai")));
    const auto lines = lines_of(current_log(ws()));
    ASSERT_EQ(lines.size(), 2u);
    const std::string& l = lines[0];
    EXPECT_TRUE(l.starts_with("{\"schema\":\"vorlane-diagnostic-event-v1\",\"event_id\":\"e"));
    EXPECT_NE(l.find(",\"component\":\"pilot\",\"level\":\"error\",\"code\":\"gate_red\",\"run_id\":null,"
                     "\"project_id\":null,\"task_id\":null,\"agent\":\"codex\",\"state\":null,\"deadline_at\":42,"
                     "\"message\":\"échec vers <path>\",\"terminal\":false,\"retryable\":false,"
                     "\"raw_content_stored\":false,\"personal_paths_stored\":false}"),
              std::string::npos)
        << l;
    EXPECT_NE(lines[1].find("\"deadline_at\":null"), std::string::npos);
    EXPECT_EQ(l.find("/home"), std::string::npos);

    DiagnosticEvent bad = DiagnosticEvent::make("c", "info", "x", "");
    bad.schema = "autre";
    EXPECT_EQ(record(ws(), bad).error(), "événement diagnostic invalide");
    bad = DiagnosticEvent::make("c", "info", "x", "");
    bad.code = "éé";
    EXPECT_EQ(record(ws(), bad).error(), "événement diagnostic invalide");
    EXPECT_EQ(lines_of(current_log(ws())).size(), 2u);
}

TEST_F(Journal, RotatesAtTwoMebibytesWithoutLosingALine) {
    fs::create_directories(journal_dir(ws()));
    testing::write_file(rotated_log(ws()), "ancienne génération\n");
    testing::write_file(current_log(ws()), std::string(kRotateBytes - 1, 'x'));
    ASSERT_TRUE(record(ws(), DiagnosticEvent::make("c", "info", "premier", "")));
    EXPECT_EQ(fs::file_size(current_log(ws())) > kRotateBytes, true);  // no rotation below the limit
    ASSERT_TRUE(record(ws(), DiagnosticEvent::make("c", "info", "second", "")));
    // The full file moved aside whole; the new file starts with the one event.
    const std::string moved = testing::read_file(rotated_log(ws()));
    EXPECT_TRUE(moved.starts_with(std::string(kRotateBytes - 1, 'x')));
    EXPECT_NE(moved.find("\"code\":\"premier\""), std::string::npos);
    EXPECT_TRUE(moved.ends_with("}\n"));
    const auto fresh = lines_of(current_log(ws()));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].find("\"code\":\"second\""), std::string::npos);
}

TEST_F(Journal, ConcurrentWritersKeepEveryLineWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(record(ws(), DiagnosticEvent::make("t" + std::to_string(t), "info", "n", "message")));
        });
    for (auto& t : threads) t.join();
    const auto lines = lines_of(current_log(ws()));
    EXPECT_EQ(lines.size(), 200u);
    for (const auto& l : lines) EXPECT_TRUE(DiagnosticEvent::from_line(l)) << l;
    EXPECT_FALSE(fs::exists(journal_dir(ws()) / ".events.lease"));
}

std::string line_with(const std::string& replace_from, const std::string& replace_to, std::uint64_t ts = 10,
                      const std::string& id = "e1") {
    std::string l = "{\"schema\":\"vorlane-diagnostic-event-v1\",\"event_id\":\"" + id +
                    "\",\"timestamp\":" + std::to_string(ts) +
                    ",\"component\":\"c\",\"level\":\"info\",\"code\":\"k\",\"run_id\":\"r\",\"message\":\"m\","
                    "\"terminal\":false,\"retryable\":false,\"raw_content_stored\":false,"
                    "\"personal_paths_stored\":false}";
    if (!replace_from.empty()) {
        const auto at = l.find(replace_from);
        l.replace(at, replace_from.size(), replace_to);
    }
    return l;
}

TEST_F(Journal, ReaderSkipsWhatItCannotTrust) {
    struct Case {
        const char* what;
        std::string line;
        bool read;
    } cases[] = {
        {"plain", line_with("", ""), true},
        {"extra key", line_with("\"code\"", "\"extra\":1,\"code\""), true},
        {"missing terminal", line_with("\"terminal\":false,", ""), false},
        {"trailing text", line_with("", "") + " x", false},
        {"duplicate key", line_with("\"code\":\"k\"", "\"code\":\"k\",\"code\":\"k\""), false},
        {"other schema", line_with("event-v1", "event-v2"), false},
        {"negative time", line_with("\"timestamp\":10", "\"timestamp\":-1"), false},
        {"string flag", line_with("\"terminal\":false", "\"terminal\":\"no\""), false},
        {"truncated", line_with("", "").substr(0, 40), false},
        {"NUL and garbage after the object", line_with("", "") + std::string("\0garbage", 8), false},
        {"NUL alone after the object", line_with("", "") + std::string(1, '\0'), false},
        {"leading byte-order mark", "\xEF\xBB\xBF" + line_with("", ""), false},
        {"white space after the object", line_with("", "") + " \t ", true},
    };
    for (const auto& c : cases) {
        auto e = DiagnosticEvent::from_line(c.line);
        EXPECT_EQ(e && e->normalize(), c.read) << c.what;
    }

    auto raw = DiagnosticEvent::from_line(
        line_with("\"raw_content_stored\":false", "\"raw_content_stored\":true")
            .replace(line_with("", "").find("\"message\":\"m\""), 13, "\"message\":\"password hunter2 ok\""));
    ASSERT_TRUE(raw);
    auto n = raw->normalize();
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->raw_content_stored);
    EXPECT_EQ(n->message, "<redacted> <redacted> ok");
}

TEST(JournalLineReader, AgreesWithTheStrictReaderOnMangledLines) {
    // The fast line reader must take exactly what the strict reader
    // (parse_strict then from_json) takes. Lines are mangled at random with
    // the bytes that matter to JSON, escapes and bytes that are not UTF-8.
    const std::string base =
        R"({"schema":"vorlane-diagnostic-event-v1","event_id":"e17","timestamp":10,"component":"c","level":"info",)"
        R"("code":"k","run_id":"r","project_id":null,"task_id":null,"agent":"codex","state":null,"deadline_at":20,)"
        R"("message":"m\u00e9 \"x\"","terminal":false,"retryable":true,"raw_content_stored":false,)"
        R"("personal_paths_stored":false,"extra":[1,-2.5e3,{"a":null,"b":[true]}]})";
    const std::vector<std::string> pieces = {
        "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "\t", "0", "1", "-", "-0", ".", "e", "+", "null", "true", "false",
        "\"run_id\":\"x\",", "\"extra\":1,", "\\u", "\\ud800", "\\udc00", "\\ud83d\\ude00", "é", "\xC3", "\xFF",
        "\xED\xA0\x80", std::string(1, '\0'), "\xEF\xBB\xBF", "\x01", "18446744073709551615", "18446744073709551616"};
    std::uint64_t x = 42;
    auto next = [&x] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
    std::size_t read = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string line = base;
        const int edits = 1 + static_cast<int>(next() % 3);
        for (int i = 0; i < edits; ++i) {
            const std::size_t at = next() % (line.size() + 1);
            switch (next() % 3) {
                case 0: line.insert(at, pieces[next() % pieces.size()]); break;
                case 1: line.erase(at, 1 + next() % 4); break;
                default: line.replace(at, 1, pieces[next() % pieces.size()]); break;
            }
        }
        std::optional<DiagnosticEvent> strict;
        if (auto parsed = json::parse_strict(line)) strict = DiagnosticEvent::from_json(*parsed);
        const auto fast = DiagnosticEvent::from_line(line);
        ASSERT_EQ(fast.has_value(), strict.has_value()) << line;
        if (fast) {
            ++read;
            EXPECT_EQ(fast->to_json(), strict->to_json()) << line;
        }
    }
    EXPECT_GT(read, 1000u);  // the mangling leaves many lines readable
}

TEST_F(Journal, RecentOrdersFiltersAndBounds) {
    fs::create_directories(journal_dir(ws()));
    std::string old_gen, cur;
    for (int i = 0; i < 150; ++i) old_gen += line_with("", "", 100 + i, "e" + std::to_string(1000 + i)) + "\n";
    for (int i = 0; i < 150; ++i) cur += line_with("", "", 300 + i, "e" + std::to_string(2000 + i)) + "\n";
    cur += "pas du json\n\n";
    cur += line_with("\"level\":\"info\"", "\"level\":\"error\"", 999, "e9") + "\n";
    cur += line_with("\"run_id\":\"r\",", "", 998, "e8") + "\n";
    testing::write_file(rotated_log(ws()), old_gen);
    testing::write_file(current_log(ws()), cur);

    auto all = recent(ws(), 1000, {});
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all[0].event_id, "e9");
    EXPECT_EQ(all[1].event_id, "e8");
    EXPECT_EQ(recent(ws(), 0, {}).size(), 1u);

    EventFilter errors;
    errors.level = "error";
    auto e = recent(ws(), 50, errors);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].event_id, "e9");

    EventFilter run;
    run.run_id = "r";
    for (const auto& ev : recent(ws(), 200, run)) EXPECT_NE(ev.event_id, "e8");

    // Same second: descending byte order of the ids ("e10" < "e9").
    testing::write_file(current_log(ws()), line_with("", "", 5, "e10") + "\n" + line_with("", "", 5, "e9") + "\n");
    testing::write_file(rotated_log(ws()), "");
    auto same = recent(ws(), 10, {});
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].event_id, "e9");
}

TEST_F(Journal, RecentWindowsKeepWhatASortOfEveryEventWouldKeep) {
    // Seconds and ids from small ranges, so that equal keys (even repeated
    // ids, told apart by their message) are frequent.
    std::vector<DiagnosticEvent> all;
    std::uint64_t x = 12345;
    auto next = [&x] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
    for (int i = 0; i < 2000; ++i) {
        DiagnosticEvent e = DiagnosticEvent::make("c", next() % 3 ? "info" : "error", "k", "");
        e.timestamp = next() % 40;
        e.event_id = "e" + std::to_string(next() % 30);
        e.message = std::to_string(i);
        all.push_back(std::move(e));
    }
    // The same events in the journal, for windows that share one pass.
    fs::create_directories(journal_dir(ws()));
    std::string rotated, current;
    for (std::size_t i = 0; i < all.size(); ++i)
        (i < 1200 ? rotated : current) += json::dump_compact(all[i].to_json()) + "\n";
    testing::write_file(rotated_log(ws()), rotated);
    testing::write_file(current_log(ws()), current);
    auto messages = [](const std::vector<DiagnosticEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.message);
        return out;
    };
    for (std::size_t limit : {1u, 7u, 200u}) {
        EventFilter errors_only;
        errors_only.level = "error";
        std::vector<std::vector<std::string>> expected;
        for (const EventFilter& filter : {EventFilter{}, errors_only}) {
            std::vector<DiagnosticEvent> kept;
            for (const auto& e : all)
                if (filter.matches(e)) kept.push_back(e);
            std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
                return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.event_id < b.event_id;
            });
            std::reverse(kept.begin(), kept.end());
            kept.resize(limit);
            expected.push_back(messages(kept));
        }
        // Offered one at a time.
        RecentWindow every(limit, {}), errors(limit, errors_only);
        for (const auto& e : all) {
            every.offer(e);
            errors.offer(e);
        }
        EXPECT_EQ(messages(every.take()), expected[0]) << "limit " << limit;
        EXPECT_EQ(messages(errors.take()), expected[1]) << "limit " << limit;
        EXPECT_TRUE(every.take().empty());
        // Filled from the journal in one pass: an error event goes to both.
        fill_windows(ws(), {&every, &errors});
        EXPECT_EQ(messages(every.take()), expected[0]) << "limit " << limit;
        EXPECT_EQ(messages(errors.take()), expected[1]) << "limit " << limit;
    }
}

TEST_F(Journal, ALineThatDoesNotReadIsSkippedAlone) {
    fs::create_directories(journal_dir(ws()));
    // One bad byte in the very first line, a line over the bound, an invalid
    // line in the middle: every other line still counts.
    std::string first = line_with("", "", 1, "e1");
    first.insert(first.find("\"m\""), "\xFF");
    std::string huge = line_with("\"code\"", "\"pad\":\"" + std::string(files::kMaxLineBytes, 'x') + "\",\"code\"", 4, "e4");
    testing::write_file(rotated_log(ws()), first + "\n" + line_with("", "", 2, "e2") + "\n\xFF\n" + huge + "\n" +
                                               line_with("", "", 5, "e5") + "\n");
    testing::write_file(current_log(ws()), line_with("", "", 3, "e3") + "\n");
    std::vector<std::string> ids;
    for (const auto& e : recent(ws(), 10, {})) ids.push_back(e.event_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"e5", "e3", "e2"}));
    EXPECT_TRUE(recent(config::Workspace{root() / "absent"}, 10, {}).empty());
}

TEST_F(Journal, RecordErrorStoresOneErrorEventAsGiven) {
    struct Case {
        const char* what;
        const char* component;
        const char* code;
        std::optional<std::string_view> run;
        const char* project;
        bool retryable;
        const char* want_component;
        const char* want_code;
        std::optional<std::string> want_run;
        std::optional<std::string> want_project;
    } cases[] = {
        {"bare", "mission", "consultation_project_unavailable", std::nullopt, "", false, "mission",
         "consultation_project_unavailable", std::nullopt, std::nullopt},
        {"run and project", "mission", "x", "o12", "atelier 1", true, "mission", "x", "o12", "atelier1"},
        {"empty run id", "mission", "x", "", "p", false, "mission", "x", std::nullopt, "p"},
        {"empty component and code", "", "", std::nullopt, "", false, "unknown", "unknown", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(journal_dir(ws()));
        ASSERT_TRUE(record_error(ws(), c.component, c.code, c.run, c.project, "jeton token abc vu", c.retryable))
            << c.what;
        const auto events = recent(ws(), 10, {});
        ASSERT_EQ(events.size(), 1u) << c.what;
        const DiagnosticEvent& e = events[0];
        EXPECT_EQ(e.level, "error") << c.what;
        EXPECT_EQ(e.component, c.want_component) << c.what;
        EXPECT_EQ(e.code, c.want_code) << c.what;
        EXPECT_EQ(e.run_id, c.want_run) << c.what;
        EXPECT_EQ(e.project_id, c.want_project) << c.what;
        EXPECT_EQ(e.retryable, c.retryable) << c.what;
        EXPECT_FALSE(e.terminal) << c.what;
        EXPECT_FALSE(e.task_id || e.agent || e.state || e.deadline_at) << c.what;
        EXPECT_EQ(e.message, sanitize_message("jeton token abc vu")) << c.what;
    }
}

// An append takes no lease: while another process holds "events" (a
// rotation on its way), an event below the rotation size is written at once.
TEST_F(Journal, AnAppendNeedsNoLease) {
    auto held = interprocess_lock::InterprocessLock::acquire(journal_dir(ws()), "events");
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(record(ws(), DiagnosticEvent::make("plan", "info", "plan_started", "plan démarré")));
    ASSERT_TRUE(record(ws(), DiagnosticEvent::make("plan", "info", "plan_completed", "plan terminé")));
    const auto events = recent(ws(), 10, {});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, "plan_completed");
}

// Whatever stands at the lease's name of a full journal, the journal keeps
// its bound. Something vorlane did not make there (a one-byte file, a FIFO,
// a link to another folder) refuses every event with the lease's words
// rather than let it land past the bound; nothing in the journal's folder
// moves, nothing is followed, and the error output names the obstacle once,
// not at every event. No event waits for it: all are refused while a taker
// of a lease held by a live process is still in its one wait. Once the
// obstacle is gone the next event rotates. What a lease of vorlane's leaves
// behind (an empty folder, a garbage owner, a dead owner) is cleared and the
// event rotates the journal at once.
TEST_F(Journal, WhateverStandsAtTheLeaseNameTheJournalKeepsItsBound) {
    const fs::path outside = root() / "ailleurs";
    testing::write_file(outside / "owner", std::to_string(message::now_stamp()) + ":999999999:1");
    testing::write_file(outside / "notes.txt", "à garder\n");
    // A lease folder as a killed holder left it, modified 4 s ago: past the
    // grace given to a taker still writing its owner.
    const auto leftover = [](const std::optional<std::string>& owner) {
        return [owner](const fs::path& at) {
            fs::create_directories(at);
            if (owner) testing::write_file(at / "owner", *owner);
            const auto then = static_cast<time_t>(message::now_stamp() - 4);
            const timespec times[2] = {{then, 0}, {then, 0}};
            ::utimensat(AT_FDCWD, at.c_str(), times, 0);
        };
    };
    const struct {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::string refusal;  // with "{}" for the lease's path; empty when the event rotates the journal
    } cases[] = {
        {"a one-byte file", [](const fs::path& at) { testing::write_file(at, "x"); },
         "un fichier qui n'est pas un verrou de vorlane occupe « {} » ; vorlane n'y touche pas"},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "un tube nommé (FIFO) qui n'est pas un verrou de vorlane occupe « {} » ; vorlane n'y touche pas"},
        {"a link to another folder", [&](const fs::path& at) { fs::create_directory_symlink(outside, at); },
         "un lien symbolique occupe « {} » ; vorlane ne le suit pas"},
        {"an empty lease folder", leftover(std::nullopt), ""},
        {"a garbage owner", leftover("n'importe quoi"), ""},
        {"a dead owner", leftover(std::to_string(message::now_stamp()) + ":999999999:1"), ""},
    };
    std::string planted;
    while (planted.size() < kRotateBytes) planted += std::string(1023, 'x') + "\n";
    planted.resize(kRotateBytes - 1);
    planted += "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const config::Workspace w{root() / ("ws-" + std::to_string(&c - cases))};
        fs::create_directories(journal_dir(w));
        testing::write_file(current_log(w), planted);
        testing::write_file(rotated_log(w), "ancienne génération\n");
        const fs::path lease = journal_dir(w) / ".events.lease";
        c.plant(lease);
        if (!c.refusal.empty()) {
            const std::string refusal = "verrou inter-processus events indisponible : " +
                                        text::replace_all(c.refusal, "{}", lease.string());
            auto before = testing::tree_listing(journal_dir(w));
            const auto outside_before = testing::tree_listing(outside);
            // The witness: a second taker of a lease this process holds.
            const fs::path witness_dir = w.root / "temoin";
            auto held = interprocess_lock::InterprocessLock::acquire(witness_dir, "temoin");
            ASSERT_TRUE(held) << held.error();
            auto witness = std::async(std::launch::async, [&] {
                return interprocess_lock::InterprocessLock::acquire(witness_dir, "temoin");
            });
            ::testing::internal::CaptureStderr();
            for (int i = 0; i < 3; ++i) {
                const auto r = record(w, DiagnosticEvent::make("plan", "info", "perdu_" + std::to_string(i), ""));
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), refusal);
            }
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_NE(witness.wait_for(std::chrono::seconds(0)), std::future_status::ready)
                << "an event waited for the lease";
            { auto released = std::move(*held); }  // lets the witness in
            EXPECT_TRUE(witness.get());
            EXPECT_EQ(said, "journal diagnostic : événement perdu_0 perdu (" + refusal + ")\n");
            auto after = testing::tree_listing(journal_dir(w));
            before.erase(".");
            after.erase(".");
            EXPECT_EQ(after, before);
            EXPECT_EQ(testing::tree_listing(outside), outside_before);
            fs::remove(lease);
        }
        ASSERT_TRUE(record(w, DiagnosticEvent::make("plan", "info", "suivant", "")));
        EXPECT_EQ(testing::read_file(rotated_log(w)), planted);
        const auto fresh = lines_of(current_log(w));
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_NE(fresh[0].find("\"code\":\"suivant\""), std::string::npos);
        EXPECT_FALSE(fs::exists(fs::symlink_status(lease)));
    }
}

// Writers in several processes at once across a rotation: the full file is
// moved aside at the first append past the rotation size (only the lines
// already on their way land after it), no event is lost or written twice,
// and every line stands whole (a blank line may stand between two: a writer
// that looked while another's line was on its way starts its own on a fresh
// line, to be safe from a torn one).
TEST_F(Journal, WritersInSeveralProcessesAcrossARotationLoseNothing) {
    constexpr int kProcesses = 8, kEvents = 150;
    fs::create_directories(journal_dir(ws()));
    const std::string filler = std::string(1023, 'x') + "\n";
    std::string planted;
    while (planted.size() + filler.size() <= kRotateBytes - 200 * 1024) planted += filler;
    testing::write_file(current_log(ws()), planted);
    const auto codes = testing::race_in_processes(kProcesses, [this](int k) {
        int failed = 0;
        for (int i = 0; i < kEvents; ++i) {
            auto e = DiagnosticEvent::make("plan", "info", "plan_task_started", "tâche démarrée ; tentative 1")
                         .with_run("w" + std::to_string(k) + "-" + std::to_string(i));
            if (!record(ws(), std::move(e))) ++failed;
        }
        return failed == 0 ? 0 : 1;
    });
    EXPECT_EQ(codes, std::vector<int>(kProcesses, 0));
    std::multiset<std::string> runs;
    for_each_event(ws(), [&](DiagnosticEvent&& e) { runs.insert(e.run_id.value_or("")); });
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(kProcesses * kEvents));
    EXPECT_EQ(std::set<std::string>(runs.begin(), runs.end()).size(), runs.size());

    const std::string moved = testing::read_file(rotated_log(ws()));
    EXPECT_TRUE(moved.starts_with(planted));
    EXPECT_GE(moved.size(), kRotateBytes);
    EXPECT_LT(moved.size(), kRotateBytes + kProcesses * 1024) << "rotated late";
    for (const fs::path& file : {rotated_log(ws()), current_log(ws())})
        for (const auto& l : lines_of(file))
            EXPECT_TRUE(l.empty() || l + "\n" == filler || DiagnosticEvent::from_line(l)) << l;
    EXPECT_FALSE(fs::exists(journal_dir(ws()) / ".events.lease"));
}

// A view that runs while the journal rotates reads the two files as a pair:
// never the file moved aside before the rotation with the new current file,
// which would leave out the whole generation in between. Each generation
// here holds one event of its own second among a hundred others; another
// thread rotates once per view, at instants spread over the next view's start.
TEST_F(Journal, AViewDuringARotationReadsTwoFilesThatFollowEachOther) {
    fs::create_directories(journal_dir(ws()));
    std::string others;
    for (int i = 0; i < 100; ++i) others += line_with("\"component\":\"c\"", "\"component\":\"autre\"") + "\n";
    auto generation = [&others](std::uint64_t g) {
        return others + line_with("", "", g, "e" + std::to_string(g)) + "\n";
    };
    testing::write_file(rotated_log(ws()), generation(1));
    testing::write_file(current_log(ws()), generation(2));
    constexpr int kViews = 500;
    std::atomic<int> views{0};
    std::thread rotator([&] {
        const fs::path next = journal_dir(ws()) / "next.jsonl";
        for (int done = 0; done < kViews; ++done) {
            testing::write_file(next, generation(static_cast<std::uint64_t>(done) + 3));
            while (views.load() == done) std::this_thread::yield();  // a sleeping thread would wake too late
            // Spread over the view's first steps, where it opens the files.
            const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(done % 60 * 5);
            while (std::chrono::steady_clock::now() < at) {
            }
            fs::rename(current_log(ws()), rotated_log(ws()));
            fs::rename(next, current_log(ws()));
        }
    });
    const EventFilter marks{.run_id = std::nullopt, .component = "c", .level = std::nullopt};
    int holes = 0;
    for (int i = 0; i < kViews; ++i) {
        std::set<std::uint64_t> seen;
        for (const auto& e : recent(ws(), 200, marks)) seen.insert(e.timestamp);
        if (seen.empty() || *seen.rbegin() - *seen.begin() + 1 != seen.size()) ++holes;
        views.fetch_add(1);
    }
    rotator.join();
    EXPECT_EQ(holes, 0);
}

TEST_F(Journal, RecordErrorPassesTheJournalFailureOn) {
    // A journal folder that cannot be made: the journal's own text comes back.
    fs::create_directories(root());
    testing::write_file(journal_dir(ws()), "pas un dossier");
    const auto direct = record(ws(), DiagnosticEvent::make("mission", "error", "x", "m"));
    ASSERT_FALSE(direct);
    const auto r = record_error(ws(), "mission", "x", std::nullopt, "", "m", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), direct.error());
    EXPECT_EQ(testing::read_file(journal_dir(ws())), "pas un dossier");
}

// A link or a FIFO where the current file belongs is never written through:
// the event is refused, naming it, and what the link names stays as it was.
TEST_F(Journal, NoEventIsWrittenThroughALinkOrIntoAFifo) {
    fs::create_directories(journal_dir(ws()));
    const fs::path outside = root() / "ailleurs.txt";
    testing::write_file(outside, "à garder\n");
    const std::string refusal =
        "journal diagnostic indisponible : « " + current_log(ws()).string() + " » n'est pas un fichier ordinaire ; "
        "vorlane n'y écrit pas";

    fs::create_symlink(outside, current_log(ws()));
    auto r = record(ws(), DiagnosticEvent::make("plan", "info", "par_le_lien", ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal);
    EXPECT_EQ(testing::read_file(outside), "à garder\n");
    fs::remove(current_log(ws()));

    ASSERT_EQ(::mkfifo(current_log(ws()).c_str(), 0600), 0);
    const files::Fd reader{::open(current_log(ws()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_GE(reader.fd, 0);
    r = record(ws(), DiagnosticEvent::make("plan", "info", "dans_le_tube", ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal);
    char byte = 0;
    EXPECT_LE(::read(reader.fd, &byte, 1), 0) << "an event went into the FIFO";
}

TEST_F(Journal, WhatIsNotARegularFileIsNeverRead) {
    // A FIFO would block a plain open for ever; a folder cannot be read.
    fs::create_directories(journal_dir(ws()));
    ASSERT_EQ(::mkfifo(rotated_log(ws()).c_str(), 0600), 0);
    fs::create_directories(current_log(ws()));
    EXPECT_TRUE(recent(ws(), 10, {}).empty());
}

}  // namespace
}  // namespace vorlane::diagnostics
