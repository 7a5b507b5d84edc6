// The URL reader against liburiparser, an independent RFC 3986 parser, over a generated table of
// URI references: each is taken or refused by both, and where both take it they agree on its
// scheme and host. liburiparser is a test dependency only; the reader itself links nothing.
#include <gtest/gtest.h>
#include <uriparser/Uri.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation.h"

namespace {

struct Reading {
  bool valid = false;
  std::optional<std::string> scheme;
  std::optional<std::string> host;
};

std::optional<std::string> Range(const UriTextRangeA& range) {
  if (range.first == nullptr) return std::nullopt;
  return std::string(range.first, range.afterLast);
}

Reading Theirs(const std::string& text) {
  Reading reading;
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error) != URI_SUCCESS)
    return reading;
  reading.valid = true;
  reading.scheme = Range(uri.scheme);
  reading.host = Range(uri.hostText);
  uriFreeUriMembersA(&uri);
  return reading;
}

Reading Ours(const std::string& text) {
  Reading reading;
  Ref<NSURL> url = NSURL::URLWithString(text);
  if (!url) return reading;
  reading.valid = true;
  if (Ref<NSString> scheme = url->scheme()) reading.scheme = scheme->UTF8String();
  if (Ref<NSString> host = url->host()) reading.host = host->UTF8String();
  return reading;
}

// Pieces of URI references, good and bad, put together in every combination.
const std::vector<std::string> kSchemes = {"", "http:", "a+b-c.d:", "HTTP:", "1x:", "-x:"};
const std::vector<std::optional<std::string>> kAuthorities = {
    std::nullopt, "//", "//host", "//user:pw@host:80", "//host:", "//:80", "//h%41st", "//%41%42",
    "//a@b@c", "//host:8x", "//h:1:2", "//ex ample", "//h\x01st", "//\xC3\xA9", "//h[x]", "//u[@h",
    "//u%@h", "//1.2.3.256",
    // IP literals (RFC 3986 section 3.2.2)
    "//[::1]", "//[::]", "//[fe80::1]:443", "//[A:B::C]", "//[1:2:3:4:5:6:7:8]",
    "//[1:2:3:4:5:6:7::]", "//[::1:2:3:4:5:6:7]", "//[1:2:3:4:5:6:1.2.3.4]", "//[::ffff:1.2.3.4]",
    "//[V1F.a:b]", "//[v1.x]", "//[1:2]", "//[:]", "//[v.x]", "//[v.]", "//[v1.]", "//[vz.a]",
    "//[1:2:3:4:5:6:7:8:9]", "//[1::2::3]", "//[1:2:3:4:5:6:7:8::]", "//[:0:0:0:0:0:0:0:0]",
    "//[0:0:0:0:0:0:0:0:]", "//[12345::]", "//[1.2.3.4]", "//[::1.2.3.256]", "//[::01.2.3.4]",
    "//[::ffff:1.2.3]", "//[::1.2.3.4.5]", "//[1.2.3.4::]", "//[1:2:3:4:5:6:7:1.2.3.4]",
    "//[::1%25eth0]", "//[::1]x", "//[::1]]", "//[::1"};
const std::vector<std::string> kPaths = {
    "",     "/",    "/a/b", "a",    "a:b",  "./a:b", "//x", "/%41", "/%zz",   "/a%",      "/a%2",
    "/a b", "/[x]", "/{}",  "/a|b", "/a^b", "/\"",   "/<>", "\\x",  "/a\x7F", "/\xC3\xA9"};
const std::vector<std::optional<std::string>> kQueries = {std::nullopt, "?", "?q=1&r=/?:@", "?a b",
                                                          "?[x]"};
const std::vector<std::optional<std::string>> kFragments = {std::nullopt, "#", "#f/?", "#a#b",
                                                            "#%4"};

TEST(UrlDifferentialTest, TheReaderAgreesWithLiburiparser) {
  // Where the two may differ, and why; none of these is in the table today, and a difference
  // found later goes here with its reason or is fixed in the reader:
  // - liburiparser 0.9 refuses IPv6 zone identifiers ("[fe80::1%25eth0]", RFC 6874), as the
  //   reader does: RFC 3986 has none.
  std::size_t cases = 0;
  std::size_t valid = 0;
  for (const std::string& scheme : kSchemes) {
    for (const auto& authority : kAuthorities) {
      for (const std::string& path : kPaths) {
        for (const auto& query : kQueries) {
          for (const auto& fragment : kFragments) {
            std::string text = scheme + authority.value_or("") + path;
            if (query) text += *query;
            if (fragment) text += *fragment;
            Reading theirs = Theirs(text);
            Reading ours = Ours(text);
            ++cases;
            valid += ours.valid;
            ASSERT_EQ(ours.valid, theirs.valid) << text;
            if (!ours.valid) continue;
            ASSERT_EQ(ours.scheme, theirs.scheme) << text;
            if (theirs.host) {
              ASSERT_EQ(ours.host, theirs.host) << text;
            }
          }
        }
      }
    }
  }
  // The table holds both kinds in numbers.
  EXPECT_GT(valid, 1000u);
  EXPECT_GT(cases - valid, 1000u);
}

TEST(UrlTest, IpLiteralsFollowTheGrammar) {
  for (const char* good : {"::1", "::", "1:2:3:4:5:6:7:8", "1::", "::ffff:192.0.2.1",
                           "1:2:3:4:5:6:1.2.3.4", "v1.x", "V1F.a:b!"}) {
    EXPECT_NE(NSURL::URLWithString(std::string("http://[") + good + "]/"), nullptr) << good;
  }
  for (const char* bad :
       {"1:2", ":", "v.x", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", "::256.1.1.1", "::01.2.3.4",
        "1.2.3.4", ":1::", "1::2:", "fe80::1%25eth0", "v1.", "v1.a/b"}) {
    EXPECT_EQ(NSURL::URLWithString(std::string("http://[") + bad + "]/"), nullptr) << bad;
  }
}

TEST(UrlTest, ARelativeFilePathIsTakenInTheWorkingFolder) {
  char folder[4096];
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  Ref<NSURL> url = NSURL::fileURLWithPath("relative/x");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->host()->UTF8String(), "");
  EXPECT_EQ(url->path()->UTF8String(), std::string(folder) + "/relative/x");
  EXPECT_EQ(NSURL::fileURLWithPath("/abs/x")->path()->UTF8String(), "/abs/x");
}

}  // namespace
