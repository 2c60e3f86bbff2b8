#pragma once
// A small HTTPS server for the update-check tests: one thread on 127.0.0.1 (an ephemeral port)
// that answers every request with the reply set last, one request per connection, and counts
// what it was asked. Only loopback is ever used.
//
// Threads: the server's own thread serves; setReply and the readers may be called from any
// thread. The destructor stops and joins the thread, also while a reply is held back.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace sorvex::testing {

struct TestReply {
  std::string status = "200 OK";  // after "HTTP/1.1 "
  std::string headers;            // extra header lines, each ending "\r\n"
  std::string body;
  bool sendLength = true;         // Content-Length, else the body ends with the connection
  bool holdBack = false;          // read the request, then answer nothing until stopped
};

class TlsTestServer {
 public:
  TlsTestServer(const std::string& certFile, const std::string& keyFile);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return mPort; }
  void setReply(TestReply reply);
  int requestCount() const { return mRequests.load(); }
  std::string lastRequest() const;  // the request line and headers

 private:
  void serve();
  void serveOne(int client);

  void* mContext = nullptr;  // SSL_CTX*
  int mListen = -1;
  int mWake[2] = {-1, -1};
  int mPort = 0;
  mutable std::mutex mLock;
  TestReply mReply;
  std::string mLastRequest;
  std::atomic<int> mRequests{0};
  std::thread mThread;
};

// The port of a socket bound and closed at once: nothing listens there.
int unusedLoopbackPort();

}  // namespace sorvex::testing
