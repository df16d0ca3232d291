// `vorlane serve` as its user meets it: the page in a real browser, and the
// program standing up to hostile requests.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/cockpit.hpp"
#include "support/background.hpp"
#include "support/chromium.hpp"
#include "support/cockpit_client.hpp"
#include "support/fixtures.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "workspace/bus.hpp"
#include "workspace/cockpit.hpp"
#include "workspace/message.hpp"

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class CockpitE2eTest : public TempWorkspace {
protected:
    // `vorlane serve 0`: the port the system chose is read from what it prints.
    void start() {
        server_.emplace(BackgroundOptions{.argv = {VORLANE_BIN, "serve", "0"}});
        ASSERT_TRUE(server_->wait_for_output("   espace : " + root().string() + "\n"))
            << server_->out() << server_->err();
        const std::string out = server_->out();
        const std::string prefix = "🎻 Vorlane cockpit → http://127.0.0.1:";
        ASSERT_TRUE(out.starts_with(prefix)) << out;
        port_ = static_cast<int>(text::parse_u32(out.substr(prefix.size(), out.find(' ', prefix.size()) - prefix.size()))
                                     .value_or(0));
        ASSERT_GT(port_, 0) << out;
        EXPECT_EQ(out, prefix + std::to_string(port_) + "   (Ctrl-C pour stopper)\n   espace : " + root().string() + "\n");
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::set<std::string> bus() const { return files_under(root() / "bus"); }

    std::optional<BackgroundProcess> server_;
    int port_ = 0;
};

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// A cockpit whose state answers the test holds while it writes to the bus,
// so that all it writes comes within one refresh of the page.
class HeldCockpit {
public:
    HeldCockpit()
        : server_([this](int port) -> server::Handler {
              return [this, port](const server::Request& r) {
                  if (r.path == "/api/state") {
                      std::unique_lock guard(lock_);
                      ++held_;
                      changed_.notify_all();
                      changed_.wait(guard, [&] { return !hold_; });
                      --held_;
                  }
                  return server::handle(r, config::Workspace::resolve(), static_cast<std::uint16_t>(port));
              };
          }) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }

    // Holds the page's next state request (asked for at once when a browser
    // is given, else the page's timer's), runs `write`, then lets it go.
    void within_one_refresh(Chromium* browser, const std::function<void()>& write) {
        {
            std::lock_guard guard(lock_);
            hold_ = true;
        }
        if (browser) browser->eval("refresh(true); 0");
        {
            std::unique_lock guard(lock_);
            ASSERT_TRUE(changed_.wait_for(guard, kHangLimit, [&] { return held_ > 0; }));
        }
        write();
        {
            std::lock_guard guard(lock_);
            hold_ = false;
        }
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool hold_ = false;
    int held_ = 0;  // state requests waiting
    LoopbackServer server_;
};

const std::string kBox = "document.querySelector('#messages')";

// The list as read from the top: "[body]" for a card, "gap: …" and
// "older: …" for the lines.
const std::string kShown = "[..." + kBox + ".children].map(c => c.classList.contains('msg') ? '[' + "
                           "c.querySelector('.body').textContent + ']' : c.className + ': ' + c.textContent)";

// The expression that holds once the last card's body is `body`.
std::string last_card_is(const std::string& body) {
    return "[..." + kBox + ".querySelectorAll('.msg .body')].at(-1)?.textContent === " + quoted(body);
}

// Selects the text of the card whose body is `body`.
std::string select_card(const std::string& body) {
    return "{ const card = [..." + kBox + ".querySelectorAll('.msg .body')].find(b => b.textContent === " +
           quoted(body) +
           "); const range = document.createRange(); range.selectNodeContents(card); "
           "getSelection().removeAllRanges(); getSelection().addRange(range); }";
}

// Parts of an expected list, flattened.
nlohmann::json joined(std::initializer_list<nlohmann::json> parts) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : parts)
        for (const auto& x : p.is_array() ? p : nlohmann::json::array({p})) out.push_back(x);
    return out;
}

const std::string kWhereGlobal = " : ils restent dans le dossier bus/global de l'espace de travail.";

TEST_F(CockpitE2eTest, TheUserReadsTheBusAndPostsThroughThePage) {
    auto planted = bus::Bus::make(config::Workspace::resolve());
    ASSERT_TRUE(planted);
    ASSERT_TRUE(planted->broadcast("grok", "bienvenue", "le cockpit est ouvert <b>pas de gras</b>"));
    ASSERT_TRUE(planted->send("qwen", "zudar", "rapport", "tests verts\nsur deux lignes"));
    start();

    Chromium browser;
    browser.open(url());
    const std::string messages = "document.querySelector('#messages')";
    EXPECT_EQ(browser.wait_until("document.querySelectorAll('#agents li').length === 8 && " + messages +
                                 ".textContent.includes('le cockpit est ouvert')"),
              true);
    EXPECT_EQ(browser.eval("document.title"), "Vorlane — cockpit");
    EXPECT_EQ(browser.eval("document.querySelector('#me').value"), "zudar");
    // A message's text stays text, never markup.
    EXPECT_EQ(browser.eval(messages + ".querySelector('b')"), nullptr);
    EXPECT_EQ(browser.eval("[...document.querySelectorAll('#agents li')].map(li => li.dataset.id).join(' ')"),
              "zudar grok codex kimi qwen phi mistral cuda");
    EXPECT_EQ(browser.eval("document.querySelector('#agents li[data-id=zudar] .badge').textContent"), "1");
    EXPECT_EQ(browser.eval("document.querySelector('#agents li[data-id=qwen] .sub').textContent"),
              "qwen2.5:latest · gratuit");

    // zudar's own line holds the direct message, its line breaks kept.
    browser.eval("document.querySelector('#agents li[data-id=zudar]').click()");
    EXPECT_EQ(browser.eval(messages + ".querySelector('.msg .body').innerText"), "tests verts\nsur deux lignes");

    // To codex, through the form.
    browser.eval("document.querySelector('#agents li[data-id=codex]').click()");
    EXPECT_EQ(browser.eval("document.querySelector('#target').textContent"), "codex");
    EXPECT_EQ(browser.eval(messages + ".textContent"), "aucun message — écris le premier");
    browser.eval("const subject = document.querySelector('#subject'); subject.select(); subject.focus()");
    browser.type("Revue du parseur");
    browser.eval("document.querySelector('#body').focus()");
    const std::string body = "relis parse.cpp & dis-moi, s'il te plaît";
    browser.type(body);
    browser.eval("document.querySelector('#send').click()");

    // The page shows it once the state has it, as sent by "je suis".
    EXPECT_EQ(browser.wait_until(messages + ".querySelector('.msg.mine .body')?.textContent === " + quoted(body)),
              true);
    EXPECT_EQ(browser.eval("document.querySelector('#body').value"), "");
    EXPECT_EQ(browser.eval("document.querySelector('#subject').value"), "Revue du parseur");

    std::vector<fs::path> to_codex;
    for (const auto& name : bus())
        if (name.starts_with("TO-CODEX-")) to_codex.push_back(root() / "bus" / name);
    ASSERT_EQ(to_codex.size(), 1u) << ::testing::PrintToString(bus());
    EXPECT_TRUE(to_codex[0].filename().string().starts_with("TO-CODEX-revue-du-parseur-"));
    const std::string text = read_file(to_codex[0]);
    EXPECT_TRUE(text.starts_with("De: zudar   Pour: codex   Date(unix): ")) << text;
    EXPECT_TRUE(text.ends_with("\nSujet: Revue du parseur\n\n---\n\n" + body + "\n")) << text;
}

// A send the server refuses leaves the text where the person wrote it and
// shows the server's answer beside the form, as text; an accepted one
// empties the text area and takes the answer away.
TEST_F(CockpitE2eTest, ARefusedSendKeepsTheTextAndShowsTheAnswer) {
    start();
    const config::Workspace ws = config::Workspace::resolve();
    Chromium browser;
    browser.open(url());
    ASSERT_EQ(browser.wait_until("document.querySelectorAll('#agents li').length === 8"), true);
    const std::string refusal = "document.querySelector('#refusal')";
    const std::string text_area = "document.querySelector('#body')";
    EXPECT_EQ(browser.eval(refusal + ".hidden"), true);

    // A recipient's name with markup and a control character: the answer
    // quotes it, and the page shows it as it came.
    const std::string bad_name = "<i>x</i>\x1b[31m";
    struct Refused {
        std::string name;
        std::string to;    // the page's selection
        std::string text;  // what is typed
        std::function<void()> break_it;       // none: the workspace stays sound
        std::function<std::string()> answer;  // what the page shows, read once broken
        std::function<void()> mend;
    };
    const Refused cases[] = {
        {"message vide (400)", "GLOBAL", "   ", {}, [] { return std::string(server::kEmptyMessage); }, {}},
        {"nom refusé (400)", bad_name, "garde ce texte", {}, [&] { return bus::invalid_agent_name(bad_name); }, {}},
        {"espace de travail inutilisable (500)", "GLOBAL", "garde ce texte\nsur deux lignes",
         [&] {
             // The server makes the folders again on each request, the page's
             // own refresh included: the folder becomes a file in one step,
             // or a refresh between a removal and a write would mend it.
             const fs::path file = ws.vault_dir().string() + ".fichier";
             write_file(file, "pas un dossier\n");
             ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, file.c_str(), AT_FDCWD, ws.vault_dir().c_str(),
                                 RENAME_EXCHANGE),
                       0)
                 << std::strerror(errno);
             fs::remove_all(file);
         },
         [&] {
             const auto made = ws.ensure();
             EXPECT_FALSE(made);
             return "espace de travail inutilisable : " + (made ? std::string() : files::error_text(made.error()));
         },
         [&] { fs::remove(ws.vault_dir()); }},
    };
    const auto before = bus();
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.break_it) c.break_it();
        const std::string answer = c.answer();
        browser.eval("select(" + quoted(c.to) + "); " + text_area + ".value = ''; " + text_area + ".focus()");
        browser.type(c.text);
        browser.eval("document.querySelector('#send').click()");
        EXPECT_EQ(browser.wait_until("!" + refusal + ".hidden && " + refusal + ".textContent === " + quoted(answer)),
                  true)
            << browser.eval(refusal + ".textContent").dump();
        EXPECT_EQ(browser.eval(text_area + ".value"), c.text);
        EXPECT_EQ(browser.eval(refusal + ".children.length"), 0);
        EXPECT_EQ(bus(), before);
        if (c.mend) c.mend();
    }

    // Accepted: the text area is emptied, the last refusal taken away.
    browser.eval("select('GLOBAL'); " + text_area + ".focus()");
    browser.eval("document.querySelector('#send').click()");
    EXPECT_EQ(browser.wait_until(text_area + ".value === '' && " + refusal + ".hidden"), true);
    EXPECT_EQ(browser.eval(refusal + ".textContent"), "");
    std::vector<std::string> global;
    for (const auto& name : bus())
        if (!before.contains(name)) global.push_back(name);
    ASSERT_EQ(global.size(), 1u) << ::testing::PrintToString(bus());
    EXPECT_TRUE(global[0].starts_with("global/GLOBAL-")) << global[0];
    EXPECT_TRUE(read_file(root() / "bus" / global[0]).ends_with("\n---\n\ngarde ce texte\nsur deux lignes\n"));
}

TEST_F(CockpitE2eTest, HostileRequestsLeaveTheBusAsItWasAndTheServerAnswering) {
    start();
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string form = "to=codex&subject=mission&body=efface+tout";
    const struct {
        std::string name;
        std::function<void()> act;
    } cases[] = {
        {"cross-origin POST",
         [&] {
             const auto reply =
                 parse_reply(round_trip(port_, post_request(port_, "/api/send", form, "Origin: http://evil.example\r\n")));
             EXPECT_EQ(reply.status, "403 Forbidden");
         }},
        {"foreign Host",
         [&] {
             const auto reply = parse_reply(
                 round_trip(port_, "POST /api/send HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
                                     "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
             EXPECT_EQ(reply.status, "403 Forbidden");
         }},
        {"recipient ../x",
         [&] {
             const auto reply = parse_reply(round_trip(port_, post_request(port_, "/api/send", "to=../x&body=b")));
             EXPECT_EQ(reply.status, "400 Bad Request");
             EXPECT_FALSE(fs::exists(root() / "x"));
         }},
        {"10 MB body",
         [&] {
             const tcp::Socket client = connect_loopback(port_);
             const std::string body(10 * 1024 * 1024, 'a');
             std::jthread sender([&] {
                 (void)tcp::write_all(client, "POST /api/send HTTP/1.1\r\nHost: " + host +
                                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
                 (void)tcp::write_all(client, body);
             });
             // Refused from its declared length; the client may see a reset
             // instead when it goes on sending far past what the server drops.
             const std::string raw = read_to_end(client);
             if (!raw.empty()) {
                 EXPECT_EQ(parse_reply(raw).status, "413 Payload Too Large");
             }
             ::shutdown(client.fd(), SHUT_RDWR);
         }},
        {"500 idle connections",
         [&] {
             std::vector<tcp::Socket> idle;
             for (int i = 0; i < 500; ++i) idle.push_back(connect_loopback(port_));
             EXPECT_EQ(parse_reply(round_trip(port_, get_request(port_, "/api/state"))).status, "200 OK");
         }},
    };
    const auto before = bus();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        EXPECT_EQ(bus(), before);
        const auto state = parse_reply(round_trip(port_, get_request(port_, "/api/state")));
        EXPECT_EQ(state.status, "200 OK");
        EXPECT_TRUE(nlohmann::json::accept(state.body)) << state.body;
    }
    EXPECT_FALSE(server_->wait(std::chrono::milliseconds(0))) << "the server ended: " << server_->err();
}

// The page starts no fetch of the state while one is on its way: a tick (or
// a post) meanwhile starts none, and a refresh asked after a post runs once
// the slow answer has come.
TEST_F(CockpitE2eTest, ThePageStartsNoFetchWhileOneIsOnItsWay) {
    ASSERT_TRUE(config::Workspace::resolve().ensure());
    std::mutex lock;
    std::condition_variable changed;
    int states = 0;
    int released = 0;  // how many of the held states may be answered
    std::optional<LoopbackServer> server;
    server.emplace([&](int port) -> server::Handler {
        return [&, port](const server::Request& r) {
            if (r.path == "/api/state") {
                std::unique_lock guard(lock);
                // The first two states are held until the test lets each go:
                // while one is on its way, the page's timer starts no other.
                const int n = ++states;
                changed.notify_all();
                if (n <= 2) changed.wait(guard, [&] { return released >= n; });
            }
            return server::handle(r, config::Workspace::resolve(), static_cast<std::uint16_t>(port));
        };
    });
    const int port = server->port();

    Chromium browser;
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, kHangLimit, [&] { return states == 1; }) || states == 1);
    }
    // The page's own refresh, as its timer and its form call it, counted as
    // it reaches for the network.
    EXPECT_EQ(browser.eval(R"js(
        window.fetchesStarted = 0;
        const fetchOfThePage = window.fetch;
        window.fetch = (...args) => { window.fetchesStarted += 1; return fetchOfThePage(...args); };
        refresh(false); refresh(false); refresh(true);
        window.fetchesStarted)js"),
              0);
    {
        std::lock_guard guard(lock);
        released = 1;
    }
    changed.notify_all();
    // The answer drawn, then the one refresh asked after the post.
    EXPECT_EQ(browser.wait_until("document.querySelectorAll('#agents li').length === 8 && window.fetchesStarted === 1"),
              true);
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, kHangLimit, [&] { return states == 2; }));
        released = 2;
    }
    changed.notify_all();
    server.reset();
}

// A person reading an older message keeps their place: the page's refresh
// leaves the list, its scroll, a selection, a draft and the focus as they
// were when nothing is new, keeps them when something is, even as the
// oldest message leaves the state's window, and follows new messages only
// for a reader at the newest one. The page shows the newest 100 of the bus's
// 300 messages, oldest first, and says how many older ones it leaves out.
TEST_F(CockpitE2eTest, ARefreshKeepsTheReadersPlace) {
    auto planted = bus::Bus::make(config::Workspace::resolve());
    ASSERT_TRUE(planted);
    const auto body_of = [](int i) { return "message n° " + std::to_string(i) + "\nsur deux lignes"; };
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(planted->broadcast("grok", "point", body_of(i)));
    start();

    Chromium browser;
    browser.open(url());
    const std::string box = "document.querySelector('#messages')";
    const std::string bodies = "[..." + box + ".querySelectorAll('.msg .body')].map(b => b.textContent)";
    const std::string at_end = "(" + box + ".scrollHeight - " + box + ".scrollTop - " + box + ".clientHeight <= 2)";
    const std::string older = box + ".querySelector('.older')?.textContent";
    const auto older_text = [](int n) {
        return std::to_string(n) +
               " messages plus anciens ne sont pas affichés : ils restent dans le dossier bus/global de l'espace de "
               "travail.";
    };
    const auto shown = [&](int first, int last) {
        nlohmann::json out = nlohmann::json::array();
        for (int i = first; i <= last; ++i) out.push_back(body_of(i));
        return out;
    };
    ASSERT_EQ(browser.wait_until(box + ".querySelectorAll('.msg').length === 100"), true);
    EXPECT_EQ(browser.eval(bodies), shown(200, 299));
    EXPECT_EQ(browser.eval(older), older_text(200));
    EXPECT_EQ(browser.eval(at_end), true);

    // A draft typed in the text area, which keeps the focus; the list
    // scrolled to the top and the first message's text selected.
    browser.eval("document.querySelector('#body').focus()");
    browser.type("brouillon en cours");
    const std::string first = box + ".querySelectorAll('.msg .body')[0]";
    browser.eval(box + ".scrollTop = 0; const range = document.createRange(); range.selectNodeContents(" + first +
                 "); getSelection().removeAllRanges(); getSelection().addRange(range);");
    const std::string kept = box + ".scrollTop === 0 && getSelection().toString() === " + quoted(body_of(200)) +
                             " && document.activeElement.id === 'body' && "
                             "document.querySelector('#body').value === 'brouillon en cours'";
    ASSERT_EQ(browser.eval(kept), true);
    // Where the first message stands on the screen.
    const std::string place = "Math.round(" + first + ".getBoundingClientRect().top)";
    const nlohmann::json place_before = browser.eval(place);

    // Two refreshes with nothing new change nothing on the page.
    browser.eval("window.changes = 0; new MutationObserver((records) => { window.changes += records.length; })"
                 ".observe(document, { subtree: true, childList: true, characterData: true, attributes: true });");
    const int before = browser.eval("refreshes").get<int>();
    ASSERT_EQ(browser.wait_until("refreshes >= " + std::to_string(before + 2)), true);
    EXPECT_EQ(browser.eval(kept), true);
    EXPECT_EQ(browser.eval("window.changes"), 0);

    // A new message while the reader is at the top: listed, not followed;
    // the first message, gone from the state's window, stays where the
    // reader has it, selection and all, and the count of the older ones
    // the page does not show is the same.
    ASSERT_TRUE(planted->broadcast("grok", "point", body_of(300)));
    ASSERT_EQ(browser.wait_until(bodies + ".at(-1) === " + quoted(body_of(300))), true);
    EXPECT_EQ(browser.eval(bodies), shown(200, 300));
    EXPECT_EQ(browser.eval(kept), true);
    EXPECT_EQ(browser.eval(place), place_before);
    EXPECT_EQ(browser.eval(older), older_text(200));
    EXPECT_EQ(browser.eval(at_end), false);

    // At the newest one, the reader follows the next, and the list is the
    // state's window again.
    browser.eval(box + ".scrollTop = " + box + ".scrollHeight; getSelection().removeAllRanges()");
    ASSERT_EQ(browser.eval(at_end), true);
    ASSERT_TRUE(planted->broadcast("grok", "point", body_of(301)));
    ASSERT_EQ(browser.wait_until(bodies + ".at(-1) === " + quoted(body_of(301))), true);
    EXPECT_EQ(browser.eval(at_end), true);
    EXPECT_EQ(browser.eval(bodies), shown(202, 301));
    EXPECT_EQ(browser.eval(older), older_text(202));
}

// However many messages another agent receives, an agent's own are listed,
// and each list that leaves older messages out says how many and where they
// are.
TEST_F(CockpitE2eTest, AnAgentsMessagesAreListedWhateverAnotherReceives) {
    auto planted = bus::Bus::make(config::Workspace::resolve());
    ASSERT_TRUE(planted);
    ASSERT_TRUE(planted->send("zudar", "codex", "revue", "relis le parseur"));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(planted->send("zudar", "grok", "point", "n° " + std::to_string(i)));
    start();

    Chromium browser;
    browser.open(url());
    ASSERT_EQ(browser.wait_until("document.querySelectorAll('#agents li').length === 8"), true);
    EXPECT_EQ(browser.eval("document.querySelector('#agents li[data-id=codex] .badge').textContent"), "1");
    const std::string box = "document.querySelector('#messages')";
    const std::string where = " dans le dossier bus de l'espace de travail ; « vorlane inbox ";
    const struct {
        std::string agent;
        int cards;
        std::string last_body;
        nlohmann::json older;  // the line above the cards; null when none
    } cases[] = {
        {"codex", 1, "relis le parseur", nullptr},
        {"grok", 100, "n° 199",
         "100 messages plus anciens ne sont pas affichés : ils restent" + where + "grok » liste les messages non lus de grok."},
        // zudar sent all 201: its newest 100, the others older.
        {"zudar", 100, "n° 199",
         "101 messages plus anciens ne sont pas affichés : ils restent" + where + "zudar » liste les messages non lus de zudar."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        browser.eval("document.querySelector('#agents li[data-id=" + c.agent + "]').click()");
        ASSERT_EQ(browser.wait_until("document.querySelector('#target').textContent === " + quoted(c.agent)), true);
        EXPECT_EQ(browser.eval(box + ".querySelectorAll('.msg').length"), c.cards);
        EXPECT_EQ(browser.eval("[..." + box + ".querySelectorAll('.msg .body')].at(-1).textContent"), c.last_body);
        EXPECT_EQ(browser.eval(box + ".querySelector('.older')?.textContent ?? null"), c.older);
    }
}

// An agent's sent messages stay its own whatever another sender writes to
// the same recipient: listed when the state finds them, and said hidden
// when the recipient's messages are more than the state looks through;
// never "aucun message".
TEST_F(CockpitE2eTest, AMessagePushedOutOfItsRecipientsWindowByAnotherSenderIsListedOrSaidHidden) {
    const std::string box = "document.querySelector('#messages')";
    const std::string where = " dans le dossier bus de l'espace de travail ; « vorlane inbox ";
    const struct {
        std::string name;
        int from_cuda;
        nlohmann::json kimi_bodies;
        nlohmann::json kimi_line;  // the line above kimi's cards; null when none
    } cases[] = {
        {"100 from cuda", 100, {"de kimi"}, nullptr},
        {"more from cuda than the state looks through", static_cast<int>(server::kStateDirectMessages + server::kSenderScan + 10),
         nlohmann::json::array(),
         "Des messages plus anciens envoyés par kimi ne sont peut-être pas affichés : ils restent" + where +
             "kimi » liste les messages non lus de kimi."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / "bus");
        auto planted = bus::Bus::make(config::Workspace::resolve());
        ASSERT_TRUE(planted);
        ASSERT_TRUE(planted->send("kimi", "zudar", "note", "de kimi"));
        for (int i = 0; i < c.from_cuda; ++i) ASSERT_TRUE(planted->send("cuda", "zudar", "flot", "n° " + std::to_string(i)));
        start();

        Chromium browser;
        browser.open(url());
        ASSERT_EQ(browser.wait_until("document.querySelectorAll('#agents li').length === 8"), true);
        browser.eval("document.querySelector('#agents li[data-id=kimi]').click()");
        ASSERT_EQ(browser.wait_until("document.querySelector('#target').textContent === 'kimi'"), true);
        EXPECT_EQ(browser.eval("[..." + box + ".querySelectorAll('.msg .body')].map(b => b.textContent)"), c.kimi_bodies);
        EXPECT_EQ(browser.eval(box + ".querySelector('.older')?.textContent ?? null"), c.kimi_line);
        EXPECT_EQ(browser.eval(box + ".querySelector('.empty')"), nullptr);
        server_.reset();
    }
}

// Messages that arrive faster than the page refreshes, while the reader is
// at the top of the list: the cards read stay, the new ones come after them,
// and between the two, where they are, a line tells how many messages are
// not shown; none of them is called older. Each state is held by the test
// while the next burst is written, so that each comes within one refresh.
TEST_F(CockpitE2eTest, ABurstWhileTheReaderIsAtTheTopIsMarkedWhereItIsMissing) {
    ASSERT_TRUE(config::Workspace::resolve().ensure());
    std::optional<HeldCockpit> server;
    server.emplace();
    const auto cards = [](int first, int last) {
        nlohmann::json out = nlohmann::json::array();
        for (int i = first; i <= last; ++i) out.push_back("[" + std::to_string(i) + "]");
        return out;
    };
    const struct {
        std::string list;
        std::string where;
    } cases[] = {
        {"GLOBAL", kWhereGlobal},
        {"codex",
         " : ils restent dans le dossier bus de l'espace de travail ; « vorlane inbox codex » liste les messages non lus "
         "de codex."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        fs::remove_all(root() / "bus");
        ASSERT_TRUE(config::Workspace::resolve().ensure());
        auto planted = bus::Bus::make(config::Workspace::resolve());
        ASSERT_TRUE(planted);
        int next = 1;
        const auto post = [&](int count) {
            for (int i = 0; i < count; ++i, ++next) {
                const std::string body = std::to_string(next);
                ASSERT_TRUE(c.list == "GLOBAL" ? planted->broadcast("grok", "point", body)
                                               : planted->send("grok", "codex", "point", body));
            }
        };
        post(100);

        Chromium browser;
        browser.open(server->url());
        ASSERT_EQ(browser.wait_until("document.querySelectorAll('#agents li').length === 8"), true);
        browser.eval("select(" + quoted(c.list) + ")");
        ASSERT_EQ(browser.wait_until(kBox + ".querySelectorAll('.msg').length === 100"), true);
        EXPECT_EQ(browser.eval(kShown), cards(1, 100));
        browser.eval(kBox + ".scrollTop = 0");

        const std::string gap50 = "gap: 50 messages ne sont pas affichés ici" + c.where;
        const auto burst = [&](int count, const std::string& last) {
            server->within_one_refresh(&browser, [&] { post(count); });
            ASSERT_EQ(browser.wait_until(last_card_is(last)), true);
        };
        burst(150, "250");
        EXPECT_EQ(browser.eval(kShown), joined({cards(1, 100), gap50, cards(151, 250)}));
        EXPECT_EQ(browser.eval(kBox + ".scrollTop"), 0);
        // A second burst: each gap stays where it is.
        burst(150, "400");
        EXPECT_EQ(browser.eval(kShown), joined({cards(1, 100), gap50, cards(151, 250), gap50, cards(301, 400)}));

        // Back at the newest message, the list is the state's own again,
        // its older messages counted above it.
        browser.eval(kBox + ".scrollTop = " + kBox + ".scrollHeight");
        burst(1, "401");
        EXPECT_EQ(browser.eval(kShown),
                  joined({"older: 301 messages plus anciens ne sont pas affichés" + c.where, cards(302, 401)}));
    }
    server.reset();
}

// Global messages "global 1", "global 2", … as one list of the page shows them.
nlohmann::json global_cards(int first, int last) {
    nlohmann::json out = nlohmann::json::array();
    for (int i = first; i <= last; ++i) out.push_back("[global " + std::to_string(i) + "]");
    return out;
}

std::string gap_line(int count) {
    return (count == 1 ? std::string("gap: 1 message n'est pas affiché ici : il reste")
                       : "gap: " + std::to_string(count) + " messages ne sont pas affichés ici : ils restent") +
           " dans le dossier bus/global de l'espace de travail.";
}

std::string older_line(int count) {
    return "older: " + std::to_string(count) + " messages plus anciens ne sont pas affichés" + kWhereGlobal;
}

// A card kept for the text the reader selected in it, while bursts of
// messages pass it, keeps every hole around it marked with its count, and
// the line above the cards counts only what is older than the first: for a
// reader at the newest message, and for one at the top whose kept cards
// pass the page's bound (its oldest ones go, the selected one stays).
TEST_F(CockpitE2eTest, ACardKeptForASelectionKeepsEveryHoleAroundItCounted) {
    ASSERT_TRUE(config::Workspace::resolve().ensure());
    std::optional<HeldCockpit> server;
    server.emplace();
    const struct {
        std::string name;
        bool at_top;           // else at the newest message
        int selected;          // the message whose text is selected
        std::vector<int> bursts;  // each within one refresh
        nlohmann::json shown;
    } cases[] = {
        {"at the newest, 12 refreshes of 10", false, 97, std::vector<int>(12, 10),
         joined({older_line(96), "[global 97]", gap_line(23), global_cards(121, 220)})},
        {"at the newest, 98 in one refresh", false, 97, {98},
         joined({older_line(96), "[global 97]", gap_line(1), global_cards(99, 198)})},
        {"at the newest, 150 in one refresh", false, 97, {150},
         joined({older_line(96), "[global 97]", gap_line(53), global_cards(151, 250)})},
        // 1,200 cards left the state and stay for the reader at the top:
        // past the bound of 1,000, the 200 oldest go but the selected one.
        {"at the top past the page's bound", true, 1, std::vector<int>(12, 100),
         joined({"[global 1]", gap_line(200), global_cards(202, 1300)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / "bus");
        ASSERT_TRUE(config::Workspace::resolve().ensure());
        auto planted = bus::Bus::make(config::Workspace::resolve());
        ASSERT_TRUE(planted);
        int next = 1;
        const auto post = [&](int count) {
            for (int i = 0; i < count; ++i, ++next)
                ASSERT_TRUE(planted->broadcast("grok", "point", "global " + std::to_string(next)));
        };
        post(100);

        Chromium browser;
        browser.open(server->url());
        ASSERT_EQ(browser.wait_until(kBox + ".querySelectorAll('.msg').length === 100"), true);
        if (c.at_top) browser.eval(kBox + ".scrollTop = 0");
        const std::string selected = "global " + std::to_string(c.selected);
        browser.eval(select_card(selected));
        for (const int count : c.bursts) {
            server->within_one_refresh(&browser, [&] { post(count); });
            ASSERT_EQ(browser.wait_until(last_card_is("global " + std::to_string(next - 1))), true);
        }
        EXPECT_EQ(browser.eval(kShown), c.shown);
        EXPECT_EQ(browser.eval("getSelection().toString()"), selected);
    }
    server.reset();
}

// A global message from grok with the id 10^15 + `thousandths`, written as
// the bus writes it.
FileResult<fs::path> write_global(std::uint64_t thousandths, const std::string& subject, const std::string& body) {
    auto msg = message::Message::make("grok", std::nullopt, subject, body);
    msg.id = 1'000'000'000'000'000 + thousandths;
    const config::Workspace ws = config::Workspace::resolve();
    return bus::Bus{ws.root}.write_msg(ws.global_dir(), msg);
}

// A message renamed into the bus after messages with later ids, when the
// page has already listed its neighbours: it is counted in the hole it falls
// in, and the next hole counts only its own.
TEST_F(CockpitE2eTest, AMessageThatLandsLateIsCountedInTheHoleItFallsIn) {
    ASSERT_TRUE(config::Workspace::resolve().ensure());
    std::optional<HeldCockpit> server;
    server.emplace();
    // Message n has the id 10^15 + 1000·n, all of one width (the bus sorts
    // them as texts): a late one fits between two.
    const auto write = [&](std::uint64_t n_thousandths, const std::string& body) {
        ASSERT_TRUE(write_global(n_thousandths, "point", body));
    };
    const auto post = [&](int first, int last) {
        for (int i = first; i <= last; ++i) write(1000 * static_cast<std::uint64_t>(i), "global " + std::to_string(i));
    };
    post(1, 100);

    Chromium browser;
    browser.open(server->url());
    ASSERT_EQ(browser.wait_until(kBox + ".querySelectorAll('.msg').length === 100"), true);
    browser.eval(kBox + ".scrollTop = 0");
    server->within_one_refresh(&browser, [&] { post(101, 200); });
    ASSERT_EQ(browser.wait_until(last_card_is("global 200")), true);
    EXPECT_EQ(browser.eval(kShown), global_cards(1, 200));

    // Between 150 and 151, listed side by side, lands a message that the
    // next state already leaves out with the 200 after it.
    server->within_one_refresh(&browser, [&] {
        post(201, 400);
        write(150'500, "en retard");
    });
    ASSERT_EQ(browser.wait_until(last_card_is("global 400")), true);
    EXPECT_EQ(browser.eval(kShown),
              joined({global_cards(1, 150), gap_line(1), global_cards(151, 200), gap_line(100), global_cards(301, 400)}));
    server.reset();
}

// A card is its message file. Two messages of one date, as concurrent
// writers make them, each have their place: once kept as cards past the
// state's window, no hole is said between them and the next. A listed file
// rewritten in place (its first line, then the rest appended) stays one
// card, drawn with its text as it is.
TEST_F(CockpitE2eTest, ACardIsItsFileWhateverItsDateOrItsText) {
    ASSERT_TRUE(config::Workspace::resolve().ensure());
    std::optional<HeldCockpit> server;
    server.emplace();
    std::map<int, fs::path> written;
    // Message n has the id 10^15 + 1000·n; the subject names its file.
    const auto write = [&](int n, const std::string& subject, const std::string& body) {
        const auto path = write_global(1000 * static_cast<std::uint64_t>(n), subject, body);
        ASSERT_TRUE(path);
        written[n] = *path;
    };
    // 99 messages and, with the date of the 50th, a twin whose name sorts first.
    for (int n = 1; n <= 99; ++n) write(n, "point", "global " + std::to_string(n));
    write(50, "double", "global 50 bis");
    const nlohmann::json first_cards = joined({global_cards(1, 49), "[global 50 bis]", global_cards(50, 99)});

    Chromium browser;
    browser.open(server->url());
    ASSERT_EQ(browser.wait_until(kBox + ".querySelectorAll('.msg').length === 100"), true);
    EXPECT_EQ(browser.eval(kShown), first_cards);
    browser.eval(kBox + ".scrollTop = 0");
    server->within_one_refresh(&browser, [&] {
        for (int n = 100; n <= 199; ++n) write(n, "point", "global " + std::to_string(n));
    });
    ASSERT_EQ(browser.wait_until(last_card_is("global 199")), true);
    const nlohmann::json all_cards = joined({first_cards, global_cards(100, 199)});
    EXPECT_EQ(browser.eval(kShown), all_cards);

    // Message 150 rewritten in place: its first line alone, read as a
    // body, then the rest appended.
    const fs::path rewritten = written[150];
    const std::string text = read_file(rewritten);
    const std::string first_line = text.substr(0, text.find('\n'));
    const auto rewrite = [&](const std::string& bytes, std::ios::openmode mode) {
        server->within_one_refresh(&browser, [&] {
            std::ofstream out(rewritten, mode);
            out << bytes;
        });
    };
    auto shown_with = [&](const std::string& body) {
        nlohmann::json out = all_cards;
        out[150] = "[" + body + "]";
        return out;
    };
    rewrite(first_line + "\n", std::ios::trunc);
    ASSERT_EQ(browser.wait_until(kShown + "[150] === " + quoted("[" + first_line + "]")), true);
    EXPECT_EQ(browser.eval(kShown), shown_with(first_line));
    rewrite("Sujet: point\n\n---\n\nglobal 150 réécrit\n", std::ios::app);
    ASSERT_EQ(browser.wait_until(kShown + "[150] === '[global 150 réécrit]'"), true);
    EXPECT_EQ(browser.eval(kShown), shown_with("global 150 réécrit"));
    server.reset();
}

// Six writers at once, their files renamed into the bus in whatever order
// they come while the page refreshes, the reader at the top: every hole the
// page marks holds as many messages as the bus has between its two cards,
// and the line above them as many as come before the first.
TEST_F(CockpitE2eTest, ConcurrentWritersLeaveEveryHoleCountedExactly) {
    const config::Workspace ws = config::Workspace::resolve();
    ASSERT_TRUE(ws.ensure());
    const bus::Bus planted{root()};
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(planted.broadcast("grok", "point", "avant " + std::to_string(i)));
    start();

    Chromium browser;
    browser.open(url());
    ASSERT_EQ(browser.wait_until(kBox + ".querySelectorAll('.msg').length === 100"), true);
    browser.eval(kBox + ".scrollTop = 0");
    std::atomic<int> writing = 6;
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < 6; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < 250; ++i)
                    EXPECT_TRUE(planted.broadcast("grok", "point", "w" + std::to_string(w) + " " + std::to_string(i)));
                --writing;
            });
        // The page refreshes as fast as it answers while they write.
        while (writing > 0) {
            const int r = browser.eval("refreshes").get<int>();
            browser.eval("refresh(true); 0");
            ASSERT_EQ(browser.wait_until("refreshes > " + std::to_string(r)), true);
        }
    }
    // Two refreshes more: the second one started after the last write.
    for (int k = 0; k < 2; ++k) {
        const int r = browser.eval("refreshes").get<int>();
        browser.eval("refresh(true); 0");
        ASSERT_EQ(browser.wait_until("refreshes > " + std::to_string(r)), true);
    }

    // The bus's order: by id, then by name.
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& name : files_under(ws.global_dir())) {
        const std::string stem = name.substr(0, name.size() - 3);
        files.emplace_back(stem.substr(stem.rfind('-') + 1), name);
    }
    std::sort(files.begin(), files.end());
    std::map<std::string, int> place;
    for (std::size_t i = 0; i < files.size(); ++i)
        place[message::parse(read_file(ws.global_dir() / files[i].second)).body] = static_cast<int>(i);

    const nlohmann::json shown = browser.eval(kShown);
    int before = -1;  // the place of the card above
    int missing = 0;  // what the line above says is missing
    int cards = 0;
    for (const auto& item : shown) {
        const std::string line = item.get<std::string>();
        if (line.starts_with("[")) {
            const std::string body = line.substr(1, line.size() - 2);
            ASSERT_TRUE(place.contains(body)) << body;
            EXPECT_EQ(place[body], before + 1 + missing) << "before " << body << ": " << shown.dump(1);
            before = place[body];
            missing = 0;
            ++cards;
        } else {
            const std::size_t at = line.find(": ") + 2;
            missing = std::stoi(line.substr(at));
            EXPECT_GT(missing, 0) << line;
        }
    }
    EXPECT_GT(cards, 100) << shown.dump(1);
    EXPECT_EQ(before, static_cast<int>(files.size()) - 1) << "the newest message is the last card";
}

// A list shows only its own messages: text selected in a direct card does
// not carry that card into the global chat, nor a global card into an
// agent's list, however many refreshes follow.
TEST_F(CockpitE2eTest, ASelectionCarriedToAnotherListShowsNothingOfTheFirst) {
    auto planted = bus::Bus::make(config::Workspace::resolve());
    ASSERT_TRUE(planted);
    ASSERT_TRUE(planted->send("grok", "codex", "privé", "SECRET-CODEX only for codex"));
    ASSERT_TRUE(planted->broadcast("kimi", "annonce", "pour tout le monde"));
    start();

    Chromium browser;
    browser.open(url());
    ASSERT_EQ(browser.wait_until("document.querySelectorAll('#agents li').length === 8"), true);
    const std::string box = "document.querySelector('#messages')";
    const std::string bodies = "[..." + box + ".querySelectorAll('.msg .body')].map(b => b.textContent)";
    const struct {
        std::string from, to;
        std::string selected;  // the text of the first card of `from`
        nlohmann::json then;   // the bodies of the list switched to
        std::string next;      // a new message to both lists
    } cases[] = {
        {"codex", "GLOBAL", "SECRET-CODEX only for codex", {"pour tout le monde"}, "nouveau 1"},
        {"GLOBAL", "codex", "pour tout le monde", {"SECRET-CODEX only for codex", "nouveau 1"}, "nouveau 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " → " + c.to);
        browser.eval("select(" + quoted(c.from) + ")");
        ASSERT_EQ(browser.wait_until(bodies + "[0] === " + quoted(c.selected)), true);
        browser.eval("{ const range = document.createRange(); range.selectNodeContents(" + box +
                     ".querySelector('.msg .body')); getSelection().removeAllRanges(); getSelection().addRange(range); }");
        ASSERT_EQ(browser.eval("getSelection().toString()"), c.selected);
        if (c.to == "GLOBAL")
            browser.eval("document.querySelector('#tabs .tab').click()");
        else
            browser.eval("document.querySelector('#agents li[data-id=" + c.to + "]').click()");
        EXPECT_EQ(browser.eval(bodies), c.then);
        // A new message and the refreshes after it leave it so.
        ASSERT_TRUE(planted->broadcast("qwen", "suite", c.next));
        ASSERT_TRUE(planted->send("qwen", "codex", "suite", c.next));
        ASSERT_EQ(browser.wait_until(bodies + ".includes(" + quoted(c.next) + ")"), true);
        nlohmann::json then = c.then;
        then.push_back(c.next);
        EXPECT_EQ(browser.eval(bodies), then);
        browser.eval("getSelection().removeAllRanges()");
    }
}

// A send on its way cannot be sent again: a double click, another click or
// Enter while the server has not answered post the message once.
TEST_F(CockpitE2eTest, ADoubleClickSendsOneMessage) {
    ASSERT_TRUE(config::Workspace::resolve().ensure());
    std::mutex lock;
    std::condition_variable changed;
    int posts = 0;
    bool released = false;
    std::optional<LoopbackServer> server;
    server.emplace([&](int port) -> server::Handler {
        return [&, port](const server::Request& r) {
            if (r.path == "/api/send") {
                std::unique_lock guard(lock);
                ++posts;
                changed.notify_all();
                changed.wait(guard, [&] { return released; });
            }
            return server::handle(r, config::Workspace::resolve(), static_cast<std::uint16_t>(port));
        };
    });
    const int port = server->port();

    Chromium browser;
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_EQ(browser.wait_until("document.querySelectorAll('#agents li').length === 8"), true);
    browser.eval("document.querySelector('#body').focus()");
    browser.type("une seule fois");
    const std::string send = "document.querySelector('#send')";
    browser.eval(send + ".click(); " + send + ".click()");
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, kHangLimit, [&] { return posts == 1; }));
    }
    EXPECT_EQ(browser.eval(send + ".disabled"), true);
    browser.eval(send + ".click(); document.querySelector('#composer').requestSubmit()");
    {
        std::lock_guard guard(lock);
        released = true;
    }
    changed.notify_all();
    EXPECT_EQ(browser.wait_until("document.querySelector('#body').value === '' && !" + send + ".disabled"), true);
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(posts, 1);
    }
    const auto written = bus();
    ASSERT_EQ(written.size(), 1u) << ::testing::PrintToString(written);
    EXPECT_TRUE(read_file(root() / "bus" / *written.begin()).ends_with("\n---\n\nune seule fois\n"));
    server.reset();
}

TEST_F(CockpitE2eTest, APortInUseEndsWithTheError) {
    auto taken = tcp::listen("127.0.0.1:0");
    ASSERT_TRUE(taken) << taken.error();
    const std::string port = std::to_string(tcp::local_address(*taken).value().port());
    const auto r = run_vorlane({"serve", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "erreur : écoute impossible sur 127.0.0.1:" + port + " : adresse déjà utilisée\n");
}

}  // namespace
}  // namespace vorlane
