// vorlane-desktop as a person meets it: a real window under a private X
// server, the page drawn in it, commands called through the page's bridge
// by a WebDriver session (WebKitWebDriver), the window closed from outside.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/background.hpp"
#include "support/cockpit_client.hpp"
#include "support/fixtures.hpp"
#include "support/ollama_stub.hpp"
#include "support/tcp.hpp"
#include "support/text.hpp"

namespace vorlane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Vorlane v0.7.0 [6377d347] - Linux";

// A private X server: Xvfb prints its display number once it accepts clients.
class PrivateDisplay {
public:
    PrivateDisplay() {
        BackgroundOptions options;
        options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
        server_ = std::make_unique<BackgroundProcess>(options);
        if (!server_->wait_for_output("\n", 20s)) {
            ADD_FAILURE() << "Xvfb did not start: " << server_->err();
            return;
        }
        name_ = ":" + std::string(text::trim(server_->out()));
        display_ = XOpenDisplay(name_.c_str());
        EXPECT_NE(display_, nullptr) << name_;
    }
    ~PrivateDisplay() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    const std::string& name() const { return name_; }
    Display* x() const { return display_; }

    // The top-level window whose title is exactly `title`, waiting up to `limit`.
    std::optional<Window> wait_for_title(const std::string& title, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto w = find(DefaultRootWindow(display_), title)) return w;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    std::string title_of(Window w) {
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

    struct Screenshot {
        std::size_t colours = 0;  // distinct colours, at most 10,000 counted
        bool has_pixel = false;   // the colour looked for appears
    };

    // Screenshots of the window until it shows `pixel` (0xRRGGBB) or `limit`
    // runs out; the last one is kept in `save_as` (a PPM file) when given.
    Screenshot wait_for_pixels(Window w, unsigned long pixel, std::chrono::milliseconds limit,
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

    Screenshot screenshot(Window w, unsigned long wanted, const std::optional<std::filesystem::path>& save_as) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display_, w, &a)) return {};
        XImage* image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(a.width),
                                  static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (image == nullptr) return {};
        Screenshot shot;
        std::set<unsigned long> seen;
        std::string ppm = "P6\n" + std::to_string(a.width) + " " + std::to_string(a.height) + "\n255\n";
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
                if (seen.size() < 10000) seen.insert(pixel);
                if (pixel == wanted) shot.has_pixel = true;
                if (save_as) {
                    ppm.push_back(static_cast<char>((pixel >> 16) & 0xff));
                    ppm.push_back(static_cast<char>((pixel >> 8) & 0xff));
                    ppm.push_back(static_cast<char>(pixel & 0xff));
                }
            }
        XDestroyImage(image);
        if (save_as) write_file(*save_as, ppm);
        shot.colours = seen.size();
        return shot;
    }

    // What a window manager sends when the user closes a window.
    void request_close(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &e);
        XFlush(display_);
    }

private:
    std::optional<Window> find(Window w, const std::string& title) {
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

    std::unique_ptr<BackgroundProcess> server_;
    std::string name_;
    Display* display_ = nullptr;
};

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

// A WebDriver client of WebKitWebDriver on loopback.
class WebDriver {
public:
    explicit WebDriver(const std::map<std::string, std::string>& env) : port_(free_loopback_port()) {
        BackgroundOptions options;
        options.argv = {"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"};
        options.env = env;
        options.capture_out = false;  // the browsers it starts inherit it
        driver_ = std::make_unique<BackgroundProcess>(options);
        // Ready once it accepts connections.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        const auto address = tcp::resolve("127.0.0.1:" + std::to_string(port_));
        while (address && std::chrono::steady_clock::now() < deadline) {
            if (tcp::connect_any(*address, 1s)) return;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "WebKitWebDriver did not answer: " << driver_->err();
    }

    // One request; the reply's "value", or none when the driver did not answer with one.
    std::optional<json> call(const std::string& method, const std::string& path, const std::optional<json>& body = {}) {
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

    // Starts a session whose browser is `argv`; returns its id.
    std::string start(const std::vector<std::string>& argv) {
        json browser = {{"binary", argv[0]}, {"args", std::vector<std::string>(argv.begin() + 1, argv.end())}};
        const auto reply =
            call("POST", "/session", json{{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", browser}}}}}});
        if (!reply || !reply->contains("sessionId")) {
            ADD_FAILURE() << "no WebDriver session: " << (reply ? reply->dump() : "") << driver_->err();
            return "";
        }
        return (*reply)["sessionId"];
    }

    // Runs an asynchronous script in the page; `done` is its completion callback.
    json run(const std::string& session, const std::string& body) {
        const std::string script = "const done = arguments[arguments.length - 1];\n" + body;
        const auto reply = call("POST", "/session/" + session + "/execute/async",
                                json{{"script", script}, {"args", json::array()}});
        EXPECT_TRUE(reply) << body;
        return reply.value_or(json());
    }

private:
    int port_;
    std::unique_ptr<BackgroundProcess> driver_;
};

class DesktopWindow : public TempWorkspace {
protected:
    void SetUp() override {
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
        std::filesystem::permissions(tmp_ / "run", std::filesystem::perms::owner_all);
    }

    // The exit status written by the wrapper that starts the program.
    std::optional<int> wait_status(const std::filesystem::path& file, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = read_file(file);
            if (text.ends_with("\n")) return text::parse_u32(text::trim(text));
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
};

TEST_F(DesktopWindow, OpensOnThePageAnswersThroughTheBridgeAndClosesWithStatusZero) {
    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    OllamaStub models;  // for the local cooperation run below
    models.script({"P1", "P2", "P3", "R2", "R3", "FINAL"});
    env_.set("OLLAMA_HOST", models.host());
    WebDriver driver({{"DISPLAY", display.name()}});
    // The program runs under a small wrapper that keeps its exit status and
    // its standard error, since WebKitWebDriver is its parent.
    const auto status_file = tmp_ / "status";
    const auto err_file = tmp_ / "stderr";
    const std::string session = driver.start({"/bin/sh", "-c", "\"$0\" 2>\"$1\"; echo $? >\"$2\"", VORLANE_DESKTOP_BIN,
                                              err_file.string(), status_file.string()});
    ASSERT_FALSE(session.empty());

    const auto window = display.wait_for_title(kTitle, 30s);
    ASSERT_TRUE(window) << read_file(err_file);
    EXPECT_EQ(display.title_of(*window), kTitle);

    // The page ran its script: the identity tag and the agent chips.
    const json page = driver.run(session, R"js(
        const ready = () => document.querySelectorAll('#agents .chip').length > 0
            && !document.getElementById('identity').textContent.includes('chargement');
        const wait = () => ready() ? done({
            identity: document.getElementById('identity').textContent,
            title: document.title,
            chips: document.querySelectorAll('#agents .chip').length,
            dimmed: document.querySelectorAll('#agents .chip.dim').length,
            banner: document.getElementById('bridge-missing').hidden,
            url: location.href,
        }) : setTimeout(wait, 50);
        wait();)js");
    EXPECT_EQ(page["identity"], "v0.7.0 · 6377d347 · Linux x86_64 · release");
    EXPECT_EQ(page["title"], "Vorlane v0.7.0 · 6377d347 · Linux");
    EXPECT_EQ(page["chips"], 8);
    EXPECT_EQ(page["dimmed"], 5);  // four cloud agents and the GPU worker
    EXPECT_EQ(page["banner"], true);
    EXPECT_EQ(page["url"], "vorlane://localhost/index.html");

    // Commands through the page's bridge: results, and rejections as French text.
    const json answers = driver.run(session, R"js(
        const call = (name, args) => window.__VORLANE__.invoke(name, args)
            .then((ok) => ({ ok }), (error) => ({ error }));
        Promise.all([call('app_identity'), call('roster'), call('Roster'),
                     call('autonomy_status', {}), call('orchestrator_stop')]).then(done);)js");
    ASSERT_EQ(answers.size(), 5u) << answers.dump();
    EXPECT_EQ(answers[0]["ok"].dump(),
              R"({"architecture":"x86_64","commit":"6377d347","platform":"linux","profile":"release","version":"0.7.0"})");
    EXPECT_EQ(answers[1]["ok"].size(), 8u);
    EXPECT_EQ(answers[1]["ok"][0]["id"], "zudar");
    EXPECT_EQ(answers[1]["ok"][0]["free"], false);
    EXPECT_EQ(answers[2]["error"], "Command Roster not found");
    EXPECT_EQ(answers[3]["error"],
              "invalid args `projectId` for command `autonomy_status`: command autonomy_status missing required key projectId");
    EXPECT_EQ(answers[4]["error"], "aucun plan actif");

    // A long command's events reach the page's listeners while it runs, in
    // order, before its answer.
    const json workshop = driver.run(session, R"js(
        const seen = [];
        const bridge = window.__VORLANE__;
        Promise.all(['coop:phase', 'coop:draft', 'coop:final'].map((name) =>
            bridge.listen(name, (e) => seen.push(e.event + ' ' + JSON.stringify(e.payload)))))
          .then(() => bridge.invoke('run_task', { task: 'Écris add' }))
          .then((result) => done({ seen, final: result.final_answer, synthesizer: result.synthesizer }),
                (error) => done({ seen, error }));)js");
    EXPECT_EQ(workshop["final"], "FINAL") << workshop.dump();
    EXPECT_EQ(workshop["synthesizer"], "qwen");
    ASSERT_EQ(workshop["seen"].size(), 11u) << workshop.dump();
    EXPECT_EQ(workshop["seen"][0], R"(coop:phase "répartition des rôles")");
    EXPECT_EQ(workshop["seen"][2], R"(coop:draft {"agent":"qwen","model":"qwen2.5:latest","text":"P1"})");
    EXPECT_EQ(workshop["seen"][10], R"(coop:final "FINAL")");

    // The page runs under its policy: no string evaluation, and a nonce on
    // the style element that was drawn.
    const json policy = driver.run(session, R"js(
        let evaluated = true;
        try { eval('1'); } catch (e) { evaluated = false; }
        done({ evaluated, nonce: document.querySelector('style').nonce.length,
               background: getComputedStyle(document.body).backgroundColor });)js");
    EXPECT_EQ(policy["evaluated"], false);
    EXPECT_EQ(policy["nonce"], 32);
    EXPECT_EQ(policy["background"], "rgb(11, 18, 32)");

    // What the window shows is the page, not a blank surface: among many
    // colours, the palette colour of the second local agent's chip (phi), which
    // only the roster drawn by the page's script shows.
    std::optional<std::filesystem::path> shot;
    if (const char* dir = std::getenv("VORLANE_DESKTOP_SCREENSHOT_DIR")) shot = std::filesystem::path(dir) / "window.ppm";
    const auto drawn = display.wait_for_pixels(*window, 0x7c5cff, 20s, shot);
    EXPECT_GE(drawn.colours, 16u);
    EXPECT_TRUE(drawn.has_pixel) << "the roster chips were never drawn";

    display.request_close(*window);
    EXPECT_EQ(wait_status(status_file, 20s), 0) << read_file(err_file);
    EXPECT_FALSE(text::contains(read_file(err_file), "Vorlane continuity")) << read_file(err_file);
    EXPECT_TRUE(std::filesystem::is_directory(root() / "bus" / "global"));
    driver.call("DELETE", "/session/" + session);
}

TEST_F(DesktopWindow, AWorkspaceThatCannotBeMadeIsReportedAndTheWindowStillOpens) {
    PrivateDisplay display;
    ASSERT_NE(display.x(), nullptr);
    write_file(tmp_ / "fichier", "x");
    BackgroundOptions options;
    options.argv = {VORLANE_DESKTOP_BIN};
    options.env = {{"DISPLAY", display.name()}, {"VORLANE_HOME", (tmp_ / "fichier" / "ws").string()}};
    options.capture_out = false;  // WebKit's helper processes inherit it
    BackgroundProcess program(options);
    const auto window = display.wait_for_title(kTitle, 30s);
    ASSERT_TRUE(window) << program.err();
    display.request_close(*window);
    EXPECT_EQ(program.wait(20s), 0);
    const std::string err = program.err();
    EXPECT_TRUE(text::contains(err, "Vorlane continuity init: Not a directory (os error 20)\n")) << err;
}

TEST_F(DesktopWindow, WithoutADisplayTheStartFailsWithStatus101) {
    const auto run = run_program(VORLANE_DESKTOP_BIN, {}, {{"DISPLAY", ":65000"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(text::contains(run.err, "erreur au lancement de Vorlane: Cannot open display:")) << run.err;
}

}  // namespace
}  // namespace vorlane::testing
