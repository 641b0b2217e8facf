#include "app/controls/PngLoader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "platform/resources.h"

namespace cvn {

namespace {

constexpr std::string_view kPngType = "PNG";

// A picture being decoded ahead (its resource exists): the thread writes `image`, which is read
// only once it is joined.
struct Ahead {
  Ahead() = default;
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() {
    if (thread.joinable()) thread.join();
  }
  gfx::Image image;
  std::thread thread;
};

// The pictures decoded ahead and not taken yet, by resource id. Main thread only.
std::map<int, std::unique_ptr<Ahead>>& Aheads() {
  static std::map<int, std::unique_ptr<Ahead>> aheads;
  return aheads;
}

// Decodes `data` into `image` as LoadPngResource does. Nothing may leave a thread: a failure
// leaves the image empty, as an undecodable picture does.
void Decode(const std::string& data, gfx::Image& image) {
  try {
    if (gfx::DecodePng(data, image) && image.hasAlpha) PremultiplyAlpha(image);
  } catch (...) {
    image.Clear();
  }
}

}  // namespace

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

void LoadPngResourceAhead(int id) {
  if (id < 0 || Aheads().contains(id)) return;
  const std::string* data = res::FindResource(kPngType, static_cast<std::uint32_t>(id));
  if (data == nullptr) return;
  auto ahead = std::make_unique<Ahead>();
  Ahead* target = ahead.get();
  // The resource's bytes live as long as the module's resources: the whole run.
  ahead->thread = std::thread([data, target] { Decode(*data, target->image); });
  Aheads().emplace(id, std::move(ahead));
}

bool LoadPngResource(gfx::Image& image, int id) {
  image.Clear();
  if (id < 0) return false;
  if (const auto found = Aheads().find(id); found != Aheads().end()) {
    std::unique_ptr<Ahead> ahead = std::move(found->second);
    Aheads().erase(found);
    ahead->thread.join();
    image = std::move(ahead->image);
    return true;
  }
  const std::string* data = res::FindResource(kPngType, static_cast<std::uint32_t>(id));
  if (data == nullptr) return false;
  // An undecodable picture leaves the image empty, and the resource still counts as loaded.
  if (!gfx::DecodePng(*data, image)) return true;
  if (image.hasAlpha) PremultiplyAlpha(image);
  return true;
}

}  // namespace cvn
