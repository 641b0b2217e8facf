#include "app/controls/PngLoader.h"

#include <cstdint>

#include "platform/resources.h"

namespace cvn {

namespace {
constexpr std::string_view kPngType = "PNG";
}

void PremultiplyAlpha(gfx::Image& image) {
  for (int y = 0; y < image.height; ++y) {
    std::uint8_t* p = image.Row(y);
    for (int x = 0; x < image.width; ++x, p += 4) {
      const unsigned a = p[3];
      p[0] = static_cast<std::uint8_t>(p[0] * a / 255);
      p[1] = static_cast<std::uint8_t>(p[1] * a / 255);
      p[2] = static_cast<std::uint8_t>(p[2] * a / 255);
    }
  }
}

bool LoadPngResource(gfx::Image& image, int id) {
  image.Clear();
  if (id < 0) return false;
  const std::string* data = res::FindResource(kPngType, static_cast<std::uint32_t>(id));
  if (data == nullptr) return false;
  // An undecodable picture leaves the image empty, and the resource still counts as loaded.
  if (!gfx::DecodePng(*data, image)) return true;
  if (image.hasAlpha) PremultiplyAlpha(image);
  return true;
}

}  // namespace cvn
