// A small HTTPS server for tests: 127.0.0.1, ephemeral port, a certificate for the address
// 127.0.0.1 made at start (self-signed, or issued by the test CA below), one connection at a
// time on its own thread, every request answered "200 OK" with the same body (a HEAD request with
// its head only). It records how
// each connection ended, so a test can tell a refused handshake from a delivered request, and
// (when it keeps connections open) how many connections a client needed. Stops with the object.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace cvn::test {

struct TlsOptions {
  bool issuedByTestCa = false;  // false: self-signed, so nobody vouches for it
  std::string body;             // the body of every answer
  // false: one request per connection ("Connection: close"); true: the connection stays open
  // for more requests until the client leaves or is idle for `idleLimit`.
  bool keepAlive = false;
  // How long the server waits for a client's next bytes (and for its own writes) on a connection.
  std::chrono::seconds idleLimit{3};
  // A HEAD request is answered as HTTP says, without the body; with false it gets no answer at
  // all, and the server waits for the client to leave (or the idle limit).
  bool answerHead = true;
};

class TlsServer {
 public:
  explicit TlsServer(TlsOptions options = {});
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;
  // The certificate in PEM form: what a client must trust to talk to this server (when it is
  // self-signed).
  const std::string& CertificatePem() const { return certPem_; }
  // The test CA's certificate in PEM form, the same for every server of the test program. No
  // system trusts it; a test adds it to the trust of its own environment.
  static const std::string& TestCaPem();

  struct Connection {
    bool handshakeDone = false;
    std::string request;                // head and body as received; empty when none arrived
    std::vector<std::string> requests;  // every request of the connection in order (the first is `request`)
  };
  std::vector<Connection> Connections() const;  // ended connections, in order
  bool WaitForConnections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const;
  };
  void AcceptLoop();
  Connection Serve(int fd);
  bool keepAlive_ = false;
  std::chrono::seconds idleLimit_{3};
  bool answerHead_ = true;

  std::string certPem_;
  std::string reply_;
  std::size_t replyHead_ = 0;  // the length of reply_'s head (status line and fields)
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  UniqueFd listen_;
  UniqueFd wakeRead_, wakeWrite_;  // closing wakeWrite_ stops the acceptor
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace cvn::test
