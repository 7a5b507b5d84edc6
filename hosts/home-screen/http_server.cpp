#include "hosts/home-screen/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>

#include "hosts/home-screen/http_request.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// After an answer that closes the connection, what the client still sends is read and dropped
// for this long, so that the closing does not reset the connection before the answer is read.
constexpr std::chrono::seconds kLingerTime{2};
// While descriptors have run out, accepting waits this long before it tries again.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::size_t kBlockingThreads = 4;
// One thread runs the loop (serve()'s): answers are sent by the threads that make them, so the
// loop only reads requests, and a hand-off between loop threads would cost a wake-up a request.
constexpr int kLoopThreads = 1;

}  // namespace

bool RaiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

namespace {
class Session;
}  // namespace

struct HttpServer::State {
  std::vector<HttpRoute> routes;
  // The connections that wait for their next request, the longest waiting first: when
  // descriptors run out, these make room for new clients.
  std::mutex keptMutex;
  std::list<std::weak_ptr<Session>> kept;
  asio::io_context io{kLoopThreads};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};
  int port = 0;
  // Declared last, so that it is joined first: its jobs may still post answers to the loop.
  asio::thread_pool pool{kBlockingThreads};

  void accept();
  // Closes the connection that has waited longest for its next request; false when none waits.
  bool closeLongestKept();
};

namespace {

// One connection: reads a request head within its deadline, judges it, reads its body at the
// pace required, hands it to its route and writes the answer; then the next request, or the end.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::State* server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), buffer_(2 * HttpServer::kMaxHeadBytes) {}

  void readHead() {
    if (served_ > 0) keep();
    parser_.emplace();
    PrepareHeadParser(*parser_);
    stream_.expires_after(HttpServer::kHeadTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onHead(error); });
  }

  // Closes a connection that waits for its next request; from any thread.
  void closeKept() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // Whether it is in the server's list of kept connections; guarded by the list's mutex.
  bool listed = false;
  std::list<std::weak_ptr<Session>>::iterator keptAt;

 private:
  void keep() {
    std::lock_guard<std::mutex> lock(server_->keptMutex);
    keptAt = server_->kept.insert(server_->kept.end(), weak_from_this());
    listed = true;
  }

  void unkeep() {
    std::lock_guard<std::mutex> lock(server_->keptMutex);
    if (listed) server_->kept.erase(keptAt);
    listed = false;
  }

  void onHead(beast::error_code error) {
    unkeep();
    head_ = false;
    if (error) {
      std::optional<HttpAnswer> failure = HeadFailure(error);
      if (!failure) return close();
      return refuse(*failure, true);
    }
    // A refusal of a HEAD has no body either, and one the client asked to close closes.
    head_ = parser_->get().method() == http::verb::head;
    HeadJudgement judged = JudgeHead(*parser_, server_->port, server_->routes);
    if (judged.refusal) {
      bool last =
          ++served_ >= HttpServer::kMaxRequestsPerConnection || !parser_->get().keep_alive();
      return refuse(*judged.refusal, judged.close || last);
    }
    route_ = judged.route;
    head_ = judged.head;
    if (parser_->is_done()) return dispatch();

    AdmitBody(*parser_);
    bodyStart_ = Clock::now();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      headOut_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(HttpServer::kHeadTimeout);
      auto sent = [self = shared_from_this()](beast::error_code failed, std::size_t) {
        if (failed) return self->close();
        self->readBody();
      };
      asio::async_write(stream_, asio::buffer(headOut_), sent);
      return;
    }
    readBody();
  }

  // The body may take the head's time, and then a second for every KiB it has brought.
  void readBody() {
    std::size_t received = parser_->get().body().size();
    stream_.expires_at(
        bodyStart_ + HttpServer::kHeadTimeout +
        std::chrono::milliseconds(received * 1000 / HttpServer::kMinBodyBytesPerSecond));
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onBody(error); });
  }

  void onBody(beast::error_code error) {
    if (error) {
      std::optional<HttpAnswer> failure = BodyFailure(error);
      if (!failure) return close();
      return refuse(*failure, true);
    }
    if (!parser_->is_done()) return readBody();
    dispatch();
  }

  void dispatch() {
    keepAlive_ = parser_->get().keep_alive() && ++served_ < HttpServer::kMaxRequestsPerConnection;
    HttpRequest request = TakeRequest(*parser_, head_);
    parser_.reset();

    // Nothing of the client's is read while its answer is made: the handler bounds that time.
    stream_.expires_never();
    waiting_ = true;
    auto self = shared_from_this();
    HttpReply reply = [self](HttpAnswer answer) { self->answered(std::move(answer)); };
    const HttpHandler& handler = route_->handler;
    if (route_->blocking) {
      asio::post(server_->pool, [handler, request = std::move(request), reply]() {
        Run(handler, request, reply);
      });
    } else {
      Run(handler, request, reply);
    }
  }

  static void Run(const HttpHandler& handler, const HttpRequest& request, const HttpReply& reply) {
    try {
      handler(request, reply);
    } catch (const std::exception&) {
      reply(HttpError(500, "the request failed"));
    }
  }

  // Runs on the thread that made the answer, once; a second answer is dropped.
  void answered(HttpAnswer answer) {
    if (!waiting_.exchange(false)) return;
    write(std::move(answer), !keepAlive_);
  }

  // A refusal before the body was read closes the connection: the body must never be read as
  // a request of its own.
  void refuse(HttpAnswer answer, bool close) { write(std::move(answer), close); }

  // Nothing else touches the socket while an answer is owed, so the thread that made it sends
  // at once what the socket takes, head and body in one call, and the client need not wait for
  // the loop to wake; the loop then writes the rest, if any, and goes on with the connection.
  void write(HttpAnswer answer, bool close) {
    headOut_ = AnswerHead(answer, close);
    bodyOut_ = head_ ? std::string() : std::move(answer.body);
    std::size_t sent = sendNow();
    // The client of a last answer reads to the end: it is told at once that no more follows.
    if (close && sent == headOut_.size() + bodyOut_.size()) {
      sendingShut_ = ::shutdown(stream_.socket().native_handle(), SHUT_WR) == 0;
    }
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), sent, close] { self->writeRest(sent, close); });
  }

  // What the socket takes without waiting; 0 when it takes nothing or failed (the loop's write
  // then sees the failure).
  std::size_t sendNow() {
    iovec parts[2] = {{headOut_.data(), headOut_.size()}, {bodyOut_.data(), bodyOut_.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = bodyOut_.empty() ? 1 : 2;
    ssize_t sent;
    do {
      sent = ::sendmsg(stream_.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? 0 : static_cast<std::size_t>(sent);
  }

  void writeRest(std::size_t sent, bool close) {
    std::array<asio::const_buffer, 2> parts = {asio::buffer(headOut_), asio::buffer(bodyOut_)};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
    rest.consume(sent);
    if (beast::buffer_bytes(rest) == 0) return written(beast::error_code(), close);
    // A client that does not take its answer is not waited for long.
    std::size_t left = beast::buffer_bytes(rest);
    stream_.expires_after(HttpServer::kHeadTimeout + std::chrono::seconds(left >> 20));
    auto done = [self = shared_from_this(), close](beast::error_code error, std::size_t) {
      self->written(error, close);
    };
    asio::async_write(stream_, rest, done);
  }

  void written(beast::error_code error, bool last) {
    headOut_.clear();
    bodyOut_.clear();
    bodyOut_.shrink_to_fit();
    if (error) return close();
    if (last) return linger();
    readHead();
  }

  void linger() {
    beast::error_code ignored;
    if (!sendingShut_) stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Most clients have closed by now: their connection goes without a timer.
    if (drainedAtOnce()) return close();
    stream_.expires_after(kLingerTime);
    drain();
  }

  // Reads what is there without waiting; true when the client has closed its side (or the
  // connection failed), false when it may still send. A few reads at most, so that a client
  // that keeps sending cannot hold the loop here.
  bool drainedAtOnce() {
    for (int reads = 0; reads < 4; ++reads) {
      ssize_t n =
          ::recv(stream_.socket().native_handle(), discard_.data(), discard_.size(), MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return false;
  }

  void drain() {
    stream_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  HttpServer::State* server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<HttpRequestParser> parser_;
  const HttpRoute* route_ = nullptr;
  bool head_ = false;
  bool keepAlive_ = false;
  // The last answer went whole and the sending side was shut after it.
  bool sendingShut_ = false;
  // An answer is owed: set on the connection's strand, cleared by the thread that answers.
  std::atomic<bool> waiting_{false};
  int served_ = 0;
  Clock::time_point bodyStart_;
  std::string headOut_;
  std::string bodyOut_;
  std::array<char, 16384> discard_;
};

}  // namespace

void HttpServer::State::accept() {
  // Each connection runs on a strand of its own, so that the loop's threads never share one.
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (error == asio::error::no_descriptors || error.value() == ENFILE ||
        error == asio::error::no_buffer_space || error == asio::error::no_memory) {
      // A connection kept for its next request yields its descriptor to a new client; the
      // accept is tried again after its close, which goes first on the loop's one thread.
      if (closeLongestKept()) return asio::post(io, [this] { accept(); });
      // The listening socket stays readable while descriptors are out: waiting, not spinning.
      acceptPause.expires_after(kAcceptPause);
      acceptPause.async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    if (!error) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(this, std::move(socket))->readHead();
    }
    // Accepting again tries at once and mostly finds no one: the new connection's request,
    // whose head is already read, goes first.
    asio::post(io, [this] { accept(); });
  });
}

bool HttpServer::State::closeLongestKept() {
  std::shared_ptr<Session> longest;
  {
    std::lock_guard<std::mutex> lock(keptMutex);
    while (!longest && !kept.empty()) {
      longest = kept.front().lock();
      if (longest) longest->listed = false;
      kept.pop_front();
    }
  }
  if (longest) longest->closeKept();
  return longest != nullptr;
}

HttpServer::HttpServer() : state_(std::make_shared<State>()) {}

HttpServer::~HttpServer() {
  stop();
  state_->pool.join();
}

void HttpServer::route(const std::string& method, const std::string& path, HttpHandler handler,
                       bool blocking) {
  state_->routes.push_back({method, path, std::move(handler), blocking});
}

bool HttpServer::bind(int port, std::string* error) {
  beast::error_code failed;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  tcp::acceptor& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), failed);
  // Reusing the address lets a restart bind while old connections linger; sharing the port
  // (SO_REUSEPORT) would let another program take our requests, so it is never set.
  if (!failed) acceptor.set_option(tcp::acceptor::reuse_address(true), failed);
  if (!failed) acceptor.bind(endpoint, failed);
  if (!failed) acceptor.listen(kBacklog, failed);
  if (failed) {
    beast::error_code ignored;
    acceptor.close(ignored);
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (is the port in use?)";
    return false;
  }
  port_ = state_->port = acceptor.local_endpoint().port();
  return true;
}

void HttpServer::serve() {
  state_->accept();
  state_->io.run();
}

void HttpServer::stop() {
  state_->io.stop();
}
