#include "delay_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace cvn::bench {
namespace {

using Clock = std::chrono::steady_clock;

// How long a wait may last before the stop flag and the deadline are looked at again.
constexpr auto kPollSlice = std::chrono::milliseconds(20);

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

UniqueFd ConnectLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw SystemError("socket");
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw SystemError("connect");
  return fd;
}

void SetNoDelayNonBlocking(int fd) {
  // The endpoints' own Nagle has already decided what to send: the proxy adds no waiting of its own.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// ppoll with a steady-clock deadline, at most one slice long.
int PollUntil(pollfd* fds, nfds_t n, Clock::time_point until) {
  auto wait = std::min<Clock::duration>(until - Clock::now(), kPollSlice);
  if (wait < Clock::duration::zero()) wait = Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  return ::ppoll(fds, n, &ts, nullptr);
}

}  // namespace

std::string LinkShape::Describe() const {
  char text[128];
  const double ms = static_cast<double>(delay.count()) / 1000.0;
  if (bytesPerSecond == 0) {
    std::snprintf(text, sizeof text, "%.0f ms each way, no cap", ms);
  } else {
    std::snprintf(text, sizeof text, "%.0f ms each way, cap %.0f MB/s per connection", ms,
                  static_cast<double>(bytesPerSecond) / 1e6);
  }
  return text;
}

// The two sockets of a proxied connection, shared by its two pumps; closed when both are done.
struct DelayProxy::Connection {
  UniqueFd client, target;
  void Cut() const {
    ::shutdown(client.get(), SHUT_RDWR);
    ::shutdown(target.get(), SHUT_RDWR);
  }
};

DelayProxy::DelayProxy(int targetPort, LinkShape shape, std::chrono::seconds lifetime)
    : shape_(shape), targetPort_(targetPort), deadline_(Clock::now() + lifetime) {
  listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_) throw SystemError("socket");
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_.get(), 64) != 0 ||
      ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw SystemError("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread(&DelayProxy::AcceptLoop, this);
}

DelayProxy::~DelayProxy() {
  stop_.store(true);
  acceptor_.join();  // after this no pump is added
  DropConnections();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
}

void DelayProxy::DropConnections() {
  std::lock_guard lock(mutex_);
  for (const auto& weak : connections_) {
    if (const auto c = weak.lock()) c->Cut();
  }
  connections_.clear();
}

// The acceptor's thread: connects each client to the target and starts its two pumps.
void DelayProxy::AcceptLoop() {
  while (!stop_.load() && Clock::now() < deadline_) {
    pollfd p{listen_.get(), POLLIN, 0};
    if (PollUntil(&p, 1, deadline_) <= 0) continue;
    UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    try {
      auto c = std::make_shared<Connection>();
      c->client = std::move(client);
      c->target = ConnectLoopback(targetPort_);
      SetNoDelayNonBlocking(c->client.get());
      SetNoDelayNonBlocking(c->target.get());
      accepted_.fetch_add(1);
      std::lock_guard lock(mutex_);
      std::erase_if(connections_, [](const auto& w) { return w.expired(); });
      connections_.push_back(c);
      pumps_.emplace_back(&DelayProxy::Pump, this, c, true);
      pumps_.emplace_back(&DelayProxy::Pump, this, c, false);
    } catch (const std::exception& e) {
      // The client sees its connection end; the benchmark then fails on its transfer.
      std::fprintf(stderr, "delay proxy: %s\n", e.what());
    }
  }
}

// One direction of a connection, on its own thread: reads what arrives, holds each piece until
// it is due and writes it on; ends the other side's writing when this side has ended.
void DelayProxy::Pump(std::shared_ptr<Connection> connection, bool toTarget) try {
  const int from = toTarget ? connection->client.get() : connection->target.get();
  const int to = toTarget ? connection->target.get() : connection->client.get();
  struct Piece {
    std::vector<char> bytes;
    std::size_t written = 0;
    Clock::time_point due;
  };
  struct InFlight {
    std::size_t bytes;
    Clock::time_point until;  // when its acknowledgement is back at the sender
  };
  std::deque<Piece> queue;
  std::deque<InFlight> inFlight;
  std::size_t inFlightBytes = 0;
  Clock::time_point linkFree{};  // with a cap: when the link has sent the pieces before
  bool ended = false;
  // Pieces small enough that a capped link sends each in about 5 ms, so its pace stays smooth.
  std::size_t pieceSize = 64 * 1024;
  if (shape_.bytesPerSecond > 0) pieceSize = std::clamp<std::size_t>(shape_.bytesPerSecond / 200, 4096, pieceSize);
  const auto delay = std::chrono::duration_cast<Clock::duration>(shape_.delay);

  while (!stop_.load()) {
    auto now = Clock::now();
    if (now >= deadline_) break;
    while (!inFlight.empty() && inFlight.front().until <= now) {
      inFlightBytes -= inFlight.front().bytes;
      inFlight.pop_front();
    }
    // Write what is due.
    bool blocked = false;
    while (!queue.empty() && queue.front().due <= now) {
      Piece& p = queue.front();
      const ssize_t n = ::send(to, p.bytes.data() + p.written, p.bytes.size() - p.written, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        blocked = true;
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        connection->Cut();  // the far side is gone: so is the connection
        return;
      }
      p.written += static_cast<std::size_t>(n);
      if (p.written == p.bytes.size()) queue.pop_front();
    }
    if (ended && queue.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    const bool room = !ended && inFlightBytes < shape_.window;
    pollfd fds[2];
    nfds_t n = 0;
    if (room) fds[n++] = pollfd{from, POLLIN, 0};
    if (blocked) fds[n++] = pollfd{to, POLLOUT, 0};
    Clock::time_point until = deadline_;
    if (!blocked && !queue.empty()) until = std::min(until, queue.front().due);
    if (!room && !inFlight.empty()) until = std::min(until, inFlight.front().until);
    if (PollUntil(fds, n, until) <= 0 || !room || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

    const std::size_t want = std::min(pieceSize, shape_.window - inFlightBytes);
    std::vector<char> bytes(want);
    const ssize_t got = ::recv(from, bytes.data(), want, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    now = Clock::now();
    if (got <= 0) {  // end of stream (or reset): pass the end on once the rest is delivered
      ended = true;
      continue;
    }
    bytes.resize(static_cast<std::size_t>(got));
    Clock::time_point sent = now;
    if (shape_.bytesPerSecond > 0) {
      const auto serialise = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(got) / static_cast<double>(shape_.bytesPerSecond)));
      sent = std::max(now, linkFree) + serialise;
      linkFree = sent;
    }
    const Clock::time_point due = sent + delay;
    inFlight.push_back({bytes.size(), due + delay});
    inFlightBytes += bytes.size();
    queue.push_back({std::move(bytes), 0, due});
  }
  connection->Cut();
} catch (const std::exception& e) {
  // Nothing may leave the thread: the connection ends instead, which its client sees.
  std::fprintf(stderr, "delay proxy: %s\n", e.what());
  connection->Cut();
}

std::chrono::microseconds MeasureHttpRoundTrip(int port, const std::string& path, int samples) {
  const UniqueFd fd = ConnectLoopback(port);
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::chrono::microseconds> times;
  for (int i = 0; i <= samples; ++i) {
    const auto t0 = Clock::now();
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw SystemError("round trip probe: send");
    }
    // A HEAD answer is its head alone.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("round trip probe: no answer within 10 s");
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("round trip probe: the connection ended");
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (i > 0) times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace cvn::bench
