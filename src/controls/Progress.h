// The launcher's progress bar: the standard control's range and position, painted as two flat
// colour bands. Every member runs on the UI thread; other threads go through ui::Invoke.
#pragma once

#include <cstdint>
#include <utility>

namespace cvn {

class CProgress {
 public:
  CProgress();
  ~CProgress();
  CProgress(const CProgress&) = delete;
  CProgress& operator=(const CProgress&) = delete;

  // The range as the 16-bit-word message gives it, and as the 32-bit one gives it.
  void SetRange(std::uint16_t lower, std::uint16_t upper);
  void SetRange32(int lower, int upper);
  // Sets the position (kept within the range); returns the previous one.
  int SetPos(int pos);
  int GetPos() const;
  std::pair<int, int> GetRange() const;

  // The paint handler: paints the bar at once.
  void OnPaint();

 private:
  int lower_ = 0;
  int upper_ = 100;
  int pos_ = 0;
};

}  // namespace cvn
