// A slow network on loopback for the network benchmarks: a TCP proxy on 127.0.0.1 that holds
// every byte for a fixed one-way delay in each direction, optionally caps each connection's
// rate, and limits the bytes in flight as a receive window does on a real route.
//
// This kernel has no netem queueing discipline, so the delay is made in user space. That delays
// everything the endpoints exchange (HTTP, TLS handshakes included) but not the TCP handshake:
// connect() to the proxy completes at once, and the proxy connects to its target at loopback
// speed when it accepts. A fresh connection through the proxy therefore costs one round trip
// less than on a real route of the same delay.
//
// How a direction works (one thread each, two per connection): a piece read from one side at
// time t is due at the other side at t + delay (with a cap: at the time the capped link has
// finished sending it, + delay), so pieces follow each other as on a line with that latency and
// the delay is not paid once per piece. A piece counts against the window from its read until
// one delay after it was due (its acknowledgement's way back); while the window is full, the
// proxy reads no more from that side and TCP's own flow control holds the sender.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace cvn::bench {

struct LinkShape {
  std::chrono::microseconds delay{0};         // one way, the same in each direction
  std::uint64_t bytesPerSecond = 0;           // per connection and direction; 0: no cap
  std::size_t window = std::size_t{4} << 20;  // bytes in flight per direction

  bool Shaped() const { return delay.count() > 0 || bytesPerSecond > 0; }
  std::string Describe() const;  // "50 ms each way, cap 20 MB/s per connection"
};

class DelayProxy {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and forwards each connection to
  // 127.0.0.1:targetPort. Stops by itself after `lifetime` (every connection is cut then),
  // or with the object.
  DelayProxy(int targetPort, LinkShape shape, std::chrono::seconds lifetime = std::chrono::seconds(600));
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  const LinkShape& shape() const { return shape_; }
  std::size_t Accepted() const { return accepted_.load(); }
  // Cuts every open connection (both sides see the end of the stream), so the next client
  // connection starts cold. Any thread.
  void DropConnections();

 private:
  struct Connection;
  void AcceptLoop();
  void Pump(std::shared_ptr<Connection> connection, bool toTarget);

  const LinkShape shape_;
  const int targetPort_;
  const std::chrono::steady_clock::time_point deadline_;
  UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;  // guards connections_ and pumps_
  std::vector<std::weak_ptr<Connection>> connections_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

// The time of one HTTP exchange on an open connection to 127.0.0.1:port (HEAD `path`, HTTP/1.1,
// kept alive): the median of `samples` after a first one that opens the connection. Through a
// DelayProxy this is its round trip as the endpoints see it. Throws when the exchange fails.
std::chrono::microseconds MeasureHttpRoundTrip(int port, const std::string& path, int samples = 5);

}  // namespace cvn::bench
