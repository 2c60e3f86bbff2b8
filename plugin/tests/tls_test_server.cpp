/*
 * Runs a blocking TLS server on one background thread, which the constructor starts once the
 * certificate, key, listening socket and wake pipe are ready. The thread polls the socket together
 * with the pipe and finishes one connection before it accepts the next. The reply and the last
 * request are shared with the test's threads under one mutex. The destructor writes a byte that
 * nothing reads, so every later poll sees it too, and joins the thread before it closes the
 * descriptors the thread uses.
 */
#include "plugin/tests/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace sorvex::testing {

namespace {

int bindLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int unusedLoopbackPort() {
  int port = 0;
  ::close(bindLoopback(port));
  return port;
}

TlsTestServer::TlsTestServer(const std::string& certFile, const std::string& keyFile) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that leaves early must not end the test
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new");
  mContext = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("certificate or key not readable: " + certFile);
  }
  mListen = bindLoopback(mPort);
  if (::listen(mListen, 8) != 0 || ::pipe2(mWake, O_CLOEXEC) != 0) {
    ::close(mListen);
    SSL_CTX_free(ctx);
    throw std::runtime_error("listen");
  }
  mThread = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
  const char stop = 1;
  (void)!::write(mWake[1], &stop, 1);
  mThread.join();
  ::close(mListen);
  ::close(mWake[0]);
  ::close(mWake[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(mContext));
}

void TlsTestServer::setReply(TestReply reply) {
  std::lock_guard<std::mutex> l(mLock);
  mReply = std::move(reply);
}

std::string TlsTestServer::lastRequest() const {
  std::lock_guard<std::mutex> l(mLock);
  return mLastRequest;
}

void TlsTestServer::serve() {
  for (;;) {
    pollfd fds[2] = {{mListen, POLLIN, 0}, {mWake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested before the listener, so a stop wins over a client that is already waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int client = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serveOne(client);
    ::close(client);
  }
}

void TlsTestServer::serveOne(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(mContext));
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, client);
  // A failed handshake is neither counted nor recorded, so a client that rejects the certificate
  // leaves requestCount as it was. OpenSSL's error queue belongs to the thread and is emptied
  // before the next connection uses it.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  TestReply reply;
  {
    std::lock_guard<std::mutex> l(mLock);
    mLastRequest = request;
    reply = mReply;
  }
  // Raised after mLastRequest is stored and before the reply goes out: a test that sees the new
  // count reads the matching request.
  ++mRequests;
  if (reply.holdBack) {
    // Until the test ends or the client goes away.
    pollfd fds[2] = {{client, POLLIN, 0}, {mWake[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
  } else {
    std::string text = "HTTP/1.1 " + reply.status + "\r\nConnection: close\r\n" + reply.headers;
    if (reply.sendLength) text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    text += "\r\n" + reply.body;
    size_t done = 0;
    while (done < text.size()) {
      const int n = SSL_write(ssl, text.data() + done, static_cast<int>(text.size() - done));
      // A client may hang up in mid-reply, for example on an oversized body; the rest is then
      // dropped.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace sorvex::testing
