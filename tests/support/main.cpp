// Test entry point: every test program runs with HOME in a fresh temporary folder, so nothing
// a test does can reach the real home folder; the folder is removed at the end. The XDG folders
// that would point elsewhere are cleared, so programs the tests start fall back under HOME too,
// but for the runtime folder, which a desktop session always has outside HOME: a temporary one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/fixtures.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  cvn::test::TempDir home("home");
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_DESKTOP_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  cvn::test::TempDir runtime("runtime");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  return RUN_ALL_TESTS();
}
