// Any bytes as what a client sends the home screen on one connection, read request after request
// as the server reads them: reading never faults, a refusal is one of the statuses the server
// gives with an {"error":S} body, and what reaches a route has one own Host, at most one own
// Origin, at most 100 fields, its route's path and a body within the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hosts/home-screen/http_request.h"

namespace {

namespace http = boost::beast::http;
constexpr int kPort = 8780;

void Check(bool holds) {
  if (!holds) std::abort();
}

void CheckAnswer(const HttpAnswer& answer, bool close) {
  static const std::set<int> kRefusals = {400, 403, 404, 405, 413, 431};
  Check(kRefusals.count(answer.status) == 1);
  nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
  Check(body.is_object() && body.size() == 1 && body["error"].is_string());
  std::string bytes = SerializedAnswer(answer, false, close);
  std::size_t end = bytes.find("\r\n\r\n");
  Check(end != std::string::npos && bytes.size() == end + 4 + answer.body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<HttpRoute> routes = {{"GET", "/", {}, false},
                                                {"GET", "/api/content", {}, false},
                                                {"POST", "/api/action", {}, false}};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Several requests on one kept connection, as long as each is read whole.
  for (int n = 0; n < 8 && !rest.empty(); ++n) {
    HttpRequestParser parser;
    PrepareHeadParser(parser);
    boost::beast::error_code error;
    rest.remove_prefix(parser.put(boost::asio::buffer(rest.data(), rest.size()), error));
    if (error == http::error::need_more) parser.put_eof(error);
    if (error) {
      if (std::optional<HttpAnswer> failure = HeadFailure(error)) CheckAnswer(*failure, true);
      return 0;
    }
    Check(parser.is_header_done());
    HeadJudgement judged = JudgeHead(parser, kPort, routes);
    if (judged.refusal) {
      CheckAnswer(*judged.refusal, judged.close);
      if (judged.close) return 0;
      // A refusal that keeps the connection left no body behind.
      Check(parser.is_done());
      continue;
    }
    const auto& head = parser.get();
    Check(judged.route != nullptr);
    Check(head.count(http::field::host) == 1);
    Check(head[http::field::host] == "127.0.0.1:8780" ||
          head[http::field::host] == "localhost:8780");
    Check(head.count(http::field::origin) <= 1);
    Check(static_cast<std::size_t>(std::distance(head.begin(), head.end())) <=
          HttpServer::kMaxFields);

    AdmitBody(parser);
    while (!parser.is_done() && !error) {
      std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
      rest.remove_prefix(used);
      if (error == http::error::need_more) parser.put_eof(error);
      if (!error && used == 0 && !parser.is_done()) parser.put_eof(error);
    }
    if (error) {
      if (std::optional<HttpAnswer> failure = BodyFailure(error)) CheckAnswer(*failure, true);
      return 0;
    }
    bool keepAlive = parser.get().keep_alive();
    HttpRequest request = TakeRequest(parser, judged.head);
    Check(request.path == judged.route->path);
    Check(request.body.size() <= HttpServer::kMaxBodyBytes);
    request.parameter("lang");
    if (!keepAlive) return 0;
  }
  return 0;
}
