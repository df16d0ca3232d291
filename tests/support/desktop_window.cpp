/*
 * Runs a desktop program on a private X server and uses it from both sides: its page through
 * WebDriver requests, its windows through Xlib. Page actions end in WebDriver::call, which opens
 * one connection per request and carries the session id in the path, so a session has to be
 * started first. Window actions share one Xlib connection and one process-wide error code. Methods
 * that wait poll until a deadline and then return an empty result, while a server, driver, session
 * or element that is missing also fails the test.
 */
#include "support/desktop_window.hpp"

#include <gtest/gtest.h>

// After GoogleTest: Xlib defines macros (None, Bool) that its headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/cockpit_client.hpp"
#include "support/tcp.hpp"
#include "support/text.hpp"

namespace vorlane::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// ---- PrivateDisplay ---------------------------------------------------------

namespace {

// Xlib's default error handler ends the process. A request about a window
// that is being remapped or resized (an image of it, most often) fails
// with an error that the fixture rather reports as "no result", so that
// its callers can look again.
int x_error_code = 0;
// Returning instead of exiting lets Xlib carry on after a failed request. The handler and the code
// belong to the whole process, so a reader must clear the code before the requests it wants to
// judge.
int record_x_error(Display*, XErrorEvent* e) {
    x_error_code = e->error_code;
    return 0;
}

}  // namespace

// With -displayfd 1 the server picks a free display number itself and prints it on its standard
// output, so tests running side by side do not compete for one. The final newline shows that the
// number is complete: "99\n" gives the name ":99". When nothing comes within 20 s, display_ stays
// null.
PrivateDisplay::PrivateDisplay() {
    XSetErrorHandler(record_x_error);
    BackgroundOptions options;
    options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
    server_ = std::make_unique<BackgroundProcess>(options);
    if (!server_->wait_for_output("\n", 20s)) {
        ADD_FAILURE() << "Xvfb did not start: " << server_->err();
        return;
    }
    const std::string printed = server_->out();
    name_ = ":" + std::string(text::trim(printed));
    display_ = XOpenDisplay(name_.c_str());
    EXPECT_NE(display_, nullptr) << name_;
}

// The connection is closed here, while the X server still runs: server_ is a member and is
// destroyed only after this body.
PrivateDisplay::~PrivateDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

// Searches the whole tree again at each turn, since the window may appear, or receive its title,
// at any moment. A limit of zero returns none without a single look.
std::optional<Window> PrivateDisplay::wait_for_title(const std::string& title, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto w = find(DefaultRootWindow(display_), title)) return w;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// Reads the UTF-8 title only. The length 1024 counts 32-bit units, so at most 4096 bytes are read.
// A window that is gone, or has no such property of that type, gives an empty string.
std::string PrivateDisplay::title_of(Window w) {
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

std::optional<Window> PrivateDisplay::transient_for(Window w) {
    Window parent = 0;
    if (!XGetTransientForHint(display_, w, &parent) || parent == 0) return std::nullopt;
    return parent;
}

// The screenshot comes before the deadline check, so even a limit of zero takes one. Each
// successful shot overwrites `save_as`; a failed one writes nothing, which leaves the previous
// image in place.
PrivateDisplay::Screenshot PrivateDisplay::wait_for_pixels(Window w, unsigned long pixel,
                                                           std::chrono::milliseconds limit,
                                                           const std::optional<std::filesystem::path>& save_as) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Screenshot shot;
    do {
        shot = screenshot(w, pixel, save_as);
        if (shot.has_pixel) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return shot;
}

// A result with zero colours means that no image could be taken: the window is gone, is not
// viewable, or changed during the request. Callers such as wait_for_pixels simply try again.
PrivateDisplay::Screenshot PrivateDisplay::screenshot(Window w, unsigned long wanted,
                                                      const std::optional<std::filesystem::path>& save_as) {
    XWindowAttributes a;
    x_error_code = 0;
    if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) return {};
    XImage* image =
        XGetImage(display_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    // Waits until the server has handled the requests sent so far, so that their errors have
    // reached the handler before the code is read.
    XSync(display_, False);
    if (image == nullptr || x_error_code != 0) {
        if (image != nullptr) XDestroyImage(image);
        return {};
    }
    Screenshot shot;
    std::set<unsigned long> seen;
    std::string pixels;
    pixels.reserve(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height) * 3);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            // Drops whatever lies above the 24 colour bits, so that the value compares with
            // 0xRRGGBB. For example, 0x3366cc is then stored as the bytes 33, 66, cc, the order a
            // binary PPM expects.
            const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
            if (seen.size() < 10000) seen.insert(pixel);
            if (pixel == wanted) shot.has_pixel = true;
            pixels.push_back(static_cast<char>((pixel >> 16) & 0xff));
            pixels.push_back(static_cast<char>((pixel >> 8) & 0xff));
            pixels.push_back(static_cast<char>(pixel & 0xff));
        }
    XDestroyImage(image);
    if (save_as) {
        std::filesystem::create_directories(save_as->parent_path());
        write_file(*save_as, "P6\n" + std::to_string(a.width) + " " + std::to_string(a.height) + "\n255\n" + pixels);
    }
    shot.colours = seen.size();
    // The hash covers the colour bytes but not the width and height.
    shot.digest = std::hash<std::string>{}(pixels);
    return shot;
}

// Sends WM_DELETE_WINDOW as a request that the program may handle as it likes; the window is not
// destroyed here. With an empty event mask the server delivers the message to the client that
// created the window.
void PrivateDisplay::request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    // No reply is awaited, so without the flush the message could stay in Xlib's own buffer.
    XFlush(display_);
}

void PrivateDisplay::resize(Window w, unsigned width, unsigned height) {
    XResizeWindow(display_, w, width, height);
    XFlush(display_);
}

// Times the way from sending the message to reading its answer. Events that do not match are taken
// off the queue and dropped, including those that the root window selection gathered between two
// pings.
std::optional<std::chrono::milliseconds> PrivateDisplay::ping(Window w, std::chrono::milliseconds limit) {
    const Window root = DefaultRootWindow(display_);
    const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
    const Atom ping_atom = XInternAtom(display_, "_NET_WM_PING", False);
    // The window sends its answer to the root window, to whoever listens to
    // its structure (a window manager); this fixture listens there too.
    if (!watching_root_) {
        XSelectInput(display_, root, SubstructureNotifyMask);
        watching_root_ = true;
    }
    // A new number for each ping tells its answer from a late one: if ping 1 timed out and is
    // answered during ping 2, the stamp 1 does not match and the wait goes on.
    const long stamp = ++ping_stamp_;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(ping_atom);
    e.xclient.data.l[1] = stamp;
    e.xclient.data.l[2] = static_cast<long>(w);
    const auto sent = std::chrono::steady_clock::now();
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
    const auto deadline = sent + limit;
    while (true) {
        // Xlib may already have read events into its queue, where poll on the connection cannot
        // see them, so the queue is emptied before each sleep.
        while (XPending(display_) > 0) {
            XEvent got{};
            XNextEvent(display_, &got);
            if (got.type == ClientMessage && got.xclient.message_type == protocols &&
                static_cast<Atom>(got.xclient.data.l[0]) == ping_atom && got.xclient.data.l[1] == stamp)
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 50ms).count()));
    }
}

void PrivateDisplay::press(Window w, const std::vector<std::string>& keys) {
    // xdotool focuses the window and sends each key through the XTEST
    // extension: real key events, not synthetic ones that GTK ignores.
    std::vector<std::string> args = {"windowfocus", "--sync", std::to_string(w), "key", "--delay", "100"};
    args.insert(args.end(), keys.begin(), keys.end());
    // DISPLAY names the private server, so the keys go there and not to the desktop of whoever
    // runs the tests.
    const auto r = run_program("xdotool", args, {{"DISPLAY", name_}});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Searches depth first, starting with the window itself, and stops at the first match. A window
// destroyed in the meantime makes XQueryTree fail, which ends only that branch. The list of
// children belongs to the caller and is freed once the loop is done.
std::optional<Window> PrivateDisplay::find(Window w, const std::string& title) {
    if (title_of(w) == title) return w;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) found = find(children[i], title);
    if (children != nullptr) XFree(children);
    return found;
}

// ---- WebDriver --------------------------------------------------------------

namespace {

// Binding to port 0, left by the zeroed address, makes the system choose a free port, which
// getsockname then reads back. Closing the socket gives the port up again, so it is not reserved
// for the caller.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The fixed key under which the WebDriver standard returns an element's reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

WebDriver::WebDriver(const std::map<std::string, std::string>& env) {
    // The port is free when chosen, but another test's socket may take it
    // before the driver binds it: a driver that ends at once is started
    // again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_loopback_port();
        BackgroundOptions options;
        options.argv = {"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"};
        options.env = env;
        options.capture_out = false;  // the browsers it starts inherit it
        driver_ = std::make_unique<BackgroundProcess>(options);
        // Ready once it accepts connections.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        const auto address = tcp::resolve("127.0.0.1:" + std::to_string(port_));
        while (address && std::chrono::steady_clock::now() < deadline && !driver_->wait(0ms)) {
            if (tcp::connect_any(*address, 1s)) return;
            std::this_thread::sleep_for(50ms);
        }
        // A driver that still runs but never accepted a connection would do no better on another
        // port, so only one that has ended is tried again.
        if (!driver_->wait(0ms)) break;
    }
    ADD_FAILURE() << "WebKitWebDriver did not answer: " << driver_->err();
}

// "Connection: close" is required because the answer is read until the server closes the
// connection. A JSON null under "value" is a real answer and differs from none: click() and type()
// take it as success. A WebDriver error also arrives under "value", as an object, so callers check
// the shape of what they get.
std::optional<json> WebDriver::call(const std::string& method, const std::string& path,
                                    const std::optional<json>& body) {
    const std::string payload = body ? body->dump() : "";
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n";
    if (body) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
    request += "\r\n" + payload;
    const tcp::Socket socket = connect_loopback(port_);
    if (socket.fd() < 0 || !tcp::write_all(socket, request)) return std::nullopt;
    // Starting a session starts the program: allow a loaded machine its time.
    const json value = json::parse(parse_reply(read_to_end(socket, 60s)).body, nullptr, false);
    if (value.is_discarded() || !value.contains("value")) return std::nullopt;
    return value["value"];
}

// `argv` must hold at least the program; its first entry becomes the binary and the rest its
// arguments.
std::string WebDriver::start(const std::vector<std::string>& argv) {
    json browser = {{"binary", argv[0]}, {"args", std::vector<std::string>(argv.begin() + 1, argv.end())}};
    const auto reply =
        call("POST", "/session", json{{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", browser}}}}}});
    if (!reply || !reply->contains("sessionId")) {
        ADD_FAILURE() << "no WebDriver session: " << (reply ? reply->dump() : "") << driver_->err();
        return "";
    }
    return (*reply)["sessionId"];
}

// WebDriver passes the completion callback as the script's last argument. A body that never calls
// `done` runs into the driver's script time limit.
json WebDriver::run(const std::string& session, const std::string& body) {
    const std::string script = "const done = arguments[arguments.length - 1];\n" + body;
    const auto reply =
        call("POST", "/session/" + session + "/execute/async", json{{"script", script}, {"args", json::array()}});
    EXPECT_TRUE(reply) << body;
    return reply.value_or(json());
}

// ---- PageDriver -------------------------------------------------------------

json PageDriver::wait(const std::string& expression, std::chrono::milliseconds limit) {
    // One script runs for at most 20 s, within WebDriver's own script limit
    // (30 s); a longer wait is several of them.
    constexpr std::chrono::milliseconds kSlice = std::chrono::seconds(20);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), kSlice);
        // An expression that throws counts as not yet true, so it may name parts of the page that
        // do not exist yet.
        const json answer = run("const until = Date.now() + " + std::to_string(slice.count()) + ";\n" +
                                "const probe = () => { let v; try { v = (" + expression + "); } catch (e) { v = null; }\n"
                                "  if (v) done(v); else if (Date.now() > until) done(null); else setTimeout(probe, 50); };\n"
                                "probe();");
        // A slice shorter than 20 s is the last one. A limit of 45 s gives two full slices and one
        // of just under 5 s, after which null is returned; once the deadline has passed, the slice
        // is 0 and the expression is still tried.
        if (!answer.is_null() || slice < kSlice) return answer;
    }
}

std::string PageDriver::element(const std::string& css) {
    const auto reply =
        driver_.call("POST", "/session/" + session_ + "/element", json{{"using", "css selector"}, {"value", css}});
    if (!reply || !reply->contains(kElementKey)) {
        ADD_FAILURE() << "no element " << css << ": " << (reply ? reply->dump() : "");
        return "";
    }
    return (*reply)[kElementKey];
}

void PageDriver::click(const std::string& css) {
    const auto reply = driver_.call("POST", "/session/" + session_ + "/element/" + element(css) + "/click", json::object());
    EXPECT_TRUE(reply && reply->is_null()) << css << ": " << (reply ? reply->dump() : "no answer");
}

// The field is cleared first because sending keys adds to the text already there. Both requests
// use the same element reference.
void PageDriver::type(const std::string& css, const std::string& text) {
    const std::string id = element(css);
    driver_.call("POST", "/session/" + session_ + "/element/" + id + "/clear", json::object());
    const auto reply = driver_.call("POST", "/session/" + session_ + "/element/" + id + "/value", json{{"text", text}});
    EXPECT_TRUE(reply && reply->is_null()) << css << ": " << (reply ? reply->dump() : "no answer");
}

// `value` is placed between single quotes in the selector, so it must not contain one.
void PageDriver::choose(const std::string& select_css, const std::string& value) {
    click(select_css + " option[value='" + value + "']");
}

// An empty string stands both for an element without visible text and for a failed request.
std::string PageDriver::text(const std::string& css) {
    const auto reply = driver_.call("GET", "/session/" + session_ + "/element/" + element(css) + "/text");
    return reply && reply->is_string() ? reply->get<std::string>() : "";
}

// ---- DesktopWindowTest ------------------------------------------------------

void DesktopWindowTest::SetUp() {
    TempWorkspace::SetUp();
    env_.set("GDK_BACKEND", "x11");
    env_.set("NO_AT_BRIDGE", "1");
    env_.set("XDG_RUNTIME_DIR", (tmp_ / "run").string());
    env_.set("XDG_CACHE_HOME", (tmp_ / "cache").string());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
    env_.set("XDG_CONFIG_HOME", (tmp_ / "config").string());
    env_.unset("WAYLAND_DISPLAY");
    env_.unset("WEBKIT_INSPECTOR_SERVER");
    std::filesystem::create_directories(tmp_ / "run");
    // The XDG rules require the runtime folder to be open to its owner alone, mode 0700.
    std::filesystem::permissions(tmp_ / "run", std::filesystem::perms::owner_all);
}

std::optional<int> DesktopWindowTest::wait_status(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string content = read_file(file);
        // The newline is the last thing echo writes, so content without it is not parsed yet.
        // "0\n" gives 0; a program ended by signal 11 is reported by the shell as 139, which is
        // 128 + 11.
        if (content.ends_with("\n")) return text::parse_u32(text::trim(content));
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::string DesktopWindowTest::start_program(WebDriver& driver) {
    // After -c and the script, the shell takes the program as $0 and the two files as $1 and $2;
    // the quotes keep paths with spaces whole. The shell does not exec the program, because it
    // must outlive it to write the status.
    return driver.start({"/bin/sh", "-c", "\"$0\" 2>\"$1\"; echo $? >\"$2\"", VORLANE_DESKTOP_BIN, err_file().string(),
                         status_file().string()});
}

}  // namespace vorlane::testing
