/*
 * Builds the shell's compiled-in configuration and paints its window icon pixel by pixel, with no
 * image file. build_app_context fills the settings, taking the version from app_identity, and
 * stores the buffer that window_icon_rgba draws on a Canvas. Drawing is plain overwriting, so
 * later shapes cover earlier ones and the order of the calls is the layering.
 */
#include "app_context.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "identity.hpp"

namespace vorlane::desktop {

namespace {

// The drawing below uses literal coordinates meant for this size; changing the constant alone
// would not scale the picture.
constexpr int kIcon = 32;

struct Rgba {
    std::uint8_t r, g, b, a;
};

// Pixels start fully transparent, and put replaces all four bytes without blending alpha.
class Canvas {
public:
    Canvas() : pixels_(kIcon * kIcon * 4, 0) {}
    void put(int x, int y, Rgba c) {
        if (x < 0 || y < 0 || x >= kIcon || y >= kIcon) return;
        // Four bytes a pixel, row by row: x = 2, y = 1 starts at (1 * 32 + 2) * 4 = 136.
        const auto at = static_cast<std::size_t>((y * kIcon + x) * 4);
        pixels_[at] = c.r;
        pixels_[at + 1] = c.g;
        pixels_[at + 2] = c.b;
        pixels_[at + 3] = c.a;
    }
    // Both corners are included: 9 to 22 covers 14 pixels.
    void fill(int x0, int y0, int x1, int y1, Rgba c) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) put(x, y, c);
    }
    // Moves the buffer out, so the canvas must not be drawn on afterwards.
    std::vector<std::uint8_t> take() { return std::move(pixels_); }

private:
    std::vector<std::uint8_t> pixels_;
};

// Distance from a pixel centre to the edge of a rounded square (negative inside).
double rounded_square_distance(double x, double y, double lo, double hi, double radius) {
    // The nearest point of the inner square, shrunk by the radius, makes corners round and sides
    // straight. With 1, 31 and 6 it spans 7 to 25; for x = 16.5, y = 0.5 the distance is 6.5 - 6 =
    // 0.5, just outside.
    const double cx = std::clamp(x, lo + radius, hi - radius);
    const double cy = std::clamp(y, lo + radius, hi - radius);
    return std::hypot(x - cx, y - cy) - radius;
}

// 3 x 5 glyphs of the two digits, one row a string.
constexpr std::array<const char*, 5> kZero = {"###", "#.#", "#.#", "#.#", "###"};
constexpr std::array<const char*, 5> kOne = {".#.", "##.", ".#.", ".#.", "###"};

// Only '#' cells are painted, so whatever lies under the others stays visible.
void glyph(Canvas& canvas, const std::array<const char*, 5>& rows, int x0, int y0, Rgba c) {
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 3; ++x)
            if (rows[static_cast<std::size_t>(y)][x] == '#') canvas.put(x0 + x, y0 + y, c);
}

}  // namespace

std::vector<std::uint8_t> window_icon_rgba() {
    Canvas c;
    const Rgba navy{11, 22, 48, 255};
    const Rgba cyan{34, 211, 238, 255};
    for (int y = 0; y < kIcon; ++y)
        for (int x = 0; x < kIcon; ++x) {
            const double d = rounded_square_distance(x + 0.5, y + 0.5, 1.0, 31.0, 6.0);
            if (d <= -1.5) {
                c.put(x, y, navy);
            } else if (d <= 0.0) {
                c.put(x, y, cyan);  // the outline
            } else if (d < 1.0) {
                // Alpha fades with distance: at d = 0.5 it is 110 * 0.5 = 55.
                c.put(x, y, Rgba{cyan.r, cyan.g, cyan.b, static_cast<std::uint8_t>(110 * (1.0 - d))});  // its glow
            }
        }
    // The chip, its pins and its digits.
    const Rgba chip{30, 41, 59, 255};
    const Rgba chip_edge{71, 85, 105, 255};
    const Rgba green{34, 197, 94, 255};
    const Rgba grey{209, 213, 219, 255};
    // The smaller fill that follows leaves a one-pixel frame of this colour.
    c.fill(9, 9, 22, 22, chip_edge);
    c.fill(10, 10, 21, 21, chip);
    // i takes 11, 14, 17 and 20, giving four pins a side, each two pixels wide and three long.
    for (int i = 11; i <= 20; i += 3) {
        c.fill(i, 6, i + 1, 8, green);
        c.fill(i, 23, i + 1, 25, green);
        c.fill(6, i, 8, i + 1, green);
        c.fill(23, i, 25, i + 1, green);
    }
    glyph(c, kZero, 12, 13, grey);
    glyph(c, kOne, 17, 13, grey);
    // The status dot.
    for (int y = 24; y <= 28; ++y)
        for (int x = 24; x <= 28; ++x)
            if (std::hypot(x - 26.0, y - 26.0) <= 1.6) c.put(x, y, green);
    return c.take();
}

AppContext build_app_context() {
    AppContext ctx;
    ctx.product_name = "Vorlane";
    ctx.version = app_identity().version;
    ctx.identifier = "fr.ventodis.vorlane";
    ctx.package_name = "vorlane-desktop";
    ctx.authors = "";
    ctx.description = "Vorlane, l'orchestre desktop des IA locales";
    ctx.main_window = WindowSettings{
        .label = "main",
        .url = kPageUrl,
        .title = "Vorlane - orchestre d'IA",
        .width = 1520,
        .height = 960,
        .min_width = 390,
        .min_height = 600,
        .maximized = true,
        .resizable = true,
        .decorations = true,
        .focused = true,
        .visible = true,
    };
    ctx.content_security_policy =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; font-src 'self' data:";
    ctx.window_icon_rgba = window_icon_rgba();
    ctx.window_icon_size = kIcon;
    return ctx;
}

}  // namespace vorlane::desktop
