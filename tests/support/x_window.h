// A plain X window of "another program", for tests of the launcher's window search.
#pragma once

#include <string>

namespace cvn::test {

class ForeignWindow {
 public:
  // A mapped window with that title on `display` (":N").
  ForeignWindow(const std::string& title, const std::string& display);
  ~ForeignWindow();
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;

  bool ok() const { return display_ != nullptr; }
  unsigned long id() const { return window_; }
  // Whether it lies above every other top-level window.
  bool IsTopmost() const;
  bool HasFocus() const;

 private:
  void* display_;
  unsigned long window_ = 0;
};

}  // namespace cvn::test
