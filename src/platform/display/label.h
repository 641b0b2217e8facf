// A one-line text label (the main window's status text). UI thread only: other threads reach it
// through ui::Invoke.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/display/canvas.h"

struct _GtkWidget;

namespace cvn::ui {

class TextLabel {
 public:
  TextLabel();
  ~TextLabel();
  TextLabel(const TextLabel&) = delete;
  TextLabel& operator=(const TextLabel&) = delete;

  // Makes the label with its first text, shown, its text from the top-left corner of its place;
  // ui::Window::Put places it. It has no background: the window shows through around the text.
  void Create(std::string_view utf8Text);
  // The look of the text: its colour and its size in points (the font stays the system's).
  void SetTextLook(gfx::Rgb colour, double points);
  bool IsCreated() const { return widget_ != nullptr; }

  void SetText(std::string_view utf8Text);
  std::string GetText() const;
  void Show();
  void Hide();
  bool IsVisible() const;

  // For tests: told of every change, after it happened: "text:<text>", "show" or "hide".
  using ChangeHook = std::function<void(const std::string& change)>;
  void SetChangeHookForTesting(ChangeHook hook) { hook_ = std::move(hook); }

 private:
  friend class Window;

  void Tell(const std::string& change) const {
    if (hook_) hook_(change);
  }

  _GtkWidget* widget_ = nullptr;  // one reference held
  ChangeHook hook_;
};

}  // namespace cvn::ui
