// A small HTTP/1.1 server for tests: listens on 127.0.0.1 on an ephemeral port, answers each
// request from a handler on its own thread, records what it received, and stops with the object.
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
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendContentLength = true;              // false: the end of the body is the closed connection
  std::vector<std::string> pieces;            // non-empty: the body, sent piece by piece...
  std::size_t pieceSize = 0;                  // > 0: the body goes out in pieces of this size...
  std::chrono::milliseconds pieceDelay{0};    // ...with this pause between them
  std::chrono::milliseconds delayBeforeReply{0};
  bool closeWithoutReply = false;             // hang up after reading the request
  std::optional<std::size_t> closeAfterBytes; // hang up after this many body bytes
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

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Pause(std::chrono::milliseconds d) const;  // false when the server stops meanwhile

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

}  // namespace cvn::test
