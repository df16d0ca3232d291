#pragma once
// vorlane-desktop driven as a person meets it: a private X server (Xvfb), the
// real program started by WebKitWebDriver (Debian's webkit2gtk-driver), the
// page used through WebDriver's clicks and keys, the window found by its
// title and screenshot through libX11.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/background.hpp"
#include "support/fixtures.hpp"

// The two X11 names the fixture's users see, without Xlib's macros (they
// clash with GoogleTest's names); the same declarations as Xlib's own.
typedef struct _XDisplay Display;
typedef unsigned long XID;
typedef XID Window;

namespace vorlane::testing {

// The title the desktop's start-up gives its window (name, version, build
// and platform): the window tests find the program's window by it.
inline constexpr const char* kTitle = "Vorlane v0.7.0 [6377d347] - Linux";

// A private X server: Xvfb prints its display number once it accepts clients.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    const std::string& name() const { return name_; }
    Display* x() const { return display_; }

    // The top-level window whose title is exactly `title`, waiting up to `limit`.
    std::optional<Window> wait_for_title(const std::string& title, std::chrono::milliseconds limit);
    std::string title_of(Window w);
    // The window `w` is transient for (WM_TRANSIENT_FOR), if it names one.
    std::optional<Window> transient_for(Window w);

    struct Screenshot {
        std::size_t colours = 0;  // distinct colours, at most 10,000 counted
        bool has_pixel = false;   // the colour looked for appears
        std::size_t digest = 0;   // a hash of every pixel, to tell two shots apart
    };
    // Screenshots of the window until it shows `pixel` (0xRRGGBB) or `limit`
    // runs out; the last one is kept in `save_as` (a PPM file) when given.
    Screenshot wait_for_pixels(Window w, unsigned long pixel, std::chrono::milliseconds limit,
                               const std::optional<std::filesystem::path>& save_as);
    Screenshot screenshot(Window w, unsigned long wanted, const std::optional<std::filesystem::path>& save_as);
    // What a window manager sends when the user closes a window.
    void request_close(Window w);
    // What a person's drag of the window's corner asks: the window resized
    // to `width` × `height` (no window manager stands between).
    void resize(Window w, unsigned width, unsigned height);
    // Asks the window whether it is alive as a window manager does, with
    // _NET_WM_PING; GTK answers it from the window's thread. How long the
    // answer took, or none when it did not come within `limit` (a window
    // manager then calls the window "not responding").
    std::optional<std::chrono::milliseconds> ping(Window w, std::chrono::milliseconds limit);
    // Gives the window the keyboard focus and presses `keys` (X key names,
    // e.g. "Tab", "Return") one after the other, as a keyboard does.
    void press(Window w, const std::vector<std::string>& keys);

private:
    std::optional<Window> find(Window w, const std::string& title);
    std::unique_ptr<BackgroundProcess> server_;
    std::string name_;
    Display* display_ = nullptr;
    bool watching_root_ = false;
    long ping_stamp_ = 0;
};

// A WebDriver client of WebKitWebDriver on a free loopback port.
class WebDriver {
public:
    explicit WebDriver(const std::map<std::string, std::string>& env);
    // One request; the reply's "value", or none when the driver did not answer with one.
    std::optional<nlohmann::json> call(const std::string& method, const std::string& path,
                                       const std::optional<nlohmann::json>& body = {});
    // Starts a session whose browser is `argv`; returns its id ("" on failure).
    std::string start(const std::vector<std::string>& argv);
    // Runs an asynchronous script in the page; `done` is its completion callback.
    nlohmann::json run(const std::string& session, const std::string& body);

private:
    int port_;
    std::unique_ptr<BackgroundProcess> driver_;
};

// One page of the real program, used through its elements.
class PageDriver {
public:
    PageDriver(WebDriver& driver, std::string session) : driver_(driver), session_(std::move(session)) {}
    const std::string& session() const { return session_; }
    // Runs an asynchronous script (`done` completes it).
    nlohmann::json run(const std::string& body) { return driver_.run(session_, body); }
    // The value of a JavaScript expression as soon as it is truthy, polled
    // every 50 ms for at most `limit`; null when it never is.
    nlohmann::json wait(const std::string& expression, std::chrono::milliseconds limit = kHangLimit);
    // The element a CSS selector names (a failed test when none).
    std::string element(const std::string& css);
    void click(const std::string& css);
    // Empties a field and types `text` into it, key by key.
    void type(const std::string& css, const std::string& text);
    // Chooses the option whose value is `value` in a selector, by clicking it.
    void choose(const std::string& select_css, const std::string& value);
    std::string text(const std::string& css);

private:
    WebDriver& driver_;
    std::string session_;
};

// A temporary workspace and what the window needs around it: GDK on X11, no
// accessibility bus, private XDG folders.
class DesktopWindowTest : public TempWorkspace {
protected:
    void SetUp() override;
    // The exit status written by the wrapper that starts the program.
    std::optional<int> wait_status(const std::filesystem::path& file, std::chrono::milliseconds limit);
    // Starts the program as the browser of a new WebDriver session, under a
    // small wrapper that keeps its standard error in `err_file()` and its exit
    // status in `status_file()` (WebKitWebDriver is its parent); the session id.
    std::string start_program(WebDriver& driver);
    std::filesystem::path err_file() const { return tmp_ / "stderr"; }
    std::filesystem::path status_file() const { return tmp_ / "status"; }
};

}  // namespace vorlane::testing
