#include "app/controls/Progress.h"

#include <algorithm>

#include "platform/display/widget.h"

namespace cvn {

CProgress::CProgress() = default;
CProgress::~CProgress() = default;

void CProgress::Create() {
  if (widget_) return;
  widget_ = std::make_unique<ui::Widget>(true);
  widget_->SetPaint([this](gfx::Canvas& canvas) { Paint(canvas); });
}

void CProgress::SetRange(std::uint16_t lower, std::uint16_t upper) { SetRange32(lower, upper); }

void CProgress::SetRange32(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
  pos_ = std::clamp(pos_, std::min(lower_, upper_), std::max(lower_, upper_));
}

int CProgress::SetPos(int pos) {
  const int old = pos_;
  pos_ = std::clamp(pos, std::min(lower_, upper_), std::max(lower_, upper_));
  return old;
}

int CProgress::GetPos() const { return pos_; }
std::pair<int, int> CProgress::GetRange() const { return {lower_, upper_}; }

void CProgress::OnPaint() {
  if (widget_) widget_->PaintNow();
}

void CProgress::Paint(gfx::Canvas& canvas) const {
  const int width = canvas.width();
  const int height = canvas.height();
  canvas.FillRect(0, 0, width, height, kTrackColour);
  if (upper_ == lower_) return;
  // The filled width is pos * scale, not (pos - lower) * scale: with a lower limit above 0 the
  // bar fills before the position reaches the upper limit. The span is taken in double so a
  // range wider than an int does not overflow.
  const double scale = static_cast<double>(width) / (static_cast<double>(upper_) - static_cast<double>(lower_));
  const double right = pos_ * scale;
  // Truncation toward zero; limited to the client area first, which the clip would do anyway,
  // so no value outside int's range is converted.
  const int fillRight = right >= width ? width : right <= 0 ? 0 : static_cast<int>(right);
  canvas.FillRect(0, 0, fillRight, height, kFillColour);
}

}  // namespace cvn
