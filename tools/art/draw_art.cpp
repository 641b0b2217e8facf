// Corvane launcher picture generator: a one-off tool, run by hand when the pictures change, and
// built by no CMake target. Its output (src/res/art/*.png) is committed; the build embeds those
// files, never this program's output. Kept as first written (tools/art/.clang-format opts it out
// of the layout check).
//
// Draws the launcher's bitmap resources with cairo and writes them as
// 32-bit RGBA PNG files:
//   131.png      27x27    minimize button face
//   137.png      39x39    close button face
//   155.png      1280x725 shaped window background (alpha = window shape)
//   160.png      64x64    application icon
//   160-256.png  256x256  application icon, large
//
// Build:  g++ -std=c++20 -O2 tools/art/draw_art.cpp $(pkg-config --cflags --libs cairo) -o /tmp/draw_art
// Run:    /tmp/draw_art src/res/art
//
// The output is deterministic: no clock, no random seeds (the only
// pseudo-random numbers come from a fixed-seed generator below).

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Small geometry / colour helpers
// ---------------------------------------------------------------------------

struct Pt {
    double x, y;
};

// right() and bottom() are exclusive. For x=524, w=590, right() is 1114, one past the last column
// 1113.
struct Rect {
    int x, y, w, h;
    int right() const { return x + w; }
    int bottom() const { return y + h; }
};

struct Rgb {
    double r, g, b;
};

// Unpacks 0xRRGGBB into channels in 0..1. Because it is constexpr, the palette is computed at
// compile time. Example: 0xff8000 gives {1.0, 128/255 ≈ 0.502, 0}.
constexpr Rgb hex(uint32_t v) {
    return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0};
}

// Palette.
constexpr Rgb kNavyDeep = hex(0x060b17);
constexpr Rgb kNavy = hex(0x0c1a2e);
constexpr Rgb kNavyLight = hex(0x16304a);
constexpr Rgb kTealDark = hex(0x0f3a44);
constexpr Rgb kTeal = hex(0x1f7480);
constexpr Rgb kTealGlow = hex(0x4fd2d6);
constexpr Rgb kGold = hex(0xd4a74a);
constexpr Rgb kGoldLight = hex(0xf7e3a0);
constexpr Rgb kGoldDark = hex(0x6e4c18);
constexpr Rgb kOutline = hex(0x140e05);
constexpr Rgb kParchment = hex(0xe9dcb8);
constexpr Rgb kCrimson = hex(0xb3303a);
constexpr Rgb kCrimsonDark = hex(0x3e0a10);

void set_rgb(cairo_t* cr, Rgb c, double a = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

// off is the position along the pattern, from 0 at its start to 1 at its end.
void stop(cairo_pattern_t* p, double off, Rgb c, double a = 1.0) {
    cairo_pattern_add_color_stop_rgba(p, off, c.r, c.g, c.b, a);
}

// Interpolates each channel linearly: t=0 gives a, t=1 gives b, and t outside 0..1 extrapolates.
Rgb mix(Rgb a, Rgb b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Returns 0 for x at or below e0 and 1 at or above e1, with a cubic ease in between. Example:
// e0=1, e1=2, x=1.5 gives t=0.5 and a result of 0.5. e0 must differ from e1.
double smoothstep(double e0, double e1, double x) {
    double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Fixed-seed generator (xorshift32); identical sequence on every platform.
struct Prng {
    // The state must stay nonzero, since the xorshift steps map 0 to 0.
    uint32_t s = 0x2545F491u;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // Takes the top 24 bits, scaled by 2^-24. Every result is exact in a double.
    double unit() { return (next() >> 8) * (1.0 / 16777216.0); }  // [0,1)
};

// Four quarter arcs, clockwise on screen from the top-right corner. new_sub_path stops the shape
// from joining a previous current point, so several can share one path. r should not exceed half
// of w or h.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// A curved pointed blade / feather running from `base` to `tip`.
// `width` is the width at the base, `bend` bows the blade sideways
// (fraction of its length, positive = to the left of the base->tip direction
// in screen coordinates).
struct Blade {
    Pt base, tip;
    double width, bend;
};

// Works in a frame along the base-to-tip axis: at(along, side) maps a fraction of the length plus
// a sideways offset to pixels. One edge runs from base+w/2 through two control points to the tip,
// and the other returns to base-w/2. bow shifts the control points sideways. base and tip must
// differ, because len is a divisor.
void blade_path(cairo_t* cr, const Blade& b) {
    double dx = b.tip.x - b.base.x, dy = b.tip.y - b.base.y;
    double len = std::hypot(dx, dy);
    double ux = dx / len, uy = dy / len;
    double nx = uy, ny = -ux;  // left-hand normal on screen (y down)
    auto at = [&](double along, double side) {
        return Pt{b.base.x + ux * along * len + nx * side, b.base.y + uy * along * len + ny * side};
    };
    double bow = b.bend * len;
    double w = b.width * 0.5;
    Pt b1 = at(0, w), b2 = at(0, -w);
    // Example with base (0,0), tip (0,100), width 20 and bend 0: c1 lies 35 along and 10.5
    // sideways, and c2 lies 78 along and 3.5 sideways, so the edge swells a little and then
    // narrows to the point.
    Pt c1 = at(0.35, w * 1.05 + bow * 0.6), c2 = at(0.78, w * 0.35 + bow);
    Pt c3 = at(0.72, -w * 0.25 + bow * 0.9), c4 = at(0.32, -w * 1.0 + bow * 0.5);
    cairo_new_sub_path(cr);
    cairo_move_to(cr, b1.x, b1.y);
    cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, b.tip.x, b.tip.y);
    cairo_curve_to(cr, c3.x, c3.y, c4.x, c4.y, b2.x, b2.y);
    cairo_close_path(cr);
}

// Centre line of a blade (for the vein).
void blade_vein(cairo_t* cr, const Blade& b) {
    double dx = b.tip.x - b.base.x, dy = b.tip.y - b.base.y;
    double len = std::hypot(dx, dy);
    double ux = dx / len, uy = dy / len;
    double nx = uy, ny = -ux;
    double bow = b.bend * len;
    auto at = [&](double along, double side) {
        return Pt{b.base.x + ux * along * len + nx * side, b.base.y + uy * along * len + ny * side};
    };
    Pt p0 = at(0.05, 0), c1 = at(0.4, bow * 0.6), c2 = at(0.75, bow * 0.9);
    Pt p1 = at(0.94, bow * 0.35);
    cairo_move_to(cr, p0.x, p0.y);
    cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, p1.x, p1.y);
}

// On failure it prints cairo's status text to stderr and returns false. The caller still owns and
// destroys the surface.
bool write_png(cairo_surface_t* s, const std::string& dir, const char* name) {
    std::string path = dir + "/" + name;
    cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
    if (st != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "draw_art: cannot write %s: %s\n", path.c_str(), cairo_status_to_string(st));
        return false;
    }
    std::printf("wrote %s\n", path.c_str());
    return true;
}

// ---------------------------------------------------------------------------
// Emblem: a heraldic raven with spread wings, drawn in a 2x2 box centred on
// (0,0) (y down). Used by the background crest and by the icon.
// ---------------------------------------------------------------------------

// Calls `piece(cr)` once per body part, back to front, with the part's path
// set as the current path.
template <typename Piece>
void raven_pieces(cairo_t* cr, Piece piece) {
    // Primary feathers: five per side fanned from the shoulder, lowest first.
    for (int i = 4; i >= 0; --i) {
        for (int side = -1; side <= 1; side += 2) {
            // Example: i=0 gives -48 degrees (up and out) and i=4 gives 20 degrees (down and out).
            // Length shrinks from 0.95 to 0.55, the base drops 0.06 per feather, and side mirrors
            // x for the two wings.
            double ang = (-48.0 + i * 17.0) * kPi / 180.0;  // from up-out to down-out
            double len = 0.95 - i * 0.1;
            Pt base{side * 0.12, -0.20 + i * 0.06};
            Pt tip{base.x + side * len * std::cos(ang), base.y + len * std::sin(ang)};
            blade_path(cr, Blade{base, tip, 0.26, side * 0.05});
            // piece must consume the current path (cairo_fill and cairo_stroke do); otherwise the
            // next part is appended to this one.
            piece(cr);
        }
    }
    // Tail: three feathers.
    for (int i : {-1, 1, 0}) {
        // The order -1, 1, 0 draws the centre feather last, so it overlaps the two side feathers,
        // which are 0.07 shorter.
        blade_path(cr, Blade{{i * 0.03, 0.28}, {i * 0.24, 0.98 - std::abs(i) * 0.07}, 0.24, 0.0});
        piece(cr);
    }
    // Covert feathers: the rounded upper wing.
    for (int side = -1; side <= 1; side += 2) {
        // The same outline serves both sides, mirrored through side, from near the neck out to the
        // wing tip and back under the shoulder.
        cairo_move_to(cr, side * 0.04, -0.34);
        cairo_curve_to(cr, side * 0.30, -0.62, side * 0.62, -0.66, side * 0.80, -0.56);
        cairo_curve_to(cr, side * 0.62, -0.36, side * 0.36, -0.06, side * 0.06, 0.10);
        cairo_close_path(cr);
        piece(cr);
    }
    // Body.
    cairo_move_to(cr, 0.0, -0.50);
    cairo_curve_to(cr, 0.22, -0.46, 0.24, 0.05, 0.10, 0.45);
    cairo_curve_to(cr, 0.05, 0.55, -0.05, 0.55, -0.10, 0.45);
    cairo_curve_to(cr, -0.24, 0.05, -0.22, -0.46, 0.0, -0.50);
    cairo_close_path(cr);
    piece(cr);
    // Head in profile, looking left, with the heavy raven beak.
    cairo_move_to(cr, 0.12, -0.50);
    cairo_curve_to(cr, 0.16, -0.64, 0.08, -0.76, -0.04, -0.75);
    cairo_curve_to(cr, -0.10, -0.75, -0.14, -0.72, -0.17, -0.69);
    cairo_curve_to(cr, -0.28, -0.69, -0.38, -0.66, -0.46, -0.60);  // beak ridge
    cairo_curve_to(cr, -0.36, -0.565, -0.26, -0.545, -0.15, -0.545);  // gape
    cairo_curve_to(cr, -0.12, -0.52, -0.08, -0.48, -0.10, -0.44);  // throat
    cairo_close_path(cr);
    piece(cr);
}

// Fills the raven in gold with a dark outline and feather detail.
void draw_raven(cairo_t* cr, double cx, double cy, double scale, double line_px) {
    // One emblem unit becomes scale pixels, so the raven spans about 2*scale pixels. lw converts a
    // pixel line width into these units. Example: scale 100 and line_px 1.5 give lw 0.015.
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, scale, scale);
    double lw = line_px / scale;
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);

    // Drop shadow.
    cairo_save(cr);
    // The shadow offset is in emblem units: 0.025*scale pixels right and 0.04*scale pixels down.
    cairo_translate(cr, 0.025, 0.04);
    raven_pieces(cr, [](cairo_t* c) {
        set_rgb(c, kNavyDeep, 0.35);
        cairo_fill(c);
    });
    cairo_restore(cr);

    // Outer outline under everything.
    raven_pieces(cr, [&](cairo_t* c) {
        // Stroked at three times the thin width beneath every fill. The later fills hide its inner
        // half, leaving a heavy dark edge around the silhouette and in the gaps between parts.
        cairo_set_line_width(c, lw * 3.0);
        set_rgb(c, kOutline);
        cairo_stroke(c);
    });
    // Parts back to front, each with its own thin edge.
    cairo_pattern_t* g = cairo_pattern_create_linear(-0.6, -0.9, 0.5, 1.0);
    stop(g, 0.0, kGoldLight);
    stop(g, 0.45, kGold);
    stop(g, 1.0, kGoldDark);
    raven_pieces(cr, [&](cairo_t* c) {
        cairo_set_source(c, g);
        // fill_preserve keeps the part's path for its own thin edge stroke.
        cairo_fill_preserve(c);
        cairo_set_line_width(c, lw);
        set_rgb(c, kGoldDark);
        cairo_stroke(c);
    });
    cairo_pattern_destroy(g);

    // Breast feathering.
    cairo_set_line_width(cr, lw * 0.9);
    set_rgb(cr, kGoldDark, 0.8);
    // All three arcs go into one path and are stroked once.
    for (int i = 0; i < 3; ++i) {
        double y = -0.22 + i * 0.14;
        cairo_move_to(cr, -0.09, y);
        cairo_curve_to(cr, -0.04, y + 0.05, 0.04, y + 0.05, 0.09, y);
    }
    cairo_stroke(cr);

    // Eye.
    cairo_arc(cr, -0.03, -0.64, 0.035, 0, 2 * kPi);
    // A dark disc with a smaller teal highlight set up and to the left.
    set_rgb(cr, kNavyDeep);
    cairo_fill(cr);
    cairo_arc(cr, -0.04, -0.65, 0.014, 0, 2 * kPi);
    set_rgb(cr, kTealGlow);
    cairo_fill(cr);
    // Restores the translation, scale, line join and cap, so the caller's state is unchanged.
    cairo_restore(cr);
}

// Round medallion: gold ring, teal-glowing dark field, raven emblem.
void draw_medallion(cairo_t* cr, double cx, double cy, double r, bool studs) {
    // Outer gold ring.
    cairo_pattern_t* ring = cairo_pattern_create_linear(cx - r, cy - r, cx + r, cy + r);
    // The gradient runs diagonally across the ring's bounding square.
    stop(ring, 0.0, kGoldLight);
    stop(ring, 0.35, kGold);
    stop(ring, 0.7, kGoldDark);
    stop(ring, 1.0, kGold);
    cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
    cairo_set_source(cr, ring);
    cairo_fill(cr);
    cairo_pattern_destroy(ring);

    // Dark groove and inner bevel.
    double r_in = r * 0.86;
    // Radii are fractions of r. Example r=155: groove at 143.4, field at r_in 133.3, and the bevel
    // disc reaches past r_in by at least one pixel. The max(1.0, ...) keeps these lines visible on
    // small icons.
    cairo_arc(cr, cx, cy, r * 0.925, 0, 2 * kPi);
    set_rgb(cr, kOutline, 0.55);
    cairo_set_line_width(cr, std::max(1.0, r * 0.02));
    cairo_stroke(cr);
    cairo_pattern_t* inner_ring = cairo_pattern_create_linear(cx, cy - r_in, cx, cy + r_in);
    stop(inner_ring, 0.0, kGoldDark);
    stop(inner_ring, 1.0, kGoldLight);
    cairo_arc(cr, cx, cy, r_in + std::max(1.0, r * 0.025), 0, 2 * kPi);
    cairo_set_source(cr, inner_ring);
    cairo_fill(cr);
    cairo_pattern_destroy(inner_ring);

    // Field.
    cairo_pattern_t* field = cairo_pattern_create_radial(cx, cy - r_in * 0.2, 0, cx, cy, r_in);
    // The radial gradient's inner centre sits 0.2*r_in above the middle, so the brightest teal is
    // high in the field.
    stop(field, 0.0, kTeal);
    stop(field, 0.55, kTealDark);
    stop(field, 1.0, kNavyDeep);
    cairo_arc(cr, cx, cy, r_in, 0, 2 * kPi);
    cairo_set_source(cr, field);
    cairo_fill(cr);
    cairo_pattern_destroy(field);

    // Fine rune circle.
    if (studs) {
        // Twenty-four studs, one every 15 degrees on the groove at 0.93*r. Even studs are larger
        // and light; odd studs are smaller and dark.
        cairo_arc(cr, cx, cy, r_in * 0.9, 0, 2 * kPi);
        set_rgb(cr, kGold, 0.35);
        cairo_set_line_width(cr, 1.0);
        cairo_stroke(cr);
        for (int i = 0; i < 24; ++i) {
            double a = i * 2 * kPi / 24;
            double rr = (i % 2 == 0) ? 2.6 : 1.4;
            cairo_arc(cr, cx + std::cos(a) * r * 0.93, cy + std::sin(a) * r * 0.93, rr, 0, 2 * kPi);
            set_rgb(cr, (i % 2 == 0) ? kGoldLight : kOutline, 0.9);
            cairo_fill(cr);
        }
    }

    // Glow behind the emblem.
    cairo_pattern_t* glow = cairo_pattern_create_radial(cx, cy, 0, cx, cy, r_in * 0.85);
    stop(glow, 0.0, kTealGlow, 0.45);
    stop(glow, 1.0, kTealGlow, 0.0);
    cairo_arc(cr, cx, cy, r_in, 0, 2 * kPi);
    cairo_set_source(cr, glow);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);

    // At 0.78*r_in, the emblem box (about one unit in radius) stays inside the field, shifted
    // slightly down.
    draw_raven(cr, cx, cy + r_in * 0.02, r_in * 0.78, std::max(0.6, r * 0.012));

    // Glass highlight.
    cairo_save(cr);
    // The clip keeps the gloss ellipse off the ring.
    cairo_arc(cr, cx, cy, r_in, 0, 2 * kPi);
    cairo_clip(cr);
    cairo_pattern_t* gloss = cairo_pattern_create_linear(cx, cy - r_in, cx, cy);
    stop(gloss, 0.0, {1, 1, 1}, 0.22);
    stop(gloss, 1.0, {1, 1, 1}, 0.0);
    // The ellipse is built under a scaled matrix that is restored before filling. Path points are
    // stored in device space, so the shape stays elliptical. The clip set before this save
    // survives until the outer restore.
    cairo_save(cr);
    cairo_translate(cr, cx, cy - r_in * 0.45);
    cairo_scale(cr, r_in * 0.85, r_in * 0.55);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_restore(cr);
    cairo_set_source(cr, gloss);
    cairo_fill(cr);
    cairo_pattern_destroy(gloss);
    cairo_restore(cr);
}

// ---------------------------------------------------------------------------
// Image buttons
// ---------------------------------------------------------------------------

// Round glossy button: gold ring, coloured glass dome. `glyph` draws the
// symbol path (in pixel coordinates); it is stroked in cream with a shadow.
template <typename Glyph>
cairo_surface_t* draw_round_button(int size, Rgb glass_top, Rgb glass_bottom, double glyph_width, Glyph glyph) {
    // Returns a new surface that the caller destroys. Layers from outside in: dark disc, gold ring
    // 1 px inside it, dark line, glass dome of radius rg, gloss, teal reflection, then the glyph.
    // Example at size 27: c=13.5, r=13, rg ≈ 9.49.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    double c = size / 2.0;
    // The half-pixel inset keeps the disc's anti-aliased edge inside the square. The corners stay
    // at alpha 0.
    double r = c - 0.5;

    // Dark outline.
    cairo_arc(cr, c, c, r, 0, 2 * kPi);
    set_rgb(cr, kOutline);
    cairo_fill(cr);
    // Gold ring.
    cairo_pattern_t* ring = cairo_pattern_create_linear(0, 0, 0, size);
    stop(ring, 0.0, kGoldLight);
    stop(ring, 0.5, kGold);
    stop(ring, 1.0, kGoldDark);
    cairo_arc(cr, c, c, r - 1.0, 0, 2 * kPi);
    cairo_set_source(cr, ring);
    cairo_fill(cr);
    cairo_pattern_destroy(ring);
    // Inner dark line.
    double rg = r - size * 0.13;
    // This disc is 0.8 px larger than the glass, so a thin dark line shows between the ring and
    // the glass.
    cairo_arc(cr, c, c, rg + 0.8, 0, 2 * kPi);
    set_rgb(cr, kOutline, 0.85);
    cairo_fill(cr);
    // Glass.
    cairo_pattern_t* glass = cairo_pattern_create_radial(c, c - rg * 0.5, rg * 0.1, c, c, rg * 1.1);
    stop(glass, 0.0, glass_top);
    stop(glass, 1.0, glass_bottom);
    cairo_arc(cr, c, c, rg, 0, 2 * kPi);
    cairo_set_source(cr, glass);
    cairo_fill(cr);
    cairo_pattern_destroy(glass);
    // Gloss.
    cairo_pattern_t* gloss = cairo_pattern_create_linear(0, c - rg, 0, c + rg * 0.1);
    stop(gloss, 0.0, {1, 1, 1}, 0.55);
    stop(gloss, 1.0, {1, 1, 1}, 0.0);
    cairo_save(cr);
    cairo_translate(cr, c, c - rg * 0.42);
    cairo_scale(cr, rg * 0.78, rg * 0.52);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_restore(cr);
    cairo_set_source(cr, gloss);
    cairo_fill(cr);
    cairo_pattern_destroy(gloss);
    // Bottom reflected light.
    cairo_pattern_t* refl = cairo_pattern_create_radial(c, c + rg, 0, c, c + rg, rg * 0.9);
    stop(refl, 0.0, kTealGlow, 0.35);
    stop(refl, 1.0, kTealGlow, 0.0);
    cairo_arc(cr, c, c, rg, 0, 2 * kPi);
    cairo_set_source(cr, refl);
    cairo_fill(cr);
    cairo_pattern_destroy(refl);

    // Glyph: shadow then cream.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, glyph_width);
    // glyph only builds a path, and it is called twice: once shifted 1 px down and stroked dark as
    // a shadow, then in place in cream.
    cairo_save(cr);
    cairo_translate(cr, 0, 1.0);
    glyph(cr);
    set_rgb(cr, kNavyDeep, 0.7);
    cairo_stroke(cr);
    cairo_restore(cr);
    glyph(cr);
    set_rgb(cr, kParchment);
    cairo_stroke(cr);

    // Only the context is destroyed; the surface it drew on is returned.
    cairo_destroy(cr);
    return s;
}

bool draw_minimize_button(const std::string& dir) {
    constexpr int kSize = 27;
    cairo_surface_t* s = draw_round_button(kSize, hex(0x3fb0b8), hex(0x0a2a34), 2.0, [](cairo_t* cr) {
        // Pixel coordinates on the 27-px face: an 8-px dash just below the centre at 13.5.
        cairo_move_to(cr, 9.5, 14.0);
        cairo_line_to(cr, 17.5, 14.0);
    });
    bool ok = write_png(s, dir, "131.png");
    cairo_surface_destroy(s);
    return ok;
}

bool draw_close_button(const std::string& dir) {
    constexpr int kSize = 39;
    cairo_surface_t* s = draw_round_button(kSize, hex(0xe0505a), kCrimsonDark, 3.2, [](cairo_t* cr) {
        // Two diagonals crossing at 19.5, the centre of the 39-px face, each reaching 5.2 px from
        // it along both axes.
        cairo_move_to(cr, 14.3, 14.3);
        cairo_line_to(cr, 24.7, 24.7);
        cairo_move_to(cr, 24.7, 14.3);
        cairo_line_to(cr, 14.3, 24.7);
    });
    bool ok = write_png(s, dir, "137.png");
    cairo_surface_destroy(s);
    return ok;
}

// ---------------------------------------------------------------------------
// Window background
// ---------------------------------------------------------------------------

constexpr int kBgW = 1280, kBgH = 725;

// Rectangles the launcher places controls on (window pixel coordinates).
constexpr Rect kMinimizeButton{1033, 98, 27, 27};
constexpr Rect kCloseButton{1073, 95, 39, 39};
// Same values as kOpaqueRects in check_art.cpp, which checks that the finished background is fully
// opaque over each of these areas.
constexpr Rect kWebArea{524, 140, 590, 484};  // x 524..1113, y 140..623
constexpr Rect kStatusLabel{446, 637, 60, 18};
constexpr Rect kProgressBar{523, 640, 556, 8};

// Window shape.
constexpr Rect kPanel{150, 78, 1010, 598};  // main rounded panel
constexpr double kPanelRadius = 30;
// The crest disc spans y 28..352 and x 158..482, rising 50 px above the panel top at y=78.
constexpr Pt kCrestCentre{320, 190};  // medallion rising above the panel
constexpr double kCrestRadius = 162;

// Decorative zones inside the panel.
constexpr Rect kHeaderStrip{500, 78, 660, 54};  // runs to the panel's right edge
// Spans x 432..1143 and y 628..667, enclosing both the status label (y 637..654) and the progress
// bar (y 640..647).
constexpr Rect kFooterStrip{432, 628, 712, 40};
constexpr Rect kSceneArch{186, 478, 268, 140};
constexpr double kTitleBaseline = 428;
// The title, the mist, the stars and the pendant blade centre on this x, which matches the crest
// centre.
constexpr double kLeftColumnCentre = 320;

// Ornamental blades that stick out of the panel (wings, spikes, pendant).
const std::vector<Blade>& crest_left_wing() {
    // Function-local statics are built on the first call. shape_mask and draw_background both
    // reach them through for_each_blade, so the painted blades and the window shape share one
    // geometry. Each entry is base, tip, base width, bend.
    static const std::vector<Blade> v = {
        {{260, 150}, {46, 30}, 82, -0.05},   {{255, 185}, {12, 108}, 88, -0.04},
        {{255, 220}, {14, 192}, 85, -0.02},  {{260, 255}, {40, 272}, 78, 0.02},
        {{270, 290}, {96, 350}, 68, 0.04},
    };
    return v;
}
const std::vector<Blade>& crest_right_wing() {
    static const std::vector<Blade> v = {
        {{380, 140}, {566, 16}, 78, 0.05},
        {{392, 168}, {648, 42}, 71, 0.04},
        {{400, 192}, {716, 70}, 58, 0.03},
    };
    return v;
}
const std::vector<Blade>& crown_spikes() {
    static const std::vector<Blade> v = {
        {{kCrestCentre.x, 80}, {kCrestCentre.x, 3}, 51, 0.0},  // crest finial
        {{832, 104}, {832, 40}, 58, 0.0},                     // header crown
        {{812, 100}, {782, 58}, 37, 0.03},
        {{852, 100}, {882, 58}, 37, -0.03},
    };
    return v;
}
const std::vector<Blade>& corner_wings() {
    // Tips reach x=1277 and y=722, still inside the 1280x725 picture.
    static const std::vector<Blade> v = {
        // top right
        {{1080, 128}, {1168, 12}, 68, -0.06},
        {{1100, 140}, {1232, 22}, 75, -0.05},
        {{1110, 160}, {1272, 66}, 75, -0.04},
        {{1120, 182}, {1277, 128}, 65, -0.03},
        {{1124, 212}, {1250, 192}, 51, -0.02},
        // bottom right
        {{1100, 600}, {1264, 706}, 68, 0.05},
        {{1080, 622}, {1190, 720}, 58, 0.05},
        // bottom left
        {{230, 560}, {28, 592}, 61, 0.04},
        {{250, 600}, {40, 690}, 71, 0.05},
        {{280, 624}, {128, 718}, 65, 0.05},
        // pendant under the title column
        {{kLeftColumnCentre, 640}, {kLeftColumnCentre, 722}, 71, 0.0},
    };
    return v;
}

// The order is left wing, right wing, spikes, corner wings. When painting, later blades overlap
// earlier ones.
template <typename F>
void for_each_blade(F f) {
    for (const auto& b : crest_left_wing()) f(b);
    for (const auto& b : crest_right_wing()) f(b);
    for (const auto& b : crown_spikes()) f(b);
    for (const auto& b : corner_wings()) f(b);
}

// Coverage mask of the window shape (A8 values, 0..255, anti-aliased).
std::vector<uint8_t> shape_mask() {
    // An A8 surface stores coverage only, so the source matters only through its alpha of 1.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, kBgW, kBgH);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    // Each piece is filled separately (OVER), so coverage values unite.
    rounded_rect(cr, kPanel.x, kPanel.y, kPanel.w, kPanel.h, kPanelRadius);
    cairo_fill(cr);
    cairo_arc(cr, kCrestCentre.x, kCrestCentre.y, kCrestRadius, 0, 2 * kPi);
    cairo_fill(cr);
    // Blades are filled one at a time, like the panel and the crest disc.
    for_each_blade([&](const Blade& b) {
        blade_path(cr, b);
        cairo_fill(cr);
    });
    cairo_destroy(cr);
    // Flush so that all drawing is complete before the raw bytes are read.
    cairo_surface_flush(s);

    // Copied into a packed array, kBgW bytes per row, because the surface rows are stride bytes
    // apart.
    std::vector<uint8_t> m(size_t(kBgW) * kBgH);
    const uint8_t* d = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < kBgH; ++y)
        for (int x = 0; x < kBgW; ++x) m[size_t(y) * kBgW + x] = d[y * stride + x];
    cairo_surface_destroy(s);

    // Soften the edge slightly (3x3 binomial blur).
    std::vector<uint8_t> out(m.size());
    // A 1-2-1 kernel in each direction, with weights summing to 16; +8 rounds to nearest. Example:
    // a 255 pixel with eight zero neighbours becomes (4*255+8)/16 = 64. Clamped coordinates repeat
    // the edge pixels.
    static const int k[3] = {1, 2, 1};
    for (int y = 0; y < kBgH; ++y)
        for (int x = 0; x < kBgW; ++x) {
            int acc = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    int xx = std::clamp(x + i, 0, kBgW - 1), yy = std::clamp(y + j, 0, kBgH - 1);
                    acc += k[i + 1] * k[j + 1] * m[size_t(yy) * kBgW + xx];
                }
            out[size_t(y) * kBgW + x] = uint8_t((acc + 8) / 16);
        }
    // The border rows/columns must be fully transparent.
    for (int x = 0; x < kBgW; ++x) out[x] = out[size_t(kBgH - 1) * kBgW + x] = 0;
    // Together with the row loop above, this clears row 0, the last row, column 0 and the last
    // column, so the picture's corners end at alpha 0.
    for (int y = 0; y < kBgH; ++y) out[size_t(y) * kBgW] = out[size_t(y) * kBgW + kBgW - 1] = 0;
    return out;
}

// Exact Euclidean distance (in pixels) from every pixel to the nearest pixel
// outside the shape (Felzenszwalb & Huttenlocher separable transform).
std::vector<float> distance_inside(const std::vector<uint8_t>& mask) {
    // Pixels with coverage of 128 or more count as inside and start at kInf; the rest start at 0
    // and are the targets. kInf is finite, so the float sums stay finite. Example: a pixel three
    // columns in from a vertical edge, with nothing closer above or below, ends at 3.
    const float kInf = 1e12f;
    std::vector<float> f(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) f[i] = mask[i] >= 128 ? kInf : 0.0f;

    // Replaces line[q] with the minimum over p of (q-p)^2 + line[p], the lower envelope of
    // parabolas. v holds the envelope's parabola roots, z the boundaries between them, and k the
    // last index.
    auto pass_1d = [&](std::vector<float>& line) {
        int n = int(line.size());
        std::vector<float> d(n), z(n + 1);
        std::vector<int> v(n);
        int k = 0;
        v[0] = 0;
        z[0] = -kInf;
        z[1] = kInf;
        for (int q = 1; q < n; ++q) {
            float s;
            for (;;) {
                int p = v[k];
                // s is where q's parabola crosses the parabola from v[k]. If that point is at or
                // before z[k], the v[k] parabola is hidden and is popped.
                s = ((line[q] + float(q) * q) - (line[p] + float(p) * p)) / (2.0f * (q - p));
                if (s <= z[k] && k > 0) {
                    --k;
                    continue;
                }
                break;
            }
            if (s <= z[k]) {  // k == 0 and still dominated
                // q becomes the only parabola in the envelope.
                v[0] = q;
                z[0] = -kInf;
                z[1] = kInf;
                continue;
            }
            ++k;
            v[k] = q;
            z[k] = s;
            z[k + 1] = kInf;
        }
        k = 0;
        // Walks the envelope left to right and takes, for each q, the parabola whose interval
        // contains q.
        for (int q = 0; q < n; ++q) {
            while (z[k + 1] < q) ++k;
            float dq = float(q - v[k]);
            d[q] = dq * dq + line[v[k]];
        }
        line = d;
    };

    std::vector<float> col(kBgH), row(kBgW);
    // Columns first, then rows, both on squared distances. The square root is taken only at the
    // end of the row pass.
    for (int x = 0; x < kBgW; ++x) {
        for (int y = 0; y < kBgH; ++y) col[y] = f[size_t(y) * kBgW + x];
        pass_1d(col);
        for (int y = 0; y < kBgH; ++y) f[size_t(y) * kBgW + x] = col[y];
    }
    for (int y = 0; y < kBgH; ++y) {
        for (int x = 0; x < kBgW; ++x) row[x] = f[size_t(y) * kBgW + x];
        pass_1d(row);
        for (int x = 0; x < kBgW; ++x) f[size_t(y) * kBgW + x] = std::sqrt(row[x]);
    }
    return f;
}

// The gradient runs along the blade, from teal at the base to navy at the tip. fill_preserve keeps
// the outline for the 2-px edge, and the vein is stroked after it.
void paint_blade(cairo_t* cr, const Blade& b) {
    cairo_pattern_t* g = cairo_pattern_create_linear(b.base.x, b.base.y, b.tip.x, b.tip.y);
    stop(g, 0.0, kTeal);
    stop(g, 0.45, kTealDark);
    stop(g, 1.0, kNavy);
    blade_path(cr, b);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    // Edge so that overlapping blades stay readable.
    cairo_set_line_width(cr, 2.0);
    set_rgb(cr, kGoldDark, 0.9);
    cairo_stroke(cr);
    // Vein.
    blade_vein(cr, b);
    cairo_set_line_width(cr, 1.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    set_rgb(cr, kGold, 0.75);
    cairo_stroke(cr);
}

void paint_panel_body(cairo_t* cr) {
    // Every layer is clipped to the rounded panel. Gradient layers use cairo_paint, which fills
    // the whole clip; the restore at the end drops it.
    cairo_save(cr);
    rounded_rect(cr, kPanel.x, kPanel.y, kPanel.w, kPanel.h, kPanelRadius);
    cairo_clip(cr);

    cairo_pattern_t* g = cairo_pattern_create_linear(0, kPanel.y, 0, kPanel.bottom());
    stop(g, 0.0, kNavyLight);
    stop(g, 0.25, kNavy);
    stop(g, 1.0, kNavyDeep);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);

    // Teal mist behind the emblem column and a faint glow on the right.
    cairo_pattern_t* mist = cairo_pattern_create_radial(kLeftColumnCentre, 300, 0, kLeftColumnCentre, 300, 420);
    stop(mist, 0.0, kTeal, 0.45);
    stop(mist, 1.0, kTeal, 0.0);
    cairo_set_source(cr, mist);
    cairo_paint(cr);
    cairo_pattern_destroy(mist);
    cairo_pattern_t* mist2 = cairo_pattern_create_radial(1000, 640, 0, 1000, 640, 380);
    stop(mist2, 0.0, kTeal, 0.22);
    stop(mist2, 1.0, kTeal, 0.0);
    cairo_set_source(cr, mist2);
    cairo_paint(cr);
    cairo_pattern_destroy(mist2);

    // Faint lattice pattern.
    cairo_set_line_width(cr, 1.0);
    set_rgb(cr, kTealGlow, 0.035);
    // Lines at 45 degrees in both directions, 28 px apart. Starting at -kBgH lets lines that begin
    // left of the picture still cross it. All are stroked in one call.
    for (int i = -kBgH; i < kBgW; i += 28) {
        cairo_move_to(cr, i, 0);
        cairo_line_to(cr, i + kBgH, kBgH);
        cairo_move_to(cr, i + kBgH, 0);
        cairo_line_to(cr, i, kBgH);
    }
    cairo_stroke(cr);

    // Stars / embers in the left column.
    Prng rng;
    // A fresh fixed-seed generator puts the stars in the same places on every run. Each star takes
    // four draws in a fixed order, so reordering them moves every star. Stars lie in x 160..510
    // and y 88..648 with radius 0.6..1.9, and each glow reaches 3 times its radius.
    for (int i = 0; i < 70; ++i) {
        double x = kPanel.x + 10 + rng.unit() * 350;
        double y = kPanel.y + 10 + rng.unit() * 560;
        double r = 0.6 + rng.unit() * 1.3;
        double a = 0.25 + rng.unit() * 0.6;
        cairo_pattern_t* st = cairo_pattern_create_radial(x, y, 0, x, y, r * 3);
        stop(st, 0.0, kGoldLight, a);
        stop(st, 0.35, kTealGlow, a * 0.4);
        stop(st, 1.0, kTealGlow, 0.0);
        cairo_arc(cr, x, y, r * 3, 0, 2 * kPi);
        cairo_set_source(cr, st);
        cairo_fill(cr);
        cairo_pattern_destroy(st);
    }
    cairo_restore(cr);
}

void paint_header_strip(cairo_t* cr) {
    const Rect& h = kHeaderStrip;
    // The strip colour is masked by a ramp from alpha 0 at x=500 to 1 at x=640, so its left end
    // fades into the panel. It is clipped to both the panel and the strip.
    cairo_pattern_t* g = cairo_pattern_create_linear(0, h.y, 0, h.bottom());
    stop(g, 0.0, hex(0x1c3a56));
    stop(g, 1.0, hex(0x10243a));
    // Fade in from the left so the strip melts into the panel.
    cairo_pattern_t* fade = cairo_pattern_create_linear(h.x, 0, h.x + 140, 0);
    stop(fade, 0.0, {0, 0, 0}, 0.0);
    stop(fade, 1.0, {0, 0, 0}, 1.0);
    cairo_save(cr);
    rounded_rect(cr, kPanel.x, kPanel.y, kPanel.w, kPanel.h, kPanelRadius);
    cairo_clip(cr);
    cairo_rectangle(cr, h.x, h.y, h.w, h.h);
    cairo_clip(cr);
    cairo_set_source(cr, g);
    cairo_mask(cr, fade);
    cairo_restore(cr);
    cairo_pattern_destroy(fade);
    cairo_pattern_destroy(g);
    // Gold rule under the strip.
    cairo_pattern_t* rule = cairo_pattern_create_linear(h.x, 0, h.right(), 0);
    stop(rule, 0.0, kGold, 0.0);
    stop(rule, 0.25, kGold, 0.9);
    stop(rule, 1.0, kGold, 0.9);
    // The rule sits at y 131, 1.2 px tall, outside the strip clip. It is transparent at x=500 and
    // fully drawn from x=665, a quarter of the width.
    cairo_rectangle(cr, h.x, h.bottom() - 1, h.w, 1.2);
    cairo_set_source(cr, rule);
    cairo_fill(cr);
    cairo_pattern_destroy(rule);

    // Small caption at the start of the strip.
    cairo_select_font_face(cr, "P052", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 15);
    const char* caption = "NEWS  \xC2\xB7  EVENTS  \xC2\xB7  UPDATES";
    // The caption starts 4 px right of the web page's left edge, with its baseline at y 115.
    cairo_move_to(cr, kWebArea.x + 4, h.bottom() - 17);
    set_rgb(cr, kGold, 0.85);
    cairo_show_text(cr, caption);
}

// Dark bevelled inset around the embedded web page.
void paint_web_frame(cairo_t* cr) {
    // Nested fills from outside in: a gold hairline 7.5 px beyond the page, a navy frame 6 px
    // beyond, a 2-px lip, then the page gradient.
    const Rect& w = kWebArea;
    constexpr double kFrame = 6;
    // Outer gold hairline.
    rounded_rect(cr, w.x - kFrame - 1.5, w.y - kFrame - 1.5, w.w + 2 * kFrame + 3, w.h + 2 * kFrame + 3, 7);
    set_rgb(cr, kGoldDark);
    cairo_fill(cr);
    rounded_rect(cr, w.x - kFrame, w.y - kFrame, w.w + 2 * kFrame, w.h + 2 * kFrame, 6);
    set_rgb(cr, kNavyDeep);
    cairo_fill(cr);
    // Inner shadow: top/left darker, bottom/right lighter lip.
    cairo_rectangle(cr, w.x - 2, w.y - 2, w.w + 4, w.h + 4);
    set_rgb(cr, kTeal, 0.55);
    cairo_fill(cr);
    cairo_rectangle(cr, w.x - 2, w.y - 2, w.w + 2, w.h + 2);
    set_rgb(cr, hex(0x02050b));
    cairo_fill(cr);
    // Page area itself (covered by the page).
    cairo_pattern_t* g = cairo_pattern_create_linear(0, w.y, 0, w.bottom());
    stop(g, 0.0, hex(0x0b1626));
    stop(g, 1.0, hex(0x07101c));
    cairo_rectangle(cr, w.x, w.y, w.w, w.h);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    // Corner studs.
    const Pt corners[4] = {{w.x - kFrame - 1.5, w.y - kFrame - 1.5},
                           {w.right() + kFrame + 1.5, w.y - kFrame - 1.5},
                           {w.x - kFrame - 1.5, w.bottom() + kFrame + 1.5},
                           {w.right() + kFrame + 1.5, w.bottom() + kFrame + 1.5}};
    for (const Pt& c : corners) {
        // This condition holds only for the top-right corner, so three studs are drawn.
        if (c.y < w.y && c.x > w.right()) continue;  // under the close button
        cairo_pattern_t* st = cairo_pattern_create_radial(c.x - 1, c.y - 1, 0, c.x, c.y, 5);
        stop(st, 0.0, kGoldLight);
        stop(st, 1.0, kGoldDark);
        cairo_arc(cr, c.x, c.y, 4.5, 0, 2 * kPi);
        cairo_set_source(cr, st);
        cairo_fill_preserve(cr);
        cairo_pattern_destroy(st);
        set_rgb(cr, kOutline);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }
}

void paint_footer(cairo_t* cr) {
    // Every fill here is opaque. The status plaque has a 7.5-px dark margin under a 6-px parchment
    // one, leaving a 1.5-px edge. The bar groove has a 5.5-px gold lip and a 4-px dark inset, and
    // the track gradient covers exactly the bar's rectangle.
    const Rect& f = kFooterStrip;
    cairo_pattern_t* g = cairo_pattern_create_linear(0, f.y, 0, f.bottom());
    stop(g, 0.0, hex(0x0a1424));
    stop(g, 1.0, hex(0x050a14));
    rounded_rect(cr, f.x, f.y, f.w, f.h, 10);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    set_rgb(cr, kGoldDark, 0.8);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);

    // Light parchment plaque under the status label.
    const Rect& s = kStatusLabel;
    rounded_rect(cr, s.x - 7.5, s.y - 5.5, s.w + 15, s.h + 11, 5);
    set_rgb(cr, kGoldDark);
    cairo_fill(cr);
    cairo_pattern_t* p = cairo_pattern_create_linear(0, s.y - 4, 0, s.bottom() + 4);
    stop(p, 0.0, hex(0xf4ead0));
    stop(p, 1.0, hex(0xdccb9e));
    rounded_rect(cr, s.x - 6, s.y - 4, s.w + 12, s.h + 8, 4);
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);

    // Groove around the progress bar.
    const Rect& b = kProgressBar;
    rounded_rect(cr, b.x - 5.5, b.y - 5.5, b.w + 11, b.h + 11, 6.5);
    cairo_pattern_t* lip = cairo_pattern_create_linear(0, b.y - 5.5, 0, b.bottom() + 5.5);
    stop(lip, 0.0, kGoldDark);
    stop(lip, 1.0, kGold);
    cairo_set_source(cr, lip);
    cairo_fill(cr);
    cairo_pattern_destroy(lip);
    rounded_rect(cr, b.x - 4, b.y - 4, b.w + 8, b.h + 8, 5);
    set_rgb(cr, hex(0x02050b));
    cairo_fill(cr);
    cairo_pattern_t* tr = cairo_pattern_create_linear(0, b.y, 0, b.bottom());
    stop(tr, 0.0, hex(0x050b14));
    stop(tr, 1.0, hex(0x10263a));
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    cairo_set_source(cr, tr);
    cairo_fill(cr);
    cairo_pattern_destroy(tr);
}

// Text with letter spacing, centred on cx (cairo toy font API).
void spaced_text_path(cairo_t* cr, const char* text, double cx, double baseline, double spacing) {
    // Each byte is one glyph, so only single-byte text is laid out correctly; the callers pass
    // ASCII. This only adds paths, and the caller fills or strokes them.
    std::vector<std::string> glyphs;
    for (const char* p = text; *p; ++p) glyphs.emplace_back(1, *p);
    double total = 0;
    std::vector<double> adv;
    for (const auto& g : glyphs) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, g.c_str(), &e);
        adv.push_back(e.x_advance);
        total += e.x_advance;
    }
    // Example: two glyphs of advance 30 with spacing 5 give a total of 65, so drawing starts at
    // cx-32.5.
    total += spacing * (glyphs.size() - 1);
    double x = cx - total / 2;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        cairo_move_to(cr, x, baseline);
        cairo_text_path(cr, glyphs[i].c_str());
        x += adv[i] + spacing;
    }
}

void paint_title(cairo_t* cr) {
    // Layers in order: four stacked glow strokes, an offset shadow, a dark outline, then the gold
    // fill.
    cairo_select_font_face(cr, "P052", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 50);
    const double cx = kLeftColumnCentre, base = kTitleBaseline;

    // Glow.
    for (int i = 0; i < 4; ++i) {
        // The path is rebuilt on every pass because each stroke consumes it. Widths go 16, 12, 8,
        // 4 and alpha goes 0.06 to 0.15, so the narrow core is brightest.
        spaced_text_path(cr, "CORVANE", cx, base, 5);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_width(cr, 16 - i * 4);
        set_rgb(cr, kTealGlow, 0.06 + i * 0.03);
        cairo_stroke(cr);
    }
    // Shadow.
    spaced_text_path(cr, "CORVANE", cx + 2, base + 3, 5);
    set_rgb(cr, kNavyDeep, 0.9);
    cairo_fill(cr);
    // Gold face with dark outline.
    spaced_text_path(cr, "CORVANE", cx, base, 5);
    cairo_set_line_width(cr, 2.5);
    set_rgb(cr, kOutline);
    cairo_stroke_preserve(cr);
    // The gradient runs from 40 px above the baseline to 2 px below it. The step between stops 0.5
    // and 0.55 cuts a hard band across the letters.
    cairo_pattern_t* g = cairo_pattern_create_linear(0, base - 40, 0, base + 2);
    stop(g, 0.0, kGoldLight);
    stop(g, 0.5, kGold);
    stop(g, 0.55, hex(0xa97a2c));
    stop(g, 1.0, kGoldLight);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);

    // Subtitle with ornamental rules.
    cairo_set_font_size(cr, 15);
    spaced_text_path(cr, "ONLINE", cx, base + 30, 6);
    set_rgb(cr, kParchment, 0.9);
    cairo_fill(cr);
    // On each side, a 90-px rule from 50 to 140 px off centre fades outward, with a diamond at its
    // inner end. std::min gives the rectangle its left x on both sides.
    for (int side = -1; side <= 1; side += 2) {
        cairo_pattern_t* r = cairo_pattern_create_linear(cx + side * 50, 0, cx + side * 140, 0);
        stop(r, 0.0, kGold, 0.9);
        stop(r, 1.0, kGold, 0.0);
        cairo_rectangle(cr, std::min(cx + side * 50, cx + side * 140), base + 24, 90, 1.3);
        cairo_set_source(cr, r);
        cairo_fill(cr);
        cairo_pattern_destroy(r);
        // Small diamond.
        double dx = cx + side * 50;
        cairo_move_to(cr, dx, base + 20.5);
        cairo_line_to(cr, dx + 4, base + 24.6);
        cairo_line_to(cr, dx, base + 28.7);
        cairo_line_to(cr, dx - 4, base + 24.6);
        cairo_close_path(cr);
        set_rgb(cr, kGoldLight);
        cairo_fill(cr);
    }
}

// Arched window with a moonlit castle on a ridge.
void paint_scene(cairo_t* cr) {
    const Rect& a = kSceneArch;
    // Vertical sides with a rounded top. A positive inset shrinks the arch and a negative one
    // grows it. Insets -3, -1.5 and 3 draw dark, gold and dark bands, and the scene is clipped to
    // inset 4.
    auto arch = [&](double inset) {
        double x0 = a.x + inset, x1 = a.right() - inset, y1 = a.bottom() - inset;
        double r = (x1 - x0) / 2;
        double top = a.y + inset;
        cairo_new_sub_path(cr);
        cairo_move_to(cr, x0, y1);
        cairo_line_to(cr, x0, top + r * 0.55);
        // The two top curves meet at x0+r, the crown. The sides straighten 0.55*r below the top.
        cairo_curve_to(cr, x0, top, x0 + r * 0.6, top, x0 + r, top);
        cairo_curve_to(cr, x1 - r * 0.6, top, x1, top, x1, top + r * 0.55);
        cairo_line_to(cr, x1, y1);
        cairo_close_path(cr);
    };
    // Frame.
    arch(-3);
    set_rgb(cr, kOutline);
    cairo_fill(cr);
    arch(-1.5);
    cairo_pattern_t* fg = cairo_pattern_create_linear(a.x, a.y, a.right(), a.bottom());
    stop(fg, 0.0, kGoldLight);
    stop(fg, 0.5, kGold);
    stop(fg, 1.0, kGoldDark);
    cairo_set_source(cr, fg);
    cairo_fill(cr);
    cairo_pattern_destroy(fg);
    arch(3);
    set_rgb(cr, kOutline);
    cairo_fill(cr);

    cairo_save(cr);
    arch(4);
    cairo_clip(cr);
    // Sky.
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, a.y, 0, a.bottom());
    stop(sky, 0.0, hex(0x0a1830));
    stop(sky, 0.6, hex(0x1b4d62));
    stop(sky, 1.0, hex(0x2c7f86));
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);
    // Moon and halo.
    const Pt moon{a.x + a.w * 0.68, a.y + 52};
    // The halo is painted over the whole clip and fades out by 70 px from the moon.
    cairo_pattern_t* halo = cairo_pattern_create_radial(moon.x, moon.y, 0, moon.x, moon.y, 70);
    stop(halo, 0.0, kGoldLight, 0.55);
    stop(halo, 1.0, kGoldLight, 0.0);
    cairo_set_source(cr, halo);
    cairo_paint(cr);
    cairo_pattern_destroy(halo);
    cairo_arc(cr, moon.x, moon.y, 15, 0, 2 * kPi);
    set_rgb(cr, hex(0xfff4d2));
    cairo_fill(cr);
    // Distant mountains.
    cairo_move_to(cr, a.x, a.bottom());
    // Nine heights, as fractions of the arch height, at each eighth of its width from left to
    // right.
    const double far[] = {0.70, 0.55, 0.62, 0.42, 0.58, 0.48, 0.66, 0.52, 0.72};
    for (int i = 0; i < 9; ++i) cairo_line_to(cr, a.x + a.w * i / 8.0, a.y + a.h * far[i]);
    cairo_line_to(cr, a.right(), a.bottom());
    cairo_close_path(cr);
    set_rgb(cr, hex(0x1a3f55), 0.9);
    cairo_fill(cr);
    // Ridge with castle.
    cairo_move_to(cr, a.x, a.bottom());
    cairo_line_to(cr, a.x, a.y + a.h * 0.86);
    cairo_curve_to(cr, a.x + a.w * 0.25, a.y + a.h * 0.78, a.x + a.w * 0.35, a.y + a.h * 0.70,
                   a.x + a.w * 0.48, a.y + a.h * 0.70);
    cairo_curve_to(cr, a.x + a.w * 0.65, a.y + a.h * 0.70, a.x + a.w * 0.8, a.y + a.h * 0.84, a.right(),
                   a.y + a.h * 0.82);
    cairo_line_to(cr, a.right(), a.bottom());
    cairo_close_path(cr);
    set_rgb(cr, hex(0x08121f));
    cairo_fill(cr);
    // Castle: towers with pointed roofs.
    struct Tower {
        double cx, w, h;
    };
    // The ground lies at 71% of the arch height, just under the ridge top at 70%. Each tower is a
    // centre fraction plus a width and height in pixels, and each roof is 1.4 times the tower
    // width tall.
    const double ground = a.y + a.h * 0.71;
    const Tower towers[] = {{0.36, 12, 38}, {0.44, 16, 60}, {0.52, 12, 44}, {0.59, 10, 30}};
    // The wall and every tower go into one path, which is filled once in the ridge colour.
    cairo_rectangle(cr, a.x + a.w * 0.35, ground - 20, a.w * 0.26, 22);
    for (const Tower& t : towers) {
        double x = a.x + a.w * t.cx;
        cairo_rectangle(cr, x - t.w / 2, ground - t.h, t.w, t.h + 2);
        cairo_move_to(cr, x - t.w / 2 - 2, ground - t.h);
        cairo_line_to(cr, x, ground - t.h - t.w * 1.4);
        cairo_line_to(cr, x + t.w / 2 + 2, ground - t.h);
        cairo_close_path(cr);
    }
    set_rgb(cr, hex(0x08121f));
    cairo_fill(cr);
    // Lit windows.
    const Pt windows[] = {{0.44, 42}, {0.44, 28}, {0.36, 26}, {0.52, 30}, {0.48, 12}, {0.40, 12}};
    // Pt is reused here: x is a fraction of the arch width and y is pixels above the ground.
    for (const Pt& w : windows) {
        cairo_rectangle(cr, a.x + a.w * w.x - 1.2, ground - w.y, 2.4, 4);
    }
    set_rgb(cr, hex(0xffd27a));
    cairo_fill(cr);
    // Mist at the bottom.
    cairo_pattern_t* mist = cairo_pattern_create_linear(0, a.bottom() - 30, 0, a.bottom());
    stop(mist, 0.0, kTealGlow, 0.0);
    stop(mist, 1.0, kTealGlow, 0.25);
    cairo_set_source(cr, mist);
    cairo_paint(cr);
    cairo_pattern_destroy(mist);
    // Removes the arch clip.
    cairo_restore(cr);
}

// Per-pixel pass: gold bevelled rim along the whole silhouette, then apply
// the shape as alpha (stored premultiplied as cairo expects).
void apply_rim_and_shape(cairo_surface_t* art, const std::vector<uint8_t>& mask) {
    // The distances come from the same mask that becomes the alpha, so the rim follows the
    // silhouette exactly.
    std::vector<float> dist = distance_inside(mask);
    // Smoothed copy for the lighting normal.
    std::vector<float> sm(dist.size());
    // A 5x5 average over only the neighbours inside the picture (n drops to 9 at a corner). This
    // smooths the stair steps out of the gradient used for lighting.
    for (int y = 0; y < kBgH; ++y)
        for (int x = 0; x < kBgW; ++x) {
            float acc = 0;
            int n = 0;
            for (int j = -2; j <= 2; ++j)
                for (int i = -2; i <= 2; ++i) {
                    int xx = x + i, yy = y + j;
                    if (xx < 0 || yy < 0 || xx >= kBgW || yy >= kBgH) continue;
                    acc += dist[size_t(yy) * kBgW + xx];
                    ++n;
                }
            sm[size_t(y) * kBgW + x] = acc / n;
        }

    // Flush before touching the pixels directly. mark_dirty at the end tells cairo they changed.
    cairo_surface_flush(art);
    uint8_t* data = cairo_image_surface_get_data(art);
    int stride = cairo_image_surface_get_stride(art);
    const double lx = -0.5, ly = -0.866;  // light from the upper left

    // Bands by distance from the edge: 0..1.6 px dark outline, 1.6..6.2 gold bead, 6.2..7.4 dark
    // line, then art. A soft shadow fades out by 15.4 px.
    constexpr double kOutlineEnd = 1.6, kGoldEnd = 6.2, kInnerEnd = 7.4;
    for (int y = 0; y < kBgH; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
        for (int x = 0; x < kBgW; ++x) {
            size_t idx = size_t(y) * kBgW + x;
            uint8_t a8 = mask[idx];
            // Pixels outside the shape become transparent black.
            if (a8 == 0) {
                row[x] = 0;
                continue;
            }
            uint32_t px = row[x];
            // Everything was drawn over an opaque base, so these channels are plain colour, not
            // premultiplied.
            Rgb art_c{((px >> 16) & 0xff) / 255.0, ((px >> 8) & 0xff) / 255.0, (px & 0xff) / 255.0};

            // Sub-pixel distance from the edge.
            double d = dist[idx] - 1.0 + a8 / 255.0;
            // Only pixels within 15.4 px of the edge get rim and shadow work; deeper pixels keep
            // the art colour.
            if (d < kInnerEnd + 8) {
                // Inward direction from the distance gradient.
                auto at = [&](int xx, int yy) {
                    xx = std::clamp(xx, 0, kBgW - 1);
                    yy = std::clamp(yy, 0, kBgH - 1);
                    return double(sm[size_t(yy) * kBgW + xx]);
                };
                // sm grows inward, so the gradient points inward and its negation is the outward
                // normal. facing is the cosine between that normal and the light: +1 where the
                // edge faces the upper left.
                double gx = at(x + 1, y) - at(x - 1, y), gy = at(x, y + 1) - at(x, y - 1);
                double gl = std::hypot(gx, gy);
                double facing = gl > 1e-6 ? (-gx * lx - gy * ly) / gl : 0.0;  // outward normal . light
                double t = std::clamp((d - kOutlineEnd) / (kGoldEnd - kOutlineEnd), 0.0, 1.0);
                // tilt is 1 at the bead's outer edge, 0 in its middle and -1 at its inner edge, so
                // the lit side flips across the bead. A positive s moves toward kGoldLight and a
                // negative one toward kGoldDark.
                double tilt = std::cos(t * kPi);  // rounded bead profile
                double s = facing * tilt;
                Rgb gold = s >= 0 ? mix(kGold, kGoldLight, s * 0.9) : mix(kGold, kGoldDark, -s * 0.9);
                // Bright streak on the crown of the bead.
                gold = mix(gold, {1, 0.97, 0.85}, std::max(0.0, facing) * std::exp(-std::pow((t - 0.35) * 5, 2)) * 0.35);

                // Three blends, in band order from the edge inward, each softened over about a
                // pixel.
                Rgb c = mix(kOutline, gold, smoothstep(kOutlineEnd - 0.6, kOutlineEnd + 0.6, d));
                c = mix(c, mix(art_c, kOutline, 0.75), smoothstep(kGoldEnd - 0.6, kGoldEnd + 0.6, d));
                c = mix(c, art_c, smoothstep(kInnerEnd - 0.5, kInnerEnd + 0.8, d));
                // Soft inner shadow next to the rim.
                double shadow = 1.0 - 0.35 * (1.0 - smoothstep(kInnerEnd, kInnerEnd + 8, d)) *
                                          smoothstep(kInnerEnd - 0.5, kInnerEnd + 0.8, d);
                art_c = {c.r * shadow, c.g * shadow, c.b * shadow};
            }
            double a = a8 / 255.0;
            // Stores premultiplied values: each channel times alpha. Example: a channel of 1.0
            // with a8 128 stores 128.
            auto ch = [&](double v) { return uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * a * 255.0)); };
            row[x] = (uint32_t(a8) << 24) | (ch(art_c.r) << 16) | (ch(art_c.g) << 8) | ch(art_c.b);
        }
    }
    cairo_surface_mark_dirty(art);
}

bool draw_background(const std::string& dir) {
    // Drawing order sets the overlaps: blades first so the panel covers their bases, then the
    // panel layers, and the medallion last. The rim pass runs after the context is destroyed
    // because it writes pixels directly.
    std::vector<uint8_t> mask = shape_mask();

    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kBgW, kBgH);
    cairo_t* cr = cairo_create(s);
    set_rgb(cr, kNavyDeep);
    cairo_paint(cr);  // opaque base: everything below stays opaque until the mask pass

    for_each_blade([&](const Blade& b) { paint_blade(cr, b); });
    paint_panel_body(cr);
    paint_header_strip(cr);
    paint_web_frame(cr);
    paint_footer(cr);
    paint_title(cr);
    paint_scene(cr);
    // The medallion sits on a dark disc that overlaps the panel.
    cairo_arc(cr, kCrestCentre.x, kCrestCentre.y, kCrestRadius, 0, 2 * kPi);
    set_rgb(cr, kNavyDeep);
    cairo_fill(cr);
    // The medallion is 7 px smaller than the dark disc beneath it, leaving a navy band inside the
    // crest outline.
    draw_medallion(cr, kCrestCentre.x, kCrestCentre.y, kCrestRadius - 7, true);
    cairo_destroy(cr);

    apply_rim_and_shape(s, mask);
    bool ok = write_png(s, dir, "155.png");
    cairo_surface_destroy(s);
    return ok;
}

// ---------------------------------------------------------------------------
// Application icon
// ---------------------------------------------------------------------------

bool draw_icon(const std::string& dir, int size, const char* name) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    double c = size / 2.0;
    // The inset is max(0.75, size/64): 1 px at 64 and 4 px at 256. The medallion sits a further
    // max(0.75, size/96) inside. Example: size 64 gives r=31 and a medallion of 30.25. Studs are
    // drawn only at 128 px and up, so the 64-px icon has none.
    double r = c - std::max(0.75, size / 64.0);
    cairo_arc(cr, c, c, r, 0, 2 * kPi);
    set_rgb(cr, kOutline);
    cairo_fill(cr);
    draw_medallion(cr, c, c, r - std::max(0.75, size / 96.0), size >= 128);
    cairo_destroy(cr);
    bool ok = write_png(s, dir, name);
    cairo_surface_destroy(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    // Each later call comes before && ok, so every file is attempted even after a failure. The
    // exit code is 1 if any write failed and 2 for a wrong argument count.
    bool ok = draw_minimize_button(dir);
    ok = draw_close_button(dir) && ok;
    ok = draw_background(dir) && ok;
    ok = draw_icon(dir, 64, "160.png") && ok;
    ok = draw_icon(dir, 256, "160-256.png") && ok;
    return ok ? 0 : 1;
}
