// Reads the generated launcher pictures back and checks the properties the
// launcher relies on: exact sizes, an irregular (non-rectangular) window
// shape, and fully opaque pixels under every control of the window. Like draw_art.cpp, a one-off
// tool run by hand after it, built by no CMake target.
//
// Build:  g++ -std=c++20 -O2 tools/art/check_art.cpp $(pkg-config --cflags --libs cairo) -o /tmp/check_art
// Run:    /tmp/check_art src/res/art

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Names a window-space area that must be fully opaque in the background picture; the name only
// labels the printed report line and the failure message.
struct Rect {
    int x, y, w, h;
    const char* name;
};

// Controls placed on the window background (window pixel coordinates).
constexpr Rect kOpaqueRects[] = {
    {1033, 98, 27, 27, "minimize button"}, {1073, 95, 39, 39, "close button"},
    {524, 140, 590, 484, "web page"},      {446, 637, 60, 18, "status label"},
    {523, 640, 556, 8, "progress bar"},
};
// A pixel below this alpha never starts a run, so a faint anti-aliased edge pixel cannot by itself
// make a row look split.
constexpr int kSolidAlpha = 120;  // a run of the shape = alpha >= this

// Bumped by fail and turned into the exit status by main.
int failures = 0;

void fail(const std::string& what) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
}

// Opens dir/name as a PNG, prints its size and format, and records failures for a size mismatch or
// a missing alpha channel. It returns nullptr only when cairo reports an error status, so a
// picture of the wrong size is still passed on to the checks.
cairo_surface_t* load(const std::string& dir, const char* name, int w, int h) {
    std::string path = dir + "/" + name;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        fail(path + ": cannot read");
        return nullptr;
    }
    int sw = cairo_image_surface_get_width(s), sh = cairo_image_surface_get_height(s);
    // cairo loads a PNG with alpha as ARGB32 and one without as RGB24, so the format tells whether
    // the file carried an alpha channel.
    bool has_alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
    std::printf("%s: %dx%d %s\n", name, sw, sh, has_alpha ? "RGBA" : "no alpha");
    if (sw != w || sh != h) fail(std::string(name) + ": wrong size");
    if (!has_alpha) fail(std::string(name) + ": no alpha channel");
    return s;
}

// Alpha is the top byte of each native-endian 32-bit ARGB32 pixel. Rows are stride bytes apart,
// which may be more than width*4. There is no bounds check, so callers must keep x and y inside
// the surface.
uint8_t alpha_at(cairo_surface_t* s, int x, int y) {
    const uint8_t* d = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    return reinterpret_cast<const uint32_t*>(d + size_t(y) * stride)[x] >> 24;
}

// Button / icon faces: transparent corners, some partially transparent edge.
void check_face(cairo_surface_t* s, const char* name) {
    // A null surface means the file could not be read, and load has already counted that failure.
    if (!s) return;
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    // Needs the top-left and bottom-right pixels at alpha 0, the centre pixel at 255, and at least
    // one pixel with alpha strictly between 0 and 255.
    if (alpha_at(s, 0, 0) != 0 || alpha_at(s, w - 1, h - 1) != 0) fail(std::string(name) + ": corners not transparent");
    if (alpha_at(s, w / 2, h / 2) != 255) fail(std::string(name) + ": centre not opaque");
    int partial = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t a = alpha_at(s, x, y);
            partial += (a > 0 && a < 255);
        }
    if (partial == 0) fail(std::string(name) + ": no anti-aliased edge");
}

void check_background(cairo_surface_t* s) {
    if (!s) return;
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    int multi_rows = 0, max_runs = 0, partial = 0, transparent = 0, opaque = 0;
    for (int y = 0; y < h; ++y) {
        int runs = 0;
        bool in = false;
        for (int x = 0; x < w; ++x) {
            uint8_t a = alpha_at(s, x, y);
            bool solid = a >= kSolidAlpha;
            // A run starts at each solid pixel whose left neighbour was not solid. Example: alphas
            // 0,200,200,0,150 give two runs. A rounded rectangle never has two runs in one row.
            if (solid && !in) ++runs;
            in = solid;
            transparent += (a == 0);
            opaque += (a == 255);
            partial += (a > 0 && a < 255);
        }
        multi_rows += runs >= 2;
        if (runs > max_runs) max_runs = runs;
    }
    std::printf("155.png: %d rows with >= 2 runs (max %d runs in a row); pixels: %d transparent, %d opaque, %d partial\n",
                multi_rows, max_runs, transparent, opaque, partial);
    if (multi_rows == 0) fail("155.png: shape is not irregular (no row with several runs)");
    if (partial == 0) fail("155.png: no anti-aliased edge");
    if (alpha_at(s, 0, 0) != 0) fail("155.png: corner not transparent");
    // Every pixel of each control area must be 255. The count of other pixels is printed per area,
    // and any nonzero count fails.
    for (const Rect& r : kOpaqueRects) {
        int bad = 0;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) bad += alpha_at(s, x, y) != 255;
        std::printf("  %-16s %4d,%3d %3dx%-3d  %s\n", r.name, r.x, r.y, r.w, r.h, bad ? "NOT OPAQUE" : "opaque");
        if (bad) fail(std::string("155.png: ") + r.name + " area has " + std::to_string(bad) + " non-opaque pixels");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument, the default directory is used.
    std::string dir = argc > 1 ? argv[1] : "src/res/art";
    cairo_surface_t* minimize = load(dir, "131.png", 27, 27);
    cairo_surface_t* close = load(dir, "137.png", 39, 39);
    cairo_surface_t* bg = load(dir, "155.png", 1280, 725);
    cairo_surface_t* icon = load(dir, "160.png", 64, 64);
    cairo_surface_t* icon_big = load(dir, "160-256.png", 256, 256);
    check_face(minimize, "131.png");
    check_face(close, "137.png");
    check_face(icon, "160.png");
    check_face(icon_big, "160-256.png");
    check_background(bg);
    // Null entries from failed loads are skipped.
    for (cairo_surface_t* s : {minimize, close, bg, icon, icon_big})
        if (s) cairo_surface_destroy(s);
    // failures is always passed; the "all checks passed" format has no conversion, and printf
    // ignores the extra argument.
    std::printf(failures ? "%d check(s) failed\n" : "all checks passed\n", failures);
    return failures ? 1 : 0;
}
