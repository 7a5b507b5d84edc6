/*
 * Exercises the object library end to end: strings, the printf-like formatter, URLs, numbers,
 * data, containers, equality and hashing, errors and UUIDs. Objects come from factory functions
 * that return handles, and refused input shows up as a null handle, so a test checks for null
 * before it reads through a handle that might be missing. The tests share no objects and can run
 * in any order; the formatter tests have one helper in common, which turns a refused format into
 * nullopt. The rules about which constructors are reachable are checked while compiling, so
 * breaking one stops the build rather than failing a test.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <type_traits>

#include "platform/foundation.h"

namespace {

// Copies are taken before the append and read after it, so a copy that shared the mutable text
// would show the change.
TEST(StringTest, CopyOfMutableStringIsNotChangedByItsOwner) {
  auto text = NSMutableString::stringWithUTF8String("memory-1");
  Ref<NSString> copied = text->copy();
  // This handle's static type is NSString while the object behind it is still mutable. Copying
  // through it must go by the object's own class; treating it as immutable would hand back the
  // same object.
  Ref<NSString> held = text;
  Ref<NSString> copiedByHandle = copy(held);  // what property setters call
  text->appendUTF8("-changed");
  for (const Ref<NSString>& c : {copied, copiedByHandle}) {
    EXPECT_EQ(c->UTF8String(), "memory-1");
    // The copy must also be of the immutable class, or a holder could cast it back and change it.
    EXPECT_EQ(As<NSMutableString>(c), nullptr);
  }
  EXPECT_EQ(text->UTF8String(), "memory-1-changed");
}

// Handles are compared by pointer here: an immutable string cannot change, so its copy may be the
// object itself. A null handle copies to null instead of failing.
TEST(StringTest, CopyOfImmutableStringIsTheSameObject) {
  Ref<NSString> text = NSString::string("x");
  EXPECT_EQ(text->copy().get(), text.get());
  EXPECT_EQ(copy(text).get(), text.get());
  EXPECT_EQ(copy(Ref<NSString>()), nullptr);
}

// As<> answers an object of the class itself, of a subclass, and null for any other class.
TEST(ObjectTest, AsTakesTheClassAndItsSubclassesOnly) {
  id text = NSString::string("x");
  id grown = NSMutableString::stringWithUTF8String("y");
  id number = NSNumber::numberWithLongLong(1);
  EXPECT_EQ(As<NSString>(text).get(), text.get());
  // The handle's static type is id, so the answer depends on the object's class; the cast gives
  // the same object back and makes no new one.
  EXPECT_EQ(As<NSString>(grown).get(), grown.get());
  EXPECT_EQ(As<NSMutableString>(grown).get(), grown.get());
  EXPECT_EQ(As<NSObject>(number).get(), number.get());
  EXPECT_EQ(As<NSMutableString>(text), nullptr);
  EXPECT_EQ(As<NSString>(number), nullptr);
  // A null handle is of no class, so the cast answers null and callers need no check of their own
  // before it.
  EXPECT_EQ(As<NSString>(id()), nullptr);
}

TEST(StringTest, LengthCountsUtf16Units) {
  EXPECT_EQ(NSString::string("Ann Lee")->length(), 7u);
  EXPECT_EQ(NSString::string("straße")->length(), 6u);
  EXPECT_EQ(NSString::string("\xF0\x9F\x98\x80")->length(), 2u);  // one emoji, a surrogate pair
  // One unit for the letter, one for the euro sign, two for the emoji and eleven for the rest make
  // 15. The literal is split because a digit right after \x80 would be read as part of the hex
  // escape.
  EXPECT_EQ(NSString::string("a\xE2\x82\xAC\xF0\x9F\x98\x80"
                             "0123456789b")
                ->length(),
            15u);  // past the ASCII run
  EXPECT_EQ(NSString::string("a\xFF\xF0\x9F\x98\x80")->length(),
            4u);  // U+FFFD in place of the bad byte
  EXPECT_EQ(NSMutableString::stringWithUTF8String("stra\xC3\x9F"
                                                  "e")
                ->length(),
            6u);
  // The free function stands in for the member call when the handle may be null.
  EXPECT_EQ(length(nullptr), 0u);
}

// ASCII is passed over a word or a block at a time, the last bytes in a look that may overlap
// the one before: a byte that is no UTF-8, and the first byte of a valid sequence, must be found
// at every place of texts around a word's and a block's length.
TEST(StringTest, AByteThatIsNoUtf8IsFoundAtEveryPlace) {
  // This factory is strict and answers null for invalid bytes, while NSString::string repairs them
  // with U+FFFD. The loop holds both to the same positions.
  auto fromBytes = [](const std::string& text) {
    return NSString::stringWithBytes(text.data(), text.size(), NSUTF8StringEncoding);
  };
  // 49 is one past 48, a multiple of both 8 and 16, so the tail left after whole words or blocks
  // takes every size, including a single byte.
  for (std::size_t size = 1; size <= 49; ++size) {
    for (std::size_t bad = 0; bad < size; ++bad) {
      std::string text(size, 'a');
      text[bad] = '\xFF';
      Ref<NSString> string = NSString::string(text);
      std::string want = text.substr(0, bad) + "\xEF\xBF\xBD" + text.substr(bad + 1);
      EXPECT_EQ(string->UTF8String(), want) << size << " " << bad;
      // The replacement takes three bytes in UTF-8 but one UTF-16 unit, so the length stays equal
      // to the number of original bytes.
      EXPECT_EQ(string->length(), size) << size << " " << bad;
      EXPECT_EQ(fromBytes(text), nullptr) << size << " " << bad;

      // The bad byte gives way to a two-byte character: the text is now size + 1 bytes long, yet
      // still size units, and the strict factory must accept it.
      text.replace(bad, 1, "\xC3\xA9");
      EXPECT_EQ(NSString::string(text)->length(), size) << size << " " << bad;
      EXPECT_NE(fromBytes(text), nullptr) << size << " " << bad;
    }
  }
}

// The refused sequences decode to forbidden values: C0 AF is a two-byte spelling of 0x2F, ED A0 80
// would be U+D800, and F4 90 80 80 would be U+110000. The same bytes for é pass as UTF-8 and fail
// as ASCII.
TEST(StringTest, CreationFromBytesRefusesInvalidInput) {
  struct Case {
    std::string bytes;
    NSStringEncoding encoding;
    bool valid;
  } cases[] = {
      {"plain", NSASCIIStringEncoding, true},
      {"caf\xC3\xA9", NSASCIIStringEncoding, false},
      {"caf\xC3\xA9", NSUTF8StringEncoding, true},
      {"\xC3", NSUTF8StringEncoding, false},              // truncated
      {"\xC0\xAF", NSUTF8StringEncoding, false},          // overlong
      {"\xED\xA0\x80", NSUTF8StringEncoding, false},      // surrogate
      {"\xF4\x90\x80\x80", NSUTF8StringEncoding, false},  // past U+10FFFF
      {"", NSUTF8StringEncoding, true},
  };
  for (const Case& c : cases) {
    // Zero bytes are valid input and give a string object, so null means refusal and not merely
    // that there was no text.
    EXPECT_EQ(NSString::stringWithBytes(c.bytes.data(), c.bytes.size(), c.encoding) != nullptr,
              c.valid)
        << c.bytes;
  }
}

TEST(StringTest, EqualityAndComparison) {
  auto a = NSString::string("Yes");
  EXPECT_TRUE(isEqualToString(a, NSString::string("Yes")));
  EXPECT_FALSE(isEqualToString(a, NSString::string("yes")));
  // A null string equals no real string, and the comparison does not read through the null.
  EXPECT_FALSE(isEqualToString(nullptr, NSString::string("Yes")));
  EXPECT_EQ(a->caseInsensitiveCompare(*NSString::string("yES")), NSOrderedSame);
  // Comparison goes character by character, not by numeric value: '1' sorts before '2', so disk10
  // comes before disk2.
  EXPECT_EQ(NSString::string("/dev/disk10")->compare(*NSString::string("/dev/disk2")),
            NSOrderedAscending);
  // When one text is the beginning of the other, the shorter one comes first.
  EXPECT_EQ(NSString::string("/dev/disk4")->compare(*NSString::string("/dev/disk4s1")),
            NSOrderedAscending);
  // Case counts, and upper case sorts first: 'B' is 0x42 and 'a' is 0x61.
  EXPECT_EQ(NSString::string("B")->compare(*NSString::string("a")), NSOrderedAscending);
}

// In %-20.20s the precision cuts and the width pads, so the field is 20 wide either way: 12
// characters get 8 spaces, and a longer name loses its end. A width alone never cuts, as %3@ with
// the four characters of A2-3 shows. The bits 0xE00002C0 read as a signed int are 3758097088 -
// 4294967296 = -536870208.
TEST(FormatTest, Conversions) {
  auto name = NSString::string("A2");
  auto grown = NSMutableString::stringWithUTF8String("A2");
  grown->appendUTF8("-3");
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {FormatString("id: %@", name.get()), "id: A2"},
      {FormatString("id: %@", static_cast<NSObject*>(nullptr)), "id: (null)"},
      {FormatString("%d|%s|%x|%08x|%llu", -5, "s", 0xbeefu, 0x2c0u, 18446744073709551615ull),
       "-5|s|beef|000002c0|18446744073709551615"},
      {FormatString("[%-20.20s]", "/dev/loop0p1"), "[/dev/loop0p1        ]"},
      {FormatString("[%-20.20s]", "/dev/a-very-long-device-name"), "[/dev/a-very-long-dev]"},
      {FormatString("0x%x = %d", 0xE00002C0u, static_cast<int>(0xE00002C0u)),
       "0xe00002c0 = -536870208"},
      {FormatString("100%%"), "100%"},
      {FormatString("%s", static_cast<const char*>(nullptr)), "(null)"},
      {FormatString("%@ and %@", NSNumber::numberWithLongLong(7).get(),
                    NSNumber::numberWithBool(true).get()),
       "7 and 1"},
      {FormatString("[%-6@|%.1@|%3@]", name.get(), name.get(), grown.get()), "[A2    |A|A2-3]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The formatter's own answer: nullopt when it refuses the format.
std::optional<std::string> Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Starts out non-empty so that a refusal which merely left the output alone would be noticed
  // below.
  std::string out = "untouched";
  bool formatted = FormatStringV(out, format, arguments);
  // Closed before either return, since every va_start needs its va_end in the same function.
  va_end(arguments);
  if (!formatted) {
    // A refusal must also leave no half-written text behind. EXPECT is used because ASSERT returns
    // without a value and cannot stand in a function that returns one.
    EXPECT_EQ(out, "") << format;
    return std::nullopt;
  }
  return out;
}

TEST(FormatTest, DescriptionsGoInWholeNulIncluded) {
  // The explicit length keeps the NUL inside; built from the bare literal, the string would end
  // after "M".
  Ref<NSString> identifier = NSString::string(std::string("M\0X", 3));
  EXPECT_EQ(Format("<%@>", identifier.get()), std::string("<M\0X>", 5));
  Ref<NSString> text = NSString::stringWithFormat(
      "%@://%@__%@__%@", NSString::string("com.obrix.Vantrell").get(),
      NSString::string("top-shelf").get(), identifier.get(), NSString::string("1").get());
  ASSERT_NE(text, nullptr);
  // The length is again given by hand: 18 + 3 + 9 + 2 + 3 + 2 + 1 = 38 bytes, with the NUL counted
  // among the three of the identifier.
  EXPECT_EQ(text->UTF8String(), std::string("com.obrix.Vantrell://top-shelf__M\0X__1", 38));
  // A NUL is no character a URL may hold: no URL, rather than one naming memory "M".
  EXPECT_EQ(NSURL::URLWithString(*text), nullptr);
}

TEST(FormatTest, UnknownConversionsRefuseTheWholeFormat) {
  int target = 42;
  short shortTarget = 7;
  EXPECT_EQ(Format("a%nb", &target), std::nullopt);
  EXPECT_EQ(target, 42);  // %n never writes
  // A good conversion ahead of the bad one does not save the format: the "1" already due is
  // dropped too, because the helper checks that the output is empty.
  EXPECT_EQ(Format("%d%hn", 1, &shortTarget), std::nullopt);
  EXPECT_EQ(shortTarget, 7);
  auto name = NSString::string("A2");
  // Positional arguments are refused as well, even where the conversion letter itself is known.
  EXPECT_EQ(Format("%1$@", name.get()), std::nullopt);
  EXPECT_EQ(Format("%C %@", 65, name.get()), std::nullopt);
  EXPECT_EQ(Format("%S", L"wide"), std::nullopt);
  EXPECT_EQ(Format("%ls", L"wide"), std::nullopt);
  EXPECT_EQ(Format("%lc", 65), std::nullopt);
  EXPECT_EQ(Format("%m"), std::nullopt);
  EXPECT_EQ(Format("100%"), std::nullopt);  // cut short
  EXPECT_EQ(Format("%q", 1), std::nullopt);
  EXPECT_EQ(NSString::stringWithFormat("%n", &target), nullptr);
  auto text = NSMutableString::string();
  // The refused append adds nothing, not even the plain "x" that stands before the bad conversion.
  text->appendFormat("x%Sy", L"w");
  EXPECT_EQ(text->UTF8String(), "");
}

// The limit holds for widths and precisions, whether written in the format or passed through a
// star. 65536 is still accepted and 70000 is not; without a limit, a short format could ask for
// gigabytes of padding.
TEST(FormatTest, AbsurdWidthsAreRefused) {
  EXPECT_EQ(Format("%70000d", 1), std::nullopt);
  EXPECT_EQ(Format("%.70000f", 1.0), std::nullopt);
  EXPECT_EQ(Format("%2147483647s", "x"), std::nullopt);
  EXPECT_EQ(Format("%*d", 1 << 30, 1), std::nullopt);
  // A negative star width means left-justified with the width's absolute value, but INT_MIN has no
  // positive counterpart in an int, so it has to be refused rather than negated.
  EXPECT_EQ(Format("%*d", INT_MIN, 1), std::nullopt);
  EXPECT_EQ(Format("%.*s", 1 << 30, "x"), std::nullopt);
  // Checked first because the next line reads through the optional. The result is 65535 spaces and
  // the digit.
  ASSERT_NE(Format("%65536d", 1), std::nullopt);
  EXPECT_EQ(Format("%65536d", 1)->size(), 65536u);
}

// Counting bytes would pad the seven-byte street name to eight with one space instead of two, and
// a precision could cut a character in half. A negative star width turns into left justification,
// as in %*s with -4. For a null object the text (null) is itself cut and padded: three characters
// kept, two spaces in front.
TEST(FormatTest, TextWidthAndPrecisionCountCharacters) {
  auto street = NSString::string(
      "stra\xC3\x9F"
      "e");                                                           // 6 characters, 7 bytes
  auto emoji = NSString::string("\xF0\x9F\x98\x80\xF0\x9F\x98\x81");  // 2 characters, 8 bytes
  struct Case {
    std::optional<std::string> got;
    std::string want;
  } cases[] = {
      {Format("[%8@]", street.get()),
       "[  stra\xC3\x9F"
       "e]"},
      {Format("[%-8s]",
              "stra\xC3\x9F"
              "e"),
       "[stra\xC3\x9F"
       "e  ]"},
      {Format("[%.5@]", street.get()), "[stra\xC3\x9F]"},
      {Format("[%.1@]", emoji.get()), "[\xF0\x9F\x98\x80]"},
      {Format("[%3.1s]", "\xE6\x97\xA5\xE6\x9C\xAC"), "[  \xE6\x97\xA5]"},
      {Format("[%*s]", -4, "ab"), "[ab  ]"},
      {Format("[%.*s]", -1, "abc"), "[abc]"},         // a negative precision is none
      {Format("[%.2s]", "\xFF\xFEz"), "[\xFF\xFE]"},  // an invalid byte is one character
      {Format("[%5.3@]", static_cast<NSObject*>(nullptr)), "[  (nu]"},
  };
  for (const Case& c : cases) {
    // Stops the test on a refused format, since the next line reads through the optional.
    ASSERT_NE(c.got, std::nullopt) << c.want;
    EXPECT_EQ(*c.got, c.want);
  }
  // A precision bounds what is read of a C string that has no NUL after it.
  char unterminated[3] = {'a', 'b', 'c'};
  // The array ends after three bytes, so the formatter must stop at the precision and may not look
  // for a terminator first.
  EXPECT_EQ(Format("%.2s", unterminated), "ab");
  // One character here is two bytes: the reader has to go past the first byte to finish it, and
  // still stop before the 'x'.
  char accented[3] = {'\xC3', '\xA9', 'x'};
  EXPECT_EQ(Format("%.1s", accented), "\xC3\xA9");
}

// The result is 5002 bytes, so a formatter that tried a small fixed buffer first has to notice the
// overflow and format again or grow.
TEST(FormatTest, LongOutputIsWhole) {
  std::string big(5000, 'x');
  EXPECT_EQ(FormatString("<%s>", big.c_str()), "<" + big + ">");
}

// The identifier piece may contain a slash or be empty, and the scheme's capital letter must
// survive, because the text is compared exactly after the round trip.
TEST(UrlTest, LaunchUrlsParseUnchanged) {
  for (const char* text :
       {"com.obrix.Vantrell://top-shelf__M__1", "com.obrix.Vantrell://top-shelf__a/b__1",
        "com.obrix.Vantrell://top-shelf____1"}) {
    Ref<NSURL> url = NSURL::URLWithString(text);
    ASSERT_NE(url, nullptr) << text;
    EXPECT_EQ(url->absoluteString()->UTF8String(), text);
    EXPECT_EQ(url->scheme()->UTF8String(), "com.obrix.Vantrell");
  }
}

// Parsing does not escape on the caller's behalf: a space, a quote or a broken percent escape
// gives null, not a corrected URL.
TEST(UrlTest, InvalidTextGivesNoUrl) {
  for (const char* text : {"com.obrix.Vantrell://top-shelf__a b__1", "50%", "%zz", "a\"b", "x<y>",
                           "a{b}", "back\\slash", "tab\tin"}) {
    EXPECT_EQ(NSURL::URLWithString(text), nullptr) << text;
  }
  // The view carries its length, so the parser sees the NUL; a plain C string would end at "a",
  // which is a valid reference.
  EXPECT_EQ(NSURL::URLWithString(std::string_view("a\0b", 3)), nullptr);
}

TEST(UrlTest, RelativeReferenceIsItsOwnAbsoluteString) {
  Ref<NSURL> url = NSURL::URLWithString("VantrellDeleteMemoryActionURLString");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->absoluteString()->UTF8String(), "VantrellDeleteMemoryActionURLString");
  // With no colon there is no scheme, and that is told by null rather than by an empty string.
  EXPECT_EQ(url->scheme(), nullptr);
  EXPECT_EQ(absoluteString(nullptr), nullptr);
}

TEST(UrlTest, SchemeKeepsItsCaseAndPathIsDecoded) {
  Ref<NSURL> upper = NSURL::URLWithString("FILE:///x");
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(upper->scheme()->UTF8String(), "FILE");
  EXPECT_EQ(upper->path()->UTF8String(), "/x");

  // Escapes are decoded exactly once: %25 becomes a percent sign, and the "%b" this produces is
  // not taken for the start of another escape.
  Ref<NSURL> escaped = NSURL::URLWithString("file:///tmp/disk%20images/a%25b.img");
  ASSERT_NE(escaped, nullptr);
  EXPECT_EQ(escaped->path()->UTF8String(), "/tmp/disk images/a%b.img");
  EXPECT_TRUE(escaped->isFileURL());

  Ref<NSURL> localhost = NSURL::URLWithString("file://localhost/abs/path");
  EXPECT_EQ(localhost->host()->UTF8String(), "localhost");
  EXPECT_EQ(localhost->path()->UTF8String(), "/abs/path");

  // Without a scheme or authority the whole text is the path, whether absolute or relative.
  EXPECT_EQ(NSURL::URLWithString("/tmp/plain.img")->path()->UTF8String(), "/tmp/plain.img");
  EXPECT_EQ(NSURL::URLWithString("disk.img")->path()->UTF8String(), "disk.img");
  // A decoded NUL would end the path early for any C interface, so there is no path at all.
  EXPECT_EQ(NSURL::URLWithString("file:///tmp/nul%00byte")->path(), nullptr);
  // An authority with nothing after it has no path, which is answered with null as well.
  EXPECT_EQ(NSURL::URLWithString("http://example.invalid")->path(), nullptr);
}

// The percent sign has to be escaped along with the space; left alone, "%.i" would be a malformed
// escape. Reading path() undoes both and returns the original name.
TEST(UrlTest, BuildsFileUrls) {
  Ref<NSURL> file = NSURL::fileURLWithPath("/tmp/a b%.img");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->absoluteString()->UTF8String(), "file:///tmp/a%20b%25.img");
  EXPECT_EQ(file->path()->UTF8String(), "/tmp/a b%.img");
}

// The cases go through the generic URI grammar part by part: relative references, among them the
// empty one; user information, port and bracketed hosts; then what each part forbids. A port takes
// digits only, an authority holds one at-sign, brackets belong around an address and nowhere else,
// and a second '#' cannot stand in a fragment.
TEST(UrlTest, GrammarOfEachComponent) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"#only-a-fragment", true},
      {"?q=1", true},
      {"http://user:pw@example.invalid:8080/a/b?x=1&y=%20#frag", true},
      {"http://[::1]:80/", true},
      {"http://[v7.fe80::1]/", true},
      {"mailto:someone@example.invalid", true},
      {"urn:isbn:0451450523", true},
      {"a/b:c", true},    // a colon after the first slash is part of the path
      {"1abc:x", false},  // no scheme begins with a digit, and a first segment has no colon
      {"http://exa mple/", false},
      {"http://host:80x/", false},
      {"http://[::1/", false},
      {"http://[zz]/", false},
      {"http://a@b@c/", false},
      {"/path/with[bracket]", false},
      {"x?query#frag#again", false},
      {"caf\xC3\xA9", false},  // non-ASCII must be percent-escaped
      {"%4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NSURL::URLWithString(c.text) != nullptr, c.valid) << c.text;
}

TEST(UrlTest, APathOfBytesThatAreNoUtf8NamesTheFileButMakesNoInvalidString) {
  Ref<NSURL> url = NSURL::URLWithString("file:///tmp/a%FFb.img");
  ASSERT_NE(url, nullptr);
  // File access needs the exact byte 0xFF, while path() returns a string object, which must be
  // valid UTF-8 and so shows U+FFFD instead. The replaced form would name a different file.
  EXPECT_EQ(url->fileSystemPath(),
            "/tmp/a\xFF"
            "b.img");
  EXPECT_EQ(url->path()->UTF8String(),
            "/tmp/a\xEF\xBF\xBD"
            "b.img");
  // The raw path is a plain string that cannot be null, so a path with a NUL in it comes back
  // empty here.
  EXPECT_EQ(NSURL::URLWithString("file:///tmp/nul%00byte")->fileSystemPath(), "");
}

// User information, port and the brackets around an IPv6 address are not part of the host.
TEST(UrlTest, HostOfAnAuthority) {
  EXPECT_EQ(NSURL::URLWithString("http://user@example.invalid:8080/x")->host()->UTF8String(),
            "example.invalid");
  EXPECT_EQ(NSURL::URLWithString("http://[::1]:80/")->host()->UTF8String(), "::1");
  // An authority that is present but empty gives an empty host; the next line has no authority at
  // all and gives null. Callers can tell the two apart.
  EXPECT_EQ(NSURL::URLWithString("file:///x")->host()->UTF8String(), "");
  EXPECT_EQ(NSURL::URLWithString("/x")->host(), nullptr);
}

TEST(NumberTest, BooleansStayApartFromIntegers) {
  EXPECT_TRUE(NSNumber::numberWithBool(true)->isBoolean());
  EXPECT_FALSE(NSNumber::numberWithLongLong(1)->isBoolean());
  // Both would print as "1", yet they are not equal: the kind of number takes part in the
  // comparison.
  EXPECT_FALSE(NSNumber::numberWithLongLong(1)->isEqual(*NSNumber::numberWithBool(true)));
  EXPECT_TRUE(
      NSNumber::numberWithLongLong(INT64_MIN)->isEqual(*NSNumber::numberWithLongLong(INT64_MIN)));
  // The magnitude 9223372036854775808 does not fit a signed 64-bit integer, so the text cannot be
  // made by negating the value and printing a minus sign.
  EXPECT_EQ(NSNumber::numberWithLongLong(INT64_MIN)->description(), "-9223372036854775808");
}

TEST(DataTest, HoldsItsOwnCopy) {
  std::uint8_t bytes[] = {0x0a, 0x1b, 0xff, 0x00, 0x42};
  Ref<NSData> data = NSData::dataWithBytes(bytes, sizeof bytes);
  // Changes the source after the data was made; byte 0 must still read 0x0a.
  bytes[0] = 0;
  EXPECT_EQ(data->length(), 5u);
  EXPECT_EQ(data->bytes()[0], 0x0a);
  // The bytes print as lower-case hex in groups of four, leaving the fifth in a group of its own.
  EXPECT_EQ(data->description(), "<0a1bff00 42>");
}

TEST(DataTest, WipingAllocatorZeroesFreedBlocks) {
  // Reuse of a freed block is not guaranteed, so look at the block through the allocator itself.
  WipingAllocator<std::uint8_t> allocator;
  std::uint8_t* block = allocator.allocate(32);
  // A non-zero fill first, so memory that happened to arrive zeroed cannot pass for wiped memory.
  std::memset(block, 0xAB, 32);
  WipeMemory(block, 32);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(block[i], 0);
  allocator.deallocate(block, 32);
}

TEST(ContainerTest, DictionaryKeepsKeysInByteOrderAndCopiesKeys) {
  auto dictionary = NSMutableDictionary::dictionary();
  auto key = NSMutableString::stringWithUTF8String("b");
  dictionary->setObject(NSNumber::numberWithLongLong(2), key);
  // The dictionary took its own copy of the key; sharing it would leave the entry under a changed
  // name and out of order.
  key->appendUTF8("-changed");
  dictionary->setObject(NSNumber::numberWithLongLong(1), "a");
  dictionary->setObject(NSNumber::numberWithLongLong(3), "B");
  std::vector<std::string> keys;
  for (const auto& k : dictionary->allKeys()) keys.push_back(k->UTF8String());
  // Byte order puts capitals first: 0x42, 0x61, 0x62. The order of insertion plays no part.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_NE(dictionary->objectForKey("b"), nullptr);
  EXPECT_EQ(dictionary->objectForKey("b-changed"), nullptr);

  dictionary->setObject(NSNumber::numberWithLongLong(9), "a");  // replaces
  EXPECT_EQ(As<NSNumber>(dictionary->objectForKey("a"))->longLongValue(), 9);
  // Setting null removes the entry, so a dictionary never holds a null value under a key.
  dictionary->setObject(nullptr, "a");
  EXPECT_EQ(dictionary->objectForKey("a"), nullptr);
  EXPECT_EQ(objectForKey(nullptr, "a"), nullptr);
}

TEST(ContainerTest, SetComparesByValueAndArraySorts) {
  auto set =
      NSSet::setWithArray({NSString::string("x"), NSString::string("x"), NSString::string("y")});
  // The two "x" strings are separate objects with equal text, and the set keeps one of them.
  EXPECT_EQ(set->count(), 2u);
  EXPECT_TRUE(set->containsObject(*NSString::string("y")));

  auto array = NSMutableArray::arrayWithCapacity(10);
  for (const char* text : {"/dev/disk4s2", "/dev/disk4", "/dev/disk4s1"})
    array->addObject(NSString::string(text));
  // Adding null is ignored: four additions leave a count of three, and the comparator below can
  // read through every element.
  array->addObject(nullptr);
  array->sortUsingComparator(
      [](const id& a, const id& b) { return As<NSString>(a)->compare(*As<NSString>(b)); });
  ASSERT_EQ(array->count(), 3u);
  EXPECT_EQ(description(array->objectAtIndex(0)), "/dev/disk4");
  EXPECT_EQ(description(array->objectAtIndex(2)), "/dev/disk4s2");
  // An index past the end answers null instead of throwing or reading beyond the array.
  EXPECT_EQ(array->objectAtIndex(3), nullptr);
  EXPECT_EQ(firstObject(nullptr), nullptr);
  EXPECT_EQ(count(array->copy()), 3u);
}

TEST(EqualityTest, EqualObjectsHashEqually) {
  auto s = [](const char* text) { return NSString::string(text); };
  // Up to 2^53 a double represents every integer exactly; the next integer is the first one it
  // cannot hold.
  const std::int64_t big = std::int64_t{1} << 53;
  std::uint8_t bytes[16] = {1, 2, 3};
  struct Case {
    const char* name;
    id a;
    id b;
  } equal[] = {
      {"urls", NSURL::URLWithString("file:///tmp/a%20b"), NSURL::fileURLWithPath("/tmp/a b")},
      {"arrays", NSArray::arrayWithObjects({s("x"), s("y")}),
       NSArray::arrayWithObjects({s("x"), s("y")})},
      {"dictionaries", NSDictionary::dictionaryWithObject(s("v"), s("k")),
       NSDictionary::dictionaryWithObject(s("v"), NSMutableString::stringWithUTF8String("k"))},
      {"sets in another order", NSSet::setWithArray({s("a"), s("b"), s("c")}),
       NSSet::setWithArray({s("c"), s("a"), s("b")})},
      {"integer and real", NSNumber::numberWithLongLong(big),
       NSNumber::numberWithDouble(static_cast<double>(big))},
      {"zero and minus zero", NSNumber::numberWithLongLong(0), NSNumber::numberWithDouble(-0.0)},
      {"uuids", std::make_shared<NSUUID>(bytes), std::make_shared<NSUUID>(bytes)},
      {"nested", NSArray::arrayWithObjects({NSSet::setWithArray({s("p"), s("q")})}),
       NSArray::arrayWithObjects({NSSet::setWithArray({s("q"), s("p")})})},
  };
  // Objects that compare equal must hash alike, or hashed lookups would miss them. The pairs are
  // chosen to differ inside: sets filled in another order, an integer beside a real, and 0 beside
  // -0.0, whose bits differ. Equality is asked from both sides because each side's class runs its
  // own comparison.
  for (const Case& c : equal) {
    ASSERT_TRUE(c.a && c.b) << c.name;
    EXPECT_TRUE(c.a->isEqual(*c.b)) << c.name;
    EXPECT_TRUE(c.b->isEqual(*c.a)) << c.name;
    EXPECT_EQ(c.a->hash(), c.b->hash()) << c.name;
  }
  // 2^53 + 1 is no double: as doubles it would equal 2^53, and 2^53 equals the integer 2^53.
  EXPECT_FALSE(isEqual(NSNumber::numberWithLongLong(big + 1),
                       NSNumber::numberWithDouble(static_cast<double>(big))));
  EXPECT_FALSE(isEqual(NSNumber::numberWithLongLong(1), NSNumber::numberWithDouble(1.5)));
  // The double is 2^63, one past the largest 64-bit integer. Converting it to an integer
  // overflows, and on common hardware that yields INT64_MIN, so a comparison by plain conversion
  // would call the two equal.
  EXPECT_FALSE(isEqual(NSNumber::numberWithLongLong(INT64_MIN),
                       NSNumber::numberWithDouble(9223372036854775808.0)));
}

// Only the factories make strings and arrays of objects, so that no string holds invalid UTF-8
// and no array holds a null.
static_assert(!std::is_constructible_v<NSString, std::string>);
static_assert(!std::is_constructible_v<NSMutableString, std::string>);
static_assert(!std::is_constructible_v<NSArray, std::vector<id>>);

TEST(InvariantTest, StringsAreValidUtf8AndArraysHoldNoNull) {
  EXPECT_EQ(NSString::string("a\xFF")->UTF8String(), "a\xEF\xBF\xBD");
  EXPECT_EQ(NSMutableString::stringWithUTF8String("\xC3")->UTF8String(), "\xEF\xBF\xBD");
  // Text handed over is kept when valid and checked all the same.
  Ref<NSString> owned = NSString::stringWithOwnedText(
      "stra\xC3\x9F"
      "e, a text past the short form");
  EXPECT_EQ(owned->UTF8String(),
            "stra\xC3\x9F"
            "e, a text past the short form");
  // Units, not bytes: the text has 34 characters and takes 35 bytes, because ß needs two.
  EXPECT_EQ(owned->length(), 34u);
  EXPECT_EQ(NSString::stringWithOwnedText("b\xFF")->UTF8String(), "b\xEF\xBF\xBD");
  EXPECT_EQ(NSString::stringWithOwnedText("b\xFF")->length(), 2u);
  // Nulls are dropped on creation, so the count, the description and equality all see an array of
  // one element.
  Ref<NSArray> array = NSArray::arrayWithObjects({nullptr, NSString::string("x"), nullptr});
  EXPECT_EQ(array->count(), 1u);
  EXPECT_EQ(array->description(), "(\n    x\n)");
  EXPECT_TRUE(array->isEqual(*NSArray::arrayWithObjects({NSString::string("x")})));
}

// Only the pieces around a string are looked at; its length is theirs and the string's.
TEST(InvariantTest, AJoinedStringIsValidUtf8WithItsLengthCounted) {
  struct {
    const char* before;
    const char* middle;
    const char* after;
    const char* want;
    NSUInteger length;
  } cases[] = {
      {"ab", "\xC3\xA9\xF0\x9F\x99\x82", "cd",
       "ab\xC3\xA9\xF0\x9F\x99\x82"
       "cd",
       7},
      {"", "", "", "", 0},
      {"\xC3\xA9", "x", "", "\xC3\xA9x", 2},
      {"a", "b", "\xFF", "ab\xEF\xBF\xBD", 3},
      {"a\xC3", "b\xFF", "",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       4},
  };
  // The middle is already a valid string, while the outer pieces are raw bytes. Each piece is
  // repaired on its own, so the dangling C3 in "a\xC3" becomes U+FFFD before the "b" is joined on.
  // In the first case the length is 2 + 1 + 2 + 2 = 7, the emoji counting as two.
  for (const auto& c : cases) {
    Ref<NSString> joined =
        NSString::stringByJoining(c.before, *NSString::string(c.middle), c.after);
    EXPECT_EQ(joined->UTF8String(), c.want) << c.before << "|" << c.middle << "|" << c.after;
    EXPECT_EQ(joined->length(), c.length) << c.want;
  }
}

// A URL made from a string handle keeps an immutable string itself and a mutable one's text.
TEST(InvariantTest, AURLFromAStringHandleKeepsItsTextOfThatMoment) {
  EXPECT_EQ(NSURL::URLWithString(Ref<NSString>()), nullptr);
  EXPECT_EQ(NSURL::URLWithString(NSString::string("a b")), nullptr);
  Ref<NSString> text = NSString::string("scheme://host/a/path");
  // The handles themselves are compared: the URL gives back the very object it was made from,
  // without copying the text.
  EXPECT_EQ(NSURL::URLWithString(text)->absoluteString(), text);
  Ref<NSMutableString> changing = NSMutableString::stringWithUTF8String("scheme://host/first");
  Ref<NSURL> url = NSURL::URLWithString(changing);
  // Changed after the URL was parsed; had the URL kept this object, it would now hold text that
  // was never checked.
  changing->setString(*NSString::string("scheme://host/second"));
  EXPECT_EQ(url->absoluteString()->UTF8String(), "scheme://host/first");
}

TEST(InvariantTest, CopyOfAStringHeldByNoRefIsItsText) {
  // Deriving from the class gives access to the constructor that the factories use, which makes it
  // possible to put a string on the stack. No handle owns it, so copy() cannot return a handle to
  // the object itself, as it does for other immutable strings, and must make a new one.
  struct Local : NSString {
    Local() : NSString(Made(), "local") {}
  } local;
  Ref<NSString> copied = local.copy();
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->UTF8String(), "local");
}

// The domain and the code do not appear in the description; only the message does.
TEST(ErrorTest, DescriptionIsTheMessage) {
  auto error = NSError::errorWithDomain("PHPhotosErrorDomain", 3, "the library refused the change");
  EXPECT_EQ(FormatString("error: %@", error.get()), "error: the library refused the change");
}

TEST(UuidTest, RandomUuidsHaveTheRfcLayout) {
  std::string a = NSUUID::UUID()->UUIDString()->UTF8String();
  std::string b = NSUUID::UUID()->UUIDString()->UTF8String();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // The form is 8-4-4-4-12: 32 hex digits and four dashes make 36, with dashes at 8, 13, 18 and
  // 23.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a[14], '4');                                          // version 4
  // The variant sits in the top two bits of this digit, binary 10, which leaves 8, 9, A or B; the
  // digits are upper case.
  EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);  // RFC 4122 variant
}

}  // namespace
