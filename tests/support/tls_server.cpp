#include "support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace cvn::test {
namespace {

// Lets unique_ptr free each OpenSSL object with its own free function, chosen at compile time.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

// Any failure while building keys, certificates or the listening socket throws, naming the step,
// so a test fails at construction instead of running against a half-made server.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS server: ") + what);
}

// Builds the extension from its textual config form, with the certificate as both subject and
// issuer context, and appends it at the end (-1) of the certificate's extension list.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  Check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// A certificate for 127.0.0.1 signed by its own key: valid in every way except that nobody
// vouches for it.
std::pair<KeyPtr, CertPtr> MakeSelfSigned() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  // The stored value 2 means X.509 version 3, which the extensions added below need.
  Check(cert && X509_set_version(cert.get(), 2) == 1, "certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day ahead, so a small clock difference does not make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the signature below uses the certificate's own key, which is what
  // makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");
  return {std::move(key), std::move(cert)};
}

// The test CA: one key and certificate per test program.
struct TestCa {
  KeyPtr key;
  CertPtr cert;
  std::string pem;
};

// Declared ahead because Ca() stores the CA certificate's PEM and ToPem is defined further down.
std::string ToPem(X509* cert);

const TestCa& Ca() {
  // A function-local static: built on the first call, once per process even with several threads
  // calling, and shared by every server, so TestCaPem is the same for all of them.
  static const TestCa ca = [] {
    TestCa c;
    c.key.reset(EVP_EC_gen("P-256"));
    Check(c.key != nullptr, "CA key generation");
    c.cert.reset(X509_new());
    Check(c.cert && X509_set_version(c.cert.get(), 2) == 1, "CA certificate");
    // Serial 2, distinct from the self-signed (1) and issued (3) certificates.
    ASN1_INTEGER_set(X509_get_serialNumber(c.cert.get()), 2);
    X509_gmtime_adj(X509_getm_notBefore(c.cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.cert.get()), 86400);
    X509_set_pubkey(c.cert.get(), c.key.get());
    X509_NAME* name = X509_get_subject_name(c.cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvane test CA"), -1,
                               -1, 0);
    X509_set_issuer_name(c.cert.get(), name);
    AddExtension(c.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    // Restricts the CA key to signing certificates and revocation lists.
    AddExtension(c.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    Check(X509_sign(c.cert.get(), c.key.get(), EVP_sha256()) > 0, "CA signing");
    c.pem = ToPem(c.cert.get());
    return c;
  }();
  return ca;
}

// A certificate for 127.0.0.1 issued by the test CA.
std::pair<KeyPtr, CertPtr> MakeIssued() {
  const TestCa& ca = Ca();
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  Check(cert && X509_set_version(cert.get(), 2) == 1, "certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 3);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer name is copied from the CA's subject and the signature below is made with the CA
  // key, so a client can chain this certificate to TestCaPem.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
  // CA:FALSE with serverAuth marks it as an end-entity server certificate.
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  Check(X509_sign(cert.get(), ca.key.get(), EVP_sha256()) > 0, "signing");
  return {std::move(key), std::move(cert)};
}

// Writes the PEM text into a memory BIO and copies out the n bytes it holds; the BIO is freed only
// after the copy, when bio goes out of scope.
std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// Defined out of line so the header needs only the opaque SSL_CTX type.
void TlsServer::CtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

const std::string& TlsServer::TestCaPem() { return Ca().pem; }

TlsServer::TlsServer(TlsOptions options) {
  // key and cert live only to the end of the constructor, after the context below has been given
  // them.
  auto [key, cert] = options.issuedByTestCa ? MakeIssued() : MakeSelfSigned();
  certPem_ = ToPem(cert.get());
  keepAlive_ = options.keepAlive;
  idleLimit_ = options.idleLimit;
  answerHead_ = options.answerHead;
  // Example: body "hello" without keep-alive gives "HTTP/1.1 200 OK\r\nContent-Length:
  // 5\r\nConnection: close\r\n\r\n"; replyHead_ is the length up to and including the blank line,
  // so a HEAD answer sends exactly that head.
  reply_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(options.body.size()) +
           (keepAlive_ ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  replyHead_ = reply_.size();
  reply_ += options.body;
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  Check(ctx_ && SSL_CTX_use_certificate(ctx_.get(), cert.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) == 1,
        "context");

  listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address leaves port 0, so bind picks a free port; getsockname then writes the
  // chosen one back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The pipe's read end becomes readable when the write end is closed, which is how the destructor
  // wakes the acceptor's poll.
  int fds[2];
  Check(listen_ && ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listen_.get(), 16) == 0 &&
            ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::pipe2(fds, O_CLOEXEC) == 0,
        "cannot listen");
  wakeRead_ = UniqueFd(fds[0]);
  wakeWrite_ = UniqueFd(fds[1]);
  port_ = ntohs(addr.sin_port);
  // Started last, once every member AcceptLoop reads has its value.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsServer::~TlsServer() {
  // poll then sees end of file on the read end and AcceptLoop returns; a connection being served
  // finishes first, bounded by the idle limit.
  wakeWrite_.Reset();  // wakes the acceptor's poll
  acceptor_.join();
}

std::string TlsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// A copy taken under the lock, since the acceptor thread may be appending.
std::vector<TlsServer::Connection> TlsServer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool TlsServer::WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock before waiting and after each wake, so connections
  // that ended earlier count; false when the timeout passes with fewer than n.
  return cv_.wait_for(lock, timeout, [&] { return connections_.size() >= n; });
}

void TlsServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    // No timeout. On EINTR both revents stay zero, so the loop goes round again; any other poll
    // error ends the thread.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Any event on the wake pipe ends the thread, even with a connection waiting to be accepted.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    // A client that stalls cannot hold the server (and its owner's destructor) for long.
    timeval limit{static_cast<time_t>(idleLimit_.count()), 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Served on this thread, so a second client waits in the listen backlog (16) until this
    // connection ends.
    Connection c = Serve(conn.get());
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(std::move(c));
    }
    // Notified after the lock is released, waking every WaitForConnections caller to recheck its
    // count.
    cv_.notify_all();
  }
}

TlsServer::Connection TlsServer::Serve(int fd) {
  Connection c;
  SslPtr ssl(SSL_new(ctx_.get()));
  // A setup or handshake failure returns handshakeDone false and no requests, which is how a test
  // tells a refused certificate from a delivered request.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return c;
  if (SSL_accept(ssl.get()) != 1) {
    // Clears OpenSSL's per-thread error queue so the next connection's calls do not see these
    // errors.
    ERR_clear_error();
    return c;
  }
  c.handshakeDone = true;
  char buf[4096];
  std::string pending;  // bytes received and not yet part of a whole request
  for (;;) {
    std::size_t headEnd = std::string::npos;
    std::size_t bodyLength = 0;
    for (;;) {
      // The head end is searched for once per request; Content-Length counts only when it appears
      // before that end, in this request's head, and is matched case-sensitively.
      if (headEnd == std::string::npos && (headEnd = pending.find("\r\n\r\n")) != std::string::npos) {
        const auto at = pending.find("Content-Length: ");
        if (at != std::string::npos && at < headEnd) bodyLength = std::stoul(pending.substr(at + 16));
      }
      // Example: a head ending at index 40 with "Content-Length: 5" needs 40 + 4 + 5 = 49 bytes
      // pending; fewer means another SSL_read.
      if (headEnd != std::string::npos && pending.size() >= headEnd + 4 + bodyLength) break;
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) {
        // The client left (or stalled); a request cut short is kept as it came.
        ERR_clear_error();
        // Leftover bytes, a partial head or body, are recorded as one more request.
        if (!pending.empty()) c.requests.push_back(pending);
        if (!c.requests.empty()) c.request = c.requests.front();
        return c;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    // Bytes past this request stay in pending as the start of the next one on a kept-alive
    // connection.
    c.requests.push_back(pending.substr(0, headEnd + 4 + bodyLength));
    pending.erase(0, headEnd + 4 + bodyLength);
    c.request = c.requests.front();
    const bool head = c.requests.back().starts_with("HEAD ");
    // Goes back to reading, so the connection ends only when the client closes or the idle limit
    // passes.
    if (head && !answerHead_) continue;  // no answer: the next read sees the client leave
    const std::size_t length = head ? replyHead_ : reply_.size();
    bool written = true;
    // Writes in pieces of at most 1 MiB (1 << 20), since SSL_write takes an int length; a HEAD
    // answer sends only the first replyHead_ bytes of reply_.
    for (std::size_t sent = 0; sent < length;) {
      const int n =
          SSL_write(ssl.get(), reply_.data() + sent, static_cast<int>(std::min<std::size_t>(length - sent, 1 << 20)));
      if (n <= 0) {
        written = false;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    // Without keep-alive, one answered request ends the connection; a failed write ends it either
    // way.
    if (!keepAlive_ || !written) break;
  }
  // Sends the TLS close notice; the socket itself is closed by AcceptLoop's UniqueFd after Serve
  // returns.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return c;
}

}  // namespace cvn::test
