// Interim: range and position only; painting comes with the controls.
#include "controls/Progress.h"

#include <algorithm>

namespace cvn {

CProgress::CProgress() = default;
CProgress::~CProgress() = default;

// The 16-bit words widen unchanged, so SetRange(0, 65535) sets the same range as SetRange32(0,
// 65535).
void CProgress::SetRange(std::uint16_t lower, std::uint16_t upper) { SetRange32(lower, upper); }

void CProgress::SetRange32(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
  // Clamping between min and max keeps the position bounded even for a reversed range. For
  // example, SetRange32(100, 0) with pos 150 gives 100.
  pos_ = std::clamp(pos_, std::min(lower_, upper_), std::max(lower_, upper_));
}

int CProgress::SetPos(int pos) {
  const int old = pos_;
  pos_ = std::clamp(pos, std::min(lower_, upper_), std::max(lower_, upper_));
  return old;
}

int CProgress::GetPos() const { return pos_; }
std::pair<int, int> CProgress::GetRange() const { return {lower_, upper_}; }
void CProgress::OnPaint() {}

}  // namespace cvn
