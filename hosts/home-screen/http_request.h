// How the server reads one request, apart from its socket: the parser's bounds, the judgement of
// a request head, the request handed to a route, and the bytes of an answer. http_server.cpp
// drives these from its connections; the request fuzzer drives them from its input.
#pragma once

#ifndef BOOST_BEAST_USE_STD_STRING_VIEW
#error "Beast's views must be the standard's (BOOST_BEAST_USE_STD_STRING_VIEW, set by the build)"
#endif

#include <boost/beast/http.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/home-screen/http_server.h"

struct HttpRoute {
  std::string method;
  std::string path;
  HttpHandler handler;
  bool blocking = false;
};

using HttpRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Bounds a new parser's head; the body's bound is set once the head is judged.
void PrepareHeadParser(HttpRequestParser& parser);
// The answer to a head that could not be read: 431 past its bound, 400 when malformed; nothing
// when the connection ended or timed out (it is then closed without a word).
std::optional<HttpAnswer> HeadFailure(const boost::beast::error_code& error);

struct HeadJudgement {
  std::optional<HttpAnswer> refusal;
  bool close = false;                // the refusal leaves a body unread, or the stream in doubt
  const HttpRoute* route = nullptr;  // when admitted
  bool head = false;                 // a HEAD for a GET route
};
// Refuses, in this order: too many fields (431); a repeated Host or Content-Length (400); a
// repeated Origin (403); a Host or Origin other than the server's own (403); an unknown path
// (404); another method (405); an announced body over the bound (413).
HeadJudgement JudgeHead(const HttpRequestParser& parser, int port,
                        const std::vector<HttpRoute>& routes);
// Lets the body of an admitted head in, up to the bound.
void AdmitBody(HttpRequestParser& parser);
// The answer to a body that could not be read, as HeadFailure.
std::optional<HttpAnswer> BodyFailure(const boost::beast::error_code& error);

// The parsed request, its body moved out of the parser.
HttpRequest TakeRequest(HttpRequestParser& parser, bool head);
std::map<std::string, std::string> ParseQuery(std::string_view query);
// The answer's status line and header fields, up to the empty line that ends them.
std::string AnswerHead(const HttpAnswer& answer, bool close);
// The answer's bytes, head and body in one piece; no body for a HEAD.
std::string SerializedAnswer(const HttpAnswer& answer, bool head, bool close);
