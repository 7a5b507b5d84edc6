// The XML property-list writer and reader. libxml2 is the independent judge of the writer's
// output: it must find the document well-formed and read the same text back.
#include "platform/property_list.h"
#include "platform/property_list/parser_memory.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/foundation.h"

namespace {

// The fixed text around a value, spelled out here rather than taken from the writer, so that a
// change in the header or the closing line shows up as a failed comparison.
constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
constexpr const char* kTail = "\n</plist>\n";

// The body comes without a final newline, because the tail starts with one.
std::string Document(const std::string& body) {
  return kHead + body + kTail;
}

// libxml2's verdict and the text of the document's first element of that name.
struct LibXml {
  bool wellFormed = false;
  // Tells a missing element from one whose text is empty; both leave the text empty.
  bool found = false;
  std::string text;
};

// Searches depth first in document order: a node is tested before its children, and its children
// before its next sibling. A null node, as for an element without children, ends the search with
// null.
xmlNodePtr FindElement(xmlNodePtr node, const char* name) {
  for (; node != nullptr; node = node->next) {
    // The type is checked before the name because libxml2 gives text nodes a name as well.
    if (node->type == XML_ELEMENT_NODE &&
        std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0) {
      return node;
    }
    if (xmlNodePtr found = FindElement(node->children, name)) return found;
  }
  return nullptr;
}

LibXml ReadWithLibXml(const std::string& xml, const char* element = "string") {
  LibXml result;
  // Without the recovery option, libxml2 answers null for a document that is not well-formed, and
  // that null is the verdict used below. The other options forbid network access and keep messages
  // off the test output.
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "plist.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return result;
  result.wellFormed = true;
  if (xmlNodePtr node = FindElement(xmlDocGetRootElement(doc), element)) {
    // The content is a new allocation with references already resolved, so the caller must release
    // it with xmlFree once it is copied into the result.
    xmlChar* content = xmlNodeGetContent(node);
    result.found = true;
    result.text = reinterpret_cast<const char*>(content);
    xmlFree(content);
  }
  // The node found above belongs to the document, so the document is freed only after the text has
  // been copied.
  xmlFreeDoc(doc);
  return result;
}

// Writes a value that must be writable; the document is also checked with libxml2.
std::string Write(const NSObject& value) {
  WipedBytes out;
  std::string error;
  // The outcome is kept because the checks below make sense only for a finished document. A
  // failure is recorded and the test goes on with whatever text there is.
  bool ok = PropertyListWriteXML(value, out, &error);
  EXPECT_TRUE(ok) << error;
  std::string xml(out.begin(), out.end());
  if (ok) {
    EXPECT_TRUE(ReadWithLibXml(xml).wellFormed) << xml;
    // Capacity equal to size shows that no room is left over from growing the buffer while
    // writing.
    EXPECT_EQ(out.capacity(), out.size()) << "the output is sized exactly";
  }
  return xml;
}

// Dereferences the value, so it must not be null.
std::string Write(const id& value) {
  return Write(*value);
}

// Writes a value that must be refused; answers the reason.
std::string WriteFails(const id& value) {
  // Starts with old content, so the check for emptiness below proves that a failed write clears
  // the buffer and not merely that it added nothing.
  WipedBytes out = {'o', 'l', 'd'};
  std::string error;
  EXPECT_FALSE(PropertyListWriteXML(*value, out, &error));
  EXPECT_TRUE(out.empty()) << "a failed write leaves nothing";
  EXPECT_FALSE(error.empty());
  return error;
}

// Passes the length along with the pointer, so a NUL byte inside the text reaches the reader
// instead of ending the document there.
id Read(const std::string& xml, std::string* error = nullptr,
        const PropertyListReadLimits& limits = {}) {
  return PropertyListReadXML(xml.data(), xml.size(), error, limits);
}

// Answers null after recording a failure if the reader refuses the text. Callers that go on to use
// the result first cast and assert it.
id ReadBack(const id& value) {
  std::string xml = Write(value);
  std::string error;
  id read = Read(xml, &error);
  EXPECT_TRUE(read) << error << "\n" << xml;
  return read;
}

Ref<NSString> Str(const std::string& text) {
  return NSString::string(text);
}

Ref<NSNumber> Int(std::int64_t value) {
  return NSNumber::numberWithLongLong(value);
}

// Takes the length from the string, so zero bytes are kept and all 256 byte values can be used.
Ref<NSData> Bytes(const std::string& bytes) {
  return NSData::dataWithBytes(bytes.data(), bytes.size());
}

// Inserts the entries in the order given. The tests list keys out of order on purpose where they
// check that the writer sorts them.
Ref<NSMutableDictionary> Dict(std::vector<std::pair<std::string, id>> entries) {
  auto dictionary = NSMutableDictionary::dictionary();
  for (auto& [key, value] : entries) dictionary->setObject(value, Str(key));
  return dictionary;
}

// A null element is dropped, not stored: an array made of a string and a null counts one object.
Ref<NSArray> Array(std::vector<id> objects) {
  return NSArray::arrayWithObjects(std::move(objects));
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(PropertyListWriterTest, WritesTheWholeDocumentWithTabIndentation) {
  // The keys are not in sorted order here: image-path comes before backingstore-id, while the
  // expected text has it after empty-dict.
  auto value = Dict({
      {"autodiskmount", NSNumber::numberWithBool(false)},
      {"image-path", Bytes("/tmp/a.img")},
      {"backingstore-id", Dict({{"writeable-components", Array({Str("d2049:i12")})}})},
      {"count", Int(-3)},
      {"empty-array", Array({})},
      {"empty-dict", Dict({})},
      {"ratio", NSNumber::numberWithDouble(0.5)},
  });
  // Base64 text stands at the same depth as its data tag, while the children of a container go one
  // tab deeper. The dictionary at the top level starts at no indentation, although it is inside
  // the plist element.
  EXPECT_EQ(Write(value),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>autodiskmount</key>\n"
            "\t<false/>\n"
            "\t<key>backingstore-id</key>\n"
            "\t<dict>\n"
            "\t\t<key>writeable-components</key>\n"
            "\t\t<array>\n"
            "\t\t\t<string>d2049:i12</string>\n"
            "\t\t</array>\n"
            "\t</dict>\n"
            "\t<key>count</key>\n"
            "\t<integer>-3</integer>\n"
            "\t<key>empty-array</key>\n"
            "\t<array/>\n"
            "\t<key>empty-dict</key>\n"
            "\t<dict/>\n"
            "\t<key>image-path</key>\n"
            "\t<data>\n"
            "\tL3RtcC9hLmltZw==\n"
            "\t</data>\n"
            "\t<key>ratio</key>\n"
            "\t<real>0.5</real>\n"
            "</dict>\n"
            "</plist>\n");
}

// Empty values differ in form. Empty containers close themselves, an empty string keeps an opening
// and a closing tag, and empty data keeps the line break between its tags.
TEST(PropertyListWriterTest, TopLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(Write(Str("x")), Document("<string>x</string>"));
  EXPECT_EQ(Write(Str("")), Document("<string></string>"));
  EXPECT_EQ(Write(Array({})), Document("<array/>"));
  EXPECT_EQ(Write(Dict({})), Document("<dict/>"));
  EXPECT_EQ(Write(NSNumber::numberWithBool(true)), Document("<true/>"));
  EXPECT_EQ(Write(Bytes("")), Document("<data>\n</data>"));
}

TEST(PropertyListWriterTest, EscapesMarkupCharacters) {
  // The text ends in something that already looks like an entity. Its ampersand must be escaped
  // again, to &amp;amp;, or a reader would turn it into a bare ampersand. Quotes stay as they are,
  // since they need no escape in element text.
  const std::string text = "Tom & Jerry <b>bold</b> ]]> \"quoted\" 'single' &amp;";
  std::string xml = Write(Str(text));
  EXPECT_EQ(xml,
            Document("<string>Tom &amp; Jerry &lt;b&gt;bold&lt;/b&gt; ]]&gt; \"quoted\" 'single' "
                     "&amp;amp;</string>"));
  LibXml judged = ReadWithLibXml(xml);
  ASSERT_TRUE(judged.found);
  EXPECT_EQ(judged.text, text);
}

TEST(PropertyListWriterTest, KeysAreEscapedToo) {
  std::string xml = Write(Dict({{"a<b>&c", Int(1)}}));
  EXPECT_NE(xml.find("<key>a&lt;b&gt;&amp;c</key>"), std::string::npos) << xml;
  // Asks for the key element by name, as the default would look for a string element, and this
  // document has none.
  EXPECT_EQ(ReadWithLibXml(xml, "key").text, "a<b>&c");
}

TEST(PropertyListWriterTest, CarriageReturnIsACharacterReferenceAndReadsBack) {
  // Holds a CR before an LF, a CR alone and an LF alone. Only the CRs become references; the LFs
  // and the tab go out as they are.
  const std::string text = "line one\r\nline two\rline three\n\ttabbed";
  std::string xml = Write(Str(text));
  EXPECT_EQ(xml, Document("<string>line one&#13;\nline two&#13;line three\n\ttabbed</string>"));
  // A raw CR would reach an XML reader as LF (end-of-line handling); the reference keeps it.
  EXPECT_EQ(ReadWithLibXml(xml).text, text);
  auto read = As<NSString>(Read(xml));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->UTF8String(), text);
}

TEST(PropertyListWriterTest, NonAsciiTextIsWrittenAsUtf8) {
  // Covers sequences of two, three and four bytes, and also U+0085, DEL and U+FFFD, which XML 1.0
  // allows and which must therefore not be refused or escaped.
  const std::string text =
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xC2\x85 \x7F \xEF\xBF\xBD";
  std::string xml = Write(Str(text));
  EXPECT_EQ(xml, Document("<string>" + text + "</string>"));
  EXPECT_EQ(ReadWithLibXml(xml).text, text);
}

TEST(PropertyListWriterTest, DataIsBase64InLinesOf76) {
  // RFC 4648's test vectors.
  const std::pair<std::string, std::string> vectors[] = {
      {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // The six inputs cover each remainder of a length divided by three, and so two padding signs,
  // one and none.
  for (const auto& [bytes, base64] : vectors) {
    EXPECT_EQ(Write(Bytes(bytes)), Document("<data>\n" + base64 + "\n</data>")) << bytes;
  }
  // All 256 byte values in order make the encoder use the whole Base64 alphabet, including the
  // plus sign and the slash.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string xml = Write(Dict({{"k", Bytes(all)}}));
  // 256 bytes: four full lines of 57 bytes and one of 28; each line indented like <data>.
  const std::string expected =
      "\t<data>\n"
      "\tAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n"
      "\tOTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx\n"
      "\tcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmq\n"
      "\tq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj\n"
      "\t5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==\n"
      "\t</data>\n";
  EXPECT_NE(xml.find(expected), std::string::npos) << xml;
  // The lengths sit around the edges of the encoding: 0 to 3 for the padding, 56 to 58 around one
  // full line of 57 bytes, and 114 for exactly two lines, where no empty third line may confuse
  // the reader.
  for (std::size_t length : {0, 1, 2, 3, 56, 57, 58, 114, 1000}) {
    // Builds data of exactly the wanted length from a start of the byte sequence and blocks of 256
    // letters. For 1000 this is 232 bytes of the sequence and 768 letters.
    auto data = Bytes(all.substr(0, length % 256) + std::string(length / 256 * 256, 'x'));
    // Wrapping the data in an array indents its lines, so the reader must skip tabs as well as
    // line breaks.
    auto array = As<NSArray>(ReadBack(Array({data})));
    ASSERT_TRUE(array) << length;
    auto read = As<NSData>(array->firstObject());
    ASSERT_TRUE(read) << length;
    EXPECT_TRUE(read->isEqual(*data)) << length;
  }
}

TEST(PropertyListWriterTest, IntegersCoverTheSigned64BitRange) {
  // Both ends of the range and the edges at 31 and 32 bits are here, where a narrower type on the
  // way would wrap. INT64_MIN also has no positive counterpart in the type, so its digits cannot
  // come from simply negating it.
  const std::int64_t values[] = {
      INT64_MIN,  INT64_MIN + 1, INT64_MIN + 2, -4294967296, -2147483649,   -2147483648, -1, 0, 1,
      2147483647, 2147483648,    4294967295,    4294967296,  INT64_MAX - 1, INT64_MAX,
  };
  for (std::int64_t value : values) {
    std::string xml = Write(Int(value));
    EXPECT_EQ(xml, Document("<integer>" + std::to_string(value) + "</integer>"));
    EXPECT_EQ(ReadWithLibXml(xml, "integer").text, std::to_string(value));
    auto read = As<NSNumber>(Read(xml));
    ASSERT_TRUE(read) << value;
    // The number must come back as an integer and not as a real, which would lose digits above 2
    // to the power 53.
    EXPECT_EQ(read->kind(), NSNumber::Kind::Integer);
    EXPECT_EQ(read->longLongValue(), value);
  }
}

TEST(PropertyListWriterTest, BooleansAreNotIntegers) {
  // Puts true beside 1 and false beside 0, so a writer that went by the numeric value alone would
  // produce the wrong element.
  auto value =
      Array({NSNumber::numberWithBool(true), Int(1), NSNumber::numberWithBool(false), Int(0)});
  EXPECT_EQ(Write(value), Document("<array>\n\t<true/>\n\t<integer>1</integer>\n\t<false/>\n"
                                   "\t<integer>0</integer>\n</array>"));
  auto read = As<NSArray>(ReadBack(value));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->count(), 4u);
  EXPECT_TRUE(As<NSNumber>(read->objectAtIndex(0))->isBoolean());
  EXPECT_TRUE(As<NSNumber>(read->objectAtIndex(0))->boolValue());
  EXPECT_EQ(As<NSNumber>(read->objectAtIndex(1))->kind(), NSNumber::Kind::Integer);
  EXPECT_TRUE(As<NSNumber>(read->objectAtIndex(2))->isBoolean());
  EXPECT_FALSE(As<NSNumber>(read->objectAtIndex(2))->boolValue());
  EXPECT_EQ(As<NSNumber>(read->objectAtIndex(3))->kind(), NSNumber::Kind::Integer);
  EXPECT_TRUE(read->isEqual(*value));
}

TEST(PropertyListWriterTest, RealsReadBackExactly) {
  // Includes the smallest positive double, the largest one, and fractions such as 0.1 and 1/3 that
  // have no exact binary form. Each must survive being turned into decimal text and back without
  // losing a bit.
  const double values[] = {0.0,      -0.0,   0.1,           -2.5,
                           1e300,    5e-324, 123456789.125, std::numeric_limits<double>::max(),
                           1.0 / 3.0};
  for (double value : values) {
    auto read = As<NSNumber>(ReadBack(NSNumber::numberWithDouble(value)));
    ASSERT_TRUE(read) << value;
    EXPECT_EQ(read->kind(), NSNumber::Kind::Real);
    // The sign is compared separately because 0.0 equals -0.0, so the equality check below would
    // let a lost minus sign through.
    EXPECT_EQ(std::signbit(read->doubleValue()), std::signbit(value));
    EXPECT_EQ(read->doubleValue(), value);
  }
  // Expects the short form 0.1 rather than the 17 digits that would also read back exactly.
  EXPECT_EQ(Write(NSNumber::numberWithDouble(0.1)), Document("<real>0.1</real>"));
  EXPECT_EQ(Write(NSNumber::numberWithDouble(INFINITY)), Document("<real>+infinity</real>"));
  EXPECT_EQ(Write(NSNumber::numberWithDouble(-INFINITY)), Document("<real>-infinity</real>"));
  EXPECT_EQ(Write(NSNumber::numberWithDouble(NAN)), Document("<real>nan</real>"));
  // NaN is not equal to itself, so the value read back is tested with isnan instead of a
  // comparison.
  EXPECT_TRUE(std::isnan(As<NSNumber>(ReadBack(NSNumber::numberWithDouble(NAN)))->doubleValue()));
  EXPECT_EQ(As<NSNumber>(ReadBack(NSNumber::numberWithDouble(-INFINITY)))->doubleValue(),
            -INFINITY);
}

TEST(PropertyListWriterTest, NestedContainersAreIndentedByDepth) {
  // Mixes arrays and dictionaries on the way down and then returns to the top level with a second
  // element, so the indentation must shrink again after the deep branch closes.
  auto value = Array({Array({Dict({{"k", Array({Str("deep")})}})}), Str("top")});
  EXPECT_EQ(Write(value), Document("<array>\n"
                                   "\t<array>\n"
                                   "\t\t<dict>\n"
                                   "\t\t\t<key>k</key>\n"
                                   "\t\t\t<array>\n"
                                   "\t\t\t\t<string>deep</string>\n"
                                   "\t\t\t</array>\n"
                                   "\t\t</dict>\n"
                                   "\t</array>\n"
                                   "\t<string>top</string>\n"
                                   "</array>"));
  EXPECT_TRUE(ReadBack(value)->isEqual(*value));
}

TEST(PropertyListWriterTest, KeysComeOutInUtf8ByteOrder) {
  // Under byte order the empty key comes first, capitals precede small letters, a prefix precedes
  // the longer key, and the accented letter, which starts with 0xC3, comes after all ASCII.
  auto value = Dict({{"b", Int(1)},
                     {"\xC3\xA9", Int(2)},
                     {"a", Int(3)},
                     {"B", Int(4)},
                     {"aa", Int(5)},
                     {"", Int(6)},
                     {"A", Int(7)}});
  std::string xml = Write(value);
  std::vector<std::string> keys;
  // Collects the text between the key tags. The opening tag is five characters long, so the key
  // starts at at + 5 and its length is the distance to the closing tag less those five.
  for (std::size_t at = xml.find("<key>"); at != std::string::npos;
       at = xml.find("<key>", at + 1)) {
    keys.push_back(xml.substr(at + 5, xml.find("</key>", at) - at - 5));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "B", "a", "aa", "b", "\xC3\xA9"}));
  EXPECT_TRUE(ReadBack(value)->isEqual(*value));
}

TEST(PropertyListWriterTest, RefusesCharactersXmlCannotCarry) {
  std::vector<std::string> forbidden;
  // Of the 32 control characters below the space, XML 1.0 allows tab, line feed and carriage
  // return, which leaves 29 to be refused. NUL is among them, hence the string constructor that
  // takes a count.
  for (int c = 0; c < 0x20; ++c) {
    if (c != '\t' && c != '\n' && c != '\r')
      forbidden.push_back(std::string(1, static_cast<char>(c)));
  }
  forbidden.push_back("\xEF\xBF\xBE");  // U+FFFE
  forbidden.push_back("\xEF\xBF\xBF");  // U+FFFF
  for (const std::string& bad : forbidden) {
    std::string text = "before " + bad + " after";
    std::string error = WriteFails(Dict({{"outer", Array({Str("fine"), Str(text)})}}));
    EXPECT_NE(error.find("XML 1.0"), std::string::npos) << error;
    // The reason carries a path of dictionary keys and zero-based array positions: the bad text is
    // the second element under outer, so its path ends in 1.
    EXPECT_NE(error.find("/outer/1"), std::string::npos) << error;
    // The same character in a key.
    error = WriteFails(Dict({{text, Int(1)}}));
    EXPECT_NE(error.find("key"), std::string::npos) << error;
  }
  EXPECT_NE(WriteFails(Str("bell\x07")).find("U+0007"), std::string::npos);
  EXPECT_NE(WriteFails(Str("\xEF\xBF\xBE")).find("U+FFFE"), std::string::npos);
  // Bytes that are no UTF-8 never reach the writer: a string holds U+FFFD in their place.
  for (const char* bad : {"\xC3", "\xC3(", "\x80", "\xC0\x80", "\xE0\x80\xAF", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\xFF"}) {
    // Covers cut sequences, a lone continuation byte, overlong forms, a surrogate and a value
    // above U+10FFFF. Only the start of the replacement is checked, as one bad sequence may give
    // more than one U+FFFD.
    EXPECT_NE(Write(Str(std::string("a") + bad)).find("<string>a\xEF\xBF\xBD"), std::string::npos)
        << bad;
  }
}

TEST(PropertyListWriterTest, RefusesValuesNoElementCarries) {
  const id unsupported[] = {
      NSURL::URLWithString("file:///tmp/x"),
      NSSet::setWithObject(Str("x")),
      std::make_shared<NSError>("domain", 1, "message"),
      std::make_shared<NSObject>(),
  };
  for (const id& value : unsupported) {
    ASSERT_TRUE(value);
    // Tried first at the top level, where the message must name the class, and then two
    // dictionaries down, where it must give the path.
    std::string error = WriteFails(value);
    EXPECT_NE(error.find(value->className()), std::string::npos) << error;
    error = WriteFails(Dict({{"a", Dict({{"b", value}})}}));
    EXPECT_NE(error.find("/a/b"), std::string::npos) << error;
  }
  std::uint8_t bytes[16] = {};
  EXPECT_NE(WriteFails(std::make_shared<NSUUID>(bytes)).find("NSUUID"), std::string::npos);
  EXPECT_EQ(Array({Str("x"), nullptr})->count(), 1u);  // an array holds no null
  std::string error;
  // This entry point takes a pointer that may be null, while the one that writes to a buffer takes
  // a reference. So null is tested here, and must be an error with a reason.
  EXPECT_FALSE(PropertyListCreateXMLData(nullptr, &error));
  EXPECT_NE(error.find("null"), std::string::npos);
}

TEST(PropertyListWriterTest, RefusesAContainerThatHoldsItself) {
  auto array = NSMutableArray::arrayWithCapacity(1);
  // The array is now its own first element, so walking it has no end. The writer must give up with
  // its message about nesting.
  array->addObject(array);
  std::string error = WriteFails(array);
  EXPECT_NE(error.find("nested"), std::string::npos) << error;
  array->removeAllObjects();  // break the cycle
}

TEST(PropertyListWriterTest, CreateXMLDataGivesTheSameBytes) {
  auto value =
      Dict({{"image-secrets", Dict({{"encryption-key", Bytes(std::string(16, '\x5A'))}})}});
  std::string error;
  Ref<NSData> data = PropertyListCreateXMLData(value, &error);
  ASSERT_TRUE(data) << error;
  // Compares the two entry points byte for byte on the same value.
  EXPECT_EQ(std::string(data->bytes(), data->bytes() + data->length()), Write(value));
  // A refused value must give null data, not an empty object.
  EXPECT_FALSE(PropertyListCreateXMLData(Str("\x01"), &error));
}

TEST(PropertyListWriterTest, MutableStringsAndContainersAreWritten) {
  auto text = NSMutableString::stringWithUTF8String("a&b");
  auto array = NSMutableArray::arrayWithCapacity(2);
  array->addObject(text);
  array->addObject(Int(7));
  EXPECT_EQ(Write(array),
            Document("<array>\n\t<string>a&amp;b</string>\n\t<integer>7</integer>\n</array>"));
}

// Strings of every length up to past the writer's 16-byte steps, made of what it copies, what it
// escapes and what it checks, in every position: the two passes must agree and the text must
// come back byte for byte, through libxml2 and through the reader.
TEST(PropertyListWriterTest, RandomTextReadsBackExactly) {
  // The pieces are one to four bytes long, so as they accumulate, characters land at changing
  // offsets and may lie across the edge of a 16-byte step.
  const std::string pieces[] = {"a",
                                "Z",
                                " ",
                                "&",
                                "<",
                                ">",
                                "\r",
                                "\n",
                                "\t",
                                "\"",
                                "'",
                                "]]>",
                                "\xC3\xA9",
                                "\xE2\x80\x94",
                                "\xF0\x9F\x98\x80",
                                "\x7F",
                                "\xEF\xBF\xBD"};
  std::uint32_t seed = 12345;
  // A small generator with a fixed seed, so each run sees the same texts and a failure can be
  // repeated. It captures the seed by reference to advance it, and answers the upper 16 bits
  // because the low bits of such a generator repeat quickly.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Runs through 0 to 69 pieces again and again. Rounds 0, 70, 140 and so on give empty text, as
    // a key and as a value.
    std::size_t count = round % 70;
    for (std::size_t i = 0; i < count; ++i) text += pieces[next() % std::size(pieces)];
    // The same text serves as key and value, so both places where the writer escapes text are
    // checked in one document.
    std::string xml = Write(Dict({{text, Str(text)}}));
    EXPECT_EQ(ReadWithLibXml(xml).text, text);
    EXPECT_EQ(ReadWithLibXml(xml, "key").text, text);
    auto dict = As<NSDictionary>(Read(xml));
    ASSERT_TRUE(dict) << xml;
    EXPECT_TRUE(isEqualToString(As<NSString>(dict->objectForKey(text)), text)) << xml;
  }
}

// Classes derived outside the object library are written as what they derive from.
class TaggedString : public NSString {
 public:
  explicit TaggedString(std::string validUtf8) : NSString(Made(), std::move(validUtf8)) {}
};
// Adds nothing but a different dynamic type. A writer that compared exact types instead of asking
// what an object derives from would refuse it.
class TaggedDictionary : public NSMutableDictionary {};

TEST(PropertyListWriterTest, WritesSubclassesOfTheLibrarysClasses) {
  auto dict = std::make_shared<TaggedDictionary>();
  dict->setObject(std::make_shared<TaggedString>("x<y"), "k");
  EXPECT_EQ(Write(dict), Document("<dict>\n\t<key>k</key>\n\t<string>x&lt;y</string>\n</dict>"));
}

TEST(PropertyListWriterTest, ReplacesWhatTheOutputHeld) {
  // Far larger than the new document, so old bytes left behind after the new text would show in
  // the comparison.
  WipedBytes out(100000, 'x');
  std::string error;
  ASSERT_TRUE(PropertyListWriteXML(*Str("new"), out, &error)) << error;
  EXPECT_EQ(std::string(out.begin(), out.end()), Document("<string>new</string>"));
}

// A request of the size and mix the benchmark writes, read back by libxml2 and by the reader.
TEST(PropertyListWriterTest, LargeMixedListIsWellFormedAndReadsBack) {
  auto root = NSMutableDictionary::dictionary();
  std::string bytes;
  // Steps of 7 modulo 256 pass through all byte values before repeating, because 7 is odd; 300
  // steps are enough for that.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
  for (int i = 0; i < 500; ++i) {
    // Each entry holds escaped text, data, an integer near the lower limit, a boolean and nested
    // containers with an empty one innermost. The number i makes the entries differ, so swapped
    // entries would break the equality below.
    root->setObject(
        Dict({{"name", Str("Tom & Jerry <" + std::to_string(i) + ">\r\n\"x\"")},
              {"payload", Bytes(bytes)},
              {"count", Int(INT64_MIN + i)},
              {"flag", NSNumber::numberWithBool(i % 2 == 0)},
              {"nested", Dict({{"list", Array({Int(i), Str("\xC3\xA9"), Array({})})}})}}),
        std::string_view("entry-" + std::to_string(i)));
  }
  std::string xml = Write(root);
  // A floor that shows the list is really large: the payloads alone take 400 Base64 characters
  // each, 200,000 over the 500 entries.
  EXPECT_GT(xml.size(), 300000u);
  EXPECT_TRUE(ReadWithLibXml(xml).wellFormed);
  std::string error;
  id read = Read(xml, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_TRUE(read->isEqual(*root));
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST(PropertyListReaderTest, ReadsWhatOtherWritersWrite) {
  // As other writers lay it out: a document-type line, data wrapped and indented, a date.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" "
      "\"http://example.invalid/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n"
      "\t<string>com.obrix.Vantrell</string>\n"
      "\t<key>blob</key>\n"
      "\t<data>\n"
      "\tAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n"
      "\tOTo=\n"
      "\t</data>\n"
      "\t<key>when</key>\n"
      "\t<date>2024-06-01T12:00:00Z</date>\n"
      "\t<key>hex</key>\n"
      "\t<integer> 0x1F </integer>\n"
      "\t<key>negative</key>\n"
      "\t<integer>-42</integer>\n"
      "\t<key>plus</key>\n"
      "\t<integer>+7</integer>\n"
      "\t<key>real</key>\n"
      "\t<real>-1.5e3</real>\n"
      "\t<key>empty</key>\n"
      "\t<string/>\n"
      "\t<key>yes</key>\n"
      "\t<true></true>\n"
      "</dict>\n"
      "</plist>\n";
  std::string error;
  auto dict = As<NSDictionary>(Read(xml, &error));
  ASSERT_TRUE(dict) << error;
  EXPECT_TRUE(isEqualToString(As<NSString>(dict->objectForKey("CFBundleIdentifier")),
                              "com.obrix.Vantrell"));
  auto blob = As<NSData>(dict->objectForKey("blob"));
  ASSERT_TRUE(blob);
  // The first Base64 line holds 57 bytes and the short second line two more, so the reader must
  // join lines before it decodes.
  ASSERT_EQ(blob->length(), 59u);
  for (std::size_t i = 0; i < 59; ++i) EXPECT_EQ(blob->bytes()[i], i);
  // A date comes back as a string with its text unchanged.
  EXPECT_TRUE(isEqualToString(As<NSString>(dict->objectForKey("when")), "2024-06-01T12:00:00Z"));
  // Hexadecimal is accepted and the spaces around the number are dropped: 0x1F is 31.
  EXPECT_EQ(As<NSNumber>(dict->objectForKey("hex"))->longLongValue(), 31);
  EXPECT_EQ(As<NSNumber>(dict->objectForKey("negative"))->longLongValue(), -42);
  EXPECT_EQ(As<NSNumber>(dict->objectForKey("plus"))->longLongValue(), 7);
  EXPECT_EQ(As<NSNumber>(dict->objectForKey("real"))->doubleValue(), -1500.0);
  // A self-closed string is an empty string, not a missing value.
  EXPECT_TRUE(isEqualToString(As<NSString>(dict->objectForKey("empty")), ""));
  EXPECT_TRUE(As<NSNumber>(dict->objectForKey("yes"))->isBoolean());
}

// Counters live at namespace level because the observer is a plain function pointer and cannot
// carry state. A test that uses them must set them to zero first.
std::size_t freedBlocks = 0;
std::size_t freedBlocksNotWiped = 0;

// Counts a block as not wiped at most once, returning at its first byte that is not zero. The
// observer reads the block's content, so it must be called while that memory is still valid.
void CountFreedBlock(const unsigned char* block, std::size_t size) {
  ++freedBlocks;
  for (std::size_t i = 0; i < size; ++i) {
    if (block[i] != 0) {
      ++freedBlocksNotWiped;
      return;
    }
  }
}

// The parser's buffers held the document's keys: every one it frees passes through the wiping
// allocator and goes back to the heap as zeros.
TEST(PropertyListReaderTest, EveryBufferTheParserFreesIsWiped) {
  const std::string key(40, 'K');
  // Large enough values to make the parser handle text well beyond the size of a tag. The 4000
  // Base64 letters form 1000 whole groups of four, so the data is valid without padding.
  const std::string xml = "<plist><dict><key>encryption-key</key><data>" + std::string(4000, 'Q') +
                          "</data><key>" + key + "</key><string>" + std::string(5000, 's') +
                          "</string></dict></plist>";
  freedBlocks = freedBlocksNotWiped = 0;
  // Installed just before the read and removed right after it, before an assertion can leave the
  // test, so parses in other tests are not counted.
  SetParserFreeObserver(&CountFreedBlock);
  std::string error;
  id read = Read(xml, &error);
  SetParserFreeObserver(nullptr);
  ASSERT_TRUE(read) << error;
  // Guards the next check: if the observer were not called, a count of zero unwiped blocks would
  // prove nothing.
  EXPECT_GT(freedBlocks, 0u);
  EXPECT_EQ(freedBlocksNotWiped, 0u);
}

TEST(PropertyListReaderTest, DatesAtTheEdgesOfTheCalendarRead) {
  // 2000 is a leap year because it divides by 400, unlike 2100 in the table of refused documents.
  // Year 0000 is accepted, and the last second of a day is 59.
  for (const char* date : {"2024-02-29T00:00:00Z", "2000-02-29T23:59:59Z", "1999-12-31T23:59:59Z",
                           "0000-01-01T00:00:00Z", "2023-04-30T12:00:00Z"}) {
    std::string error;
    id read = Read(std::string("<plist><date>") + date + "</date></plist>", &error);
    EXPECT_TRUE(isEqualToString(As<NSString>(read), date)) << date << ": " << error;
  }
}

TEST(PropertyListReaderTest, ReadsEntitiesReferencesCdataAndComments) {
  // The third string is interrupted by a comment and a processing instruction, so its text reaches
  // the reader in pieces that must be joined to abc. The last shows that spaces in a string are
  // kept, though they are dropped around an integer.
  const std::string xml =
      "<plist><!-- a comment --><array>"
      "<string>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#13;&#x1F600;</string>"
      "<string><![CDATA[<not markup> & ]]></string>"
      "<string>a<!-- inside -->b<?pi ignored?>c</string>"
      "<string>  kept  </string>"
      "</array></plist>";
  std::string error;
  auto array = As<NSArray>(Read(xml, &error));
  ASSERT_TRUE(array) << error;
  ASSERT_EQ(array->count(), 4u);
  // The reference to character 13 must arrive as a real CR, and the one above U+FFFF as four bytes
  // of UTF-8.
  EXPECT_EQ(As<NSString>(array->objectAtIndex(0))->UTF8String(), "&<>\"'AB\r\xF0\x9F\x98\x80");
  EXPECT_EQ(As<NSString>(array->objectAtIndex(1))->UTF8String(), "<not markup> & ");
  EXPECT_EQ(As<NSString>(array->objectAtIndex(2))->UTF8String(), "abc");
  EXPECT_EQ(As<NSString>(array->objectAtIndex(3))->UTF8String(), "  kept  ");
}

TEST(PropertyListReaderTest, IntegerLimits) {
  // The hexadecimal form has a sign too, and the lower limit reaches one further than the upper:
  // 0x8000000000000000 is accepted only with a minus sign. Leading zeros do not mean octal, so 007
  // is 7.
  const std::pair<const char*, std::int64_t> good[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"0xff", 255},
      {"-0", 0},
      {"007", 7},
  };
  for (const auto& [text, value] : good) {
    std::string error;
    auto number =
        As<NSNumber>(Read(std::string("<plist><integer>") + text + "</integer></plist>", &error));
    ASSERT_TRUE(number) << text << ": " << error;
    EXPECT_EQ(number->longLongValue(), value) << text;
  }
  // Has values one beyond each limit, signs or a prefix without digits, doubled signs, a space
  // between digits, and a digit from another script. The reason must mention the integer in each
  // case.
  const char* bad[] = {"9223372036854775808",
                       "-9223372036854775809",
                       "0x8000000000000000",
                       "18446744073709551616",
                       "99999999999999999999999999",
                       "",
                       "-",
                       "+",
                       "0x",
                       "12a",
                       "1.5",
                       "--1",
                       "+-1",
                       "1 2",
                       "0xg",
                       " ",
                       "\xD9\xA1"};
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(Read(std::string("<plist><integer>") + text + "</integer></plist>", &error))
        << text;
    EXPECT_NE(error.find("integer"), std::string::npos) << text << ": " << error;
  }
}

TEST(PropertyListReaderTest, DepthLimit) {
  // Even levels are arrays and odd ones dictionaries. A dictionary gets a key only if another
  // level follows to be its value, since a key without a value is refused for a different reason.
  // Depth 3 gives array, dictionary with key k, array.
  auto nested = [](std::size_t depth) {
    std::string xml = "<plist>";
    for (std::size_t i = 0; i < depth; ++i) {
      xml += i % 2 == 0 ? "<array>" : i + 1 < depth ? "<dict><key>k</key>" : "<dict>";
    }
    // Closes the levels in reverse order. The test and decrement in one step let the unsigned
    // counter reach zero without wrapping inside the loop.
    for (std::size_t i = depth; i-- > 0;) xml += i % 2 ? "</dict>" : "</array>";
    return xml + "</plist>";
  };
  std::string error;
  // The limit is inclusive: 512 levels are read and 513 are refused.
  EXPECT_TRUE(Read(nested(512), &error)) << error;
  EXPECT_FALSE(Read(nested(513), &error));
  EXPECT_NE(error.find("deeper than 512"), std::string::npos) << error;
  // Far deeper than any stack could take, were it recursive.
  EXPECT_FALSE(Read(nested(200000), &error));
  EXPECT_NE(error.find("deeper"), std::string::npos) << error;

  PropertyListReadLimits limits;
  limits.maxDepth = 2;
  EXPECT_TRUE(Read(nested(2), &error, limits)) << error;
  EXPECT_FALSE(Read(nested(3), &error, limits));
  // With no depth allowed, a plain value still reads, because only containers count as levels;
  // even an empty array is then one too many.
  limits.maxDepth = 0;
  EXPECT_TRUE(Read("<plist><string>flat</string></plist>", &error, limits)) << error;
  EXPECT_FALSE(Read("<plist><array/></plist>", &error, limits));
}

TEST(PropertyListRoundTripTest, WhatTheWriterNestsTheReaderReads) {
  // Builds from the inside out: the empty array is level one and each turn wraps it once more, so
  // depth 3 gives an array holding a dictionary holding the empty array.
  auto nested = [](std::size_t depth) {
    id value = Array({});  // an empty container is a level too
    // The two branches yield different reference types, so both are converted to id to give the
    // conditional one common type.
    for (std::size_t i = 1; i < depth; ++i)
      value = i % 2 ? id(Dict({{"k", value}})) : id(Array({value}));
    return value;
  };
  std::string error;
  WipedBytes xml;
  // The writer and the reader must share the same limit, or the writer could produce a document
  // that the reader refuses. The deepest permitted value is written and read back here, and one
  // level more is refused below.
  ASSERT_TRUE(PropertyListWriteXML(*nested(kPropertyListMaxDepth), xml, &error)) << error;
  id back = PropertyListReadXML(xml.data(), xml.size(), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(back->isEqual(*nested(kPropertyListMaxDepth)));
  EXPECT_FALSE(PropertyListWriteXML(*nested(kPropertyListMaxDepth + 1), xml, &error));
  EXPECT_NE(error.find("nested more than 512"), std::string::npos) << error;
}

TEST(PropertyListReaderTest, SizeLimit) {
  PropertyListReadLimits limits;
  const std::string xml = "<plist><string>twenty-nine bytes</string></plist>";
  // A document of exactly the permitted size is read; with the limit one byte lower, the same
  // document is refused.
  limits.maxBytes = xml.size();
  std::string error;
  EXPECT_TRUE(Read(xml, &error, limits)) << error;
  limits.maxBytes = xml.size() - 1;
  EXPECT_FALSE(Read(xml, &error, limits));
  EXPECT_NE(error.find("allowed"), std::string::npos) << error;
  // A null pointer is refused whatever the length, including zero.
  EXPECT_FALSE(PropertyListReadXML(nullptr, 10, &error));
  EXPECT_FALSE(PropertyListReadXML(nullptr, 0, &error));
}

// One document that must be refused. The text is a std::string and not a character pointer, so
// that a row can hold a NUL byte.
struct Malformed {
  const char* name;
  std::string xml;
  const char* reason;  // a part of the error
};

TEST(PropertyListReaderTest, RefusesMalformedAndHostileInput) {
  // Each entity repeats the one before it ten times, so d stands for 10,000 letters and the eight
  // uses for 80,000. The expected reason is the internal subset itself, so the refusal comes from
  // the declarations and not from the size of the expanded text.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n"
      " <!ENTITY a \"aaaaaaaaaa\">\n <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
      " <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n <!ENTITY d "
      "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n"
      "]>\n<plist><string>&d;&d;&d;&d;&d;&d;&d;&d;</string></plist>";
  // The reason is matched as part of the message, so a row fails if its document is refused for
  // some other cause. The row with the NUL byte gives its length, 35, explicitly; otherwise the
  // string would end at the NUL and test a truncated document instead.
  const Malformed cases[] = {
      {"empty", "", "no element found"},
      {"only white space", "  \n", "no element found"},
      {"not XML", "hello", "syntax error"},
      {"only the declaration", "<?xml version=\"1.0\"?>", "no element found"},
      {"truncated in a value", "<plist><dict><key>a</key><string>abc", "no element found"},
      {"truncated in a tag", "<plist><dict><key>a</key><str", "unclosed token"},
      {"garbage after the plist", "<plist><true/></plist>junk", "junk after document element"},
      {"a second root", "<plist><true/></plist><plist><true/></plist>",
       "junk after document element"},
      {"two values", "<plist><true/><false/></plist>", "a second value"},
      {"no value", "<plist></plist>", "holds no value"},
      {"no value, self-closed", "<plist/>", "holds no value"},
      {"root is not plist", "<dict/>", "not <plist>"},
      {"unsupported version", "<plist version=\"2.0\"><true/></plist>", "version 2.0"},
      {"unknown attribute", "<plist foo=\"1\"><true/></plist>", "attribute foo"},
      {"attribute on a value", "<plist><string id=\"x\">a</string></plist>", "attribute"},
      {"unknown element", "<plist><set/></plist>", "unknown element <set>"},
      {"nested plist", "<plist><array><plist/></array></plist>", "unknown element <plist>"},
      {"text outside values", "<plist>text<true/></plist>", "text outside a value"},
      {"text in an array", "<plist><array>x</array></plist>", "text outside a value"},
      {"text in a dict", "<plist><dict>x<key>a</key><true/></dict></plist>",
       "text outside a value"},
      {"element in a string", "<plist><string>a<b/>c</string></plist>", "inside <string>"},
      {"array in a key", "<plist><dict><key><array/></key><true/></dict></plist>", "inside <key>"},
      {"text in true", "<plist><true>yes</true></plist>", "text inside <true>"},
      {"key outside a dict", "<plist><array><key>a</key></array></plist>",
       "<key> outside a dictionary"},
      {"top-level key", "<plist><key>a</key></plist>", "<key> outside a dictionary"},
      {"key without a value at the end", "<plist><dict><key>a</key></dict></plist>",
       "key without a value"},
      {"key followed by a key", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>",
       "key without a value"},
      {"value without a key", "<plist><dict><true/></dict></plist>", "without a key"},
      {"two values for one key", "<plist><dict><key>a</key><true/><false/></dict></plist>",
       "without a key"},
      {"string as a key", "<plist><dict><string>a</string><true/></dict></plist>", "without a key"},
      {"duplicate key", "<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>",
       "already holds"},
      {"huge integer", "<plist><integer>123456789012345678901234567890</integer></plist>",
       "integer"},
      {"very long integer", "<plist><integer>" + std::string(100000, '9') + "</integer></plist>",
       "longer than"},
      {"real out of range", "<plist><real>1e400</real></plist>", "real"},
      {"real not a number", "<plist><real>one</real></plist>", "real"},
      {"real empty", "<plist><real></real></plist>", "real"},
      {"bad Base64 character", "<plist><data>AA!A</data></plist>", "Base64"},
      {"Base64 cut short", "<plist><data>QUJD QQ</data></plist>", "Base64"},
      {"Base64 padding too early", "<plist><data>Q===</data></plist>", "Base64"},
      {"Base64 after padding", "<plist><data>QQ==QUJD</data></plist>", "Base64"},
      {"Base64 padding then text", "<plist><data>QQ=A</data></plist>", "Base64"},
      {"Base64 URL alphabet", "<plist><data>-_-_</data></plist>", "Base64"},
      {"malformed date", "<plist><date>yesterday</date></plist>", "date"},
      {"month 13", "<plist><date>2024-13-01T12:00:00Z</date></plist>", "date"},
      {"month 0", "<plist><date>2024-00-10T12:00:00Z</date></plist>", "date"},
      {"day 32", "<plist><date>2024-01-32T12:00:00Z</date></plist>", "date"},
      {"day 0", "<plist><date>2024-01-00T12:00:00Z</date></plist>", "date"},
      {"April 31", "<plist><date>2024-04-31T12:00:00Z</date></plist>", "date"},
      {"February 29 of a common year", "<plist><date>2100-02-29T12:00:00Z</date></plist>", "date"},
      {"hour 25", "<plist><date>2024-06-01T25:00:00Z</date></plist>", "date"},
      {"hour 24", "<plist><date>2024-06-01T24:00:00Z</date></plist>", "date"},
      {"minute 60", "<plist><date>2024-06-01T12:60:00Z</date></plist>", "date"},
      {"second 60", "<plist><date>2024-06-01T12:00:60Z</date></plist>", "date"},
      {"entity declaration (billion laughs)", laughs, "internal subset"},
      {"internal subset without entities",
       "<!DOCTYPE plist [<!ELEMENT plist ANY>]><plist><true/></plist>", "internal subset"},
      {"external entity",
       "<!DOCTYPE plist SYSTEM \"file:///etc/passwd\"><plist><string>&xxe;</string></plist>",
       "undefined entity xxe"},
      {"undefined entity", "<plist><string>&nbsp;</string></plist>", "undefined entity"},
      {"forbidden character reference", "<plist><string>&#1;</string></plist>",
       "reference to invalid character"},
      {"raw control character", "<plist><string>\x01</string></plist>", "not well-formed"},
      {"NUL byte", std::string("<plist><string>a\0b</string></plist>", 35), "not well-formed"},
      {"invalid UTF-8", "<plist><string>\xC3(</string></plist>", "not well-formed"},
      {"mismatched tags", "<plist><array></dict></plist>", "mismatched tag"},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"EBCDIC-XYZ\"?><plist><true/></plist>",
       "encoding"},
  };
  for (const Malformed& c : cases) {
    std::string error;
    id value = Read(c.xml, &error);
    // Checks that do not stop the test let one run report all failing rows, each by its name.
    EXPECT_FALSE(value) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

TEST(PropertyListReaderTest, EveryCutOfAValidDocumentFails) {
  // Uses text with an entity, an integer, data, a boolean, a real and both containers, so cuts
  // fall inside many kinds of tag and value.
  auto value =
      Dict({{"a", Array({Str("x&y"), Int(-5), Bytes("secret"), NSNumber::numberWithBool(true)})},
            {"b", Dict({{"c", NSNumber::numberWithDouble(2.5)}})}});
  std::string xml = Write(value);
  // The whole document must read first; otherwise failures at the shorter lengths would prove
  // nothing.
  ASSERT_TRUE(Read(xml));
  // Everything up to the end of </plist> is required; the final newline is not.
  std::size_t required = xml.rfind("</plist>") + std::strlen("</plist>");
  // Starts with no bytes at all and ends one short of the closing bracket of the plist tag. Each
  // prefix must be refused with a reason and must not yield a partial value.
  for (std::size_t length = 0; length < required; ++length) {
    std::string error;
    EXPECT_FALSE(PropertyListReadXML(xml.data(), length, &error)) << length;
    EXPECT_FALSE(error.empty()) << length;
  }
}

TEST(PropertyListReaderTest, ErrorsSayWhere) {
  std::string error;
  EXPECT_FALSE(Read("<plist>\n<array>\n  <integer>x</integer>\n</array>\n</plist>", &error));
  // Searching backwards from position 0 matches only at the start, so this checks that the message
  // begins with the place. The bad integer stands on the third line of the text.
  EXPECT_EQ(error.rfind("line 3, column ", 0), 0u) << error;
  // A long name from the document is cut short in the message.
  EXPECT_FALSE(Read("<plist><" + std::string(5000, 'n') + "/></plist>", &error));
  // The name alone has 5000 characters, so a message below 200 cannot contain it whole.
  EXPECT_LT(error.size(), 200u) << error;
}

TEST(PropertyListReaderTest, AcceptsOtherEncodingsAndAByteOrderMark) {
  std::string error;
  EXPECT_TRUE(Read("\xEF\xBB\xBF<plist><true/></plist>", &error)) << error;
  // UTF-16 LE with its mark: "<plist><string>é</string></plist>".
  std::string utf16 = "\xFF\xFE";
  // For characters below U+0100, the UTF-16 LE unit is the Latin-1 byte followed by a zero byte.
  // The byte E9 thus becomes E9 00, the accented letter.
  for (char c : std::string("<plist><string>\xE9</string></plist>")) {
    utf16 += c;
    utf16 += '\0';
  }
  auto text = As<NSString>(Read(utf16, &error));
  ASSERT_TRUE(text) << error;
  // The text comes back as UTF-8 whatever the document's encoding, so the one 16-bit unit has
  // become two bytes.
  EXPECT_EQ(text->UTF8String(), "\xC3\xA9");
}

}  // namespace
