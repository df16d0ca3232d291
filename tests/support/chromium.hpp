#pragma once
// Debian's headless chromium, driven through its own DevTools protocol over
// the pipe it offers (--remote-debugging-pipe): a page is opened, scripts run
// in it, and the test waits on the page's own changes.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/background.hpp"
#include "support/fixtures.hpp"

namespace vorlane::testing {

class Chromium {
public:
    // Starts the browser with a fresh profile; a failure to start fails the test.
    Chromium();
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // Opens `url` in a new tab and waits for its load event.
    void open(const std::string& url);
    // The value of a script expression in the page (a promise is awaited);
    // null, with a test failure, when it throws.
    nlohmann::json eval(const std::string& expression);
    // Waits until the expression's value is truthy, looking again at each
    // change of the page's document and every few milliseconds (for a value
    // of the page's script); that value, or null once `limit` ran out.
    nlohmann::json wait_until(const std::string& expression,
                              std::chrono::milliseconds limit = kHangLimit);
    // Types the text into the element that has the focus, as keyboard input.
    void type(const std::string& text);

private:
    nlohmann::json call(const std::string& method, const nlohmann::json& params, bool in_page = true);
    std::optional<nlohmann::json> next_message(std::chrono::steady_clock::time_point deadline);
    bool wait_event(const std::string& method, std::chrono::milliseconds limit);

    TempDir profile_;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::optional<BackgroundProcess> process_;
    std::string received_;
    std::string session_;
    int next_id_ = 1;
    std::vector<nlohmann::json> events_;
};

}  // namespace vorlane::testing
