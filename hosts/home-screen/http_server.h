// The home screen's HTTP/1.1 layer: one event loop on 127.0.0.1 that holds any number of idle or
// slow connections without a thread each, bounds every request head and body, refuses what
// another web page could send through the browser, and hands each admitted request to a plain
// handler, which answers at once or later from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string method;                        // HEAD is handed to a GET route as GET
  std::string path;                          // the target before any "?"
  std::map<std::string, std::string> query;  // decoded; the first of a repeated name
  std::string contentType;
  std::string body;

  // The query's value for the name, empty when absent.
  std::string parameter(const std::string& name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string mediaType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Hands the answer back: call it once, from any thread, which then sends what the socket takes
// at once. An answer for a connection that is gone is dropped.
using HttpReply = std::function<void(HttpAnswer)>;
using HttpHandler = std::function<void(const HttpRequest&, HttpReply)>;

// {"error":message}, with bytes that are no UTF-8 replaced.
std::string HttpErrorBody(const std::string& message);
// An answer with that status and {"error":message}.
HttpAnswer HttpError(int status, const std::string& message);

// Raises this process's descriptor limit to its hard limit; false when it cannot.
bool RaiseDescriptorLimit();

class HttpServer {
 public:
  // A connection that has not sent a whole request head in this time (or has sent nothing for
  // it between two requests) is closed.
  static constexpr std::chrono::seconds kHeadTimeout{10};
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
  static constexpr std::size_t kMaxFields = 100;
  static constexpr std::size_t kMaxBodyBytes = 1 << 20;
  // A body is read at least this fast, after a first allowance of kHeadTimeout.
  static constexpr std::size_t kMinBodyBytesPerSecond = 1024;
  static constexpr int kMaxRequestsPerConnection = 100;
  // Connections are bounded by the descriptor limit; when it is reached, the connection kept
  // longest for its next request is closed for the new one.
  static constexpr int kBacklog = 1024;

  HttpServer();
  // Stops serving; answers still owed are dropped.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // A handler for the path and method (GET routes take HEAD too). A blocking handler runs on a
  // small pool of threads; any other runs on the event loop and must not wait for anything.
  void route(const std::string& method, const std::string& path, HttpHandler handler,
             bool blocking = false);

  // Binds 127.0.0.1 at the port (0: a free one); false with a reason when it cannot.
  bool bind(int port, std::string* error);
  int port() const { return port_; }
  // Runs the event loop on this thread until stop(); call after bind().
  void serve();
  // Makes serve() return; safe from any thread.
  void stop();

  // The event loop, its routes and its connections' common parts.
  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};
