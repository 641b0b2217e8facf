// A small HTTP/1.1 server for tests: listens on 127.0.0.1 on an ephemeral port, answers each
// request from a handler on its own thread, records what it received, and stops with the object.
// A reply can be scripted to fail the way broken servers and links do: hang up or reset after
// some bytes, stall, announce a wrong length, send chunks without the last one, drip slowly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cvn::test {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  // How a reply ends once `endAfterBytes` body bytes are out (the whole body when unset).
  enum class End {
    kComplete,  // as a reply should: the rest of the body, then the end of the reply
    kClose,     // the server hangs up
    kReset,     // the server's side resets the connection (TCP RST)
    kStall,     // nothing more is sent; the connection stays open until the client leaves
  };

  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendContentLength = true;             // false: the end of the body is the closed connection
  std::optional<std::size_t> contentLength;  // announce this length instead of the body's
  bool chunked = false;                      // Transfer-Encoding: chunked, one chunk per piece...
  bool lastChunk = true;                     // ...ended by the zero-size chunk, unless false
  std::vector<std::string> pieces;           // non-empty: the body, sent piece by piece...
  std::size_t pieceSize = 0;                 // > 0: the body goes out in pieces of this size...
  std::chrono::milliseconds pieceDelay{0};   // ...with this pause between them
  std::chrono::milliseconds delayBeforeReply{0};
  bool closeWithoutReply = false;              // hang up after reading the request
  bool stallWithoutReply = false;              // read the request, then never answer
  std::optional<std::size_t> closeAfterBytes;  // hang up after this many body bytes
  End end = End::kComplete;
  std::optional<std::size_t> endAfterBytes;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;
  std::vector<HttpRequest> Requests() const;
  // Waits until at least n requests have been received.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  static HttpResponse Text(std::string body, int status = 200);
  // What a file server answers with `body` to `request`. With `honourRanges`, every reply says
  // "Accept-Ranges: bytes", and a request for "Range: bytes=FIRST-" or "bytes=FIRST-LAST" gets
  // 206 with those bytes (to the end at most) and their Content-Range, or 416 with
  // "Content-Range: bytes */SIZE" when FIRST is at or past the end; without, or for any other
  // request, 200 with the whole body.
  static HttpResponse File(const HttpRequest& request, const std::string& body, bool honourRanges);

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Pause(std::chrono::milliseconds d) const;  // false when the server stops meanwhile
  void HoldUntilClientLeaves(int fd) const;       // or until the server stops

  Handler handler_;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 whose listening socket has its queue of connections full: a new connection
// is never accepted, so connecting hangs until the client gives up. Open as long as the object.
class NeverAcceptingPort {
 public:
  NeverAcceptingPort();
  ~NeverAcceptingPort();
  NeverAcceptingPort(const NeverAcceptingPort&) = delete;
  NeverAcceptingPort& operator=(const NeverAcceptingPort&) = delete;
  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;

 private:
  int listener_ = -1;
  int filler_ = -1;  // the one connection the queue takes
  int port_ = 0;
};

}  // namespace cvn::test
