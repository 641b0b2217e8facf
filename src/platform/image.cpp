#include "platform/image.h"

#include <png.h>

#include <bit>
#include <utility>

namespace cvn::gfx {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the BGRA byte order is cairo's 32-bit pixel layout only on little-endian machines");

// Owner of libpng's simplified-API state: png_image_free releases whatever a failed or
// finished read left behind.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

Image Image::Make(int width, int height, bool hasAlpha) {
  Image image;
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return image;
  image.width = width;
  image.height = height;
  image.stride = width * 4;
  image.hasAlpha = hasAlpha;
  image.pixels.assign(static_cast<std::size_t>(image.stride) * static_cast<std::size_t>(height), 0);
  return image;
}

Bgra Image::At(int x, int y) const {
  const std::uint8_t* p = Row(y) + static_cast<std::size_t>(x) * 4;
  return Bgra{p[0], p[1], p[2], p[3]};
}

void Image::Set(int x, int y, Bgra v) {
  std::uint8_t* p = Row(y) + static_cast<std::size_t>(x) * 4;
  p[0] = v.b;
  p[1] = v.g;
  p[2] = v.r;
  p[3] = v.a;
}

bool DecodePng(std::string_view data, Image& out) {
  out.Clear();
  // libpng's simplified API reports errors through its return values (it catches its own
  // longjmp), so no jump crosses our frames.
  PngImage png;
  if (png_image_begin_read_from_memory(&png.image, data.data(), data.size()) == 0) return false;
  const bool hasAlpha = (png.image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const auto w = static_cast<int>(png.image.width);
  const auto h = static_cast<int>(png.image.height);
  if (png.image.width > static_cast<png_uint_32>(kMaxImageSide) ||
      png.image.height > static_cast<png_uint_32>(kMaxImageSide)) {
    return false;
  }
  Image image = Image::Make(w, h, hasAlpha);
  if (image.empty()) return false;
  // 8-bit sRGB output: straight alpha, colour passed through as stored for sRGB-like files.
  // A picture without alpha gets 255 in the filler byte.
  png.image.format = PNG_FORMAT_BGRA;
  if (png_image_finish_read(&png.image, nullptr, image.pixels.data(), image.stride, nullptr) == 0) return false;
  out = std::move(image);
  return true;
}

bool EncodePng(const Image& image, std::string& out) {
  out.clear();
  if (image.empty()) return false;
  std::vector<std::uint8_t> rows;
  png_int_32 rowStride = image.stride;
  const std::uint8_t* source = image.pixels.data();
  if (!image.hasAlpha) {
    // Three bytes a pixel for an RGB file.
    rowStride = image.width * 3;
    rows.resize(static_cast<std::size_t>(rowStride) * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
      const std::uint8_t* s = image.Row(y);
      std::uint8_t* d = rows.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowStride);
      for (int x = 0; x < image.width; ++x) {
        d[3 * x + 0] = s[4 * x + 0];
        d[3 * x + 1] = s[4 * x + 1];
        d[3 * x + 2] = s[4 * x + 2];
      }
    }
    source = rows.data();
  }
  PngImage png;
  png.image.width = static_cast<png_uint_32>(image.width);
  png.image.height = static_cast<png_uint_32>(image.height);
  png.image.format = image.hasAlpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  png_alloc_size_t size = 0;
  if (png_image_write_get_memory_size(png.image, size, 0, source, rowStride, nullptr) == 0 || size == 0) return false;
  std::string buffer(size, '\0');
  if (png_image_write_to_memory(&png.image, buffer.data(), &size, 0, source, rowStride, nullptr) == 0) return false;
  buffer.resize(size);
  out = std::move(buffer);
  return true;
}

}  // namespace cvn::gfx
