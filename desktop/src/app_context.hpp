#pragma once
// The fixed configuration that the window shell is given before it starts:
// identity, the one window `main`, the content-security policy and the
// window icon. It is compiled in; nothing of it is read at run time.

#include <cstdint>
#include <string>
#include <vector>

namespace vorlane::desktop {

// The page's origin is "vorlane://localhost".
inline constexpr const char* kPageScheme = "vorlane";
inline constexpr const char* kPageUrl = "vorlane://localhost/index.html";

struct WindowSettings {
    std::string label;
    std::string url;
    std::string title;  // replaced at start-up by the build-identity title
    int width = 0;      // inner size when not maximized, logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool maximized = false;
    bool resizable = false;
    bool decorations = false;
    bool focused = false;
    bool visible = false;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string authors;
    std::string description;
    WindowSettings main_window;
    std::string content_security_policy;
    std::vector<std::uint8_t> window_icon_rgba;  // 32 x 32 pixels, row by row
    int window_icon_size = 0;
};

AppContext build_app_context();

// The window icon: a dark navy rounded square with a glowing cyan outline,
// a processor chip with green pins, "01" in light grey and a green dot at
// its lower right corner.
std::vector<std::uint8_t> window_icon_rgba();

}  // namespace vorlane::desktop
