// Closes the message boxes that a program started by a test shows, as a player would with the
// box's close button, so that a run which stops with a box can end.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace cvn::test {

class BoxCloser {
 public:
  // Watches the X display `display` (":N") on a thread of its own and closes every top-level
  // window titled `title` that belongs to a process running the program file `program`.
  BoxCloser(std::string title, std::string program, std::string display);
  ~BoxCloser();
  BoxCloser(const BoxCloser&) = delete;
  BoxCloser& operator=(const BoxCloser&) = delete;

  // How many boxes it has closed so far.
  int closed() const { return closed_.load(); }

 private:
  void Watch();

  std::string title_;
  std::string program_;
  std::string display_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

}  // namespace cvn::test
