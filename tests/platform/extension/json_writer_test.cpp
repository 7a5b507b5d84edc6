// The host's JSON writer: escapes, U+FFFD for invalid UTF-8, and the commas between values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/extension/json_writer.h"

namespace {

std::string Contents(const std::string& text) {
  std::string out;
  AppendJsonStringContents(&out, text);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string written;
};

const char* const kReplacement = "\xEF\xBF\xBD";

TEST(JsonStringTest, EscapesAndReplacements) {
  const std::string r = kReplacement;
  const std::vector<EscapeCase> cases = {
      {"plain", "Delete Memory", "Delete Memory"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other controls", std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"delete and slash stay", "\x7f/", "\x7f/"},
      {"valid sequences stay", "R\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80",
       "R\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"bytes that never begin a character", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"overlong form", "\xC0\xAF", r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"cut short at the end", "ok\xE2\x82", "ok" + r},
      {"cut short before ASCII", "\xF0\x9F\x98!", r + "!"},
      {"cut short before a new sequence", "\xE2\x82\xC3\xBC", r + "\xC3\xBC"},
      {"cut short before a quote", "\xC3\"", r + "\\\""},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(Contents(c.text), c.written) << c.name;
  }
}

// The answers kept their bytes when the writer replaced the JSON library's serializer: every
// string of up to two bytes, and longer ones made of the bytes where UTF-8 has its edges, come
// out as that serializer wrote them (compact, U+FFFD for invalid UTF-8).
TEST(JsonStringTest, SameBytesAsTheJsonLibrary) {
  auto library = [](const std::string& text) {
    return nlohmann::ordered_json(text).dump(-1, ' ', false,
                                             nlohmann::ordered_json::error_handler_t::replace);
  };
  auto check = [&](const std::string& text) {
    std::string ours = "\"" + Contents(text) + "\"";
    ASSERT_EQ(ours, library(text)) << testing::PrintToString(text);
  };
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) check(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  const unsigned char edges[] = {0x00, 0x1F, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F,
                                 0x90, 0x9F, 0xA0, 0xBF, 0xC1, 0xC2, 0xDF, 0xE0,
                                 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (unsigned char a : edges) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        for (unsigned char d : edges) {
          check(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                            static_cast<char>(d)});
        }
      }
    }
  }
}

// Longer texts mixing plain runs, escapes, valid sequences and invalid bytes at every offset
// from the blocks' edges: the stores of whole blocks and of the last block over bytes already
// written must leave what the serializer writes.
TEST(JsonStringTest, LongMixedTextsAsTheJsonLibraryWritesThem) {
  const std::string pieces[] = {
      "a",        "abcdefg",      "0123456789abcdef", "\"",   "\\",   "\n",  "\x01", "\x7f", " ",
      "\xC3\xA9", "\xE2\x80\x93", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xFF"};
  using Json = nlohmann::ordered_json;
  std::mt19937 random(20240615);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    const std::string library = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    ASSERT_EQ("\"" + Contents(text) + "\"", library) << testing::PrintToString(text);
  }
}

// Plain text is looked at eight or sixteen bytes at a time, the last bytes of a long text in one
// look that overlaps those before: a byte that needs escaping is found wherever it stands in a
// block or in that last look, also a second one just after it, and bytes just beside the special
// values stay as they are.
TEST(JsonStringTest, EveryPositionOfABlockIsLookedAt) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\n", "\\n"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"!", "!"},
      {"#", "#"},
      {"[", "["},
      {"]", "]"},
  };
  for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 31u, 32u, 33u, 47u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& [special, written] : specials) {
        // The special at `at`, and a quotation mark two bytes further on when it still fits.
        std::string text(length, 'a');
        std::string want(length, 'a');
        if (at + 2 < length) {
          text[at + 2] = '"';
          want.replace(at + 2, 1, "\\\"");
        }
        text.replace(at, 1, special);
        want.replace(at, 1, written);
        EXPECT_EQ(Contents(text), want) << "length " << length << " at " << at;
      }
    }
  }
}

TEST(JsonWriterTest, CommasComeBetweenMembersAndElementsOnly) {
  JsonWriter json;
  json.beginObject();
  json.key("empty object");
  json.beginObject();
  json.endObject();
  json.key("empty array");
  json.beginArray();
  json.endArray();
  json.key("values");
  json.beginArray();
  json.null();
  json.boolean(true);
  json.boolean(false);
  json.string("x");
  json.beginObject();
  json.escapedKey("k\"");
  json.beginArray();
  json.string("");
  json.endArray();
  json.endObject();
  json.endArray();
  json.key("last");
  json.null();
  json.endObject();
  EXPECT_EQ(json.take(),
            "{\"empty object\":{},\"empty "
            "array\":[],\"values\":[null,true,false,\"x\",{\"k\\\"\":[\"\"]}],\"last\":null}");

  // The writer starts afresh after take().
  json.string("again");
  EXPECT_EQ(json.take(), "\"again\"");
}

}  // namespace
