// A small HTTP server on loopback for tests, whose answers the test writes byte by byte, so that
// it can misbehave on purpose: break a connection, promise one length and send another, stall.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpTestRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class HttpTestServer {
 public:
  // Called on the connection's own thread; writes its answer on fd with Send. The connection is
  // closed when it returns.
  using Handler =
      std::function<void(int fd, const HttpTestRequest& request, HttpTestServer& server)>;

  explicit HttpTestServer(Handler handler);
  // Ends stalled handlers (Stall returns) and waits for every connection's thread.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::string url(const std::string& path) const;
  int port() const { return port_; }
  std::vector<HttpTestRequest> requests();
  // The most connections whose handlers ran at one time.
  int mostAtOnce();

  // Writes all of bytes; false when the peer is gone.
  static bool Send(int fd, const std::string& bytes);
  // Waits until the server ends or the time has passed.
  void stall(std::chrono::milliseconds time);

 private:
  void accept();
  void serve(int fd);

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable ending_;
  bool stopping_ = false;
  int running_ = 0;
  int most_ = 0;
  std::vector<HttpTestRequest> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// "HTTP/1.1 STATUS\r\n" with the fields and an empty line.
std::string HttpHead(const std::string& status, const std::vector<std::string>& fields);
