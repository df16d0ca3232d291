/*
 * Drives a headless browser by writing JSON messages to one pipe and reading replies and events
 * from another, both ended by a NUL byte. call() sends a request and reads through next_message()
 * until the reply with its id comes, putting events met on the way into events_, where
 * wait_event() looks first. open() has to run before eval(), wait_until() or type(), since it sets
 * the session_ that their requests carry. Reading happens only inside these calls, on the caller's
 * thread.
 */
#include "support/chromium.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vorlane::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCallLimit = std::chrono::seconds(30);

// A pipe whose ends stay clear of descriptors 3 and 4, which the browser's
// ends take in the child.
bool high_pipe(int fds[2]) {
    int raw[2];
    if (::pipe2(raw, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        // F_DUPFD_CLOEXEC takes the lowest free number from 10 up. Had from[1] been 3, giving
        // to[0] the number 3 in the child would have overwritten it before it was copied to 4.
        fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
        ::close(raw[i]);
    }
    return fds[0] >= 0 && fds[1] >= 0;
}

}  // namespace

Chromium::Chromium() {
    int to[2], from[2];
    if (!high_pipe(to) || !high_pipe(from)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    to_browser_ = to[1];
    from_browser_ = from[0];
    // Built in place, because a BackgroundProcess can be neither copied nor moved. The child's
    // pipe ends are closed here right afterwards, so that a read sees end of file when the browser
    // is gone.
    process_.emplace(BackgroundOptions{
        .argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile_.path().string(), "--remote-debugging-pipe", "about:blank"},
        .pass_fds = {{to[0], 3}, {from[1], 4}},
        .capture_out = false});
    ::close(to[0]);
    ::close(from[1]);
}

Chromium::~Chromium() {
    if (process_ && process_->started()) {
        const std::string close = nlohmann::json{{"id", next_id_++}, {"method", "Browser.close"}}.dump();
        (void)!::write(to_browser_, close.c_str(), close.size() + 1);
        // The browser gets up to five seconds to close by itself; the reset below then kills
        // whatever is left of its group.
        process_->wait(std::chrono::seconds(5));
    }
    process_.reset();
    if (to_browser_ >= 0) ::close(to_browser_);
    if (from_browser_ >= 0) ::close(from_browser_);
}

std::optional<nlohmann::json> Chromium::next_message(Clock::time_point deadline) {
    for (;;) {
        // received_ keeps bytes between calls, as one read can bring several messages or part of
        // one: from {"id":1}, a NUL and {"id the first is returned and {"id waits for its rest. A
        // buffered message is returned even after the deadline.
        if (const auto end = received_.find('\0'); end != std::string::npos) {
            auto message = nlohmann::json::parse(received_.substr(0, end), nullptr, false);
            received_.erase(0, end + 1);
            return message;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{from_browser_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // A signal cut the poll short; the next round works out the remaining time afresh.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[65536];
        const ssize_t n = ::read(from_browser_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        received_.append(buffer, static_cast<std::size_t>(n));
    }
}

nlohmann::json Chromium::call(const std::string& method, const nlohmann::json& params, bool in_page) {
    if (!process_ || !process_->started()) return nullptr;
    const int id = next_id_++;
    nlohmann::json message{{"id", id}, {"method", method}, {"params", params}};
    if (in_page) message["sessionId"] = session_;
    const std::string text = message.dump();
    // The protocol ends each message with a NUL byte.
    if (::write(to_browser_, text.c_str(), text.size() + 1) != static_cast<ssize_t>(text.size() + 1)) {
        ADD_FAILURE() << "the browser does not take " << method;
        return nullptr;
    }
    // One deadline covers the whole call, so a stream of events cannot prolong it.
    const auto deadline = Clock::now() + kCallLimit;
    while (auto reply = next_message(deadline)) {
        if (!reply->contains("id")) {
            events_.push_back(std::move(*reply));
            continue;
        }
        // A reply to another id, such as one that came after its own call gave up, is dropped.
        if ((*reply)["id"] != id) continue;
        if (reply->contains("error")) {
            ADD_FAILURE() << method << ": " << (*reply)["error"].dump();
            return nullptr;
        }
        return (*reply)["result"];
    }
    ADD_FAILURE() << method << ": no reply from the browser; " << process_->err();
    return nullptr;
}

bool Chromium::wait_event(const std::string& method, std::chrono::milliseconds limit) {
    const auto matches = [&](const nlohmann::json& m) {
        return m.value("method", "") == method && m.value("sessionId", "") == session_;
    };
    // The event may have arrived while call() was reading for its reply, so the kept ones are
    // searched first. The match is erased and cannot satisfy a second wait.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (matches(*it)) {
            events_.erase(it);
            return true;
        }
    }
    const auto deadline = Clock::now() + limit;
    while (auto message = next_message(deadline)) {
        if (matches(*message)) return true;
    }
    return false;
}

void Chromium::open(const std::string& url) {
    const auto target = call("Target.createTarget", {{"url", "about:blank"}}, false);
    if (target.is_null()) return;
    // With "flatten", messages of the page travel on the same pipe, marked with a sessionId. Both
    // Target calls go to the browser itself, as there is no session for the new tab yet.
    const auto attached = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
    if (attached.is_null()) return;
    session_ = attached["sessionId"];
    // Page events are sent only once this domain is enabled, so it comes before the navigation
    // whose load event is awaited.
    call("Page.enable", nlohmann::json::object());
    const auto navigated = call("Page.navigate", {{"url", url}});
    // A failed navigation comes back as an ordinary result with errorText, which call() does not
    // report as an error.
    if (navigated.contains("errorText")) ADD_FAILURE() << "navigation to " << url << ": " << navigated["errorText"];
    if (!wait_event("Page.loadEventFired", kCallLimit)) ADD_FAILURE() << url << " did not finish loading";
}

nlohmann::json Chromium::eval(const std::string& expression) {
    const auto result =
        call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (result.is_null()) return nullptr;
    if (result.contains("exceptionDetails")) {
        ADD_FAILURE() << "the page threw on " << expression << ": " << result["exceptionDetails"].dump();
        return nullptr;
    }
    // An expression that yields undefined has no "value" in its result and gives null.
    return result["result"].value("value", nlohmann::json());
}

// The whole wait is one promise that eval() awaits, so `limit` must stay below kCallLimit or
// call() gives up first. The text is pasted in as a single expression, not as statements; if it
// throws, that counts as not yet true.
nlohmann::json Chromium::wait_until(const std::string& expression, std::chrono::milliseconds limit) {
    // A MutationObserver looks again at each change of the document, so the
    // wait ends with the change itself; a value of the page's script that
    // changes no node (a counter) is looked at again every few milliseconds.
    return eval(R"((() => new Promise((resolve) => {
  const check = () => { try { return ()" + expression + R"(); } catch (e) { return null; } };
  const now = check();
  if (now) return resolve(now);
  let done = false;
  const finish = (value) => { done = true; watcher.disconnect(); clearTimeout(timer); resolve(value); };
  const watcher = new MutationObserver(() => { const value = check(); if (value) finish(value); });
  watcher.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  const poll = () => { if (done) return; const value = check(); if (value) finish(value); else setTimeout(poll, 20); };
  setTimeout(poll, 20);
  const timer = setTimeout(() => finish(null), )" +
                std::to_string(limit.count()) + R"();
}))())");
}

void Chromium::type(const std::string& text) { call("Input.insertText", {{"text", text}}); }

}  // namespace vorlane::testing
