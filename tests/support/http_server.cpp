/*
 * Serves scripted HTTP/1.1 replies on loopback for tests. The constructor binds port 0 and starts
 * an acceptor thread that gives each connection its own worker. A worker reads one request and
 * records it under the mutex, which wakes WaitForRequests. It then asks the handler for a reply
 * and sends it with the delays, piece boundaries, truncation and ending the reply asks for.
 * Shutdown goes through a pipe: closing its write end makes every poll on the read end return, so
 * accepting, reading, pausing and stalling all stop, and the destructor can join the acceptor and
 * then every worker.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace cvn::test {
namespace {

// MSG_NOSIGNAL turns a send to a client that has hung up into an error return instead of a SIGPIPE
// that would end the test process; short sends loop until all is out.
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int fds[2];
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("test HTTP server cannot listen");
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  // Port 0 let the kernel pick a free port, and getsockname read it back into addr.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  // stopping_ is set before the wake so any woken thread sees it, and the acceptor is joined first
  // so workers_ stops growing before it is swapped out and joined.
  stopping_ = true;
  ::close(wakeWrite_);  // wakes every poll on wakeRead_
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  ::close(wakeRead_);
}

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Any status other than 200 gets the reason "Status".
HttpResponse HttpServer::Text(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Status";
  r.body = std::move(body);
  return r;
}

HttpResponse HttpServer::File(const HttpRequest& request, const std::string& body, bool honourRanges) {
  HttpResponse r;
  r.body = body;
  if (!honourRanges) return r;
  r.headers = {{"Accept-Ranges", "bytes"}};
  const auto range = request.headers.find("range");
  if (range == request.headers.end()) return r;
  // "bytes=FIRST-" or "bytes=FIRST-LAST".
  std::string_view value = range->second;
  if (!value.starts_with("bytes=")) return r;
  value.remove_prefix(6);
  std::size_t first = 0, last = body.empty() ? 0 : body.size() - 1;
  const auto [dash, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (ec != std::errc() || dash == value.data() + value.size() || *dash != '-') return r;
  if (dash + 1 != value.data() + value.size()) {
    std::size_t asked = 0;
    const auto [end, lastEc] = std::from_chars(dash + 1, value.data() + value.size(), asked);
    // A malformed value or a LAST below FIRST falls back to 200 with the whole body.
    if (lastEc != std::errc() || end != value.data() + value.size() || asked < first) return r;
    last = std::min(last, asked);
  }
  if (first >= body.size()) {
    r.status = 416;
    r.reason = "Range Not Satisfiable";
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
    r.body.clear();
    return r;
  }
  r.status = 206;
  r.reason = "Partial Content";
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(body.size()));
  r.body = body.substr(first, last - first + 1);
  return r;
}

// The wake pipe becomes readable only when the server stops, so a poll returning 0 means the pause
// ran its full length.
bool HttpServer::Pause(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return !stopping_;
  pollfd p{wakeRead_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0 && !stopping_;
}

void HttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Any readiness on the wake pipe, including the hangup from its closed write end, ends the
    // loop.
    if (stopping_ || fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }
}

// Serves exactly one request per connection and always answers with "Connection: close".
void HttpServer::Serve(int fd) {
  std::string data;
  char buf[65536];
  std::size_t headerEnd = std::string::npos;
  HttpRequest req;
  std::size_t contentLength = 0;
  auto readMore = [&]() -> bool {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // 30 s without data, the client closing, or the server stopping abandons the request before it
    // is recorded.
    if (::poll(fds, 2, 30000) <= 0 || fds[1].revents) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return;
  }
  {
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    // Header names are stored in lower case with leading spaces trimmed from their values, and a
    // repeated header keeps its last value.
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[Lower(line.substr(0, colon))] = value;
      }
      pos = end + 2;
    }
    // Without Content-Length the body is taken as empty.
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) contentLength = std::stoul(it->second);
  }
  while (data.size() - (headerEnd + 4) < contentLength) {
    if (!readMore()) return;
  }
  req.body = data.substr(headerEnd + 4, contentLength);
  {
    // The request is recorded before the handler runs, so WaitForRequests can return while the
    // reply is still being built or held back.
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  cv_.notify_all();

  HttpResponse resp = handler_(req);
  // pieceSize 4 with a 10-byte body gives cuts 4, 8, 10, while pieces {"ab","cde"} give the body
  // "abcde" and cuts 2, 5, 5, where the repeated end sends nothing.
  std::vector<std::size_t> cuts;  // where each piece ends
  if (!resp.pieces.empty()) {
    resp.body.clear();
    for (const auto& p : resp.pieces) cuts.push_back((resp.body += p).size());
  } else if (resp.pieceSize > 0) {
    for (std::size_t off = resp.pieceSize; off < resp.body.size(); off += resp.pieceSize) cuts.push_back(off);
  }
  cuts.push_back(resp.body.size());
  // The delay comes first, and closeWithoutReply then hangs up before any byte of the reply.
  if (!Pause(resp.delayBeforeReply) || resp.closeWithoutReply) return;
  if (resp.stallWithoutReply) {
    HoldUntilClientLeaves(fd);
    return;
  }
  HttpResponse::End end = resp.end;
  // Only limit body bytes go out: with 10 bytes, endAfterBytes 6 and closeAfterBytes 4, limit is 4
  // and the ending becomes kClose, while closeAfterBytes 8 would change nothing.
  std::size_t limit = std::min(resp.body.size(), resp.endAfterBytes.value_or(resp.body.size()));
  if (resp.closeAfterBytes && *resp.closeAfterBytes < limit) {
    limit = *resp.closeAfterBytes;
    end = HttpResponse::End::kClose;
  }
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  if (resp.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (resp.sendContentLength) {
    // contentLength changes only the announced length, never the bytes sent.
    head += "Content-Length: " + std::to_string(resp.contentLength.value_or(resp.body.size())) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!SendAll(fd, head.data(), head.size())) return;
  if (cuts.size() > 1) {
    int one = 1;  // push each piece out on its own
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::size_t off = 0;
  for (std::size_t cut : cuts) {
    if (off >= limit && limit < resp.body.size()) break;
    if (off > 0 && !Pause(resp.pieceDelay)) return;
    const std::size_t stop = std::min(cut, limit);
    // The chunk header announces the whole piece even when limit cuts it short: with off 4, cut 8
    // and limit 6 it says 4 but carries 2 bytes.
    if (resp.chunked && cut > off) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", cut - off);
      if (!SendAll(fd, size, std::strlen(size))) return;
    }
    if (stop > off && !SendAll(fd, resp.body.data() + off, stop - off)) return;
    if (stop < cut) break;  // the fault strikes inside this piece
    if (resp.chunked && cut > off && !SendAll(fd, "\r\n", 2)) return;
    off = stop;
  }
  const bool whole = limit == resp.body.size();
  // The zero-size chunk goes out only when the whole body was sent, chunked, with lastChunk set
  // and a kComplete ending.
  if (whole && resp.chunked && resp.lastChunk && end == HttpResponse::End::kComplete && !SendAll(fd, "0\r\n\r\n", 5))
    return;
  // A body cut short cannot end as kComplete, so that case is treated as kClose.
  switch (whole ? end : (end == HttpResponse::End::kComplete ? HttpResponse::End::kClose : end)) {
    case HttpResponse::End::kReset: {
      linger hard{1, 0};  // closing now sends a reset instead of the orderly end
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      // Returning without shutdown lets the worker's close send the reset.
      return;
    }
    case HttpResponse::End::kStall: HoldUntilClientLeaves(fd); return;
    case HttpResponse::End::kClose:
    case HttpResponse::End::kComplete: break;
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket closes.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  ::poll(fds, 2, 2000);
}

// Reads and discards whatever the client sends, until the client closes, an error occurs, or the
// server stops.
void HttpServer::HoldUntilClientLeaves(int fd) const {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || fds[1].revents) return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }
}

NeverAcceptingPort::NeverAcceptingPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A queue of no places takes one connection; the listener never accepts it, and the kernel
  // drops every later request to connect, so the client retries until its own limit.
  if (listener_ < 0 || filler_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("test port that never accepts: cannot set up");
  }
  port_ = ntohs(addr.sin_port);
}

NeverAcceptingPort::~NeverAcceptingPort() {
  ::close(filler_);
  ::close(listener_);
}

std::string NeverAcceptingPort::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace cvn::test
