// The benchmarks' slow route as a tool, for trying a program by hand on a route with latency:
//
//   delay-proxy TARGET_PORT [--delay-ms MS] [--cap-mb-per-s N] [--seconds N]
//
// Listens on an ephemeral port of 127.0.0.1 (printed as "127.0.0.1:PORT" on the first line) and
// forwards every connection to 127.0.0.1:TARGET_PORT, MS milliseconds later each way, capped at
// N * 10^6 bytes/s per connection and direction (delay_proxy.h; the TCP handshake is not
// delayed). Ends after --seconds (default 600), or on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "delay_proxy.h"

int main(int argc, char** argv) try {
  if (argc < 2) {
    std::fprintf(stderr, "usage: delay-proxy TARGET_PORT [--delay-ms MS] [--cap-mb-per-s N] [--seconds N]\n");
    return 2;
  }
  const int target = std::stoi(argv[1]);
  cvn::bench::LinkShape shape;
  long seconds = 600;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--delay-ms") shape.delay = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    else if (arg == "--cap-mb-per-s") shape.bytesPerSecond = static_cast<std::uint64_t>(std::stod(argv[i + 1]) * 1e6);
    else if (arg == "--seconds") seconds = std::stol(argv[i + 1]);
    else throw std::invalid_argument("unknown option " + arg);
  }
  // Blocked before the proxy's threads start, so they inherit the mask and only sigtimedwait
  // below takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const cvn::bench::DelayProxy proxy(target, shape, std::chrono::seconds(seconds));
  std::printf("127.0.0.1:%d\n%s; ends in %ld s or on SIGINT/SIGTERM\n", proxy.port(), shape.Describe().c_str(),
              seconds);
  std::fflush(stdout);
  const timespec wait{static_cast<time_t>(seconds), 0};
  sigtimedwait(&stop, nullptr, &wait);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "delay-proxy: %s\n", e.what());
  return 2;
}
