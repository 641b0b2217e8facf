// The launcher's progress bar: the standard control's range and position, painted as two flat
// colour bands (a track over the whole client area and the done part from the left edge).
// Every member runs on the UI thread; other threads go through ui::Invoke.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/display/canvas.h"

namespace cvn {
namespace ui {
class Widget;
}

class CProgress {
 public:
  static constexpr gfx::Rgb kTrackColour{27, 126, 218};
  static constexpr gfx::Rgb kFillColour{138, 206, 249};

  CProgress();
  ~CProgress();
  CProgress(const CProgress&) = delete;
  CProgress& operator=(const CProgress&) = delete;

  // Creates the on-screen bar (needs the display): a child widget with a 1-pixel border whose
  // client area is painted by Paint. The owner places it. Before Create the object keeps range
  // and position only. Creating twice keeps the first widget.
  void Create();
  // The on-screen bar, or nullptr before Create.
  ui::Widget* widget() const { return widget_.get(); }

  // The range as the 16-bit-word message gives it, and as the 32-bit one gives it.
  void SetRange(std::uint16_t lower, std::uint16_t upper);
  void SetRange32(int lower, int upper);
  // Sets the position (kept within the range); returns the previous one.
  int SetPos(int pos);
  int GetPos() const;
  std::pair<int, int> GetRange() const;

  // The paint handler: repaints the on-screen bar at once (nothing before Create).
  void OnPaint();

  // Paints the bar onto a canvas the size of the client area: the track colour everywhere,
  // then the fill from the left edge to pos * (width / (upper - lower)) truncated, clipped at
  // the right edge; only the track when upper equals lower.
  void Paint(gfx::Canvas& canvas) const;

 private:
  int lower_ = 0;
  int upper_ = 100;
  int pos_ = 0;
  std::unique_ptr<ui::Widget> widget_;
};

}  // namespace cvn
