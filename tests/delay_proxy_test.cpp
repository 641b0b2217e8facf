// The benchmarks' slow network (bench/delay_proxy.h): a round trip through it takes at least
// twice its one-way delay, many pieces sent at once are pipelined rather than delayed one after
// the other, a cap holds the rate down, and every byte arrives in order.
#include "delay_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace cvn {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Echoes every byte of one connection at a time on 127.0.0.1 until the object goes.
class EchoServer {
 public:
  EchoServer() : listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 4) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    stop_.store(true);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_.load()) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[65536];
      while (!stop_.load()) {
        pollfd q{c.get(), POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0 || ::send(c.get(), buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
  }
  UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `data` through the proxy to the echo server while reading the echo, and returns how
// long the whole echo took to come back; checks that it came back whole and in order.
Clock::duration EchoThrough(int port, const std::string& data) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto t0 = Clock::now();
  const auto deadline = t0 + 60s;
  std::size_t sent = 0;
  std::string echo;
  char buf[65536];
  while (echo.size() < data.size() && Clock::now() < deadline) {
    pollfd p{fd.get(), static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < data.size()) {
      const ssize_t n = ::send(fd.get(), data.data() + sent, std::min<std::size_t>(data.size() - sent, 16384),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) echo.append(buf, static_cast<std::size_t>(n));
    }
  }
  const auto took = Clock::now() - t0;
  EXPECT_EQ(echo.size(), data.size());
  EXPECT_TRUE(echo == data) << "the echo differs from what was sent";
  return took;
}

std::string Pattern(std::size_t bytes) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

TEST(DelayProxyTest, HoldsItsDelayEachWayAndPipelines) {
  EchoServer echo;
  bench::DelayProxy proxy(echo.port(), bench::LinkShape{50ms});
  // One byte there and back: two one-way delays at least.
  EXPECT_GE(EchoThrough(proxy.port(), "x"), 100ms);
  // 2 MiB in 16 KiB pieces (128 of them, each delayed 50 ms each way): pipelined, the whole
  // echo takes about one round trip; delayed one piece after the other, it would take 12.8 s.
  const auto took = EchoThrough(proxy.port(), Pattern(2 << 20));
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(proxy.Accepted(), 2u);
}

TEST(DelayProxyTest, CapsTheRateOfEachDirection) {
  EchoServer echo;
  // 1 MB/s each way: 1 MiB takes at least 1 s to go there (and the echo, pipelined, as long
  // to come back).
  bench::DelayProxy proxy(echo.port(), bench::LinkShape{0ms, 1000000});
  const auto took = EchoThrough(proxy.port(), Pattern(1 << 20));
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 30s);
}

TEST(DelayProxyTest, WindowLimitsTheBytesInFlight) {
  EchoServer echo;
  // 64 KiB in flight over a 100 ms round trip: at most 640 KiB/s each way, so 1 MiB takes
  // well over a second even with no cap.
  bench::DelayProxy proxy(echo.port(), bench::LinkShape{50ms, 0, 64 * 1024});
  EXPECT_GE(EchoThrough(proxy.port(), Pattern(1 << 20)), 1500ms);
}

}  // namespace
}  // namespace cvn
