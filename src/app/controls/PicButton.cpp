/*
 * Builds the on-screen widget on demand and routes its paint and click callbacks back into the
 * face painting and the owner's click handler.
 */
#include "app/controls/PicButton.h"

#include "platform/display/canvas.h"
#include "platform/display/widget.h"

namespace cvn {

CPicButton::CPicButton() = default;
CPicButton::~CPicButton() = default;

void CPicButton::Create() {
  if (widget_) return;
  widget_ = std::make_unique<ui::Widget>(false);
  // The callbacks capture `this`; the widget is owned by widget_, so it goes when the button does.
  widget_->SetPaint([this](gfx::Canvas& canvas) { OnEraseBkgnd(canvas); });
  widget_->SetClick([this] {
    // A click before SetOnClicked finds an empty handler and does nothing.
    if (onClicked_) onClicked_();
  });
}

void CPicButton::SetOnClicked(std::function<void()> onClicked) { onClicked_ = std::move(onClicked); }

void CPicButton::OnEraseBkgnd(gfx::Canvas& canvas) const { canvas.DrawImage(m_image, 0, 0); }

}  // namespace cvn
