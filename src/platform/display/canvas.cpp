#include "platform/display/canvas.h"

#include <cairo.h>

#include <memory>

namespace cvn::gfx {
namespace {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

// A cairo image surface over an Image's own bytes (no copy). cairo only reads a source
// surface, so a const picture may be wrapped for drawing from it.
SurfacePtr WrapImage(const Image& image) {
  if (image.empty()) return nullptr;
  const cairo_format_t format = image.hasAlpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  if (cairo_format_stride_for_width(format, image.width) != image.stride) return nullptr;
  SurfacePtr surface(cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(image.pixels.data()), format,
                                                         image.width, image.height, image.stride));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return surface;
}

}  // namespace

void Canvas::FillRect(int left, int top, int right, int bottom, Rgb colour) {
  if (right <= left || bottom <= top) return;
  cairo_save(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  // colour / 255 comes back as the same 8-bit value through cairo's 16-bit colour.
  cairo_set_source_rgb(cr_, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
  cairo_rectangle(cr_, left, top, static_cast<double>(right) - left, static_cast<double>(bottom) - top);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void Canvas::DrawImage(const Image& image, int x, int y) {
  SurfacePtr source = WrapImage(image);
  if (!source) return;
  cairo_save(cr_);
  // An opaque source (RGB24) makes OVER a plain copy.
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr_, source.get(), x, y);
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr_, x, y, image.width, image.height);
  cairo_fill(cr_);
  cairo_restore(cr_);
  // The pattern holds a reference to the surface until cairo_restore drops it; the pixels
  // themselves stay the Image's.
}

void Canvas::DrawImageStretched(const Image& image, int x, int y, int width, int height) {
  if (width == image.width && height == image.height) {
    DrawImage(image, x, y);
    return;
  }
  if (width <= 0 || height <= 0) return;
  SurfacePtr source = WrapImage(image);
  if (!source) return;
  cairo_save(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  cairo_rectangle(cr_, x, y, width, height);
  cairo_clip(cr_);
  cairo_translate(cr_, x, y);
  cairo_scale(cr_, static_cast<double>(width) / image.width, static_cast<double>(height) / image.height);
  cairo_set_source_surface(cr_, source.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

bool PaintOffscreen(Image& target, const std::function<void(Canvas&)>& paint) {
  SurfacePtr surface = WrapImage(target);
  if (!surface) return false;
  {
    ContextPtr cr(cairo_create(surface.get()));
    cairo_rectangle(cr.get(), 0, 0, target.width, target.height);
    cairo_clip(cr.get());
    Canvas canvas(cr.get(), target.width, target.height);
    paint(canvas);
  }
  cairo_surface_flush(surface.get());
  return true;
}

}  // namespace cvn::gfx
