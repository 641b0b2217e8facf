// What the benchmarks share for judging their timing goals on a machine that may be busy.
//
// Each benchmark measures the peer and us in pairs, one right after the other, and judges the
// median of the per-pair ratios: a burst of load from elsewhere then slows both halves of the
// pairs it falls on, instead of only the runs of one side. A timing goal missed while the
// machine was overloaded (the 1-minute load average from /proc/loadavg above the processor
// count at any sample of the run) gives a warning, not a failure: the figures are not
// evidence then. Wrong output and lost records always fail, whatever the load.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace cvn::bench {

// The median of the values (the upper middle one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Samples the load average between measurements (the 1-minute figure moves slowly, so samples
// between runs of a few seconds miss nothing) and judges the timing goals. One thread only.
class LoadWatch {
 public:
  // CVN_BENCH_LOADAVG names another file in /proc/loadavg's format: the ctest cases of the
  // judgement give a quiet and a busy machine that way.
  LoadWatch() : processors_(std::max(1u, std::thread::hardware_concurrency())) {
    const char* file = std::getenv("CVN_BENCH_LOADAVG");
    if (file != nullptr && *file != '\0') file_ = file;
    Sample();
  }

  // Reads the load average; a machine without one counts as quiet.
  void Sample() {
    std::ifstream in(file_);
    double one = 0;
    if (in >> one) highest_ = std::max(highest_, one);
  }

  double highest() const { return highest_; }
  unsigned processors() const { return processors_; }
  bool Busy() const { return highest_ > processors_; }

  // The exit code for a timing goal: 0 when met; when missed, 1 on a quiet machine, or 0 and
  // a warning naming the load when it was busy. `goal` says what was missed.
  int Judge(bool missed, const char* goal) {
    Sample();
    std::printf("load average: highest %.2f during the run, %u processors\n", highest_, processors_);
    if (!missed) return 0;
    if (Busy()) {
      std::printf(
          "WARNING: %s, but the load average reached %.2f on %u processors: the machine was busy, "
          "so this is not counted as a failure; run again on an idle machine\n",
          goal, highest_, processors_);
      return 0;
    }
    std::printf("FAIL: %s\n", goal);
    return 1;
  }

 private:
  std::string file_ = "/proc/loadavg";
  unsigned processors_;
  double highest_ = 0;
};

}  // namespace cvn::bench
