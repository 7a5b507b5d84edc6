/*
 * Checks which texts ParseJson accepts, that a refusal leaves the value alone, and that its
 * message is printable and gives a NUL's offset.
 */
#include "lib/json_input.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// One value and nothing after it but whitespace: the library alone takes a NUL for the end of
// its input and accepts whatever follows.
TEST(JsonInputTest, OnlyWhitespaceMayFollowTheValue) {
  const struct {
    // The s suffix on the literals keeps what follows a \0; without it the string would end there.
    std::string text;
    bool accepted;
  } cases[] = {
      {"{\"a\":1}", true},
      {"{\"a\":1} \t\r\n", true},
      {" [1,2] ", true},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {"1 2", false},
      {"{\"a\":1}\0"s, false},
      {"{\"a\":1}\0garbage"s, false},
      {"{\"a\":\"b\0c\"}"s, false},
      {"\0{\"a\":1}"s, false},
      {"", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    // A marker that no case contains, so a partial result written before a refusal is noticed.
    nlohmann::json value = "unchanged";
    std::string error;
    EXPECT_EQ(ParseJson(text, &value, &error), accepted) << error;
    if (accepted) continue;
    EXPECT_EQ(value, "unchanged");
    EXPECT_FALSE(error.empty());
    for (char c : error) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << error;
  }
}

TEST(JsonInputTest, ANulIsNamedWithItsOffsetInBothDocumentKinds) {
  std::string error;
  nlohmann::ordered_json ordered;
  EXPECT_FALSE(ParseJson("{\"b\":1,\"a\":2}\0{}"s, &ordered, &error));
  // Offsets count from 0: the object fills bytes 0 to 12.
  EXPECT_EQ(error, "a NUL byte at offset 13");
  nlohmann::json plain;
  EXPECT_FALSE(ParseJson("[1]\n\0"s, &plain, &error));
  EXPECT_EQ(error, "a NUL byte at offset 4");
}

}  // namespace
