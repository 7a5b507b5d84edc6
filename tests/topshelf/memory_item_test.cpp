/*
 * Checks the record that describes one memory on the shelf: the strings it keeps and the two
 * launch URLs it composes from the memory identifier. The URLs are built when asked for, so an
 * identifier that cannot form a URL shows up as a null URL and not as a failed initializer. The
 * parameterized test covers the exact URL texts, the others the stored fields.
 */
#include <gtest/gtest.h>

#include "topshelf/memory_item.h"

namespace {

// Null stays null, so a table row can tell a missing identifier from an empty one.
Ref<NSString> S(const char* text) {
  return text ? NSString::string(text) : nullptr;
}

// Turns a null URL into a text, so that one comparison covers both outcomes and prints something
// readable when it fails.
std::string Text(const Ref<NSURL>& url) {
  return url ? url->absoluteString()->UTF8String() : "<no URL>";
}

struct LaunchCase {
  const char* name;
  const char* memoryIdentifier;
  const char* play;     // null: no URL
  const char* display;  // null: no URL
};

class LaunchURLTest : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchURLTest, ComposesTheExactText) {
  const LaunchCase& c = GetParam();
  auto item =
      VantrellTopShelfMemoryItem::initWithTitle(S("T"), S("S"), S(c.memoryIdentifier), S("K"));
  EXPECT_EQ(Text(item->playActionURL()), c.play ? c.play : "<no URL>");
  EXPECT_EQ(Text(item->displayActionURL()), c.display ? c.display : "<no URL>");
  // Built anew at each call, never cached.
  if (c.play) {
    // Both results are alive during the comparison, so different pointers mean different objects.
    // Null URLs are left out because they would compare equal.
    EXPECT_NE(item->playActionURL(), item->playActionURL());
  }
}

// The identifier goes between "top-shelf__" and "__1" for play or "__0" for display, without
// escaping. An empty one therefore leaves four underscores in a row, as in "top-shelf____1", and a
// space or a stray percent sign reaches the URL parser as it is and yields null.
INSTANTIATE_TEST_SUITE_P(
    MemoryIdentifiers, LaunchURLTest,
    ::testing::Values(
        LaunchCase{"Plain", "M1", "com.obrix.Vantrell://top-shelf__M1__1",
                   "com.obrix.Vantrell://top-shelf__M1__0"},
        LaunchCase{"Empty", "", "com.obrix.Vantrell://top-shelf____1",
                   "com.obrix.Vantrell://top-shelf____0"},
        LaunchCase{"SlashStaysUnescaped", "9F3A/L0/040",
                   "com.obrix.Vantrell://top-shelf__9F3A/L0/040__1",
                   "com.obrix.Vantrell://top-shelf__9F3A/L0/040__0"},
        LaunchCase{"SpaceMakesNoURL", "M 1", nullptr, nullptr},
        LaunchCase{"PercentWithoutEscapeMakesNoURL", "M%zz", nullptr, nullptr},
        // %@ of a missing identifier writes "(null)", as the platform's formatter does.
        LaunchCase{"NoIdentifier", nullptr, "com.obrix.Vantrell://top-shelf__(null)__1",
                   "com.obrix.Vantrell://top-shelf__(null)__0"}),
    [](const ::testing::TestParamInfo<LaunchCase>& row) { return std::string(row.param.name); });

TEST(MemoryItemTest, EachArgumentGoesToTheFieldOfItsName) {
  // The initializer takes the memory identifier before the key asset identifier.
  auto item =
      VantrellTopShelfMemoryItem::initWithTitle(S("title"), S("subtitle"), S("memory"), S("asset"));
  // Four different texts are used because equal ones would hide swapped arguments.
  EXPECT_EQ(item->title()->UTF8String(), "title");
  EXPECT_EQ(item->subtitle()->UTF8String(), "subtitle");
  EXPECT_EQ(item->memoryIdentifier()->UTF8String(), "memory");
  EXPECT_EQ(item->keyAssetIdentifier()->UTF8String(), "asset");
}

TEST(MemoryItemTest, KeepsItsOwnCopiesOfMutableStrings) {
  auto title = NSMutableString::stringWithUTF8String("Summer");
  auto identifier = NSMutableString::stringWithUTF8String("M1");
  auto item = VantrellTopShelfMemoryItem::initWithTitle(title, title, identifier, identifier);
  // One string is replaced and the other appended to, so a record sharing either object would show
  // the new text.
  title->setString(*NSString::string("Winter"));
  identifier->appendUTF8("-changed");
  EXPECT_EQ(item->title()->UTF8String(), "Summer");
  EXPECT_EQ(item->subtitle()->UTF8String(), "Summer");
  EXPECT_EQ(item->memoryIdentifier()->UTF8String(), "M1");
  EXPECT_EQ(item->keyAssetIdentifier()->UTF8String(), "M1");
  // The URL is composed after the change to the identifier, so it has to come from the record's
  // own copy.
  EXPECT_EQ(Text(item->playActionURL()), "com.obrix.Vantrell://top-shelf__M1__1");
}

TEST(MemoryItemTest, AllNullIsAValidRecord) {
  auto item = VantrellTopShelfMemoryItem::initWithTitle(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->title(), nullptr);
  EXPECT_EQ(item->subtitle(), nullptr);
  EXPECT_EQ(item->memoryIdentifier(), nullptr);
  EXPECT_EQ(item->keyAssetIdentifier(), nullptr);
}

TEST(MemoryItemTest, ARecordWhoseURLsFailStaysValid) {
  // A space in the identifier spoils the URL, yet the identifier is kept unaltered.
  auto item = VantrellTopShelfMemoryItem::initWithTitle(S("T"), S("S"), S("has space"), S("K"));
  EXPECT_EQ(item->playActionURL(), nullptr);
  EXPECT_EQ(item->memoryIdentifier()->UTF8String(), "has space");
  EXPECT_EQ(item->title()->UTF8String(), "T");
}

}  // namespace
