// A 32-bit picture in memory and the PNG codec behind it.
//
// Pixels are four bytes each, in the order blue, green, red, alpha, rows `stride` bytes apart
// from the top row down: the layout of a 32-bit device-independent bitmap and of cairo's
// 32-bit surfaces on this (little-endian) machine. Whether the colour bytes are premultiplied
// by alpha is the owner's business: the decoder gives them straight, the loader of the
// launcher's pictures premultiplies them, and drawing (platform/display/canvas) expects premultiplied
// colour when `hasAlpha` is set. A picture without alpha keeps 255 in its alpha bytes and is
// drawn opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::gfx {

struct Bgra {
  std::uint8_t b = 0, g = 0, r = 0, a = 0;
  friend bool operator==(const Bgra&, const Bgra&) = default;
};

struct Image {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row: width * 4
  bool hasAlpha = false;
  std::vector<std::uint8_t> pixels;

  // A picture of the given size, every byte zero (transparent black), or an empty picture
  // when the size is not positive or too large to hold.
  static Image Make(int width, int height, bool hasAlpha);

  bool empty() const { return width <= 0 || height <= 0 || pixels.empty(); }
  void Clear() { *this = Image{}; }

  std::uint8_t* Row(int y) { return pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride); }
  const std::uint8_t* Row(int y) const {
    return pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
  }
  Bgra At(int x, int y) const;
  void Set(int x, int y, Bgra p);
};

// Pictures larger than this in either direction are refused by Make and by the decoder.
inline constexpr int kMaxImageSide = 16384;

// Decodes a PNG file held in memory into straight (not premultiplied) 8-bit BGRA. Palette,
// grey and 16-bit pictures are expanded to 8 bits per channel; a picture with an alpha channel
// or a transparency chunk gets hasAlpha, any other one alpha 255 and no hasAlpha. False (and
// `out` empty) when the data is not a PNG this decoder can read whole.
bool DecodePng(std::string_view data, Image& out);

// Encodes a picture of straight BGRA as PNG: 8-bit RGBA when it has alpha, 8-bit RGB when not.
// Used by tools and tests. False when the picture is empty or encoding fails.
bool EncodePng(const Image& image, std::string& out);

}  // namespace cvn::gfx
