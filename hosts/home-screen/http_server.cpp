#include "hosts/home-screen/http_server.h"

#include <sys/resource.h>

// Beast's views are the standard's, as everywhere else in the project.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>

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

struct Route {
  std::string method;
  std::string path;
  HttpHandler handler;
  bool blocking = false;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component: "+" is a space and %HH a byte; a broken escape stays as it stands.
std::string Decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    std::string name = Decoded(pair.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : Decoded(pair.substr(equals + 1));
    values.emplace(std::move(name), std::move(value));
  }
  return values;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string Serialized(const HttpAnswer& answer, bool head, bool close) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(answer.status)));
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  out += "Content-Type: " + answer.mediaType + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += answer.body;
  return out;
}

}  // namespace

std::string HttpRequest::parameter(const std::string& name) const {
  auto found = query.find(name);
  return found == query.end() ? std::string() : found->second;
}

std::string HttpErrorBody(const std::string& message) {
  using Json = nlohmann::json;
  return Json({{"error", message}}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpAnswer HttpError(int status, const std::string& message) {
  return {status, HttpErrorBody(message), "application/json", {}};
}

bool RaiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

struct HttpServer::State {
  std::vector<Route> routes;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};
  int port = 0;
  // Declared last, so that it is joined first: its jobs may still post answers to the loop.
  asio::thread_pool pool{kBlockingThreads};

  void accept();
};

namespace {

// One connection: reads a request head within its deadline, judges it, reads its body at the
// pace required, hands it to its route and writes the answer; then the next request, or the end.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::State* server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), buffer_(2 * HttpServer::kMaxHeadBytes) {}

  void readHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(HttpServer::kMaxHeadBytes));
    // The body's bound is judged after the Host, Origin, path and method, in that order. (No
    // limit is written as the largest: this Beast compares a length with an empty optional as
    // greater.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(HttpServer::kHeadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code error, std::size_t) { self->onHead(error); });
  }

 private:
  using Parser = http::request_parser<http::string_body>;

  void onHead(beast::error_code error) {
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
      return refuse(HttpError(431, "request head too large"), true);
    }
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::eof ||
        error == asio::error::operation_aborted || error == asio::error::connection_reset) {
      return close();
    }
    if (error) return refuse(HttpError(400, "malformed request"), true);

    const auto& request = parser_->get();
    bool bodyLeft = !parser_->is_done();
    std::size_t fields = static_cast<std::size_t>(std::distance(request.begin(), request.end()));
    if (fields > HttpServer::kMaxFields) return refuse(HttpError(431, "too many header fields"), true);
    // A repeated field would be read one way here and another way by whatever stands between.
    if (request.count(http::field::host) > 1) return refuse(HttpError(400, "more than one Host"), bodyLeft);
    if (request.count(http::field::content_length) > 1 ||
        (request.count(http::field::content_length) == 1 && !AllDigits(request[http::field::content_length]))) {
      return refuse(HttpError(400, "more than one Content-Length"), true);
    }
    if (request.count(http::field::origin) > 1) return refuse(HttpError(403, "more than one Origin"), bodyLeft);

    // A foreign Host is DNS rebinding, a foreign Origin a cross-site request.
    std::string port = std::to_string(server_->port);
    std::string_view host = request[http::field::host];
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) return refuse(HttpError(403, "foreign Host"), bodyLeft);
    if (request.count(http::field::origin) == 1) {
      std::string_view origin = request[http::field::origin];
      if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
        return refuse(HttpError(403, "foreign Origin"), bodyLeft);
      }
    }

    std::string_view target = request.target();
    std::string_view path = target.substr(0, target.find('?'));
    route_ = nullptr;
    for (const Route& candidate : server_->routes) {
      if (candidate.path == path) route_ = &candidate;
    }
    if (route_ == nullptr) return refuse(HttpError(404, "no such path"), bodyLeft);
    bool get = route_->method == "GET";
    std::string_view method = request.method_string();
    head_ = get && method == "HEAD";
    if (method != route_->method && !head_) {
      HttpAnswer refusal = HttpError(405, "method not allowed");
      refusal.headers.emplace_back("Allow", get ? "GET, HEAD" : route_->method);
      return refuse(std::move(refusal), bodyLeft);
    }
    auto length = parser_->content_length();
    if (length && *length > HttpServer::kMaxBodyBytes) return refuse(HttpError(413, "body too large"), true);

    if (!bodyLeft) return dispatch();
    parser_->body_limit(HttpServer::kMaxBodyBytes);
    bodyStart_ = Clock::now();
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(HttpServer::kHeadTimeout);
      asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code failed, std::size_t) {
        if (failed) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // The body may take the head's time, and then a second for every KiB it has brought.
  void readBody() {
    std::size_t received = parser_->get().body().size();
    stream_.expires_at(bodyStart_ + HttpServer::kHeadTimeout +
                       std::chrono::milliseconds(received * 1000 / HttpServer::kMinBodyBytesPerSecond));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code error, std::size_t) { self->onBody(error); });
  }

  void onBody(beast::error_code error) {
    if (error == http::error::body_limit) return refuse(HttpError(413, "body too large"), true);
    if (error == beast::error::timeout || error == asio::error::eof || error == http::error::end_of_stream ||
        error == asio::error::operation_aborted || error == asio::error::connection_reset || error == http::error::partial_message) {
      return close();
    }
    if (error) return refuse(HttpError(400, "malformed request body"), true);
    if (!parser_->is_done()) return readBody();
    dispatch();
  }

  void dispatch() {
    Parser::value_type& message = parser_->get();
    HttpRequest request;
    request.method = head_ ? "GET" : std::string(message.method_string());
    std::string_view target = message.target();
    std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = ParseQuery(target.substr(question + 1));
    request.contentType = std::string(message[http::field::content_type]);
    request.body = std::move(message.body());
    keepAlive_ = message.keep_alive() && ++served_ < HttpServer::kMaxRequestsPerConnection;
    parser_.reset();

    // Nothing of the client's is read while its answer is made: the handler bounds that time.
    stream_.expires_never();
    waiting_ = true;
    auto self = shared_from_this();
    HttpReply reply = [self](HttpAnswer answer) {
      asio::post(self->stream_.get_executor(),
                 [self, answer = std::move(answer)]() mutable { self->answered(std::move(answer)); });
    };
    const HttpHandler& handler = route_->handler;
    if (route_->blocking) {
      asio::post(server_->pool, [handler, request = std::move(request), reply]() { Run(handler, request, reply); });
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

  void answered(HttpAnswer answer) {
    if (!waiting_) return;
    waiting_ = false;
    write(answer, !keepAlive_);
  }

  // A refusal before the body was read closes the connection: the body must never be read as
  // a request of its own.
  void refuse(HttpAnswer answer, bool close) {
    head_ = false;
    write(answer, close);
  }

  void write(const HttpAnswer& answer, bool close) {
    out_ = Serialized(answer, head_, close);
    // A client that does not take its answer is not waited for long.
    stream_.expires_after(HttpServer::kHeadTimeout + std::chrono::seconds(out_.size() >> 20));
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this(), close](beast::error_code error, std::size_t) {
      self->out_.clear();
      self->out_.shrink_to_fit();
      if (error) return self->close();
      if (close) return self->linger();
      self->readHead();
    });
  }

  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code error, std::size_t) {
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
  std::optional<Parser> parser_;
  const Route* route_ = nullptr;
  bool head_ = false;
  bool keepAlive_ = false;
  bool waiting_ = false;
  int served_ = 0;
  Clock::time_point bodyStart_;
  std::string out_;
  std::array<char, 16384> discard_;
};

}  // namespace

void HttpServer::State::accept() {
  acceptor.async_accept(io, [this](beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space ||
        error == asio::error::no_memory) {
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
    accept();
  });
}

HttpServer::HttpServer() : state_(std::make_shared<State>()) {}

HttpServer::~HttpServer() {
  stop();
  state_->pool.join();
}

void HttpServer::route(const std::string& method, const std::string& path, HttpHandler handler, bool blocking) {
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
