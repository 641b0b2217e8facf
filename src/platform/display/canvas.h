// Drawing onto a cairo context: the few operations the launcher's painted controls and window
// need, with exact pixel results.
//
// A Canvas is handed to paint callbacks: by a widget while it draws on screen (platform/display/widget)
// or by PaintOffscreen over an Image in memory, so the same painting code can be checked pixel
// by pixel without a display. Its origin is the top-left corner of the area painted and it is
// clipped to that area. A Canvas does not own the context it draws on and lives only for the
// callback. UI thread only when it draws on screen.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/image.h"

struct _cairo;  // cairo_t

namespace cvn::gfx {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

class Canvas {
 public:
  // For the platform layer: wraps `cr`, whose origin and clip are already the painted area.
  Canvas(_cairo* cr, int width, int height) : cr_(cr), width_(width), height_(height) {}
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Fills the rectangle [left, right) x [top, bottom) with an opaque colour, clipped to the
  // canvas. An empty or inverted rectangle paints nothing.
  void FillRect(int left, int top, int right, int bottom, Rgb colour);

  // Draws `image` at its own size with its top-left corner at (x, y). A picture with alpha must
  // hold premultiplied colour and is blended source-over: each byte becomes
  // src + round(dst * (255 - srcAlpha) / 255) (pixman's exact rounding), so alpha 0 leaves the
  // pixel beneath and alpha 255 replaces it. A picture without alpha is copied opaque (its alpha
  // bytes are ignored). An empty picture draws nothing.
  void DrawImage(const Image& image, int x, int y);
  // The same, stretched to width x height from (x, y) (nearest pixel); at the picture's own
  // size exactly DrawImage.
  void DrawImageStretched(const Image& image, int x, int y, int width, int height);

 private:
  _cairo* cr_;
  int width_;
  int height_;
};

// Runs `paint` with a Canvas over `target`'s pixels (premultiplied BGRA when it has alpha,
// opaque BGRX when not) and leaves the result in `target`. False, with nothing painted, when
// `target` is empty.
bool PaintOffscreen(Image& target, const std::function<void(Canvas&)>& paint);

}  // namespace cvn::gfx
