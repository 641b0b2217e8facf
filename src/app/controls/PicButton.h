// The launcher's image buttons (minimize, close): a push button whose face is a picture blended
// over the window beneath it. The face looks the same in every state (no hover, pressed, focus
// or disabled look) and a click anywhere in the button's rectangle, transparent pixels
// included, is a click. Every member runs on the UI thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/image.h"

namespace cvn {
namespace gfx {
class Canvas;
}
namespace ui {
class Widget;
}

class CPicButton {
 public:
  CPicButton();
  ~CPicButton();
  CPicButton(const CPicButton&) = delete;
  CPicButton& operator=(const CPicButton&) = delete;

  // Creates the on-screen button (needs the display); the owner then places it. Until then the
  // object only holds its face. Creating twice keeps the first widget.
  void Create();
  // The on-screen button, or nullptr before Create.
  ui::Widget* widget() const { return widget_.get(); }

  // What the owner hears on a click (the button's clicked notification).
  void SetOnClicked(std::function<void()> onClicked);

  // The face painting: m_image at its own size from the top-left corner, blended source-over
  // when it has alpha (premultiplied) and copied opaque when not; an empty face paints
  // nothing, leaving what lies beneath.
  void OnEraseBkgnd(gfx::Canvas& canvas) const;

  // The face: filled by the owner with LoadPngResource once the button exists; empty until then.
  gfx::Image m_image;

 private:
  std::unique_ptr<ui::Widget> widget_;
  std::function<void()> onClicked_;
};

}  // namespace cvn
