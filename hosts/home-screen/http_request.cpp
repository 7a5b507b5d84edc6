/*
 * Turns the bytes of one connection into judged requests, and answers back into bytes, keeping no
 * state between calls. A new parser goes through PrepareHeadParser before its head is read; the
 * head then goes to JudgeHead, or its read error to HeadFailure. Only an admitted head with a body
 * still to come needs AdmitBody and further reads, whose errors go to BodyFailure. TakeRequest
 * comes last, since it empties the parser's body. Refusals are ordinary answers built by
 * HttpError, so they pass through AnswerHead like those of the routes.
 */
#include "hosts/home-screen/http_request.h"

#include <boost/asio/error.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Gives -1 for anything but a hex digit, which is how Decoded recognises a broken escape.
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
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool AllDigits(std::string_view text) {
  // The lambda takes unsigned char because isdigit is undefined for negative values, which a plain
  // char above 127 may have.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The ends of a connection that leave nothing to answer.
bool IsEnd(const beast::error_code& error) {
  return error == http::error::end_of_stream || error == http::error::partial_message ||
         error == beast::error::timeout || error == asio::error::eof ||
         error == asio::error::operation_aborted || error == asio::error::connection_reset;
}

}  // namespace

// A missing parameter and an empty one both come back as an empty string; a caller that must tell
// them apart looks in the query map.
std::string HttpRequest::parameter(const std::string& name) const {
  auto found = query.find(name);
  return found == query.end() ? std::string() : found->second;
}

std::string HttpErrorBody(const std::string& message) {
  using Json = nlohmann::json;
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw when a
  // message holds such bytes.
  return Json({{"error", message}}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpAnswer HttpError(int status, const std::string& message) {
  return {status, HttpErrorBody(message), "application/json", {}};
}

void PrepareHeadParser(HttpRequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(HttpServer::kMaxHeadBytes));
  // The body's bound is judged after the Host, Origin, path and method. (No limit is written
  // as the largest: this Beast takes an empty limit for one smaller than any length.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

std::optional<HttpAnswer> HeadFailure(const beast::error_code& error) {
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    return HttpError(431, "request head too large");
  }
  if (IsEnd(error)) return std::nullopt;
  return HttpError(400, "malformed request");
}

std::optional<HttpAnswer> BodyFailure(const beast::error_code& error) {
  if (error == http::error::body_limit) return HttpError(413, "body too large");
  // No answer here means that the caller just closes the connection.
  if (IsEnd(error)) return std::nullopt;
  return HttpError(400, "malformed request body");
}

HeadJudgement JudgeHead(const HttpRequestParser& parser, int port,
                        const std::vector<HttpRoute>& routes) {
  const auto& request = parser.get();
  // A head without a body leaves the parser done, so a refusal of it can keep the connection;
  // otherwise the unread body would be taken for the next request.
  bool bodyLeft = !parser.is_done();
  auto refuse = [&](int status, const std::string& message, bool close) {
    HeadJudgement judged;
    judged.refusal = HttpError(status, message);
    judged.close = close;
    return judged;
  };
  std::size_t fields = static_cast<std::size_t>(std::distance(request.begin(), request.end()));
  if (fields > HttpServer::kMaxFields) return refuse(431, "too many header fields", true);
  // A repeated field could be read one way here and another way by whatever stands between.
  if (request.count(http::field::host) > 1) return refuse(400, "more than one Host", bodyLeft);
  std::size_t lengths = request.count(http::field::content_length);
  // A list in a single field, such as "5, 5", fails the digit test and is refused too. The
  // connection closes even without a body left, since where the request ends is in doubt.
  if (lengths > 1 || (lengths == 1 && !AllDigits(request[http::field::content_length]))) {
    return refuse(400, "more than one Content-Length", true);
  }
  if (request.count(http::field::origin) > 1) return refuse(403, "more than one Origin", bodyLeft);

  // A foreign Host is DNS rebinding, a foreign Origin a cross-site request.
  std::string own = std::to_string(port);
  std::string_view host = request[http::field::host];
  // A missing Host reads as empty and is refused here as well. The port must be present: on 8780,
  // "localhost:8780" passes and "localhost" does not.
  if (host != "127.0.0.1:" + own && host != "localhost:" + own)
    return refuse(403, "foreign Host", bodyLeft);
  // A request without an Origin passes.
  if (request.count(http::field::origin) == 1) {
    std::string_view origin = request[http::field::origin];
    if (origin != "http://127.0.0.1:" + own && origin != "http://localhost:" + own) {
      return refuse(403, "foreign Origin", bodyLeft);
    }
  }

  std::string_view target = request.target();
  // Without a "?" the find gives npos and substr keeps the whole target. The path is compared
  // undecoded, so an escaped spelling of a route's path does not match.
  std::string_view path = target.substr(0, target.find('?'));
  const HttpRoute* route = nullptr;
  for (const HttpRoute& candidate : routes) {
    // The last route with this path wins, and the method is then judged against that one alone.
    if (candidate.path == path) route = &candidate;
  }
  if (route == nullptr) return refuse(404, "no such path", bodyLeft);
  bool get = route->method == "GET";
  std::string_view method = request.method_string();
  bool head = get && method == "HEAD";
  if (method != route->method && !head) {
    HeadJudgement judged = refuse(405, "method not allowed", bodyLeft);
    judged.refusal->headers.emplace_back("Allow", get ? "GET, HEAD" : route->method);
    return judged;
  }
  auto length = parser.content_length();
  // A chunked body announces no length and passes here; the parser's own limit, set by AdmitBody,
  // stops it while it is read.
  if (length && *length > HttpServer::kMaxBodyBytes) return refuse(413, "body too large", true);
  HeadJudgement admitted;
  // Points into the caller's vector, which must not change while the request is being handled.
  admitted.route = route;
  admitted.head = head;
  return admitted;
}

void AdmitBody(HttpRequestParser& parser) {
  parser.body_limit(HttpServer::kMaxBodyBytes);
}

HttpRequest TakeRequest(HttpRequestParser& parser, bool head) {
  auto& message = parser.get();
  HttpRequest request;
  // A HEAD reaches the handler as a GET; its body is left out only when the answer is written.
  request.method = head ? "GET" : std::string(message.method_string());
  std::string_view target = message.target();
  std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = ParseQuery(target.substr(question + 1));
  request.contentType = std::string(message[http::field::content_type]);
  request.body = std::move(message.body());
  return request;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Pairs are split before decoding, so an escaped "&" or "=" stays part of its name or value.
    std::size_t equals = pair.find('=');
    std::string name = Decoded(pair.substr(0, equals));
    std::string value =
        equals == std::string_view::npos ? std::string() : Decoded(pair.substr(equals + 1));
    // emplace keeps the first of repeated names: "a=1&b&a=2" gives a = "1" and b = "".
    values.emplace(std::move(name), std::move(value));
  }
  return values;
}

std::string AnswerHead(const HttpAnswer& answer, bool close) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(answer.status)));
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  out += "Content-Type: " + answer.mediaType + "\r\n";
  // Counts the whole body even for a HEAD, which is told the length a GET would get.
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  // Names and values are written as they stand, so they must hold no line breaks.
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string SerializedAnswer(const HttpAnswer& answer, bool head, bool close) {
  std::string out = AnswerHead(answer, close);
  if (!head) out += answer.body;
  return out;
}
